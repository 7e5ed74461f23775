// The open file descriptors of this process, for tests that show nothing is left
// open once a session is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace testsupport {

inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The count once it has come down to uExpected: a server in this process closes its end
// only after it reads the close of ours. The wait (up to five seconds) is a guard only.
inline std::size_t openDescriptorsSettledAt(std::size_t uExpected) {
    std::size_t n = openDescriptorCount();
    for (int i = 0; i < 250 && n > uExpected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = openDescriptorCount();
    }
    return n;
}

}  // namespace testsupport
