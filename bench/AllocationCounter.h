// Counting replacements of the global allocation functions, for benchmarks
// that report heap allocations. Include it in exactly one source file of a
// benchmark program; g_uAllocations counts every operator new of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<std::uint64_t> g_uAllocations{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t u) {
    g_uAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(u ? u : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
