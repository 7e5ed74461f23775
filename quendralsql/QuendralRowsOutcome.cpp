// What became of one request the driver sent (see QuendralRowsOutcome.h).
#include "quendralsql/QuendralRowsOutcome.h"

#include <algorithm>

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

namespace {

// How many leading statements a commit of the request made stand (0: none). In Quendral mode
// the statements before the request's first BT belong to the request's own transaction, which
// that BT makes the explicit one: they stand only with its ET. After an ET a statement outside
// BT ... ET is a transaction of its own.
std::size_t committedThrough(std::span<const StatementEffect> aEffects, bool bAnsiMode) {
    std::size_t uThrough = 0;
    std::size_t uLevel = 0;
    bool bEnded = false;  // an ET ended the request's first transaction
    for (std::size_t i = 0; i < aEffects.size(); ++i) {
        const StatementEffect e = aEffects[i];
        if (bAnsiMode) {
            if (e == StatementEffect::Commit)
                uThrough = i + 1;
            continue;
        }
        if (e == StatementEffect::Begin) {
            ++uLevel;
        } else if (e == StatementEffect::Commit && uLevel > 0) {
            if (--uLevel == 0) {
                uThrough = i + 1;
                bEnded = true;
            }
        } else if (uLevel == 0 && bEnded) {
            uThrough = i + 1;  // a transaction of its own
        }
    }
    // Quendral mode with no BT open: the transaction left open is none of these statements'.
    return uThrough;
}

}  // namespace

std::optional<CommittedPart> committedPart(std::span<const StatementEffect> aEffects,
                                           std::size_t uRead, bool bMoreUnknown,
                                           bool bAnsiMode) {
    if (bMoreUnknown)
        return CommittedPart{};
    const std::size_t uThrough = committedThrough(aEffects, bAnsiMode);
    const auto part = aEffects.first(uThrough);
    const bool bWork = std::ranges::find(part, StatementEffect::Work) != part.end();
    const bool bMaybe = std::ranges::find(part, StatementEffect::MaybeWork) != part.end();
    if (!bWork && !bMaybe)
        return std::nullopt;
    return CommittedPart{static_cast<std::uint32_t>(uThrough), bWork && uThrough <= uRead};
}

}  // namespace quendralsql
