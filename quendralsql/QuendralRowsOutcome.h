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

}  // namespace quendralsql
