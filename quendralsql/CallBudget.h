// The home of a session's time limits: what a call, a close and an interrupted call may
// still wait, and how a wait done for the session on any thread learns of them.
//
//   the call's own limits   its context (the host's cancel, request_timeout, the logon's
//                           deadline): every wait of the call is under it
//   the close               beginClose (any thread) / CloseUnderWay (the closing thread):
//                           one deadline, tidyingWait after the close began; it ends the
//                           waits under way for the session on other threads through
//                           quendralConnection::m_ctxClosing, which they join
//   an interrupted call     one rule (interruptedWaitEnd): what it may still wait from its
//                           interruption (the Abort's answer, the ROLLBACK or commit that
//                           settles what it began, a bulk job's tidy-up)
//   a tidying message       tidyingContext: tidyingWait from now, within the close
//
// Still carried apart from these (to be folded in): the open's deadline
// (quendralConnection::m_openDeadline, set while the open runs) and the deadline of a
// session that only tidies up (m_tidyingDeadline, TidyingDeadlineScope), both of which
// ExchangeWatch::extendForBody reads.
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
SteadyTime abortReplyDeadline(const platform::ContextPtr& ctx, std::string_view sContextError,
                              SteadyTime sent);

// When the tidy-up of a call interrupted at tInterrupted (a cancel, a close,
// a time-out) must be over: the rule above for a call whose own limit is its
// request time-out uRequestTimeout (0: none), never past the close's deadline.
SteadyTime interruptedCallDeadline(const quendralConnection& con, SteadyTime tInterrupted,
                                   std::uint32_t uRequestTimeout);

// The context of what a call finishes after its commit took effect (the session's own commit
// of a committed load): interruptedCallDeadline from when ctx ended (from now while it has
// not), at least kMinAbortReplyWait from now, never past the close's deadline; no cancel of
// ctx reaches it.
std::pair<platform::ContextPtr, platform::CancelFunc> finishingCommitContext(
    const quendralConnection& con, const platform::ContextPtr& ctx, std::uint32_t uRequestTimeout);

// ---- the close's deadline -----------------------------------------------------------
// A close ends within one deadline: the tidyingWait of the session, counted from
// when the close began. The host's close marks its thread while it runs; every
// tidying wait on that thread (the CANCEL of a rows handle, the requests and
// Logoffs with which a bulk job ends, the session's Logoff) ends by then, and a
// wait that has no time left sends nothing (the session is given up: the
// database ends its work when it sees it gone).
class CloseUnderWay {
public:
    CloseUnderWay();
    ~CloseUnderWay();
    // When the close under way on this thread began.
    SteadyTime began() const;
    CloseUnderWay(const CloseUnderWay&) = delete;
    CloseUnderWay& operator=(const CloseUnderWay&) = delete;

private:
    std::optional<SteadyTime> m_before;
};
// The close of the session began at tBegan, on whichever thread: from now on its deadline
// (tBegan + tidyingWait) ends every wait for the session, also one under way on another
// thread that joined con.m_ctxClosing. The first call counts; later ones change nothing.
void beginClose(quendralConnection& con, SteadyTime tBegan);
// The deadline of the close of the session, or of the close under way on this thread,
// whichever comes first; none outside a close.
std::optional<SteadyTime> closeDeadline(const quendralConnection& con);

// The context of a tidying message: tidyingWait from now, never past the
// close's deadline; no caller's cancel reaches it, but for that of parent
// when one is given.
std::pair<platform::ContextPtr, platform::CancelFunc> tidyingContext(
    const quendralConnection& con, const platform::ContextPtr& parent = nullptr);

// While it lives, the session's waits end by the context's deadline and send
// no Abort (m_tidyingDeadline); a context without a deadline changes nothing.
class TidyingDeadlineScope {
public:
    TidyingDeadlineScope(quendralConnection& con, const platform::ContextPtr& ctx);
    ~TidyingDeadlineScope();
    TidyingDeadlineScope(const TidyingDeadlineScope&) = delete;
    TidyingDeadlineScope& operator=(const TidyingDeadlineScope&) = delete;

private:
    quendralConnection& m_con;
    std::optional<SteadyTime> m_before;
};

}  // namespace quendralsql
