// What every exported function shares: its log lines (the driver's layout
// with the "VRSIDE-" tag), the wait for the library's load-time set-up, the
// guard that keeps every C++ exception inside the library, and the fresh
// C-heap copies through which texts and buffers reach the host.
//
//     extern "C" void goSomething(uint64_t uLog, ..., char** ppcError) {
//         hostapi::guarded(ppcError, [&] { ... });
//     }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "quendralsql/Log.h"
#include "quendralsql/UtilFormat.h"

namespace hostapi {

// One log line of this layer.
void hostLog(std::string_view sLevel, std::string_view sText,
             std::source_location loc = std::source_location::current());
// A DEBUG line followed by the hex dump of the bytes (no prefix on the dump).
void hostLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                    std::source_location loc = std::source_location::current());

// Called once the load-time set-up has finished; every export waits for it.
void markLibraryLoaded();
// Set (release) by markLibraryLoaded: once it is, an export goes on without a
// call.
extern std::atomic<bool> g_bLibraryLoaded;
void waitForLibraryLoadSlowly();
inline void waitForLibraryLoad() {
    if (!g_bLibraryLoaded.load(std::memory_order_acquire))
        waitForLibraryLoadSlowly();
}

// A fresh NUL-terminated copy of the text in the C heap; nullptr only when
// the heap is exhausted.
char* copyCString(std::string_view s);
// A fresh C-heap block holding the bytes; never nullptr for zero bytes
// (one byte is allocated); nullptr only when the heap is exhausted.
void* copyBlock(std::span<const std::uint8_t> aby);

// *ppcError = a fresh copy of the text (when ppcError is not null).
void setError(char** ppcError, std::string_view sText);

// A pointer argument under the name the header gives it.
struct NamedPointer {
    const void* p;
    std::string_view sName;
};

// Whether a call may go on: its error output and every pointer it must have
// are given. With ppcError NULL nothing is written; with another pointer NULL
// *ppcError names the first missing one ("puConnHandle must not be NULL").
// Either way the caller returns at once, having done nothing. Inline, so that a
// call's check of its own pointers is a test of each (a fetch makes it once per row).
// pointerMissing names the missing one in *ppcError and gives false.
bool pointerMissing(char** ppcError, std::string_view sName);
inline bool pointersGiven(char** ppcError, std::initializer_list<NamedPointer> aPointers) {
    if (!ppcError) [[unlikely]]
        return false;
    for (const NamedPointer& pointer : aPointers)
        if (!pointer.p) [[unlikely]]
            return pointerMissing(ppcError, pointer.sName);
    return true;
}

// The R string pair: (length + 1, address), or (0, 0) for no string.
void marshalOutputString(const char* pc, std::int32_t* pnByteCount, std::uint64_t* puPtr);

inline constexpr std::string_view kOutOfMemory = "The driver ran out of memory";

// Runs the body after the load-time set-up; an exception becomes an error text
// through ppcError (when given) and never leaves the library.
template <class F>
void guarded(char** ppcError, F&& body) noexcept {
    try {
        waitForLibraryLoad();
        body();
    } catch (const std::bad_alloc&) {
        setError(ppcError, kOutOfMemory);
    } catch (const std::exception& e) {
        try {
            setError(ppcError, std::string("Unexpected driver failure: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        setError(ppcError, "Unexpected driver failure");
    }
}

}  // namespace hostapi

// A log line never throws: without memory for it the line is dropped.
#define HOSTAPI_LOG_IF_(test, level, uLog, ...)                                    \
    do {                                                                           \
        if (::quendralsql::test(uLog)) {                                           \
            try {                                                                  \
                ::hostapi::hostLog(level, ::quendralsql::formatText(__VA_ARGS__)); \
            } catch (...) {                                                        \
            }                                                                      \
        }                                                                          \
    } while (0)

#define HOST_TRACE(uLog, ...) HOSTAPI_LOG_IF_(hasTraceLog, "TRACE", uLog, __VA_ARGS__)
#define HOST_DEBUG(uLog, ...) HOSTAPI_LOG_IF_(hasDebugLog, "DEBUG", uLog, __VA_ARGS__)
#define HOST_TIMING(uLog, ...) HOSTAPI_LOG_IF_(hasTimingLog, "TIMING", uLog, __VA_ARGS__)
