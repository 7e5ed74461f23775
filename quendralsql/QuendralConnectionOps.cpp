/*
 * Builds the numbered messages of a session and runs its simple exchanges: abort, logoff, session
 * commands, ping and close, plus the table of deferred LOBs. Messages draw on the session's
 * request counter and crypto nonce, so the order in which they are built is part of the session's
 * state. Session commands go through a replaceable executor and bulk jobs through a replaceable
 * closer, both held in service slots. Closing a logged-on session runs in a fixed order: bulk
 * jobs, logoff, shim state, socket. Errors are collected on the way without stopping the later
 * steps.
 */
#include "quendralsql/QuendralConnectionOps.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <mutex>
#include <utility>

#include "platform/Transport.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/SecurityShim.h"

namespace quendralsql {

namespace {

// The message's first parcel acknowledges a chunk of an upload.
bool isElicitAcknowledgement(const quendralConnection& con, ByteView message) {
    // A reply that is no longer than its header has no parcel to look at, so it does not count as
    // an acknowledgement.
    if (message.size() <= kMessageHeaderLength)
        return false;
    const ByteView parcel = message.subspan(kMessageHeaderLength);
    // The parcel check comes first, so that a flavor is not read from a parcel the check refused.
    return checkParcel(parcel, con.errorOrigin()) &&
           cookedParcelFlavor(parcel) == PCLELICITDATARECEIVED;
}

// The stand-in of the bulk-job closer, in place until the bulk-job code
// installs its own (closeBulkJob, BulkJob.h).
MaybeError bulkJobCloserStandIn(quendralConnection& con, bulkJob&) {
    // While this is in place, a job left in the map gives this error at close, and closeBulkJobs
    // still drops its entry.
    return con.makeDriverError(std::nullopt,
                               "The bulk job cannot be closed: bulk jobs are not available in "
                               "this build");
}

// The bulk jobs of the session, each rolled back if still loading and
// closed; their failures chained in map order. Failures never stop the walk.
MaybeError closeBulkJobs(quendralConnection& con) {
    MaybeError chain;
    // Fetched once, so the whole walk uses the same closer even if another is installed meanwhile.
    const BulkJobCloser closer = bulkJobCloserService().current();
    for (auto it = con.m_mapRequestToManager.begin(); it != con.m_mapRequestToManager.end();) {
        QSQL_DEBUG(&con, "found in con.m_mapRequestToManager key=%v", it->first);
        // The closer must leave this map entry alone: the iterator is read again and erased after
        // the call.
        chain = con.chainErrors(chain, closer(con, it->second));
        QSQL_DEBUG(&con, "delete from con.m_mapRequestToManager key=%v", it->first);
        // Going on from the iterator erase returns keeps the walk valid. The map ends up empty, so
        // a second close finds no jobs to close again.
        it = con.m_mapRequestToManager.erase(it);
    }
    return chain;
}

// Logoff exchange: bounded as a tidying message is, not abortable (its time-out is
// the interrupt error, see endWaitWithoutAbort); the reply must report success.
MaybeError sendLogoff(quendralConnection& con, const platform::ContextPtr& parent) {
    const Bytes message = makeLogoffMessage(con);
    auto [ctx, cancel] = tidyingContext(con, parent);
    ExchangeResult ex =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, false, false);
    // Runs before the error check, so the tidying context is released on the failure path as well.
    // The outcome of the wait is already held in ex.
    cancel();
    endWaitWithoutAbort(con, ex);
    if (ex.err)
        return ex.err;
    return errorOf(processMessageSuccessOrError(con, ex.reply, true));
}

// Everything after the logon check of Close; returns Close's error before the
// shim state is released and the socket closed.
MaybeError closeLoggedOnSession(quendralConnection& con, const platform::ContextPtr& ctx) {
    // Cleared before the logoff is tried, so a failed logoff is not repeated: a later
    // connectionClose no longer takes the logged-on path.
    con.m_bLoggedOn = false;
    const MaybeError bulkErrors = closeBulkJobs(con);
    // Sent even when a bulk job failed to close; the bulk errors then come first in the chain.
    const MaybeError logoffError = sendLogoff(con, ctx);
    return con.chainErrors(bulkErrors, logoffError);
}

// Strips the escape once and only at the very start; anywhere else it stays in the text. The
// result is a view into the caller's text, which must outlive it.
std::string_view withoutBypassEscape(std::string_view sSQL) {
    if (sSQL.starts_with(kBypassTxCommandsEscape))
        sSQL.remove_prefix(kBypassTxCommandsEscape.size());
    return sSQL;
}

}  // namespace

// ---- messages ------------------------------------------------------------------------------

namespace {

// A message of the session's numbering that make(uRequestNumber) builds.
template <class Make>
auto numberedMessage(quendralConnection& con, std::uint8_t uClass, std::uint8_t uKind,
                     std::uint32_t uRequestNumber, Make&& make) {
    // Shared by the overloads that return Bytes and MessageBlock; the return type follows from
    // what make returns.
    TraceScope trace(con.logMask(), "makeMessage");
    trace.enter("%v %v %v", &con, MessageKind(uKind), MessageClass(uClass));
    std::uint32_t uReq = uRequestNumber;
    // An explicit number leaves the counter alone. With the counter at 7, kNextRequestNumber gives
    // this message 7 and moves the counter to 8, while an explicit 5 gives 5 and the counter stays
    // at 7. An abort relies on this to name the request it is meant for.
    if (uReq == kNextRequestNumber)
        uReq = con.m_uCurrentRequestNumber++;
    auto msg = make(uReq);
    // Advanced after make has read it, and for explicit request numbers too, so two messages built
    // in a row carry different nonces even when they share a request number.
    ++con.m_uCryptoNonce;
    trace.leave("%v req=%v %v %v len=%v", &con, uReq, MessageKind(uKind), MessageClass(uClass),
                msg.size());
    return msg;
}

}  // namespace

Bytes makeMessage(quendralConnection& con, std::uint8_t uClass, std::uint8_t uKind,
                  std::uint32_t uRequestNumber, std::span<const Bytes> aParcels) {
    return numberedMessage(con, uClass, uKind, uRequestNumber, [&](std::uint32_t uReq) {
        return makeMessage(uClass, uKind, con.m_uSessionNumber, con.m_uCryptoNonce, uReq,
                           kCharsetUTF8, aParcels);
    });
}

Bytes makeRequestMessage(quendralConnection& con, std::uint8_t uKind, std::uint32_t uRequestNumber,
                         std::span<const Bytes> aParcels) {
    return makeMessage(con, kClassRequest, uKind, uRequestNumber, aParcels);
}

MessageBlock makeRequestMessage(quendralConnection& con, std::uint8_t uKind,
                                std::uint32_t uRequestNumber, std::span<const Bytes> aParcels,
                                const InPlaceParcels& block) {
    return numberedMessage(con, kClassRequest, uKind, uRequestNumber, [&](std::uint32_t uReq) {
        return makeMessage(kClassRequest, uKind, con.m_uSessionNumber, con.m_uCryptoNonce, uReq,
                           kCharsetUTF8, aParcels, block);
    });
}

Bytes makeAbortMessage(quendralConnection& con, std::uint32_t uRequestNumber, bool bUnconditional) {
    // The abort carries a single parcel without a body; the request to stop is named by the number
    // in the message header.
    const Bytes aParcels[] = {makeParcel(bUnconditional ? PCLUCABORT : PCLABORT, {})};
    return makeRequestMessage(con, kKindAbort, uRequestNumber, aParcels);
}

Bytes makeLogoffMessage(quendralConnection& con) {
    const Bytes aParcels[] = {makeParcel(PCLLOGOFF, {})};
    return makeRequestMessage(con, kKindLogoff, kNextRequestNumber, aParcels);
}

// Leaves the result alone when a reply did arrive. Otherwise it gives up the connection and turns
// the failure into an interrupt error where one applies, keeping the earlier failure as its cause.
void endWaitWithoutAbort(quendralConnection& con, ExchangeResult& r) {
    if (!r.bNoReply)
        return;
    // With no abort sent, the answer may still be on its way, and on a socket left open it could
    // be taken for the reply to a later request. m_socket itself stays set, so the owner still has
    // to drop it.
    if (hasOpenSocket(con))
        (void)closeSocket(con, *con.m_socket);
    // When makeInterruptError yields nothing, the original error in r.err stands.
    if (MaybeError err = con.makeInterruptError(r.optContextError, false, r.err))
        r.err = std::move(err);
}

// Covers both a socket already dropped and one that is still held but closed, so callers need not
// test the pointer first.
bool hasOpenSocket(const quendralConnection& con) {
    return con.m_socket && con.m_socket->isOpen();
}

Error connectionClosed(const quendralConnection& con) {
    return con.makeDriverErrorCode(std::nullopt, kErrLostConnection, kMsgConnectionClosed);
}

Status requireSocket(const quendralConnection& con) {
    if (hasOpenSocket(con))
        return ok();
    return fail(connectionClosed(con));
}

// ---- abort ----------------------------------------------------------------------------------

Result<Bytes> executeAsynchronousAbort(quendralConnection& con, std::uint32_t uRequestNumber,
                                       bool bUnconditional) {
    TraceScope trace(con.logMask(), "executeAsynchronousAbort");
    trace.enter("%v req=%v bUseUCAbort=%v", &con, uRequestNumber, bUnconditional);
    trace.leave("%v", &con);
    // Reuses the number of the running request rather than taking a new one, because that number
    // tells the database what to abort.
    const Bytes message = makeAbortMessage(con, uRequestNumber, bUnconditional);
    // This wait takes no context, so a cancel of the request being aborted does not cut it short.
    auto reply = sendAndReceive(con, message);
    // During an upload the database may have acknowledged the chunk in flight
    // before the Abort reached it; its answer to the Abort follows.
    if (bUnconditional && reply && isElicitAcknowledgement(con, *reply))
        reply = receiveReplyTo(con, message);
    // An error result thus has two meanings: the exchange failed, or the abort took effect.
    // Callers can tell them apart by the database code. A reply that is returned still has to be
    // examined, since it may hold the request's own failure.
    if (!reply)
        return reply;
    // The database answers the Abort in the reply of the request it names: code 3110 when
    // the abort stopped it; any other answer, a failure too (the 3514 of a ROLLBACK), is the
    // request's own, which finished first.
    if (auto st = processMessageSuccessOrError(con, *reply, false);
        !st && con.getErrorCode(st.error()) == kDatabaseCodeRequestAborted)
        return fail(st.error());
    return reply;
}

// ---- session commands -------------------------------------------------------------------

ServiceSlot<SessionRequestExecutor>& sessionRequestExecutorService() {
    // A function-local static is built on first use, so a setter called during library start-up
    // finds the slot ready. Without an installed executor, commands run through
    // runSimpleSessionCommand.
    static ServiceSlot<SessionRequestExecutor> s_slot(&runSimpleSessionCommand);
    return s_slot;
}

SessionRequestExecutor setSessionRequestExecutor(SessionRequestExecutor f) {
    return sessionRequestExecutorService().exchange(std::move(f));
}

Bytes sessionCommandMessage(quendralConnection& con, std::string_view sSQL) {
    // The escape is meant for the driver, so it is removed before the text goes into the request
    // parcel.
    const std::string_view sText = withoutBypassEscape(sSQL);
    Bytes limit;
    appendU32(limit, kSessionCommandResponseLimit);
    const Bytes aParcels[] = {
        makeParcel(PCLREQUEST,
                   {ByteView(reinterpret_cast<const std::uint8_t*>(sText.data()), sText.size())}),
        makeParcel(PCLBIGRESP, {ByteView(limit)}),
    };
    return makeRequestMessage(con, kKindStart, kNextRequestNumber, aParcels);
}

// Sends the command and waits under ctx; a closed socket fails before a message is built, so no
// request number is used up.
Status runSimpleSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                               std::string_view sSQL) {
    if (auto st = requireSocket(con); !st)
        return st;
    ExchangeResult ex = sendAndReceiveContext(con, ctx, sessionCommandMessage(con, sSQL));
    if (ex.err)
        return fail(*ex.err);
    return processMessageSuccessOrError(con, ex.reply, true);
}

// Differs from runSimpleSessionCommand in how a wait ends: if no reply comes, endWaitWithoutAbort
// closes the socket, and the session cannot be used afterwards.
Status runEndingSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                               std::string_view sSQL) {
    if (auto st = requireSocket(con); !st)
        return st;
    ExchangeResult ex = socketSendAndReceiveContext(con, con.m_socket.get(), ctx,
                                                    sessionCommandMessage(con, sSQL), false, false);
    endWaitWithoutAbort(con, ex);
    if (ex.err)
        return fail(*ex.err);
    return processMessageSuccessOrError(con, ex.reply, false);
}

Status executeSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                             std::string_view sSQL) {
    TraceScope trace(con.logMask(), "executeSessionCommand");
    trace.enter("%v sql=%v", &con, sSQL);
    // The socket is not checked here; that is left to the executor, and runSimpleSessionCommand
    // does it.
    return sessionRequestExecutorService().current()(con, ctx, sSQL);
}

Status connectionPing(quendralConnection& con, const platform::ContextPtr& ctx) {
    TraceScope trace(con.logMask(), "Pinger.Ping");
    trace.enter("%v", &con);
    // Checked before the executor is chosen, so a ping on a closed connection gives the
    // lost-connection error whichever executor is installed.
    if (auto st = requireSocket(con); !st)
        return st;
    return executeSessionCommand(con, ctx, kPingCommand);
}

// ---- close --------------------------------------------------------------------------------

ServiceSlot<BulkJobCloser>& bulkJobCloserService() {
    static ServiceSlot<BulkJobCloser> s_slot(&bulkJobCloserStandIn);
    return s_slot;
}

BulkJobCloser setBulkJobCloser(BulkJobCloser f) {
    return bulkJobCloserService().exchange(std::move(f));
}

// Safe to repeat: once the socket is dropped, a further call does nothing. pErr may be null when
// the caller has no use for a close failure.
void alwaysCloseSocket(quendralConnection& con, MaybeError* pErr) {
    TraceScope trace(con.logMask(), "alwaysCloseSocket");
    trace.enter("%v", &con);
    if (!con.m_socket) {
        QSQL_DEBUG(&con, "alwaysCloseSocket: Socket is already closed %v", &con);
        return;
    }
    // The socket is forgotten also when its close fails.
    MaybeError closeError = closeSocket(con, *con.m_socket);
    con.m_socket.reset();
    // An error already in *pErr is kept, because the earlier failure says more than the failed
    // close that follows it.
    if (closeError && pErr != nullptr && !*pErr)
        *pErr = std::move(closeError);
}

// Drops the session without a logoff message and discards close failures. It touches neither the
// logged-on flag nor the bulk-job map.
void releaseSession(quendralConnection& con, bool bReleaseShimState) {
    alwaysCloseSocket(con, nullptr);
    if (bReleaseShimState && con.m_pSecurity != nullptr)
        freeGssMemory(con, nullptr);
}

// For failure paths: err is only tested, so the caller still reports the original error and a
// close failure does not replace it.
void closeSocketOnError(quendralConnection& con, const MaybeError& err) {
    TraceScope trace(con.logMask(), "closeSocketOnError");
    trace.enter("%v", &con);
    if (err)
        alwaysCloseSocket(con, nullptr);
}

// Callers test m_pSecurity for null first where the shim state may not exist yet. Like
// alwaysCloseSocket, it fills *pErr only when that is still empty.
void freeGssMemory(quendralConnection& con, MaybeError* pErr) {
    TraceScope trace(con.logMask(), "freeGssMemory");
    trace.enter("%v", &con);
    std::uint32_t uMinor = 0;
    const std::uint32_t uMajor =
        securityShim()->term(&con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor);
    // The state must not be handed to the shim again, also after a failed
    // release.
    con.m_pSecurity = nullptr;
    if (uMajor == 0) {
        QSQL_DEBUG(&con, "gss_term SUCCESS");
        return;
    }
    Error err = con.makeSecurityError("gss_term", uMajor, uMinor);
    if (pErr != nullptr && !*pErr)
        *pErr = err;
    // Logged in either case; when pErr is null or already holds an error, this line is the sole
    // record of the failure.
    QSQL_DEBUG(&con, "Failure freeing GSS memory: %v", err);
}

// A second call is harmless: it finds no open socket, no shim state and an empty job map, and so
// succeeds.
Status connectionClose(quendralConnection& con, const platform::ContextPtr& ctx) {
    TraceScope trace(con.logMask(), "Conn.Close");
    trace.enter("%v", &con);
    if (!hasOpenSocket(con)) {
        QSQL_DEBUG(&con, "Conn.Close: Socket is already closed %v", &con);
        // A socket lost to the peer is closed already; what is left of the
        // session must not outlive the close all the same.
        con.m_socket.reset();
        if (con.m_pSecurity != nullptr)
            freeGssMemory(con, nullptr);
        // The bulk jobs have sessions of their own: their loads end all the same.
        return toStatus(closeBulkJobs(con));
    }
    MaybeError err;
    // Such a session was connected but did not log on, or its logoff was already tried, so no
    // logoff is sent.
    if (!con.m_bLoggedOn) {
        QSQL_DEBUG(&con, "Conn.Close: Session is already logged off %v", &con);
        // The Config reply's mechanism list already created shim state.
        if (con.m_pSecurity != nullptr)
            freeGssMemory(con, nullptr);
    } else {
        err = closeLoggedOnSession(con, ctx);
        // err may already hold the bulk-job or logoff failure, which then wins over a failed
        // release here and over a failed socket close below.
        freeGssMemory(con, &err);
    }
    alwaysCloseSocket(con, &err);
    return toStatus(err);
}

// ---- deferred LOBs -----------------------------------------------------------------------

std::int32_t registerDeferredLob(quendralConnection& con, std::vector<std::uint8_t> aby) {
    TraceScope trace(con.logMask(), "registerDeferredLob");
    trace.enter("%v", &con);
    std::int32_t nToken = 0;
    {
        // One lock covers both the counter and the map, so two threads cannot pick the same free
        // token between the check and the insert.
        std::lock_guard lock(con.m_mutexDeferredLobs);
        // The counter starts again at 1 rather than overflowing, passing over
        // tokens still in use.
        do {
            // At 2147483647 the next token is 1; if 1 is still registered, the loop tries 2, and
            // so on. The counter is stored on each pass, so the next registration goes on from the
            // token found.
            nToken = con.m_nDeferredLobToken == std::numeric_limits<std::int32_t>::max()
                         ? 1
                         : con.m_nDeferredLobToken + 1;
            con.m_nDeferredLobToken = nToken;
        } while (con.m_mapDeferredLobs.contains(nToken));
        con.m_mapDeferredLobs[nToken] = std::move(aby);
    }
    trace.leave("%v token=%v", &con, nToken);
    return nToken;
}

// An unknown token and a registered empty LOB both come back as an empty vector here;
// takeDeferredLob keeps them apart.
std::vector<std::uint8_t> unRegisterDeferredLob(quendralConnection& con, std::int32_t nToken) {
    return takeDeferredLob(con, nToken).value_or(std::vector<std::uint8_t>());
}

std::optional<std::vector<std::uint8_t>> takeDeferredLob(quendralConnection& con,
                                                         std::int32_t nToken) {
    TraceScope trace(con.logMask(), "unRegisterDeferredLob");
    trace.enter("%v token=%v", &con, nToken);
    std::lock_guard lock(con.m_mutexDeferredLobs);
    // Extracting removes the entry under the lock, so a token can be redeemed once: of two threads
    // asking for it, one gets the data and the other nullopt. The bytes are then moved out, not
    // copied.
    auto node = con.m_mapDeferredLobs.extract(nToken);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace quendralsql
