// Waiting in a test for something another thread brings about (a server thread that
// ends its side of a connection, say).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits until done() holds, for up to 30 seconds (loosely, for a loaded machine); whether
// it came to hold.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

}  // namespace testsupport
