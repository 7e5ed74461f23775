// memcpy for the bytes of one value, written row after row: the short
// copies of most values (up to 32 bytes) done in place as two overlapping
// moves, without a call that would take the row writer's registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendralsql {

[[gnu::always_inline]] inline void copyBytes(std::uint8_t* pTo, const std::uint8_t* pFrom,
                                             std::size_t n) {
    // Inline even where the caller is large enough for the compiler to
    // give up inlining on its own.
    const auto pair = [&]<std::size_t W>() __attribute__((always_inline)) {
        std::uint8_t aHead[W];
        std::uint8_t aTail[W];
        std::memcpy(aHead, pFrom, W);
        std::memcpy(aTail, pFrom + n - W, W);
        std::memcpy(pTo, aHead, W);
        std::memcpy(pTo + n - W, aTail, W);
    };
    if (n > 32)
        std::memcpy(pTo, pFrom, n);
    else if (n >= 16)
        pair.template operator()<16>();
    else if (n >= 8)
        pair.template operator()<8>();
    else if (n >= 4)
        pair.template operator()<4>();
    else if (n > 0) {
        pTo[0] = pFrom[0];
        pTo[n / 2] = pFrom[n / 2];
        pTo[n - 1] = pFrom[n - 1];
    }
}

}  // namespace quendralsql
