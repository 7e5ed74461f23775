// What became of one request the driver sent (see QuendralRowsOutcome.h).
#include "quendralsql/QuendralRowsOutcome.h"

namespace quendralsql {

RequestFate fateOfExchange(bool bNothingSent, bool bFailed, bool bSettled, bool bAbortSent,
                           bool bSocketOpen) {
    if (bNothingSent)
        return RequestFate::NothingSent;
    if (bFailed && !bSettled && (bAbortSent || !bSocketOpen))
        return RequestFate::Unanswered;
    return RequestFate::Answered;
}

Error requestFailure(const ErrorOrigin& origin, RequestFate fate, const Error& err) {
    // A request of the open sequence has no outcome that outlives the session it opens: an
    // unanswered one gives the session up, and with it whatever the request did.
    if (fate != RequestFate::Unanswered || origin.bOpening)
        return err;
    return makeDriverErrorCode(origin, err, kErrOutcomeUnknown,
                               "The request was sent, but no answer that tells what became of "
                               "it could be read, so whether it was executed is unknown");
}

}  // namespace quendralsql
