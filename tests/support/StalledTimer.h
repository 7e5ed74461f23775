// The process's deadline timer held up, as a timer thread starved on a loaded machine
// is: while the guard lives, the timer thread is kept inside the callback of a context
// of its own, so no deadline that passes meanwhile is marked by the timer. What a
// context's deadline means must then come from the clock.
//
//     testsupport::StalledTimer stalled;
//     ASSERT_TRUE(stalled.holding());
//     auto [ctx, cancel] = platform::Context::withTimeout(nullptr, 200ms);
//     ... ctx's deadline passes; the timer does not end ctx ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/Context.h"

namespace testsupport {

class StalledTimer {
public:
    StalledTimer() {
        using namespace std::chrono_literals;
        // A deadline that passes before its callback is in place runs the callback here,
        // holding nothing: a later one is tried.
        for (const auto wait : {20ms, 200ms, 2000ms}) {
            std::tie(m_ctx, m_cancel) =
                platform::Context::withTimeout(platform::Context::background(), wait);
            const std::shared_ptr<State> state = m_state;
            const std::thread::id self = std::this_thread::get_id();
            const platform::Context::CallbackId id = m_ctx->onDone([state, self] {
                if (std::this_thread::get_id() == self)
                    return;
                std::unique_lock lock(state->mutex);
                state->bHolding = true;
                state->cv.notify_all();
                state->cv.wait(lock, [&] { return state->bReleased; });
                state->bHolding = false;
            });
            if (id == 0)  // it ran here, at once
                continue;
            std::unique_lock lock(m_state->mutex);
            m_state->cv.wait_for(lock, 30s, [&] { return m_state->bHolding; });
            return;
        }
    }
    ~StalledTimer() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->bReleased = true;
        }
        m_state->cv.notify_all();
    }
    StalledTimer(const StalledTimer&) = delete;
    StalledTimer& operator=(const StalledTimer&) = delete;

    // Whether the timer thread is held (false when it never took up the guard's context).
    bool holding() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->bHolding;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool bHolding = false;
        bool bReleased = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    platform::ContextPtr m_ctx;
    platform::CancelFunc m_cancel;
};

}  // namespace testsupport
