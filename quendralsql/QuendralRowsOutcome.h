// What became of one request the driver sent, and what its failure tells the caller.
//
// Every request (a single one, a segment of a batch or of a file import, a transaction
// command) ends in one of three ways, as far as the driver can tell:
//
//   nothing sent   no byte of it went out (the context had ended, the session was closed):
//                  the database never saw it, nothing of it ran
//   unanswered     it went out and no answer came that says what the database did with it
//                  (the exchange broke off, or the Abort sent after an interruption was not
//                  answered): the database may have run it, and kept it
//   answered       an answer came: the request's own, a failure in the clear that ended
//                  it, or the Abort's (3110) that stopped it
//
// The answer of a single request that failed follows from it (requestFailure): unanswered
// is 570, never 530 / 531, since the caller who retried a request the database ran would
// run it twice. The fate of a segment's rows follows from it too (batchSegmentFailure).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

enum class RequestFate : std::uint8_t {
    NothingSent,
    Unanswered,
    Answered,
};

// The fate of a request whose exchange ended so: bNothingSent, nothing went out; a failure
// that no answer settled (bSettled: the Abort stopped it, or a failure in the clear ended
// it) after an Abort went out or with the session's socket gone, unanswered; else answered.
RequestFate fateOfExchange(bool bNothingSent, bool bFailed, bool bSettled, bool bAbortSent,
                           bool bSocketOpen);

// The answer of a single request that failed with err: 570 with err as its cause when the
// request went out unanswered, else err.
Error requestFailure(const ErrorOrigin& origin, RequestFate fate, const Error& err);

// What a statement of a request did to the session's transaction and to what the database
// holds, as its answer tells, or its text for one whose answer was not read.
enum class StatementEffect : std::uint8_t {
    None,       // changed nothing: a query, SHOW, HELP, a row statement that touched no row
    Work,       // changed what the database holds
    MaybeWork,  // may have: its answer was not read, and its text is not a query
    Begin,      // BT: begins a transaction (Quendral mode)
    Commit,     // COMMIT or ET: ends a transaction by committing
};

// The part of a request a commit of its own made stand when the request left a transaction
// open and the automatic commit after it did not run (the driver rolled the transaction
// back): statements 1 through uThrough (0: which ones cannot be told, as statements whose
// answers and text are unknown may have committed); bSure, their answers were read and
// hold work.
struct CommittedPart {
    std::uint32_t uThrough = 0;
    bool bSure = false;
};
// aEffects: the request's statements in order, the first uRead of them read from its answer;
// bMoreUnknown: statements follow of which nothing is known. In ANSI mode the part runs to
// the last COMMIT; in Quendral mode the statements before the first BT belong to its
// transaction and a statement outside BT ... ET after an ET is a transaction of its own, so
// the part runs to the last ET before the transaction still open, or to the BT that began it
// where statements of their own came between. None when that
// part changed nothing (the interruption's answer then stands: nothing took effect).
std::optional<CommittedPart> committedPart(std::span<const StatementEffect> aEffects,
                                           std::size_t uRead, bool bMoreUnknown, bool bAnsiMode);

}  // namespace quendralsql
