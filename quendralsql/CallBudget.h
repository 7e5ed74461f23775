// The home of a session's time limits: one budget per call, one per close.
//
//   a call's budget   its context, handed to every wait of the call on whichever thread
//                     waits: the host's cancel, its time limits (request_timeout, the
//                     logon's deadline), and what an interruption may still spend. A call
//                     that must end by its deadline whatever happens (the open's steps, a
//                     tidying message, the tidy-up of an interrupted bulk job) carries a
//                     final end (withFinalEnd): no wait of it outlives that, and an
//                     interrupted wait sends no Abort (the session is given up)
//   an interrupted    one rule (interruptedWaitEnd), from which the Abort's wait of a
//   call              request (abortReplyDeadline) and the context of what settles an
//                     interrupted call (settlingContext) derive
//   the close         beginClose, on any thread, before anything of the close waits: one
//                     deadline, tidyingWait after the close began, kept on the session; every
//                     wait for the session meets it (closeDeadline), and the waits under way
//                     on other threads end by it through quendralConnection::m_ctxClosing
//   a tidying message tidyingContext: tidyingWait from now, final, within the close
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/Context.h"

namespace quendralsql {

class quendralConnection;

using SteadyTime = std::chrono::steady_clock::time_point;

// How long the answer to an Abort is awaited (see interruptedWaitEnd): after a cancel
// kCancelledAbortReplyWait, or until the request's deadline when that comes sooner; never
// less than kMinAbortReplyWait.
inline constexpr std::chrono::milliseconds kMinAbortReplyWait{1000};
inline constexpr std::chrono::seconds kCancelledAbortReplyWait{10};

// How long the reply to a message that only tidies up (a Logoff, the CANCEL
// of a response) is awaited when the session has no request time-out: a
// server that never answers it must not hold the caller for good.
inline constexpr std::chrono::seconds kTidyingReplyWait{30};

// The session's wait for such a reply: its request time-out, or
// kTidyingReplyWait when it has none.
std::chrono::seconds tidyingWait(const quendralConnection& con);

// ---- what an interrupted call may still wait ---------------------------------------------
// The one rule: from its interruption at tInterrupted, a call interrupted by its time-out
// (bTimedOut) waits as long again as its own wait was (ownWait); one interrupted otherwise (a
// cancel, a close) kCancelledAbortReplyWait, or ownWait when that is shorter (the time its own
// limit still gave it); never less than kMinAbortReplyWait. No ownWait: no limit of its own.
SteadyTime interruptedWaitEnd(SteadyTime tInterrupted, bool bTimedOut,
                              std::optional<std::chrono::steady_clock::duration> ownWait);

// Until when the answer to the Abort of a request whose context ended (sContextError) is
// awaited, the request's reply having been awaited since sent (the rule above, from now:
// after a time-out the wait from sent to the deadline, after a cancel what the context's
// deadline still left). What a call sends after its context ended to settle what it began
// (a ROLLBACK) is bounded by the same wait.
// Never past the final end of ctx's budget.
SteadyTime abortReplyDeadline(const platform::ContextPtr& ctx, std::string_view sContextError,
                              SteadyTime sent);
// The same, never past the deadline of the session's close either: what every wait for the
// answer to an Abort, or for the rest of a reply its context interrupted, uses.
SteadyTime abortReplyDeadline(const quendralConnection& con, const platform::ContextPtr& ctx,
                              std::string_view sContextError, SteadyTime sent);

// The context of what an interrupted call still does to settle what it began (the requests
// and Logoffs with which a bulk job ends after an interruption, the session's own commit of a
// committed load): ending by the rule above counted from the call's interruption, the call's
// own wait its request time-out uRequestTimeout (0: none); at least leastWait from now (what
// must still be said though the call's time is spent: the commit of a load that took effect);
// never past ctx's final end or the session's close, also one that begins later. No cancel of
// ctx reaches it.
// The interruption is the earlier of ctx's end (a time-out when its deadline ended it) and
// optTimedOutAt, when the request time-out ran out on a timer that ctx does not show (that of
// a session the call's requests ran on); now while neither came. So what settles the call
// after a time-out ends with the wait for the Abort's answer, not after it.
std::pair<platform::ContextPtr, platform::CancelFunc> settlingContext(
    const quendralConnection& con, const platform::ContextPtr& ctx, std::uint32_t uRequestTimeout,
    std::chrono::milliseconds leastWait = std::chrono::milliseconds::zero(),
    std::optional<SteadyTime> optTimedOutAt = std::nullopt);

// ---- the final end of a call -------------------------------------------------------
// A child of parent whose budget is final: its end is parent's deadline (none: the call is
// still final, with no end of its own), and no wait under it, or under a context made from
// it, sends an Abort or outlives that end.
std::pair<platform::ContextPtr, platform::CancelFunc> withFinalEnd(
    const platform::ContextPtr& parent);
// Whether ctx's budget is final (see withFinalEnd).
bool isFinal(const platform::ContextPtr& ctx);
// The final end of ctx's budget; none when it is not final or final without an end.
std::optional<SteadyTime> finalEnd(const platform::ContextPtr& ctx);

// ---- the close's deadline -----------------------------------------------------------
// The close of the session began at tBegan, on whichever thread: from now on its deadline
// (tBegan + tidyingWait) ends every wait for the session, also one under way on another
// thread that joined con.m_ctxClosing. The first call counts; later ones change nothing.
void beginClose(quendralConnection& con, SteadyTime tBegan);
// The deadline of the close of the session; none before its close began.
std::optional<SteadyTime> closeDeadline(const quendralConnection& con);

// The context of a tidying message: tidyingWait from now, final, never past the
// close's deadline (also of a close that begins later); no caller's cancel reaches it, but for that
// of parent when one is given.
std::pair<platform::ContextPtr, platform::CancelFunc> tidyingContext(
    const quendralConnection& con, const platform::ContextPtr& parent = nullptr);

}  // namespace quendralsql
