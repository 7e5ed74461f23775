// The driver version text.
//
// It stands after "[Version " in every driver error text, is sent as the
// driver's version at logon and is what QUENDRAL_DRIVER_VERSION returns. The
// host interface replaces it with its own package version each time a host
// connects, while sessions on other threads may be reading it, so it is kept
// behind a lock: a reader sees the old or the new text, never a mix. It is
// always UTF-8: what a host gives that is not has each bad byte replaced by
// U+FFFD.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace quendralsql {

inline constexpr std::string_view kDriverVersion = "17.20.23";

class VersionText {
public:
    explicit VersionText(std::string_view sInitial) : m_sText(sInitial) {}
    VersionText(const VersionText&) = delete;
    VersionText& operator=(const VersionText&) = delete;

    std::string get() const {
        std::lock_guard lock(m_mutex);
        return m_sText;
    }
    void set(std::string_view sText);
    // So that the version prints with %v.
    std::string String() const { return get(); }

private:
    mutable std::mutex m_mutex;
    std::string m_sText;
};

// The process-wide driver version text ("17.20.23" at load).
extern VersionText G_sVersionNumber;

}  // namespace quendralsql
