// What an open session does until it is closed: the session command runner
// (ping, DATABASE, the automatic transaction commands), the asynchronous
// abort of a running request, the close with its Logoff message, the helpers
// that close the socket and release the security shim's state, and the
// per-session registry of deferred LOB values.
//
// Abort and Logoff are request messages (class 1) with one empty parcel:
//
//   message  kind  request number                        parcel
//   Abort       7  the number of the request to stop     PCLABORT (6), or PCLUCABORT (40)
//                  (current request number - 1)          when the abort is unconditional
//   Logoff      8  the session's next request number     PCLLOGOFF (37)
//
// Close runs in a fixed order: bulk jobs rolled back / closed, Logoff sent
// and its reply checked, shim state released, socket closed. The first
// failure in that order is the one reported (bulk-job failures chained in
// front of a Logoff failure); later failures are only logged. Every path
// releases the shim state and closes the socket once the session had logged
// on; a session that never logged on (logmech NONE) closes without a Logoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Context.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/ServiceSlot.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// The reply size asked for by the built-in session command runner; session
// commands answer with a few status parcels.
inline constexpr std::uint32_t kSessionCommandResponseLimit = 1u << 20;

// Text of the ping: the escape function keeps the automatic transaction
// commands away from it, the comment is all the database runs.
inline constexpr std::string_view kPingCommand = "{fn quendral_bypass_tx_commands}--ping";
inline constexpr std::string_view kBypassTxCommandsEscape = "{fn quendral_bypass_tx_commands}";

// The session's deadlines (the close's, the tidying waits, what an interrupted call may
// still wait) live in CallBudget.h.

struct ExchangeResult;
// A wait that no Abort follows (a bulk job's session, a request of the open sequence, a
// message that only tidies up) and that its context ended (a time-out, a cancel) leaves a
// reply still to come, which no later request of the session may take: the session's
// socket is closed and r.err becomes the interrupt error (530 / 531, no Abort sent), the
// failed wait its cause. Any other outcome stays as it is.
void endWaitWithoutAbort(quendralConnection& con, ExchangeResult& r);

inline constexpr std::string_view kMsgDeprecatedQuery = "Deprecated method driver.Queryer.Query";

// A message built with the session's numbering: kNextRequestNumber takes the
// session's next request number (and counts it up), any other number is used
// as it is; the session number and the nonce come from the session, and the
// nonce moves on by one for every message built.
Bytes makeMessage(quendralConnection& con, std::uint8_t uClass, std::uint8_t uKind,
                  std::uint32_t uRequestNumber, std::span<const Bytes> aParcels);
// A request message (class 1) built with the session's numbering; the
// request number kNextRequestNumber takes the next one.
Bytes makeRequestMessage(quendralConnection& con, std::uint8_t uKind, std::uint32_t uRequestNumber,
                         std::span<const Bytes> aParcels);
// The same with the parcels of block among aParcels, written in place.
MessageBlock makeRequestMessage(quendralConnection& con, std::uint8_t uKind,
                                std::uint32_t uRequestNumber, std::span<const Bytes> aParcels,
                                const InPlaceParcels& block);
// The Abort of the request uRequestNumber (a number of a request already sent).
Bytes makeAbortMessage(quendralConnection& con, std::uint32_t uRequestNumber, bool bUnconditional);
Bytes makeLogoffMessage(quendralConnection& con);

// A socket that the socket layer closed after losing the peer counts as
// absent.
bool hasOpenSocket(const quendralConnection& con);
// The error of a session that is gone: "Connection is closed", error 503.
Error connectionClosed(const quendralConnection& con);
// connectionClosed when the session has no open socket.
Status requireSocket(const quendralConnection& con);

// ---- abort ---------------------------------------------------------------------------

// Sends the Abort message for the request uRequestNumber and reads the next
// message. A Failure or Error parcel at the start of that message is its
// database error (3110 when the abort stopped the request); any other message
// is the request's own reply, returned as it is. Runs on the thread of the
// interrupted request, after its read has stopped.
Result<Bytes> executeAsynchronousAbort(quendralConnection& con, std::uint32_t uRequestNumber,
                                       bool bUnconditional);

// ---- session commands ----------------------------------------------------------------------

// Runs one SQL command whose result is only success or failure, under the
// context (may be null). The request code plugs its exec path in here; its
// stand-in is the built-in runner, which sends the text in a Start message
// (request text and reply size parcels; a leading bypass escape is dropped,
// since it only switches the automatic transaction commands off) and checks
// that the reply reports success.
using SessionRequestExecutor = std::function<Status(
    quendralConnection& con, const platform::ContextPtr& ctx, std::string_view sSQL)>;
ServiceSlot<SessionRequestExecutor>& sessionRequestExecutorService();
// Returns the previous executor (nullptr when that was the built-in runner);
// nullptr puts the built-in runner back.
SessionRequestExecutor setSessionRequestExecutor(SessionRequestExecutor f);

Status executeSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                             std::string_view sSQL);
// The Start message of a session command: its text (without a leading bypass escape) and
// the reply size.
Bytes sessionCommandMessage(quendralConnection& con, std::string_view sSQL);
// The built-in runner (see above).
Status runSimpleSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                               std::string_view sSQL);
// A command that ends what a call left open on the session (the ROLLBACK of a transaction
// whose automatic commit never ran), sent also when the call's context has ended: its
// reply is awaited until ctx's deadline without an Abort, and a wait that ends without it
// closes the session's socket (endWaitWithoutAbort). Any answer of the database, a failure
// too, is the command's (its in-transaction flag tells what stands).
Status runEndingSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                               std::string_view sSQL);

Status connectionPing(quendralConnection& con, const platform::ContextPtr& ctx);

// ---- close ---------------------------------------------------------------------------------

// Rolls back a bulk-load job that is still loading and closes it, or closes a
// bulk-export job; returns their failures chained. The bulk-job code provides
// it; its stand-in answers every job with a clear error (no bulk job can
// exist before that code does). The job leaves the session's map either way.
using BulkJobCloser = std::function<MaybeError(quendralConnection& con, bulkJob& job)>;
ServiceSlot<BulkJobCloser>& bulkJobCloserService();
// Returns the previous closer (nullptr when that was the stand-in); nullptr
// puts the stand-in back.
BulkJobCloser setBulkJobCloser(BulkJobCloser f);

// Closes the socket; a close failure goes into *pErr when that is given and
// empty, and is logged in any case. The socket is forgotten either way.
void alwaysCloseSocket(quendralConnection& con, MaybeError* pErr);
// What is left of a session that will not be used again: the socket closed
// and, with bReleaseShimState, the shim state released (a failed release is
// logged, see freeGssMemory).
void releaseSession(quendralConnection& con, bool bReleaseShimState);
// alwaysCloseSocket when *pErr holds an error (its own failure only logged).
void closeSocketOnError(quendralConnection& con, const MaybeError& err);
// Releases the shim's state and forgets it; a failure goes into *pErr when
// that is empty, and is logged in any case.
void freeGssMemory(quendralConnection& con, MaybeError* pErr);

// The close of the session; see the top of this file. A second call finds no
// socket and returns no error. With a context, the Logoff waits under it as
// well (a bulk job's session closes under the job's context).
Status connectionClose(quendralConnection& con, const platform::ContextPtr& ctx = nullptr);

// ---- deferred LOBs -------------------------------------------------------------------------

// Files the value under a new token (1 for the first of a session).
std::int32_t registerDeferredLob(quendralConnection& con, std::vector<std::uint8_t> aby);
// Takes the value back out; an unknown token gives an empty value.
std::vector<std::uint8_t> unRegisterDeferredLob(quendralConnection& con, std::int32_t nToken);
// The same, telling an unknown token (never registered, or taken already) from a value.
std::optional<std::vector<std::uint8_t>> takeDeferredLob(quendralConnection& con,
                                                         std::int32_t nToken);

}  // namespace quendralsql
