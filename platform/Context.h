// Cancellable contexts: a request-scoped signal that work should stop, either
// because somebody cancelled it or because its deadline passed. A context is
// done once; children are done when their parent is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

enum class ContextState { Active, Canceled, DeadlineExceeded };

class Context : public std::enable_shared_from_this<Context> {
public:
    using CallbackId = std::uint64_t;

    // The root context: never done, no deadline.
    static const ContextPtr& background();
    // A child that is done when cancel() is called or the parent is done.
    static std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
    // A child that is also done when the deadline passes (the earlier of its
    // own and the parent's deadline applies).
    static std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline);
    static std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout);
    // A child of parent that is also done when other is (with other's state and cause);
    // the earlier of their deadlines applies. For a wait that two owners may end: the
    // call's context and a signal of the object it works for.
    static std::pair<ContextPtr, CancelFunc> joined(const ContextPtr& parent,
                                                    const ContextPtr& other);
    // A context of its own, done only when it is finished (cancelBecause): a signal that
    // no parent ends.
    static ContextPtr detached();
    // A child of parent that carries pValue under pKey: so does every context made from it,
    // unless one made later carries its own under the same key. What a call's waits must
    // know beside its cancel and deadline travels with its context this way.
    static std::pair<ContextPtr, CancelFunc> withValue(const ContextPtr& parent, const void* pKey,
                                                       std::shared_ptr<const void> pValue);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    bool done() const;
    ContextState state() const;
    // "context canceled", "context deadline exceeded", or nothing while active.
    std::optional<std::string> err() const;
    // err(), a deadline that the clock has reached counting as passed: the context
    // is then finished here, without waiting for the timer thread, which can run
    // late on a loaded machine. An end that came first (a cancel) stays as it was.
    std::optional<std::string> errNow();
    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    // The value the context carries under pKey (see withValue); none when it carries none.
    std::shared_ptr<const void> value(const void* pKey) const;
    // When the context became done (its deadline, for one that ran out); none while it
    // is active.
    std::optional<Clock::time_point> doneAt() const;

    // Runs fn once when the context becomes done (at once, on this thread,
    // when it already is). The callback must not block for long; it runs on
    // the thread that cancels, on the timer thread, or on the thread whose
    // errNow() found the deadline passed.
    CallbackId onDone(std::function<void()> fn);
    // Removes a callback that has not run yet; returns whether it was removed.
    bool removeCallback(CallbackId id);

    // Blocks until done or until the timeout passes; returns done().
    bool waitFor(Clock::duration timeout) const;
    void wait() const;

    // Marks the context done with the given state (used by cancel functions
    // and the timer), optCause telling why (see cause()). Later calls do
    // nothing.
    void finish(ContextState st, std::optional<std::string> optCause = std::nullopt);
    // Cancels the context telling why: the contexts made from it take the
    // same cause when it ends them.
    void cancelBecause(std::string sCause) { finish(ContextState::Canceled, std::move(sCause)); }
    // Why whoever ended the context did so, beside err(): the text given to
    // cancelBecause (or its parent's); none when none was given.
    std::optional<std::string> cause() const;

    // The deadlines the timer still waits for: those of contexts that are neither
    // done nor let go.
    static std::size_t pendingDeadlines();

private:
    struct Private {};

public:
    Context(Private, std::optional<Clock::time_point> deadline);

private:
    static std::pair<ContextPtr, CancelFunc> makeChild(const ContextPtr& parent,
                                                       std::optional<Clock::time_point> deadline);
    // Takes this context's deadline out of the timer, once.
    void releaseTimerEntry();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    // Written under m_mutex, once; read without it.
    std::atomic<ContextState> m_state{ContextState::Active};
    // Written under m_mutex before m_state; read once m_state is no longer Active.
    Clock::time_point m_doneAt{};
    std::optional<std::string> m_optCause;  // written once, with m_state, under m_mutex
    std::optional<Clock::time_point> m_deadline;
    // Set when the context is made, read-only after: the parent's values, then its own.
    std::vector<std::pair<const void*, std::shared_ptr<const void>>> m_aValues;
    CallbackId m_nextId = 1;
    std::map<CallbackId, std::function<void()>> m_mapCallbacks;
    // The parent callback that propagates done-ness to this context.
    std::weak_ptr<Context> m_parent;
    CallbackId m_parentCallback = 0;
    // The second owner of a joined context and its callback there.
    std::weak_ptr<Context> m_other;
    CallbackId m_otherCallback = 0;
    // The timer holds an entry for the deadline.
    std::atomic<bool> m_bTimerEntry{false};
};

}  // namespace platform
