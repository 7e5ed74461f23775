// One process-wide service of the driver: a function object (or a shared
// object) that one part of the driver runs and another part provides.
//
// installDriverServices() (StartupState.h) fills every slot when the library
// loads; a test may put a double in for its own duration. A slot holds its
// stand-in until something is installed, and again after an empty value is
// installed. The stand-in may itself be empty, for a service whose absence
// the caller handles.
//
// Reads copy the service under the slot's lock and run it outside, so that a
// call never holds the lock and a concurrent exchange never pulls the service
// away from a running caller. Slots are made on first use (a function-local
// static in the file that owns the service), so no static initialiser of
// another file can run before its slot exists or reset it afterwards.
#pragma once

#include <mutex>
#include <utility>

namespace quendralsql {

template <class F>
class ServiceSlot {
public:
    explicit ServiceSlot(F standIn = F{}) : m_standIn(std::move(standIn)), m_current(m_standIn) {}
    ServiceSlot(const ServiceSlot&) = delete;
    ServiceSlot& operator=(const ServiceSlot&) = delete;

    // Installs f (an empty f puts the stand-in back) and returns what was
    // installed before: empty when that was the stand-in, so that installing
    // the returned value restores the slot exactly.
    F exchange(F f) {
        std::lock_guard lock(m_mutex);
        F previous = m_bStandIn ? F{} : std::move(m_current);
        m_bStandIn = !f;
        m_current = m_bStandIn ? m_standIn : std::move(f);
        return previous;
    }

    // The service to run now (the stand-in when nothing is installed).
    F current() const {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    bool isStandIn() const {
        std::lock_guard lock(m_mutex);
        return m_bStandIn;
    }

private:
    mutable std::mutex m_mutex;
    const F m_standIn;
    F m_current;             // guarded by m_mutex
    bool m_bStandIn = true;  // guarded by m_mutex
};

}  // namespace quendralsql
