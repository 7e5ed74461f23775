#include "quendralsql/NetworkIO.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/WebSocket.h"
#include "quendralsql/Log.h"
#include "quendralsql/MessageReader.h"
#include "quendralsql/PendingReplies.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/SecurityShim.h"

namespace quendralsql {

namespace {

using platform::Clock;

// Runs the session core's abort of the request; bSent tells whether one could
// be sent at all.
Result<Bytes> runAsynchronousAbort(quendralConnection& con, std::uint32_t uRequestNumber,
                                   bool bUnconditional, bool& bSent) {
    const AsyncAbortHandler handler = asynchronousAbortService().current();
    bSent = static_cast<bool>(handler);
    if (!handler)
        return fail(con.makeDriverError(std::nullopt, "No asynchronous abort is available"));
    return handler(con, uRequestNumber, bUnconditional);
}

bool isOpenSocket(const platform::Connection* socket) {
    return socket != nullptr && socket->isOpen();
}

struct Protection {
    bool bWrap = false;
    bool bConfidential = false;
};

// The protection the session requires of its messages: by its security
// policy or by `encryptdata`.
Protection sessionProtection(const quendralConnection& con) {
    const bool bEncrypt = con.m_params && con.m_params->M_bEncryptData;
    return {con.m_uSecurityRequired != 0 || bEncrypt,
            con.m_uConfidentialityRequired != 0 || bEncrypt};
}

// How a message of the kind goes out on the session; the reply to it must come
// back protected whenever the message went out protected.
Protection protectionFor(const quendralConnection& con, bool bTLS, std::uint8_t uKind) {
    if (bTLS || neverProtected(uKind))
        return {};
    if (uKind == kKindConnect || uKind == kKindReconnect)
        return {true, true};
    return sessionProtection(con);
}

// The failure parcel of a reply that carries nothing but the request's
// failure: one FAILURE or ERROR parcel, followed at most by the end parcels.
std::optional<ByteView> onlyFailureParcel(const quendralConnection& con, ByteView message) {
    auto aParcels = getParcelHeadersFromMessage(message, con.errorOrigin());
    if (!aParcels || aParcels->empty())
        return std::nullopt;
    const std::uint16_t uFirst = cookedParcelFlavor(aParcels->front());
    if (uFirst != PCLFAILURE && uFirst != PCLERROR)
        return std::nullopt;
    const bool bOnlyEnds = std::all_of(aParcels->begin() + 1, aParcels->end(), [](ByteView parcel) {
        const std::uint16_t uFlavor = cookedParcelFlavor(parcel);
        return uFlavor == PCLENDSTATEMENT || uFlavor == PCLENDREQUEST;
    });
    return bOnlyEnds ? std::optional<ByteView>(aParcels->front()) : std::nullopt;
}

// Whether a security-policy parcel of the message asks for protection.
bool policyRequiresProtection(const quendralConnection& con, ByteView message) {
    auto aParcels = getParcelHeadersFromMessage(message, con.errorOrigin());
    if (!aParcels)
        return true;
    return std::any_of(aParcels->begin(), aParcels->end(), [](ByteView parcel) {
        if (cookedParcelFlavor(parcel) != PCLSECURITYPOLICY)
            return false;
        auto body = parcelBody(parcel);
        return !body || body->size() < 2 || (*body)[0] != 0 || (*body)[1] != 0;
    });
}

// The Connect message goes out protected on every plain socket because it
// carries the credentials, but a database may answer it in the clear. Its
// reply must come protected only where protection is required: by
// `encryptdata`, by the session's security policy, or by the policy the
// reply itself carries.
bool connectReplyMayBePlain(const quendralConnection& con, ByteView message) {
    const Protection required = sessionProtection(con);
    return !required.bWrap && !required.bConfidential && !policyRequiresProtection(con, message);
}

// A reply in the clear to a message that went out protected can come from
// anyone on the path, so it never counts as an answer: not as a success, not
// as a warning, not as rows. A database answers in the clear only what it
// could not unprotect, with a failure: such a reply fails the request with
// that failure as the cause, and the session goes on. Anything else in it is
// refused, and the session, which can no longer trust its stream, is closed.
std::expected<void, ReceiveFailure> checkUnprotectedReply(quendralConnection& con,
                                                          platform::Connection* socket,
                                                          std::uint8_t uSentKind,
                                                          ByteView message) {
    if (!protectionFor(con, isTLSSocket(socket), uSentKind).bWrap)
        return {};
    if ((uSentKind == kKindConnect || uSentKind == kKindReconnect) &&
        connectReplyMayBePlain(con, message)) {
        QSQL_DEBUG(&con, "The %v message came unprotected; no protection is required",
                   MessageTitle(message));
        return {};
    }
    const std::string sWhy =
        formatText("The %v message came unprotected in reply to a protected %v message",
                   MessageTitle(message), MessageKind(uSentKind));
    if (auto failure = onlyFailureParcel(con, message)) {
        ReceiveFailure ended{con.makeDriverError(con.makeDatabaseError(*failure), "%v", sWhy)};
        ended.bRequestEnded = true;
        return std::unexpected(std::move(ended));
    }
    if (socket)
        (void)closeSocket(con, *socket);
    return std::unexpected(ReceiveFailure{
        con.makeDriverError(std::nullopt, "%v; it is refused and the session is closed", sWhy)});
}

// A reply that answers neither the request waited for nor another one still
// waiting: the late answer to a request whose wait ended without it. See
// NetworkIO.h.
Error passedOver(const quendralConnection& con, ByteView message, std::uint32_t uAwaited) {
    const std::uint32_t uNamed = messageRequestNumber(message);
    QSQL_DEBUG(&con, "Skipping the %v message of request %v: it does not answer request %v",
               MessageTitle(message), uNamed, uAwaited);
    return con.makeDriverError(std::nullopt, "The %v message answers request %v, not request %v",
                               MessageTitle(message), uNamed, uAwaited);
}

// After too many replies to other requests in one wait: the session has lost
// its place in the stream, so its socket is closed.
Error outOfStep(const quendralConnection& con, platform::Connection* socket, const Error& last) {
    if (isOpenSocket(socket))
        (void)closeSocket(con, *socket);
    return con.makeDriverError(last,
                               "The session is out of step with the database: %v replies in a "
                               "row answered other requests; the session is closed",
                               kMaxRepliesToOtherRequests + 1);
}

// Header bytes 0-23 stay in the clear in front of the token (or, received,
// of the clear message); byte 1 and the body length describe the message
// they now lead. The header is 52 bytes, so a token shorter than 28 bytes
// cannot happen for a valid message; the length then reads as 0 instead of
// wrapping.
void markProtection(std::span<std::uint8_t> head, std::size_t uMessageSize, bool bProtected) {
    if (bProtected) {
        head[kOffClass] |= kMessageProtectedBit;
    } else {
        head[kOffClass] &= static_cast<std::uint8_t>(~kMessageProtectedBit);
    }
    const std::size_t uBody =
        uMessageSize > kMessageHeaderLength ? uMessageSize - kMessageHeaderLength : 0;
    if (uMessageSize >= kMessageHeaderLength)
        setMessageBodyLength(head, static_cast<std::uint32_t>(uBody));
}

// A failed call hands nothing out; a buffer left behind anyway is released
// (the call's own failure is the one reported).
void releaseLeftover(const quendralConnection& con, SecurityShim& shim, qngss_buffer_desc& out) {
    if (out.value != nullptr)
        (void)releaseShimOutput(con, shim, out);
}

// A GSS input buffer over driver bytes; the library only reads it.
qngss_buffer_desc inputOver(ByteView bytes) {
    return {bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

// While armed, cancelling the context moves the socket's deadlines to now, so
// that a read or a write blocked on the socket returns with a time-out. An
// exchange disarms it before it returns, so the socket is never touched
// afterwards.
// It lives with its socket and stays registered on the context of the
// socket's last wait, so that waits under one context (the blocks of a bulk
// export's data session, the replies of one result) register once.
class CancelWatch {
public:
    explicit CancelWatch(platform::Connection& socket) { m_state->pSocket = &socket; }
    ~CancelWatch() {
        disarm();
        release();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // For a read or a write under ctx: a cancel from now on (or one that came
    // already) interrupts it.
    void arm(const quendralConnection& con, const platform::ContextPtr& ctx) {
        if (m_ctx.lock() != ctx) {
            release();
            watch(con, ctx);
        }
        std::lock_guard lock(m_state->mutex);
        m_state->bArmed = true;
        if (m_state->bDone)
            interrupt(*m_state, *ctx, con.logMask());
    }
    void disarm() {
        std::lock_guard lock(m_state->mutex);
        m_state->bArmed = false;
    }

private:
    struct State {
        std::mutex mutex;
        platform::Connection* pSocket = nullptr;
        std::uint64_t uGeneration = 0;  // of the context watched now
        bool bArmed = false;
        bool bDone = false;  // the context watched now is done
    };

    // With state's mutex held, the context done and a read armed. A deadline that ended it
    // may be another's than the one on the socket (a joined context ended by the close's
    // deadline): the socket's deadlines move to now whatever ended it.
    static void interrupt(State& state, const platform::Context& ctx, std::uint64_t uLogMask) {
        if (ctx.state() != platform::ContextState::Active)
            state.pSocket->setDeadline(Clock::now());
        QSQL_DEBUG(uLogMask, "ctx.Done occurred: ctx.Err=%v", ctx.err());
    }
    void watch(const quendralConnection& con, const platform::ContextPtr& ctx) {
        std::uint64_t uGeneration = 0;
        {
            std::lock_guard lock(m_state->mutex);
            uGeneration = ++m_state->uGeneration;
            m_state->bDone = false;
        }
        std::weak_ptr<State> weak = m_state;
        const platform::Context* pCtx = ctx.get();
        const std::uint64_t uLogMask = con.logMask();
        m_ctx = ctx;
        // A context let go may still run its callback: the generation tells it apart.
        m_id = ctx->onDone([weak, pCtx, uLogMask, uGeneration] {
            auto state = weak.lock();
            if (!state)
                return;
            std::lock_guard lock(state->mutex);
            if (state->uGeneration != uGeneration)
                return;
            state->bDone = true;
            if (state->bArmed)
                interrupt(*state, *pCtx, uLogMask);
        });
    }
    void release() {
        if (auto ctx = m_ctx.lock())
            ctx->removeCallback(m_id);
        m_ctx.reset();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::weak_ptr<platform::Context> m_ctx;
    platform::Context::CallbackId m_id = 0;
};

}  // namespace

namespace {

// What the session keeps on a socket between two calls: the reader of its
// received bytes and the requests still waiting for their replies. Made when
// first needed; only this file puts it on a socket.
struct SocketStream final : platform::Connection::Reader {
    explicit SocketStream(platform::Connection& socket) : watch(socket) {}
    MessageReader reader;
    PendingReplies pending;
    std::uint64_t uRepliesTaken = 0;  // by the waits on the socket, so far
    CancelWatch watch;
};

SocketStream& streamOf(platform::Connection& socket) {
    std::unique_ptr<platform::Connection::Reader>& slot = socket.reader();
    if (!slot)
        slot = std::make_unique<SocketStream>(socket);
    return static_cast<SocketStream&>(*slot);
}

MessageReader& readerOf(platform::Connection& socket) {
    return streamOf(socket).reader;
}

std::uint64_t repliesTaken(platform::Connection* socket) {
    return socket ? streamOf(*socket).uRepliesTaken : 0;
}

// The wait for the reply to a message of request uRequestNumber was interrupted
// by its context (sContextError): an Abort of that request goes out, its answer
// awaited until abortDeadline, and that answer decides the outcome. The
// request's own reply means it finished first; database code 3110 means the
// abort stopped it (530 / 531); any other answer, a failure too (the 3514 of a
// ROLLBACK), is the request's own: it finished first. A failure without an
// answer is the abort's, in front of the interrupted read's. Unanswered, the session's byte stream
// is lost, so its socket is closed, and the request ends with the interrupt error (530 / 531) whose
// cause is why no answer came.
ExchangeResult abortInterruptedRequest(quendralConnection& con, std::uint32_t uRequestNumber,
                                       const std::string& sContextError, const Error& readError,
                                       bool bUnconditional, SteadyTime abortDeadline) {
    ExchangeResult res;
    platform::Connection* socket = con.m_socket.get();
    // A close that begins while the answer is awaited ends the wait by its deadline.
    CancelWatch* pClosing = socket ? &streamOf(*socket).watch : nullptr;
    if (socket) {
        socket->setDeadline(abortDeadline);
        pClosing->arm(con, con.m_ctxClosing);
    }
    const std::uint64_t uTakenBefore = repliesTaken(socket);
    auto reply = runAsynchronousAbort(con, uRequestNumber, bUnconditional, res.bAbortSent);
    if (pClosing)
        pClosing->disarm();
    const bool bAnswered = repliesTaken(socket) != uTakenBefore;
    if (isOpenSocket(socket)) {
        socket->setDeadline(std::nullopt);
        if (res.bAbortSent && !bAnswered) {
            QSQL_DEBUG(&con, "The Abort was not answered in time; closing the session's socket");
            (void)closeSocket(con, *socket);
        }
    }
    if (reply) {
        res.reply = std::move(*reply);
        QSQL_DEBUG(&con, "Request was interrupted errAbort is %v", nullptr);
        return res;
    }
    if (con.getErrorCode(reply.error()) == kDatabaseCodeRequestAborted) {
        res.bAbortEnded = true;
        res.err = con.makeInterruptError(sContextError, true);
    } else if (res.bAbortSent && !bAnswered) {
        // The answer never came (the wait for it ended, or the connection went).
        res.err =
            con.makeInterruptError(sContextError, true, con.chainErrors(reply.error(), readError));
    } else {
        res.err = con.chainErrors(reply.error(), readError);
    }
    QSQL_DEBUG(&con, "Request was interrupted errAbort is %v", reply.error());
    return res;
}

// The message's title for the log lines that name it: made only when such a
// line can be written (an error text makes its own).
std::string loggedTitle(const quendralConnection& con, ByteView message) {
    if (!con.hasTraceLog() && !con.hasTimingLog() && !con.hasDumpLog()) [[likely]]
        return {};
    return MessageTitle(message);
}

// Where the socket's reading stands in WebSocket frames (-1 on a socket
// without frames).
std::int64_t frameBytesToRead(const platform::Connection* socket) {
    const platform::WebSocketConnection* ws = socket ? socket->webSocket() : nullptr;
    return ws ? ws->frameBytesToRead() : -1;
}

// Fills what the reader waits for; a failure leaves it what arrived.
std::expected<void, ReceiveFailure> fillReader(quendralConnection& con,
                                               platform::Connection* socket,
                                               MessageReader& reader) {
    const std::span<std::uint8_t> space = reader.space();
    auto r = readFromSocket(con, socket, space);
    reader.received(r ? space.size() : r.error().uCount);
    return r;
}

// A header read that failed: in a WebSocket frame's header (the socket is not
// inside a frame's payload) it is a frame failure, else a message header one.
ReceiveFailure headerFailure(quendralConnection& con, const platform::Connection* socket,
                             SteadyTime tStart, ReceiveFailure failure) {
    if (socket && socket->webSocket() && frameBytesToRead(socket) != 0) {
        QSQL_TIMING(&con, "Receive WebSocket frame took %v and failed", formatElapsed(tStart));
        failure.err = con.makeDriverError(failure.err, "Failure receiving WebSocket frame");
    } else {
        QSQL_TIMING(&con, "Receive message header took %v and failed", formatElapsed(tStart));
        failure.err = con.makeDriverError(failure.err, "Failure receiving message header");
    }
    return failure;
}

}  // namespace

ServiceSlot<AsyncAbortHandler>& asynchronousAbortService() {
    // No stand-in: an exchange without a handler ends with its read failure.
    static ServiceSlot<AsyncAbortHandler> s_slot;
    return s_slot;
}

AsyncAbortHandler setAsynchronousAbortHandler(AsyncAbortHandler handler) {
    return asynchronousAbortService().exchange(std::move(handler));
}

bool neverProtected(std::uint8_t uKind) {
    switch (uKind) {
        case kKindAssign:
        case kKindReassign:
        case kKindConfig:
        case kKindAuthMethods:
        case kKindSSO:
            return true;
        default:
            return false;
    }
}

bool isTLSSocket(const platform::Connection* socket) {
    return socket != nullptr && socket->isTls();
}

bool socketErrorEOF(const platform::TransportError& err) {
    return err.isEndOfStream() ||
           err.m_sText.find("wsarecv: An established connection was aborted") != std::string::npos;
}

ProtectedMessage::ProtectedMessage(std::shared_ptr<SecurityShim> shim, ByteView head,
                                   qngss_buffer_desc token)
    : m_shim(std::move(shim)), m_token(token) {
    std::copy_n(head.begin(), kOffNonce, m_abyHead.begin());
    markProtection(m_abyHead, size(), true);
}

ProtectedMessage::ProtectedMessage(ProtectedMessage&& other) noexcept
    : m_shim(std::move(other.m_shim)), m_abyHead(other.m_abyHead), m_token(other.m_token) {
    other.m_token = {0, nullptr};
}

ProtectedMessage::~ProtectedMessage() {
    if (m_shim && m_token.value != nullptr) {
        std::uint32_t uMinor = 0;
        m_shim->releaseBuffer(&uMinor, &m_token);
    }
}

ByteView ProtectedMessage::token() const {
    if (m_token.value == nullptr)
        return {};
    return {static_cast<const std::uint8_t*>(m_token.value), m_token.length};
}

Bytes ProtectedMessage::joined() const {
    Bytes out;
    out.reserve(size());
    out.assign(m_abyHead.begin(), m_abyHead.end());
    const ByteView t = token();
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

Status ProtectedMessage::release(const quendralConnection& con) {
    if (!m_shim || m_token.value == nullptr)
        return ok();
    return releaseShimOutput(con, *m_shim, m_token);
}

Result<ProtectedMessage> protectMessage(quendralConnection& con, ByteView message,
                                        bool bConfidential) {
    if (message.size() < kMessageHeaderLength)
        return fail(
            con.makeDriverError(std::nullopt, "Malformed message of %v bytes", message.size()));
    std::shared_ptr<SecurityShim> shim = securityShim();
    qngss_buffer_desc in = inputOver(message.subspan(kOffNonce));
    qngss_buffer_desc out{0, nullptr};
    std::uint32_t uMinor = 0;
    int nApplied = 0;
    const int nDesired = bConfidential ? 1 : 0;
    const std::uint32_t uMajor =
        shim->wrap(&con.m_pSecurity, &uMinor, nDesired, con.m_uSecurityLevel, &in, &nApplied, &out);
    if (uMajor != 0) {
        releaseLeftover(con, *shim, out);
        return fail(con.makeSecurityError("quensso_gss_wrap", uMajor, uMinor));
    }
    QSQL_DEBUG(&con,
               "quensso_gss_wrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v "
               "nQOPDesired=%v",
               nDesired, nApplied, con.m_uSecurityLevel);
    return ProtectedMessage(std::move(shim), message, out);
}

Status unprotectMessage(quendralConnection& con, Bytes& message) {
    if (message.size() < kMessageHeaderLength)
        return fail(
            con.makeDriverError(std::nullopt, "Malformed message of %v bytes", message.size()));
    std::shared_ptr<SecurityShim> shim = securityShim();
    qngss_buffer_desc in = inputOver(ByteView(message).subspan(kOffNonce));
    qngss_buffer_desc out{0, nullptr};
    std::uint32_t uMinor = 0;
    int nApplied = 0;
    std::uint32_t uQOP = 0;
    const std::uint32_t uMajor =
        shim->unwrap(&con.m_pSecurity, &uMinor, &in, &out, &nApplied, &uQOP);
    if (uMajor != 0) {
        releaseLeftover(con, *shim, out);
        return fail(con.makeSecurityError("quensso_gss_unwrap", uMajor, uMinor));
    }
    QSQL_DEBUG(&con, "quensso_gss_unwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v",
               nApplied, uQOP);
    // The clear message takes the token's place behind the clear header
    // bytes: the received buffer is reused, not copied into a new one.
    const std::size_t uClear = out.value != nullptr ? out.length : 0;
    message.resize(kOffNonce + uClear);
    if (uClear != 0)
        std::memcpy(message.data() + kOffNonce, out.value, uClear);
    markProtection(std::span(message).first(kOffNonce), message.size(), false);
    return releaseShimOutput(con, *shim, out);
}

void dumpMessage(const quendralConnection& con, std::string_view sTitle, ByteView message) {
    if (!con.hasDumpLog())
        return;
    dumpLogHexDump(formatText("%v message dump = %v bytes", sTitle, message.size()),
                   maskSecretsForDump(message));
}

Status socketSetReadDeadline(quendralConnection& con, platform::Connection* socket,
                             platform::Deadline deadline) {
    TraceScope trace(con.logMask(), "socketSetReadDeadline");
    trace.enter("%v timeout=%v", &con, formatTimeout(deadline));
    if (!socket)
        return fail(connectionClosed(con));
    socket->setReadDeadline(deadline);
    trace.leave("%v err=%v", &con, nullptr);
    return ok();
}

MaybeError closeSocket(const quendralConnection& con, platform::Connection& socket) {
    auto closed = socket.close();
    if (closed)
        return std::nullopt;
    Error err(closed.error().m_sText);
    QSQL_DEBUG(&con, "Failure closing socket: %v", err);
    return err;
}

namespace {

// A write that failed: with a write time-out (its deadline, a cancel) it says
// so, which the exchange's outcome needs.
struct SendFailure {
    Error err;
    bool bTimeout = false;
};

std::expected<void, SendFailure> writeOn(
    quendralConnection& con, platform::Connection* socket, ByteView aby,
    const platform::Connection::ReadWhileWriting& readWhileWriting = {}) {
    TraceScope trace(con.logMask(), "writeToSocket");
    trace.enter("%v len=%v", &con, aby.size());
    if (!isOpenSocket(socket))
        return std::unexpected(SendFailure{connectionClosed(con)});
    auto r = socket->writeAllReading(aby, readWhileWriting);
    if (r)
        return {};
    if (socketErrorEOF(r.error())) {
        (void)closeSocket(con, *socket);
        return std::unexpected(SendFailure{con.makeDriverErrorCode(
            Error(r.error().m_sText), kErrLostConnection, kMsgLostConnection)});
    }
    return std::unexpected(SendFailure{Error(r.error().m_sText), r.error().isTimeout()});
}

}  // namespace

Status writeToSocket(quendralConnection& con, platform::Connection* socket, ByteView aby) {
    if (auto r = writeOn(con, socket, aby); !r)
        return fail(std::move(r.error().err));
    return ok();
}

std::expected<void, ReceiveFailure> readFromSocket(quendralConnection& con,
                                                   platform::Connection* socket,
                                                   std::span<std::uint8_t> buf) {
    TraceScope trace(con.logMask(), "readFromSocket");
    trace.enter("%v len=%v", &con, buf.size());
    if (!isOpenSocket(socket))
        return std::unexpected(ReceiveFailure{connectionClosed(con), false});
    platform::FillResult r = platform::readFull(*socket, buf);
    if (r.ok())
        return {};
    const platform::TransportError& err = *r.m_err;
    if (socketErrorEOF(err)) {
        (void)closeSocket(con, *socket);
        return std::unexpected(ReceiveFailure{
            con.makeDriverErrorCode(Error(err.m_sText), kErrLostConnection, kMsgLostConnection),
            false});
    }
    // Only a read that timed out may be taken up again; any other failure (a framing or
    // TLS record error) left the stream broken, so the session's socket is closed.
    if (!err.isTimeout())
        (void)closeSocket(con, *socket);
    return std::unexpected(ReceiveFailure{Error(err.m_sText), err.isTimeout(), r.m_uCount});
}

namespace {

// The reads while a message is written on the socket (see NetworkIO.h, "Requests sent
// ahead"): a reply that arrives is kept for its request. failure: why the reading stopped
// with a failure, which then is the write's (the socket is closed but after a header's
// time-out).
platform::Connection::ReadWhileWriting readWhileWriting(quendralConnection& con,
                                                        platform::Connection& socket,
                                                        std::optional<ReceiveFailure>& failure);

// socketSendMessage, its failure telling a write time-out apart.
std::expected<SteadyTime, SendFailure> sendOn(quendralConnection& con, platform::Connection* socket,
                                              ByteView message) {
    const std::string sTitle = loggedTitle(con, message);
    const std::uint32_t uReq = messageRequestNumber(message);
    TraceScope trace(con.logMask(), "socketSendMessage");
    trace.enter("%v req=%v %v len=%v", &con, uReq, sTitle, message.size());
    // The arguments of the leave line, written whichever way this returns.
    trace.leave("%v req=%v", &con, uReq);

    std::optional<ProtectedMessage> wrapped;
    if (message.size() >= kMessageHeaderLength) {
        const Protection prot = protectionFor(con, isTLSSocket(socket), message[kOffKind]);
        if (prot.bWrap) {
            dumpMessage(con, sTitle, message);
            auto r = protectMessage(con, message, prot.bConfidential);
            if (!r)
                return std::unexpected(SendFailure{r.error()});
            wrapped.emplace(std::move(*r));
        }
    }
    // A small protected message goes out joined in one write; a large one
    // as its clear header and the token straight from the security
    // library's buffer (never on a TLS socket, whose writes are frames).
    Bytes joined;
    ByteView toSend = message;
    ByteView tail;
    if (wrapped) {
        if (wrapped->size() <= kJoinedWriteLimit) {
            joined = wrapped->joined();
            toSend = joined;
        } else {
            toSend = wrapped->head();
            tail = wrapped->token();
        }
    }

    // The dump shows the whole message; the writes stay as they are.
    if (con.hasDumpLog()) [[unlikely]] {
        // Only a large protected message is joined for it: its bytes are the token, never
        // the clear text (a Connect message's credentials are not copied here).
        const Bytes joinedToken = tail.empty() ? Bytes() : wrapped->joined();
        const ByteView whole = tail.empty() ? toSend : ByteView(joinedToken);
        if (isTLSSocket(socket)) {
            // The WebSocket connection adds this frame header on its write.
            Bytes shown = platform::encodeWebSocketFrame(maskSecretsForDump(whole));
            dumpLogHexDump("Transmit WebSocket frame", shown);
        }
        dumpMessage(con, sTitle, whole);
    }

    const SteadyTime tStart = Clock::now();
    ++con.m_uMessagesWritten;
    // The database answers every message but an Abort, which it answers in the reply of
    // the request it names. Noted before the write: a reply read while it goes out may
    // answer it already.
    const bool bAnswered = message.size() >= kMessageHeaderLength && isOpenSocket(socket) &&
                           message[kOffKind] != kKindAbort;
    if (bAnswered)
        streamOf(*socket).pending.sent({uReq, message[kOffKind]});
    std::optional<ReceiveFailure> readFailure;
    platform::Connection::ReadWhileWriting reading;
    if (isOpenSocket(socket) && !streamOf(*socket).pending.empty())
        reading = readWhileWriting(con, *socket, readFailure);
    auto st = writeOn(con, socket, toSend, reading);
    if (st && !tail.empty())
        st = writeOn(con, socket, tail, reading);
    if (!st) {
        QSQL_TIMING(&con, "Send message took %v and failed", formatElapsed(tStart));
        if (bAnswered && isOpenSocket(socket))
            streamOf(*socket).pending.withdraw(uReq);
        if (readFailure)
            st.error() = SendFailure{std::move(readFailure->err), readFailure->bTimeout};
        st.error().err = con.makeDriverError(st.error().err, "Failure sending %v message",
                                             MessageTitle(message));
        return std::unexpected(std::move(st.error()));
    }
    // The message went out whole: the request is on its way, and its reply is awaited
    // whatever becomes of the token's buffer, so a failed release is only logged.
    if (wrapped) {
        if (auto released = wrapped->release(con); !released)
            QSQL_DEBUG(&con, "The token of the %v message was not given back: %v",
                       MessageTitle(message), released.error());
    }
    return tStart;
}

}  // namespace

Result<SteadyTime> socketSendMessage(quendralConnection& con, platform::Connection* socket,
                                     ByteView message) {
    auto sent = sendOn(con, socket, message);
    if (!sent)
        return fail(std::move(sent.error().err));
    return *sent;
}

Result<SteadyTime> sendMessage(quendralConnection& con, ByteView message) {
    return socketSendMessage(con, con.m_socket.get(), message);
}

std::expected<Bytes, ReceiveFailure> socketReceiveMessageHeader(quendralConnection& con,
                                                                platform::Connection* socket) {
    TraceScope trace(con.logMask(), "socketReceiveMessageHeader");
    trace.enter("%v con.m_nFrameBytesToRead=%v", &con, frameBytesToRead(socket));
    const SteadyTime tStart = Clock::now();
    if (!socket)
        return std::unexpected(headerFailure(con, socket, tStart, {connectionClosed(con)}));
    // The socket's reader keeps what arrived of a header cut by a time-out,
    // and the next read on the same socket continues where this one stopped.
    MessageReader& reader = readerOf(*socket);
    if (auto r = fillReader(con, socket, reader); !r)
        return std::unexpected(headerFailure(con, socket, tStart, std::move(r.error())));
    Bytes header = reader.takeHeader();
    if (const platform::WebSocketConnection* ws = socket->webSocket(); ws && con.hasDumpLog())
        dumpLogHexDump("Received WebSocket frame", ws->lastFrameHeader());
    const std::string sTitle = loggedTitle(con, header);
    QSQL_TIMING(&con, "Receive header %v message took %v", sTitle, formatElapsed(tStart));
    trace.leave("%v req=%v sTitle=%v nMessageBodyLength=%v con.m_nFrameBytesToRead=%v", &con,
                messageRequestNumber(header), sTitle, MessageBodyLength(header),
                frameBytesToRead(socket));
    return header;
}

namespace {

using Reply = PendingReplies::Reply;

void clearDeadlines(platform::Connection* socket) {
    if (socket)
        socket->setDeadline(std::nullopt);
}

// The context's error when it ended an operation: a cancel, or its deadline, which the
// clock decides (the socket's deadline is the context's, and the timer that ends the
// context may run late); none while it has not ended.
std::optional<std::string> interruptedBy(const platform::ContextPtr& ctx) {
    return ctx ? ctx->errNow() : std::nullopt;
}

// The socket's deadlines and its cancel watch during one exchange under a context
// (nothing without one), from its first write to the end of its reply. The context's
// deadline goes on the socket, for reads and writes, before the watch is armed; while it
// is armed nothing moves a deadline later, so a cancel, which moves both to now, stands
// wherever it lands.
class ExchangeWatch {
public:
    ExchangeWatch(quendralConnection& con, platform::Connection* socket,
                  const platform::ContextPtr& ctx, SteadyTime sent)
        : m_con(con), m_socket(socket), m_ctx(ctx), m_sent(sent) {
        if (!m_ctx || !m_socket)
            return;
        m_bDeadline = m_ctx->deadline().has_value();
        if (m_bDeadline) {
            m_socket->setWriteDeadline(m_ctx->deadline());
            (void)socketSetReadDeadline(m_con, m_socket, m_ctx->deadline());
        }
        m_pWatch = &streamOf(*m_socket).watch;
        m_pWatch->arm(m_con, m_ctx);
    }
    ~ExchangeWatch() { end(); }
    ExchangeWatch(const ExchangeWatch&) = delete;
    ExchangeWatch& operator=(const ExchangeWatch&) = delete;

    void sentAt(SteadyTime sent) { m_sent = sent; }
    // The exchange is done with the socket: the watch is disarmed, then the deadlines it
    // put there, or a cancel moved, are taken off.
    void end() {
        if (!m_pWatch)
            return;
        m_pWatch->disarm();
        m_pWatch = nullptr;
        if (m_bDeadline || m_ctx->done())
            clearDeadlines(m_socket);
    }

    // A reply's body whose read timed out: when the context ended it, the read goes on
    // within the wait an Abort's answer may take (the watch disarmed: a cancel landing
    // late no longer moves the deadline), never past the final end of the call's budget or
    // the session's close; the context's error. None when the time-out was the read's own.
    std::optional<std::string> extendForBody() {
        if (!m_pWatch)
            return std::nullopt;
        std::optional<std::string> err = interruptedBy(m_ctx);
        if (!err)
            return std::nullopt;
        // From here on only the session's close ends the read early.
        m_pWatch->arm(m_con, m_con.m_ctxClosing);
        m_socket->setReadDeadline(abortReplyDeadline(m_con, m_ctx, *err, m_sent));
        return err;
    }
    // The body came after all: the reads that follow (the header of a reply still
    // awaited) are under the context's deadline again, and a cancel interrupts them at
    // once.
    void bodyCame() {
        m_socket->setReadDeadline(m_ctx->deadline());
        m_pWatch->arm(m_con, m_ctx);
    }

private:
    quendralConnection& m_con;
    platform::Connection* m_socket;
    const platform::ContextPtr& m_ctx;
    SteadyTime m_sent;
    CancelWatch* m_pWatch = nullptr;
    bool m_bDeadline = false;  // the context's deadline is on the socket
};

// The body of the message whose header was read, in the clear. Under an
// exchange's watch a body whose read the context interrupted is read to its
// end within a bounded wait (see ExchangeWatch::extendForBody).
std::expected<Reply, ReceiveFailure> receiveBody(quendralConnection& con,
                                                 platform::Connection* socket, ByteView header,
                                                 std::optional<SteadyTime> sendStart,
                                                 ExchangeWatch* pWatch) {
    const std::string sTitle = loggedTitle(con, header);
    const std::uint32_t uBodyLength = MessageBodyLength(header);
    TraceScope trace(con.logMask(), "socketReceiveMessageBody");
    trace.enter("%v", &con);
    // The arguments of the leave line, written whichever way this returns:
    // the actual length stays -1 unless the body is read.
    std::int64_t nActual = -1;
    trace.leave("%v req=%v title=%v nMessageBodyLength=%v, nActualMsgBodyLength=%v", &con,
                messageRequestNumber(header), sTitle, uBodyLength, nActual);

    if (header.size() < kMessageHeaderLength) {
        return std::unexpected(ReceiveFailure{con.makeDriverError(
            std::nullopt, "Malformed message header of %v bytes", header.size())});
    }
    if (uBodyLength > kMaxReceivedBodyLength) {
        // The body cannot be skipped safely, so the stream is lost.
        if (socket)
            (void)closeSocket(con, *socket);
        return std::unexpected(ReceiveFailure{con.makeDriverError(
            std::nullopt,
            "Failure receiving %v message body: its length of %v bytes exceeds the "
            "limit of %v bytes",
            MessageTitle(header), uBodyLength, kMaxReceivedBodyLength)});
    }
    if (!socket)
        return std::unexpected(ReceiveFailure{con.makeDriverError(
            connectionClosed(con), "Failure receiving %v message body", MessageTitle(header))});
    // Every byte is overwritten below (or the message is dropped).
    Bytes message =
        con.m_pMessageBuffers->takeSized(kMessageHeaderLength + std::size_t{uBodyLength});
    std::copy_n(header.begin(), kMessageHeaderLength, message.begin());

    const SteadyTime tBody = Clock::now();
    MessageReader& reader = readerOf(*socket);
    reader.startBody(std::move(message));
    auto r = fillReader(con, socket, reader);
    std::optional<std::string> optInterrupted;
    if (!r && r.error().bTimeout && pWatch) {
        optInterrupted = pWatch->extendForBody();
        if (optInterrupted) {
            QSQL_DEBUG(&con, "ctx.Done occurred in the %v message body: ctx.Err=%v; reading on",
                       sTitle, *optInterrupted);
            r = fillReader(con, socket, reader);
            if (r)
                pWatch->bodyCame();
        }
    }
    if (!r) {
        QSQL_TIMING(&con, "Receive %v message took %v and failed", sTitle, formatElapsed(tBody));
        // A body cut off by a time-out cannot be resumed: the stream has lost its place.
        reader.reset();
        if (r.error().bTimeout && isOpenSocket(socket))
            (void)closeSocket(con, *socket);
        ReceiveFailure failure{con.makeDriverError(
            r.error().err, "Failure receiving %v message body", MessageTitle(header))};
        failure.optInterrupted = std::move(optInterrupted);
        return std::unexpected(std::move(failure));
    }
    Reply reply{reader.takeMessage()};
    if (con.hasTimingLog()) {
        std::string s = formatText("Receive %v message body took %v", sTitle, formatElapsed(tBody));
        if (sendStart)
            s += formatText(", send and receive took %v", formatElapsed(*sendStart));
        timingLog(s);
    }
    reply.bProtected = (reply.message[kOffClass] & kMessageProtectedBit) != 0;
    if (reply.bProtected) {
        dumpMessage(con, sTitle, reply.message);
        if (auto st = unprotectMessage(con, reply.message); !st) {
            // The session's message sequence is broken for good: every later reply would
            // fail the same way while its request still ran.
            (void)closeSocket(con, *socket);
            return std::unexpected(ReceiveFailure{con.makeDriverError(
                st.error(), "The %v message could not be unprotected; the session is closed",
                MessageTitle(header))});
        }
    }
    nActual = static_cast<std::int64_t>(reply.message.size() - kMessageHeaderLength);
    trace.leave("%v req=%v title=%v nMessageBodyLength=%v, nActualMsgBodyLength=%v", &con,
                messageRequestNumber(header), sTitle, uBodyLength, nActual);
    dumpMessage(con, sTitle, reply.message);
    return reply;
}

// A reply to a request's Start or Continue whose parcels cannot be read says nothing of
// what the database did with the request, and the messages after it on the stream cannot
// be trusted either: the session is closed, as for a broken connection, so that the
// request is of unknown outcome and nothing more is sent on the session.
std::expected<void, ReceiveFailure> checkRequestReply(quendralConnection& con,
                                                      platform::Connection* socket,
                                                      std::uint8_t uSentKind, ByteView message) {
    if (uSentKind != kKindStart && uSentKind != kKindContinue)
        return {};
    auto parcels = checkMessageParcels(message, con.errorOrigin());
    if (parcels)
        return {};
    if (socket)
        (void)closeSocket(con, *socket);
    return std::unexpected(ReceiveFailure{con.makeDriverErrorCode(
        std::move(parcels.error()), kErrLostConnection,
        "The %v message could not be read; the session is closed", MessageTitle(message))});
}

// The reply taken for the awaited request: one in the clear must pass its
// protection check, its parcels must be readable, and only a reply that passed
// both says whether the session is in a transaction.
std::expected<Bytes, ReceiveFailure> takeReply(quendralConnection& con,
                                               platform::Connection* socket,
                                               const PendingReplies::Request& awaited,
                                               Reply reply) {
    if (!reply.bProtected) {
        if (auto st = checkUnprotectedReply(con, socket, awaited.uKind, reply.message); !st)
            return std::unexpected(std::move(st.error()));
    }
    if (auto st = checkRequestReply(con, socket, awaited.uKind, reply.message); !st)
        return std::unexpected(std::move(st.error()));
    if (con.m_bLoggedOn)
        con.m_bInTransaction = inTransaction(reply.message);
    return std::move(reply.message);
}

// A reply in the clear, before the request number it names is trusted: when
// the message whose reply comes next went out protected, that number may be
// anything (a protected reply whose protection bit was cleared carries
// encrypted bytes there), so the reply is checked against that message first.
// Carrying only a failure it goes where its number says; anything else is
// refused and the session closed.
std::expected<void, ReceiveFailure> checkClearReply(quendralConnection& con,
                                                    platform::Connection* socket,
                                                    const PendingReplies& pending,
                                                    const PendingReplies::Request& awaited,
                                                    ByteView message) {
    const PendingReplies::Request next = pending.next().value_or(awaited);
    auto st = checkUnprotectedReply(con, socket, next.uKind, message);
    if (!st && !st.error().bRequestEnded)
        return st;
    return {};
}

// One reply read while a message is written, kept for the request it answers (or dropped
// for one whose reply was given up, or passed over); whether more are read during this
// write: none once nothing more is to come, the store is at its reading limit, or a read
// failed (failure).
class RepliesWhileWriting {
public:
    RepliesWhileWriting(quendralConnection& con, platform::Connection& socket,
                        std::optional<ReceiveFailure>& failure)
        : m_con(con), m_socket(socket), m_failure(failure) {}

    bool operator()() {
        PendingReplies& pending = streamOf(m_socket).pending;
        const std::optional<PendingReplies::Request> next = pending.next();
        if (!next)
            return false;
        if (pending.keptBytes() >= m_con.m_sentAheadBound.readingLimit()) {
            QSQL_DEBUG(&m_con,
                       "The replies kept for requests sent ahead take %v bytes: no more are "
                       "read while the message is written",
                       pending.keptBytes());
            return false;
        }
        auto header = socketReceiveMessageHeader(m_con, &m_socket);
        if (!header)
            return stop(std::move(header.error()));
        auto reply = receiveBody(m_con, &m_socket, *header, std::nullopt, nullptr);
        if (!reply)
            return stop(std::move(reply.error()));
        if (!reply->bProtected) {
            if (auto st = checkClearReply(m_con, &m_socket, pending, *next, reply->message); !st)
                return stop(std::move(st.error()));
        }
        const std::uint32_t uNamed = messageRequestNumber(reply->message);
        const std::uint32_t uFor = pending.addressee(uNamed);
        switch (pending.fateUnawaited(uNamed)) {
            case PendingReplies::Fate::Kept:
                QSQL_DEBUG(&m_con, "Keeping the %v message of request %v, read while writing",
                           MessageTitle(reply->message), uFor);
                pending.keep(uFor, std::move(*reply));
                return true;
            case PendingReplies::Fate::Dropped:
                QSQL_DEBUG(&m_con, "Dropping the %v message of request %v: its reply was given up",
                           MessageTitle(reply->message), uFor);
                pending.dropped(uFor);
                return true;
            case PendingReplies::Fate::Taken:
            case PendingReplies::Fate::PassedOver:
                break;
        }
        Error err = passedOver(m_con, reply->message, next->uNumber);
        if (++m_uPassedOver > kMaxRepliesToOtherRequests)
            return stop(ReceiveFailure{outOfStep(m_con, &m_socket, err)});
        return true;
    }

private:
    bool stop(ReceiveFailure failure) {
        m_failure = std::move(failure);
        return false;
    }

    quendralConnection& m_con;
    platform::Connection& m_socket;
    std::optional<ReceiveFailure>& m_failure;
    std::size_t m_uPassedOver = 0;
};

platform::Connection::ReadWhileWriting readWhileWriting(quendralConnection& con,
                                                        platform::Connection& socket,
                                                        std::optional<ReceiveFailure>& failure) {
    return RepliesWhileWriting(con, socket, failure);
}

}  // namespace

Result<Bytes> socketReceiveMessageBody(quendralConnection& con, platform::Connection* socket,
                                       ByteView header, std::optional<SteadyTime> sendStart) {
    auto reply = receiveBody(con, socket, header, sendStart, nullptr);
    if (!reply)
        return fail(std::move(reply.error().err));
    // Taken for whichever request it answers.
    std::uint32_t uFor = messageRequestNumber(reply->message);
    PendingReplies::Request awaited{uFor, kKindStart};
    if (socket) {
        PendingReplies& pending = streamOf(*socket).pending;
        uFor = pending.addressee(uFor);
        awaited = pending.waiting(uFor).value_or(awaited);
        pending.answered(uFor);
    }
    auto message = takeReply(con, socket, awaited, std::move(*reply));
    if (!message)
        return fail(std::move(message.error().err));
    return std::move(*message);
}

namespace {

// The reply to the awaited request, or why there is none: one kept for it, else the next
// one that answers it (see PendingReplies.h). At most kMaxRepliesToOtherRequests replies
// are passed over in one wait; then the session is out of step. bHeaderFailed: no header
// could be read (where an exchange may abort its request).
struct Answer {
    std::expected<Bytes, ReceiveFailure> message;
    bool bHeaderFailed = false;
};

Answer receiveAnswer(quendralConnection& con, platform::Connection* socket,
                     const PendingReplies::Request& awaited, std::optional<SteadyTime> sendStart,
                     ExchangeWatch* pWatch) {
    if (!socket)
        return {std::unexpected(ReceiveFailure{connectionClosed(con)}), true};
    SocketStream& stream = streamOf(*socket);
    PendingReplies& pending = stream.pending;
    if (auto kept = pending.takeKept(awaited.uNumber)) {
        pending.answered(awaited.uNumber);
        ++stream.uRepliesTaken;
        return {takeReply(con, socket, awaited, std::move(*kept))};
    }
    for (std::size_t uPassedOver = 0;;) {
        auto header = socketReceiveMessageHeader(con, socket);
        if (!header)
            return {std::unexpected(std::move(header.error())), true};
        auto reply = receiveBody(con, socket, *header, sendStart, pWatch);
        if (!reply)
            return {std::unexpected(std::move(reply.error()))};
        if (!reply->bProtected) {
            if (auto st = checkClearReply(con, socket, pending, awaited, reply->message); !st)
                return {std::unexpected(std::move(st.error()))};
        }
        const std::uint32_t uNamed = messageRequestNumber(reply->message);
        switch (pending.fateOf(uNamed, awaited.uNumber)) {
            case PendingReplies::Fate::Taken:
                pending.answered(awaited.uNumber);
                ++stream.uRepliesTaken;
                return {takeReply(con, socket, awaited, std::move(*reply))};
            case PendingReplies::Fate::Kept: {
                const std::uint32_t uFor = pending.addressee(uNamed);
                QSQL_DEBUG(&con,
                           "Keeping the %v message of request %v for it: request %v is awaited",
                           MessageTitle(reply->message), uFor, awaited.uNumber);
                pending.keep(uFor, std::move(*reply));
                break;
            }
            case PendingReplies::Fate::Dropped: {
                const std::uint32_t uFor = pending.addressee(uNamed);
                QSQL_DEBUG(&con, "Dropping the %v message of request %v: its reply was given up",
                           MessageTitle(reply->message), uFor);
                pending.dropped(uFor);
                break;
            }
            case PendingReplies::Fate::PassedOver: {
                Error err = passedOver(con, reply->message, awaited.uNumber);
                if (++uPassedOver > kMaxRepliesToOtherRequests)
                    return {std::unexpected(ReceiveFailure{outOfStep(con, socket, err)})};
                break;
            }
        }
    }
}

// The request whose reply answers the message sent: the one the message names.
PendingReplies::Request answeredBy(ByteView sent) {
    const std::uint8_t uKind = sent.size() > kOffKind ? sent[kOffKind] : std::uint8_t{0};
    return {messageRequestNumber(sent), uKind};
}

PendingReplies::Request oldestAwaited(platform::Connection* socket) {
    if (socket)
        if (auto oldest = streamOf(*socket).pending.oldest())
            return *oldest;
    return {};
}

// Where an exchange stood when its context (a cancel, its deadline) ended it.
enum class Stage { BeforeSending, Writing, AwaitingHeader, ReadingBody };

// An Abort of the request an interrupted wait for a reply may send, and until when its
// answer is awaited.
struct AbortPlan {
    std::uint32_t uRequest = 0;
    bool bUnconditional = false;
    SteadyTime deadline;
};

// What an interruption means, by where it found the exchange:
// - before anything was sent: 530 / 531, and nothing is written (a receive
//   alone gives up the reply it would have read: see receiveContext);
// - in a write: part of the message may be on the stream, which nothing can
//   take back: the session's socket is closed, 530 / 531, the write's failure
//   the cause;
// - waiting for a reply's header: an abortable wait sends an Abort of the
//   request, and its answer decides (abortInterruptedRequest); any other
//   reports the read's failure (bNoReply: the reply may still come);
// - in the body of a reply whose header came: the body was read on within the
//   bounded wait (receiveBody); it did not come, so the socket is closed:
//   530 / 531, the read's failure the cause.
ExchangeResult interrupted(quendralConnection& con, platform::Connection* socket, Stage stage,
                           const std::string& sContextError, const MaybeError& cause,
                           const std::optional<AbortPlan>& abort = std::nullopt) {
    ExchangeResult res;
    switch (stage) {
        case Stage::BeforeSending:
            QSQL_DEBUG(&con, "Message was interrupted before being sent, context err = %v",
                       sContextError);
            res.err = con.makeInterruptError(sContextError, false);
            if (!res.err)
                res.err =
                    con.makeDriverError(std::nullopt, "Message was interrupted before being sent");
            res.bNothingSent = true;
            return res;
        case Stage::AwaitingHeader:
            if (abort)
                return abortInterruptedRequest(con, abort->uRequest, sContextError,
                                               cause.value_or(Error(sContextError)),
                                               abort->bUnconditional, abort->deadline);
            res.err = cause;
            res.bNoReply = true;
            res.optContextError = sContextError;
            return res;
        case Stage::Writing:
        case Stage::ReadingBody:
            QSQL_DEBUG(&con, "The %v was interrupted, context err = %v; closing the socket",
                       stage == Stage::Writing ? "write" : "reply body", sContextError);
            if (isOpenSocket(socket))
                (void)closeSocket(con, *socket);
            res.err = con.makeInterruptError(sContextError, false, cause);
            if (!res.err)
                res.err = cause;
            return res;
    }
    return res;
}

// The reply to request uRequest could not be read: when its context was cancelled or
// expired, the interruption decides the outcome; otherwise the read's failure is the
// exchange's.
ExchangeResult headerFailed(quendralConnection& con, platform::Connection* socket,
                            const platform::ContextPtr& ctx, std::uint32_t uRequest,
                            SteadyTime sent, ReceiveFailure failure, bool bAbortable,
                            bool bProcessingElicit) {
    const std::optional<std::string> ctxErr = interruptedBy(ctx);
    if (ctxErr && bAbortable)
        return interrupted(
            con, socket, Stage::AwaitingHeader, *ctxErr, failure.err,
            AbortPlan{uRequest, bProcessingElicit, abortReplyDeadline(con, ctx, *ctxErr, sent)});
    if (failure.bTimeout && ctxErr)
        return interrupted(con, socket, Stage::AwaitingHeader, *ctxErr, failure.err);
    ExchangeResult res;
    res.err = std::move(failure.err);
    res.bNoReply = failure.bTimeout;
    return res;
}

// The wait for a reply to request `awaited` under the exchange's context: its deadline
// bounds the header and the body; cancelling it interrupts the wait.
ExchangeResult awaitReply(quendralConnection& con, platform::Connection* socket,
                          const platform::ContextPtr& ctx, const PendingReplies::Request& awaited,
                          SteadyTime sent, bool bAbortable, bool bProcessingElicit,
                          ExchangeWatch& watch) {
    auto answer = receiveAnswer(con, socket, awaited, sent, &watch);
    watch.end();
    if (answer.bHeaderFailed)
        return headerFailed(con, socket, ctx, awaited.uNumber, sent,
                            std::move(answer.message.error()), bAbortable, bProcessingElicit);
    ExchangeResult res;
    if (!answer.message) {
        ReceiveFailure& failure = answer.message.error();
        if (failure.optInterrupted)
            return interrupted(con, socket, Stage::ReadingBody, *failure.optInterrupted,
                               failure.err);
        res.err = std::move(failure.err);
        res.bRequestEnded = failure.bRequestEnded;
    } else {
        res.reply = std::move(*answer.message);
    }
    return res;
}

// A context that ended before anything was sent: 530 / 531, nothing written.
std::optional<ExchangeResult> endedBeforeSending(quendralConnection& con,
                                                 const platform::ContextPtr& ctx) {
    const std::optional<std::string> ctxErr = interruptedBy(ctx);
    if (!ctxErr)
        return std::nullopt;
    return interrupted(con, nullptr, Stage::BeforeSending, *ctxErr, std::nullopt);
}

// Writes the message under the exchange's context (its watch armed): its deadline bounds
// the write, a cancel interrupts it. The time the write started, or how the exchange ends.
std::expected<SteadyTime, ExchangeResult> writeUnder(quendralConnection& con,
                                                     platform::Connection* socket,
                                                     const platform::ContextPtr& ctx,
                                                     ExchangeWatch& watch, ByteView message) {
    // A cancel that came since the context was last looked at: still nothing written.
    if (auto ended = endedBeforeSending(con, ctx)) {
        watch.end();
        return std::unexpected(std::move(*ended));
    }
    auto sent = sendOn(con, socket, message);
    if (sent)
        return *sent;
    watch.end();
    const std::optional<std::string> ctxErr =
        sent.error().bTimeout ? interruptedBy(ctx) : std::nullopt;
    if (ctxErr)
        return std::unexpected(
            interrupted(con, socket, Stage::Writing, *ctxErr, std::move(sent.error().err)));
    ExchangeResult res;
    res.err = std::move(sent.error().err);
    return std::unexpected(std::move(res));
}

}  // namespace

Result<Bytes> socketReceiveMessage(quendralConnection& con, platform::Connection* socket,
                                   std::optional<SteadyTime> sendStart) {
    auto answer = receiveAnswer(con, socket, oldestAwaited(socket), sendStart, nullptr);
    if (!answer.message)
        return fail(std::move(answer.message.error().err));
    return std::move(*answer.message);
}

Result<Bytes> receiveMessage(quendralConnection& con) {
    return socketReceiveMessage(con, con.m_socket.get(), std::nullopt);
}

Result<Bytes> receiveReplyTo(quendralConnection& con, ByteView sent) {
    auto answer = receiveAnswer(con, con.m_socket.get(), answeredBy(sent), std::nullopt, nullptr);
    if (!answer.message)
        return fail(std::move(answer.message.error().err));
    return std::move(*answer.message);
}

std::optional<std::uint32_t> oldestWaitingRequest(platform::Connection* socket) {
    if (!isOpenSocket(socket))
        return std::nullopt;
    auto oldest = streamOf(*socket).pending.oldest();
    if (!oldest)
        return std::nullopt;
    return oldest->uNumber;
}

bool replyAwaited(const quendralConnection& con, std::uint32_t uNumber) {
    platform::Connection* socket = con.m_socket.get();
    if (!isOpenSocket(socket))
        return false;
    const auto req = streamOf(*socket).pending.waiting(uNumber);
    return req && !req->bGivenUp;
}

void giveUpReply(quendralConnection& con, std::uint32_t uNumber) {
    if (platform::Connection* socket = con.m_socket.get(); isOpenSocket(socket))
        streamOf(*socket).pending.giveUp(uNumber);
}

ExchangeResult receiveContext(quendralConnection& con, const platform::ContextPtr& ctx,
                              bool bAbortable) {
    TraceScope trace(con.logMask(), "receiveContext");
    trace.enter("%v", &con);
    platform::Connection* socket = con.m_socket.get();
    ExchangeResult res;
    if (auto ended = endedBeforeSending(con, ctx)) {
        // The receive ends without its reply: the next receive reads the next one.
        if (isOpenSocket(socket))
            streamOf(*socket).pending.giveUpOldest();
        res = std::move(*ended);
    } else {
        const SteadyTime start = Clock::now();
        ExchangeWatch watch(con, socket, ctx, start);
        res = awaitReply(con, socket, ctx, oldestAwaited(socket), start, bAbortable, false, watch);
    }
    trace.leave("%v err=%v", &con, res.err);
    return res;
}

MaybeError sentAheadRefusal(quendralConnection& con, std::size_t uRequests) {
    platform::Connection* socket = con.m_socket.get();
    if (!isOpenSocket(socket))
        return std::nullopt;  // the write says so
    const PendingReplies& pending = streamOf(*socket).pending;
    const SentAheadBound& bound = con.m_sentAheadBound;
    const std::size_t uWanted = pending.wantedCount();
    if (uWanted + uRequests <= bound.uRequests && pending.keptBytes() < bound.uBytes)
        return std::nullopt;
    return con.makeDriverErrorCode(
        std::nullopt, kErrSentAheadBound,
        "A send-only request was refused before anything of it was sent: %v requests sent "
        "ahead wait for their replies (%v bytes of them kept), and a session holds at most "
        "%v requests and %v bytes of replies; read their replies with receive-only requests "
        "first",
        uWanted, pending.keptBytes(), bound.uRequests, bound.uBytes);
}

namespace {

ExchangeResult sendAhead(quendralConnection& con, const platform::ContextPtr& ctx, ByteView message,
                         bool bFollower) {
    platform::Connection* socket = con.m_socket.get();
    if (auto ended = endedBeforeSending(con, ctx))
        return std::move(*ended);
    if (MaybeError refused = bFollower ? std::nullopt : sentAheadRefusal(con, 1)) {
        ExchangeResult res;
        res.err = std::move(refused);
        res.bNothingSent = true;
        return res;
    }
    ExchangeWatch watch(con, socket, ctx, Clock::now());
    auto sent = writeUnder(con, socket, ctx, watch, message);
    watch.end();
    if (!sent)
        return std::move(sent.error());
    if (bFollower && isOpenSocket(socket))
        streamOf(*socket).pending.markFollower(messageRequestNumber(message));
    return {};
}

}  // namespace

ExchangeResult sendContext(quendralConnection& con, const platform::ContextPtr& ctx,
                           ByteView message) {
    return sendAhead(con, ctx, message, false);
}

ExchangeResult sendFollowerContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                   ByteView message) {
    return sendAhead(con, ctx, message, true);
}

ExchangeResult socketSendAndReceiveContext(quendralConnection& con, platform::Connection* socket,
                                           const platform::ContextPtr& ctx, ByteView request,
                                           bool bAbortable, bool bProcessingElicit) {
    TraceScope trace(con.logMask(), "socketSendAndReceiveContext");
    trace.enter("%v len=%v", &con, request.size());
    auto finish = [&](ExchangeResult&& r) {
        trace.leave("%v err=%v", &con, r.err);
        return std::move(r);
    };
    if (auto ended = endedBeforeSending(con, ctx))
        return finish(std::move(*ended));

    ExchangeWatch watch(con, socket, ctx, Clock::now());
    auto sent = writeUnder(con, socket, ctx, watch, request);
    if (!sent)
        return finish(std::move(sent.error()));
    watch.sentAt(*sent);
    return finish(awaitReply(con, socket, ctx, answeredBy(request), *sent, bAbortable,
                             bProcessingElicit, watch));
}

ExchangeResult abortEndedContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                 std::uint32_t uRequestNumber, bool bUnconditional) {
    const std::string sContextError = ctx->err().value_or(platform::kContextCanceled);
    const MaybeError err = con.makeInterruptError(sContextError, true);
    // The request is waiting for the client, so no reply of it was awaited: after a
    // time-out its Abort's answer gets the least wait.
    return abortInterruptedRequest(
        con, uRequestNumber, sContextError,
        err ? *err : con.makeDriverError(std::nullopt, "The request was interrupted"),
        bUnconditional, abortReplyDeadline(con, ctx, sContextError, Clock::now()));
}

ExchangeResult abortRefusedUpload(quendralConnection& con, const platform::ContextPtr& ctx,
                                  std::uint32_t uRequestNumber) {
    // Not a context's end: the outcome carries no 530 / 531, and the Abort's
    // answer is awaited as after a cancel.
    const std::string sReason = "upload refused";
    ExchangeResult r = abortInterruptedRequest(
        con, uRequestNumber, sReason,
        con.makeDriverError(std::nullopt, "The upload the database waits for was refused"), true,
        abortReplyDeadline(con, ctx, sReason, Clock::now()));
    if (!r.bAbortEnded && !r.err && r.reply.empty())
        r.err = con.makeDriverError(std::nullopt,
                                    "The Quendral Database did not answer the Abort in time");
    return r;
}

ExchangeResult sendAndReceiveContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                     ByteView request) {
    return socketSendAndReceiveContext(con, con.m_socket.get(), ctx, request, true, false);
}

Result<Bytes> sendAndReceive(quendralConnection& con, ByteView request) {
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), nullptr, request, false, false);
    if (r.err)
        return fail(*r.err);
    return std::move(r.reply);
}

}  // namespace quendralsql
