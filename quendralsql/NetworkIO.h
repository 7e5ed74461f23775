// Moving one message to the database and one message back.
//
// The socket is a plain TCP connection to the database port, or the
// WebSocket connection (platform/WebSocket.h) that the gateway upgrade makes
// of a TLS connection to the HTTPS port: there every message travels as one
// unmasked binary frame (0x82, a 7-bit, 16-bit or 64-bit length, the
// message), framed and unframed by that connection, which also keeps its
// place in a frame header across a read interrupted by its deadline. Nothing
// here frames.
//
// Receiving: each socket carries its own reader (quendralsql/MessageReader.h)
// of the bytes received and not yet used, so a message header cut by a read
// deadline is completed by the next read on the same socket and dies with it.
// A failure while the socket reads a frame header is "Failure receiving
// WebSocket frame", one inside the frame "Failure receiving message header".
//
// Message protection: on a plain socket the security shim wraps Connect and
// Reconnect messages always, and every other message except Assign,
// Reassign, Config, AuthMethods and SSO (never protected) when the security
// policy or `encryptdata` asks for it. A wrapped message keeps header bytes
// 0-23, replaces the rest by the token, sets 0x80 in byte 1 and rewrites the
// body length. A received message with 0x80 in byte 1 is unwrapped the same
// way in reverse. Nothing is wrapped on a TLS socket.
// The reply to a message that went out protected must come protected, but for
// the reply to Connect where nothing requires protection (neither
// `encryptdata` nor the security policy, the one the reply names included).
// One in the clear never counts as an answer: carrying nothing but a failure
// (a database answers in the clear what it cannot unprotect) it fails the
// request with an error that says so, that failure as its cause; any other is
// refused and the session's socket closed. The in-transaction flag is taken
// only from a reply that passed this check.
//
// A reply in the clear is checked against the message whose reply comes next
// before the request number it names is trusted (a protected reply whose
// protection bit was cleared carries encrypted bytes there). A protected reply
// that cannot be unprotected (integrity, a duplicate, a gap in the sequence)
// breaks the session's message sequence for good: the socket is closed.
//
// Replies and requests: a reply names the request it answers (header bytes
// 32-35). Each socket notes the messages it sent whose replies have not been
// taken yet, in order (quendralsql/PendingReplies.h), so several requests may
// be outstanding on it (requests sent ahead in send-only scope). A wait is
// for one request: the exchange's own, or, for a receive alone (receive-only
// scope), the oldest one still waiting. A reply naming that request is its
// answer; one naming none (0: a database names so what it could not
// unprotect, answering in the order it receives) answers the oldest message
// whose reply has not come; the logon messages are sent as request 0 and
// their replies are not matched. A reply for another request still waiting
// is kept for that request's own wait. Any other reply is the late answer to
// a request whose wait ended without it (a failure in the clear came first):
// it is passed over, unread by anything else, and the wait goes on within the
// same deadline. After kMaxRepliesToOtherRequests of them in one wait the
// session is out of step with the database and its socket is closed.
//
// Requests sent ahead: a database answers while it reads, and stops reading
// while it cannot write its answers, so a session whose requests' replies are
// still to come never only writes: while a message waits for room in the
// socket, the replies that arrive are read and kept for their requests (their
// waits take them later; one given up is dropped, one for no request passed
// over as above), under the same deadline and cancel as the write. What is kept
// is bounded per session (SentAheadBound, quendralsql/PendingReplies.h): a
// send-only request (sendContext) goes out only while fewer than 4,096 requests
// sent ahead wait for their replies and those kept take less than 256 MiB;
// else it is refused with error 578 naming the bound, before any byte of it is
// sent, and the requests sent before it, and their replies, stay as they were.
// A batch sent ahead checks the bound for all its segments before the first.
// While one message is written the replies are read even past the bound (a
// message begun cannot be taken back), up to 256 MiB more; then the write only
// waits for room, within its deadline.
//
// Cancellation and time-outs: the writes and reads of an exchange under a
// context run with the context's deadline as the socket's write and read
// deadline, put there before the socket's cancel watch is armed; the watch
// stays armed from the first write to the end of the reply. Cancelling the
// context moves both deadlines to now, so a blocked write or read returns at
// once, and while the watch is armed nothing moves them later again: a cancel
// that lands just before or just after the write stands. A wait that reached
// the context's deadline is the context's time-out, told by the clock (the
// timer that marks the context ended may come late). What the interruption
// means depends on where it found the exchange, decided in one place
// (NetworkIO.cpp, interrupted):
// - before anything was sent: 530 (cancelled) / 531 (deadline), nothing
//   written; a receive alone gives up the reply it would have read, which is
//   dropped when it comes, so the next receive reads the next request's;
// - in a write: a message cut in the middle cannot be taken back, so the
//   socket is closed: 530 / 531, the write's failure the cause;
// - waiting for a reply's header: an abortable wait sends an Abort message
//   (through the abort service, see the end of this file) and awaits its
//   answer for a bounded time (after a time-out as long as the request's own
//   reply was awaited; after a cancel until the request's deadline, at most
//   10 s; at least 1 s); the request ends with error 530 / 531 when the
//   answer carries database code 3110, or when none came, which closes the
//   socket; any other answer (a failure too) is the request's own: it
//   finished first, and the call gets it. Any other wait that ends that way
//   reports the read's failure (ExchangeResult::bNoReply); the reply still to
//   come stays noted for its request;
// - in the body of a reply whose header came: the body is read to its end
//   within the same bounded wait (during the open never past the logon's
//   deadline), so a session is not lost to a cancel that lands between a
//   header and its body: a body that comes is the reply as usual (the session
//   goes on); one that does not closes the socket: 530 / 531, the read's
//   failure the cause.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Context.h"
#include "platform/Transport.h"
#include "qngss/qngss_types.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/ServiceSlot.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;
class SecurityShim;

// A received body longer than this is refused before anything is allocated
// (the header allows up to 4 GiB). The session is then out of step with the
// stream, so its socket is closed.
inline constexpr std::uint32_t kMaxReceivedBodyLength = 256u * 1024 * 1024;

// Replies to other requests skipped in one wait before the session is taken
// to be out of step with the database.
inline constexpr std::size_t kMaxRepliesToOtherRequests = 16;

// The database's code in the reply to an Abort that stopped the request.
inline constexpr std::int64_t kDatabaseCodeRequestAborted = 3110;

struct ExchangeResult {
    Bytes reply;
    bool bAbortSent = false;
    bool bAbortEnded = false;  // the Abort stopped the request (database code 3110)
    // err is the failure of a reply in the clear to a protected message: the
    // request ended with it and the database holds nothing of it.
    bool bRequestEnded = false;
    // The wait ended (its deadline, a cancel) without the reply and no Abort
    // settled the request: the reply may still come. The context's error, when
    // it was the context that ended it.
    bool bNoReply = false;
    // The context had ended before anything of the message was written.
    bool bNothingSent = false;
    std::optional<std::string> optContextError;
    MaybeError err;
};

// One exchange on the given socket. With a context (may be null): nothing is
// sent when it has already ended (530 / 531); its deadline bounds the wait
// for the reply; cancelling it interrupts the wait. Abortable exchanges send
// an Abort of the request the message names when interrupted; processing
// elicit makes that an unconditional abort.
ExchangeResult socketSendAndReceiveContext(quendralConnection& con, platform::Connection* socket,
                                           const platform::ContextPtr& ctx, ByteView request,
                                           bool bAbortable, bool bProcessingElicit);
// The context of the session's running request uRequestNumber ended while the
// database waits for the client (between the chunks of an upload): an Abort of
// that request goes out and its answer is awaited as after an interrupted
// exchange (after a time-out at most a second; unanswered, the socket is
// closed). err: 530 / 531 when the database stopped the request, else why the
// abort failed.
ExchangeResult abortEndedContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                 std::uint32_t uRequestNumber, bool bUnconditional);
// The client cannot make the upload the database waits for in request
// uRequestNumber (a file it may not or cannot read, a value the request does
// not hold): an unconditional Abort of the request goes out and its answer is
// awaited as after a cancel (bounded by the context's deadline, at least a
// second). bAbortEnded: the database stopped the request; else err tells why
// the Abort failed (unanswered, the socket is closed), or reply is the
// request's own: it had finished.
ExchangeResult abortRefusedUpload(quendralConnection& con, const platform::ContextPtr& ctx,
                                  std::uint32_t uRequestNumber);
// A message whose reply a later request reads (send-only scope), written on
// the session's socket under the context as an exchange's: nothing is sent
// when it has already ended, nor when the session holds all the replies of
// requests sent ahead it may (578, bNothingSent); a write it interrupts closes
// the socket (530 / 531). No reply.
ExchangeResult sendContext(quendralConnection& con, const platform::ContextPtr& ctx,
                           ByteView message);
// The same for a message that goes right behind a request sent ahead as part of it (its
// automatic commit): not refused by the bound, nor counted against it.
ExchangeResult sendFollowerContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                   ByteView message);
// The error 578 when uRequests more requests sent ahead pass what the session holds (see
// "Requests sent ahead" above); none when they fit.
MaybeError sentAheadRefusal(quendralConnection& con, std::size_t uRequests);
// On the session's socket, abortable.
ExchangeResult sendAndReceiveContext(quendralConnection& con, const platform::ContextPtr& ctx,
                                     ByteView request);
// On the session's socket, no context, not abortable.
Result<Bytes> sendAndReceive(quendralConnection& con, ByteView request);

// Protects if required and writes: one write, but for a protected message
// above kJoinedWriteLimit on a plain socket, whose clear header and token go
// in two. On a TLS socket the WebSocket connection frames each write.
// Returns the time the write started.
Result<SteadyTime> socketSendMessage(quendralConnection& con, platform::Connection* socket,
                                     ByteView message);
Result<SteadyTime> sendMessage(quendralConnection& con, ByteView message);

// The reply of the oldest request still waiting on the socket (any message
// when none waits), without a context.
Result<Bytes> socketReceiveMessage(quendralConnection& con, platform::Connection* socket,
                                   std::optional<SteadyTime> sendStart);
Result<Bytes> receiveMessage(quendralConnection& con);
// The reply of the request a message sent before names (a reply of another request still
// waiting is kept for it), on the session's socket, without a context: the answer to an
// Abort that follows the acknowledgement of an upload's chunk in flight.
Result<Bytes> receiveReplyTo(quendralConnection& con, ByteView sent);
// A receive alone on the session's socket, under the context as an exchange
// (abortable: an Abort of the request awaited when the context interrupts
// the wait): the reply of the oldest request still waiting.
ExchangeResult receiveContext(quendralConnection& con, const platform::ContextPtr& ctx,
                              bool bAbortable);
// The number of the oldest request still waiting for its reply on the socket
// (none on a closed socket, or when nothing waits).
std::optional<std::uint32_t> oldestWaitingRequest(platform::Connection* socket);
// Whether the reply of request uNumber is still wanted on the session's socket: sent, not
// yet taken, not given up.
bool replyAwaited(const quendralConnection& con, std::uint32_t uNumber);
// The reply of request uNumber is not wanted any more: it is dropped when it comes.
void giveUpReply(quendralConnection& con, std::uint32_t uNumber);

// A read that failed: with a read time-out it says so, which the abort
// decision needs.
struct ReceiveFailure {
    Error err;
    bool bTimeout = false;
    std::size_t uCount = 0;  // bytes that arrived before the failure
    // A reply in the clear to a protected message that carried only a failure:
    // the request ended with it (err), the session goes on.
    bool bRequestEnded = false;
    // The context's error when it interrupted the body of a reply that then did
    // not come within the bounded wait (the socket is closed).
    std::optional<std::string> optInterrupted{};
};
std::expected<Bytes, ReceiveFailure> socketReceiveMessageHeader(quendralConnection& con,
                                                                platform::Connection* socket);
Result<Bytes> socketReceiveMessageBody(quendralConnection& con, platform::Connection* socket,
                                       ByteView header, std::optional<SteadyTime> sendStart);

// No deadline clears it.
Status socketSetReadDeadline(quendralConnection& con, platform::Connection* socket,
                             platform::Deadline deadline);

// Closes the socket (it is let go also when that fails); a failure is
// returned and logged (DEBUG "Failure closing socket: %v").
MaybeError closeSocket(const quendralConnection& con, platform::Connection& socket);

// One complete write / a full buffer. End of stream closes the socket and
// gives error 503.
Status writeToSocket(quendralConnection& con, platform::Connection* socket, ByteView aby);
std::expected<void, ReceiveFailure> readFromSocket(quendralConnection& con,
                                                   platform::Connection* socket,
                                                   std::span<std::uint8_t> buf);

// The messages of the logon before its security context exists (Config,
// AuthMethods, Assign, Reassign, SSO) and their replies are never protected.
bool neverProtected(std::uint8_t uKind);

bool socketErrorEOF(const platform::TransportError& err);
bool isTLSSocket(const platform::Connection* socket);

// Message protection through the installed security shim with the
// session's state and security level.
//
// A protected message as it goes out: header bytes 0-23 (byte 1 and the body
// length rewritten for the protected message) and the security library's
// token, released through the shim at the latest when this goes away. A
// large token is written from the library's own buffer, so the message is
// not held twice.
class ProtectedMessage {
public:
    ProtectedMessage(std::shared_ptr<SecurityShim> shim, ByteView head, qngss_buffer_desc token);
    ProtectedMessage(ProtectedMessage&& other) noexcept;
    ProtectedMessage(const ProtectedMessage&) = delete;
    ProtectedMessage& operator=(const ProtectedMessage&) = delete;
    ProtectedMessage& operator=(ProtectedMessage&&) = delete;
    ~ProtectedMessage();

    ByteView head() const { return m_abyHead; }
    ByteView token() const;
    std::size_t size() const { return kOffNonce + token().size(); }
    // Head and token in one buffer.
    Bytes joined() const;
    // Gives the token back; a failed release is the session's security error.
    Status release(const quendralConnection& con);

private:
    std::shared_ptr<SecurityShim> m_shim;
    std::array<std::uint8_t, kOffNonce> m_abyHead{};
    qngss_buffer_desc m_token{0, nullptr};
};

// Wraps bytes 24 on of a message (at least a header long) with the
// confidentiality asked for.
Result<ProtectedMessage> protectMessage(quendralConnection& con, ByteView message,
                                        bool bConfidential);
// Replaces a received protected message (at least a header long) by its
// clear form, in the same buffer.
Status unprotectMessage(quendralConnection& con, Bytes& message);

// Protected messages up to this size are written joined in one write.
inline constexpr std::size_t kJoinedWriteLimit = 64 * 1024;

// DUMP of a message (logon secrets masked).
void dumpMessage(const quendralConnection& con, std::string_view sTitle, ByteView message);

// The asynchronous abort of the session core: sends the Abort message of the
// request (PCLUCABORT when unconditional) on the session's socket and returns
// the message it reads: a failure only when it carries database code 3110
// (the abort stopped the request), since any other answer is the request's
// own. installDriverServices() installs the connection
// operations' abort (executeAsynchronousAbort) when the library loads.
using AsyncAbortHandler = std::function<Result<Bytes>(
    quendralConnection& con, std::uint32_t uRequestNumber, bool bUnconditional)>;
ServiceSlot<AsyncAbortHandler>& asynchronousAbortService();
// nullptr takes the handler away. Returns the previous handler.
AsyncAbortHandler setAsynchronousAbortHandler(AsyncAbortHandler handler);

}  // namespace quendralsql
