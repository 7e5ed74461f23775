// The open file descriptors of this process, for tests that show nothing is left
// open once a session is gone, and how far one of them has read its file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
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

// How far this process has read the file at sPath through a descriptor it holds open:
// the largest position among them, 0 when none is open.
inline std::uint64_t readPositionIn(const std::filesystem::path& sPath) {
    std::uint64_t uMost = 0;
    std::error_code ec;
    const std::filesystem::path sFile = std::filesystem::weakly_canonical(sPath, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        if (std::filesystem::read_symlink(e.path(), ec) != sFile)
            continue;
        std::ifstream in("/proc/self/fdinfo/" + e.path().filename().string());
        for (std::string sKey; in >> sKey;) {
            std::uint64_t u = 0;
            if (sKey == "pos:" && in >> u)
                uMost = std::max(uMost, u);
        }
    }
    return uMost;
}

}  // namespace testsupport
