/*
 * Carries a stop signal down a tree of contexts. The factories go through makeChild, which settles
 * the deadline, copies the parent's values, registers a callback on the parent and gives the timer
 * an entry if there is a deadline still ahead. A cancel function, the timer thread, errNow or a
 * parent's callback all end in finish, where the first caller sets the state and then runs the
 * callbacks, so the end spreads downwards. Links between contexts and from the timer are weak, so
 * none of them keeps a context alive. The timer's mutex and a context's mutex are not held
 * together.
 */
#include "platform/Context.h"

#include <algorithm>
#include <map>
#include <thread>

namespace platform {

namespace {

// One process-wide timer thread that expires deadline contexts. It is started
// on first use and lives for the rest of the process. A context that ends
// otherwise (cancelled, its parent done, or let go) takes its entry out at
// once, so that a far deadline holds no memory after the work it bounded.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        // The detached thread goes on using this object, so destroying it at process exit would
        // pull the mutex and map from under that thread.
        static DeadlineTimer* g_timer = new DeadlineTimer();  // never destroyed
        return *g_timer;
    }

    void add(Clock::time_point when, const ContextPtr& ctx) {
        std::lock_guard lock(m_mutex);
        // Keys sort by time, then address, so begin() is the next to expire and two contexts with
        // the same deadline keep separate entries.
        m_mapEntries.emplace(Key{when, ctx.get()}, ctx);
        if (!m_bStarted) {
            m_bStarted = true;
            std::thread([this] { run(); }).detach();
        }
        m_cv.notify_one();
    }

    // Takes out the entry of the context, when it still has one.
    void remove(Clock::time_point when, const Context* pCtx) {
        std::weak_ptr<Context> entry;  // let go after the lock
        std::lock_guard lock(m_mutex);
        if (auto it = m_mapEntries.find(Key{when, pCtx}); it != m_mapEntries.end()) {
            entry = std::move(it->second);
            m_mapEntries.erase(it);
        }
    }

    std::size_t pending() const {
        std::lock_guard lock(m_mutex);
        return m_mapEntries.size();
    }

private:
    // A context has at most one entry: its deadline and its address, which no other
    // context has while the entry exists (the destructor takes the entry out).
    using Key = std::pair<Clock::time_point, const Context*>;

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_mapEntries.empty()) {
                m_cv.wait(lock);
                continue;
            }
            const auto it = m_mapEntries.begin();
            // A copy, because wait_until gives up the lock and the entry may be erased meanwhile.
            // After any wake the loop starts over, since an earlier deadline may have come in.
            const auto when = it->first.first;
            if (Clock::now() < when) {
                m_cv.wait_until(lock, when);
                continue;
            }
            const std::weak_ptr<Context> weak = std::move(it->second);
            m_mapEntries.erase(it);
            // finish calls remove(), which takes this mutex, as does the destructor if ctx turns
            // out to be the last owner. ctx therefore goes out of scope before the lock is taken
            // again.
            lock.unlock();
            if (auto ctx = weak.lock()) {
                ctx->finish(ContextState::DeadlineExceeded);
            }
            lock.lock();
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<Key, std::weak_ptr<Context>> m_mapEntries;
    bool m_bStarted = false;
};

}  // namespace

Context::Context(Private, std::optional<Clock::time_point> deadline) : m_deadline(deadline) {}

Context::~Context() {
    releaseTimerEntry();
    // Without this, a long-lived parent such as background() would gather a dead callback for
    // every child. An id of 0 means nothing was registered.
    if (auto parent = m_parent.lock(); parent && m_parentCallback != 0) {
        parent->removeCallback(m_parentCallback);
    }
    if (auto other = m_other.lock(); other && m_otherCallback != 0) {
        other->removeCallback(m_otherCallback);
    }
}

const ContextPtr& Context::background() {
    static const ContextPtr g_background = std::make_shared<Context>(Private{}, std::nullopt);
    return g_background;
}

std::pair<ContextPtr, CancelFunc> Context::makeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline) {
    const ContextPtr base = parent ? parent : background();
    // The child never outlasts its parent's deadline: with the parent at 10 s, a request for 20 s
    // or for none gives 10 s, and a request for 5 s stays 5 s.
    if (const auto pd = base->deadline(); pd && (!deadline || *pd < *deadline)) {
        deadline = pd;
    }
    auto child = std::make_shared<Context>(Private{}, deadline);
    child->m_aValues = base->m_aValues;
    std::weak_ptr<Context> weakChild = child;
    child->m_parent = base;
    std::weak_ptr<Context> weakBase = base;
    // If base is already done, the callback runs inside onDone, so the child is finished at once
    // and the id stays 0.
    child->m_parentCallback = base->onDone([weakChild, weakBase] {
        auto c = weakChild.lock();
        auto b = weakBase.lock();
        if (c) {
            c->finish(b ? b->state() : ContextState::Canceled, b ? b->cause() : std::nullopt);
        }
    });
    if (deadline) {
        if (Clock::now() >= *deadline) {
            child->finish(ContextState::DeadlineExceeded);
        } else {
            DeadlineTimer::instance().add(*deadline, child);
            // The timer or the parent may call finish before this line; it then sees the flag
            // false and leaves the entry, hence the done() check that follows.
            child->m_bTimerEntry = true;
            // The parent may have ended the child while its entry went in.
            if (child->done()) {
                child->releaseTimerEntry();
            }
        }
    }
    CancelFunc cancel = [weakChild] {
        if (auto c = weakChild.lock()) {
            c->finish(ContextState::Canceled);
        }
    };
    return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::withCancel(const ContextPtr& parent) {
    return makeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::withDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
    return makeChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::withTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout) {
    return makeChild(parent, Clock::now() + timeout);
}

std::pair<ContextPtr, CancelFunc> Context::joined(const ContextPtr& parent,
                                                  const ContextPtr& other) {
    if (!other) {
        return makeChild(parent, std::nullopt);
    }
    auto [child, cancel] = makeChild(parent, other->deadline());
    std::weak_ptr<Context> weakChild = child;
    std::weak_ptr<Context> weakOther = other;
    child->m_other = other;
    // When other is already done the child ends here, unless its parent or deadline ended it
    // first, in which case that state and cause stand.
    child->m_otherCallback = other->onDone([weakChild, weakOther] {
        auto c = weakChild.lock();
        auto o = weakOther.lock();
        if (c) {
            c->finish(o ? o->state() : ContextState::Canceled, o ? o->cause() : std::nullopt);
        }
    });
    return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::withValue(const ContextPtr& parent, const void* pKey,
                                                     std::shared_ptr<const void> pValue) {
    auto [child, cancel] = makeChild(parent, std::nullopt);
    // Drops the inherited entry from the child's own copy, so a key occurs once and the parent's
    // value is untouched. Keys match by address, not content.
    std::erase_if(child->m_aValues, [pKey](const auto& entry) { return entry.first == pKey; });
    child->m_aValues.emplace_back(pKey, std::move(pValue));
    return {child, cancel};
}

std::shared_ptr<const void> Context::value(const void* pKey) const {
    for (const auto& [pEntryKey, pValue] : m_aValues)
        if (pEntryKey == pKey)
            return pValue;
    return nullptr;
}

ContextPtr Context::detached() {
    return std::make_shared<Context>(Private{}, std::nullopt);
}

bool Context::done() const {
    return state() != ContextState::Active;
}

ContextState Context::state() const {
    return m_state.load(std::memory_order_acquire);
}

std::optional<std::string> Context::err() const {
    switch (state()) {
        case ContextState::Canceled:
            return std::string(kContextCanceled);
        case ContextState::DeadlineExceeded:
            return std::string(kContextDeadlineExceeded);
        case ContextState::Active:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> Context::errNow() {
    if (state() == ContextState::Active && m_deadline && Clock::now() >= *m_deadline) {
        // Another thread may finish the context between the check and this call, which then does
        // nothing; err() reads the state afresh and reports whichever end won.
        finish(ContextState::DeadlineExceeded);
    }
    return err();
}

std::optional<Clock::time_point> Context::doneAt() const {
    if (m_state.load(std::memory_order_acquire) == ContextState::Active) {
        return std::nullopt;
    }
    // Readable without the mutex: the acquire load above pairs with the release store in finish,
    // which comes after m_doneAt is written.
    return m_doneAt;
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
    {
        // finish changes the state and takes the callbacks under this same mutex, so fn is either
        // in the map for finish to run or is run below, not both and not neither.
        std::lock_guard lock(m_mutex);
        if (m_state == ContextState::Active) {
            const CallbackId id = m_nextId++;
            m_mapCallbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

// False does not mean the callback has returned: finish may have taken the map and still be
// running it on another thread.
bool Context::removeCallback(CallbackId id) {
    std::lock_guard lock(m_mutex);
    return m_mapCallbacks.erase(id) > 0;
}

bool Context::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate covers spurious wakes and a context done beforehand; a zero timeout just
    // reports the present state.
    return m_cv.wait_for(lock, timeout, [this] { return m_state != ContextState::Active; });
}

void Context::wait() const {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_state != ContextState::Active; });
}

std::optional<std::string> Context::cause() const {
    std::lock_guard lock(m_mutex);
    return m_optCause;
}

void Context::finish(ContextState st, std::optional<std::string> optCause) {
    if (st == ContextState::Active) {
        return;
    }
    std::map<CallbackId, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != ContextState::Active) {
            return;
        }
        // A late timer does not shift the recorded end: a deadline at 100 ms handled at 130 ms
        // gives 100 ms. The minimum also keeps the time out of the future if this state is set
        // early.
        m_doneAt = st == ContextState::DeadlineExceeded && m_deadline
                       ? std::min(*m_deadline, Clock::now())
                       : Clock::now();
        m_optCause = std::move(optCause);
        m_state.store(st, std::memory_order_release);
        // The callbacks run after the mutex is released, because a child's callback calls cause()
        // on this context, which locks it again.
        callbacks.swap(m_mapCallbacks);
    }
    m_cv.notify_all();
    releaseTimerEntry();
    for (auto& [id, fn] : callbacks) {
        fn();
    }
}

void Context::releaseTimerEntry() {
    // finish, makeChild and the destructor may all get here; the exchange lets one through. The
    // flag is set only where a deadline exists, so the dereference holds, and remove() tolerates
    // an entry the timer has already taken.
    if (m_bTimerEntry.exchange(false)) {
        DeadlineTimer::instance().remove(*m_deadline, this);
    }
}

std::size_t Context::pendingDeadlines() {
    return DeadlineTimer::instance().pending();
}

}  // namespace platform
