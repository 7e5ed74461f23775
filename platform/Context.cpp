#include "platform/Context.h"

#include <queue>
#include <thread>

namespace platform {

namespace {

// One process-wide timer thread that expires deadline contexts. It is started
// on first use and lives for the rest of the process.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* g_timer = new DeadlineTimer();  // never destroyed
        return *g_timer;
    }

    void add(Clock::time_point when, const std::weak_ptr<Context>& ctx) {
        std::lock_guard lock(m_mutex);
        m_queue.push(Entry{when, ctx});
        if (!m_started) {
            m_started = true;
            std::thread([this] { run(); }).detach();
        }
        m_cv.notify_one();
    }

private:
    struct Entry {
        Clock::time_point when;
        std::weak_ptr<Context> ctx;
        bool operator>(const Entry& other) const { return when > other.when; }
    };

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_queue.empty()) {
                m_cv.wait(lock);
                continue;
            }
            const auto when = m_queue.top().when;
            if (Clock::now() < when) {
                m_cv.wait_until(lock, when);
                continue;
            }
            auto ctx = m_queue.top().ctx.lock();
            m_queue.pop();
            lock.unlock();
            if (ctx) {
                ctx->finish(ContextState::DeadlineExceeded);
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> m_queue;
    bool m_started = false;
};

}  // namespace

Context::Context(Private, std::optional<Clock::time_point> deadline) : m_deadline(deadline) {}

Context::~Context() {
    if (auto parent = m_parent.lock(); parent && m_parentCallback != 0) {
        parent->removeCallback(m_parentCallback);
    }
}

ContextPtr Context::background() {
    static const ContextPtr g_background = std::make_shared<Context>(Private{}, std::nullopt);
    return g_background;
}

std::pair<ContextPtr, CancelFunc> Context::makeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline) {
    const ContextPtr base = parent ? parent : background();
    if (const auto pd = base->deadline(); pd && (!deadline || *pd < *deadline)) {
        deadline = pd;
    }
    auto child = std::make_shared<Context>(Private{}, deadline);
    std::weak_ptr<Context> weakChild = child;
    child->m_parent = base;
    std::weak_ptr<Context> weakBase = base;
    child->m_parentCallback = base->onDone([weakChild, weakBase] {
        auto c = weakChild.lock();
        auto b = weakBase.lock();
        if (c) {
            c->finish(b ? b->state() : ContextState::Canceled);
        }
    });
    if (deadline) {
        if (Clock::now() >= *deadline) {
            child->finish(ContextState::DeadlineExceeded);
        } else {
            DeadlineTimer::instance().add(*deadline, weakChild);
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

bool Context::done() const {
    return state() != ContextState::Active;
}

ContextState Context::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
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

Context::CallbackId Context::onDone(std::function<void()> fn) {
    {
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

bool Context::removeCallback(CallbackId id) {
    std::lock_guard lock(m_mutex);
    return m_mapCallbacks.erase(id) > 0;
}

bool Context::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_state != ContextState::Active; });
}

void Context::wait() const {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_state != ContextState::Active; });
}

void Context::finish(ContextState st) {
    if (st == ContextState::Active) {
        return;
    }
    std::map<CallbackId, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != ContextState::Active) {
            return;
        }
        m_state = st;
        callbacks.swap(m_mapCallbacks);
    }
    m_cv.notify_all();
    for (auto& [id, fn] : callbacks) {
        fn();
    }
}

}  // namespace platform
