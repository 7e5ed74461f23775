/*
 * Writes this layer's log lines and makes the C-heap copies that carry texts and errors to the
 * host. Both log functions end in the driver's logLine, and error texts pass through copyCString,
 * so they are malloc memory. marshalOutputString copies nothing: it passes on the address it was
 * given.
 */
#include "hostapi/HostFrame.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace hostapi {

namespace {

std::string_view baseName(const char* sPath) {
    // A string_view built from a null pointer is undefined, hence the empty text.
    std::string_view s(sPath ? sPath : "");
    const auto i = s.find_last_of('/');
    return i == std::string_view::npos ? s : s.substr(i + 1);
}

}  // namespace

void hostLog(std::string_view sLevel, std::string_view sText, std::source_location loc) {
    quendralsql::logLine("VRSIDE-", sLevel, baseName(loc.file_name()), loc.line(), sText);
}

void hostLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                    std::source_location loc) {
    hostLog("DEBUG", sText, loc);
    const std::string sDump = quendralsql::hexDump(aby);
    std::size_t uDone = 0;
    while (uDone < sDump.size()) {
        // A write may accept only part of the bytes, so the next one resumes at uDone.
        const ssize_t n = ::write(1, sDump.data() + uDone, sDump.size() - uDone);
        if (n <= 0)
            break;
        uDone += static_cast<std::size_t>(n);
    }
}

char* copyCString(std::string_view s) {
    auto* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p)
        return nullptr;
    if (!s.empty())
        std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

void* copyBlock(std::span<const std::uint8_t> aby) {
    // malloc(0) may return nullptr, which callers would take for an exhausted heap.
    void* p = std::malloc(aby.empty() ? 1 : aby.size());
    if (p && !aby.empty())
        std::memcpy(p, aby.data(), aby.size());
    return p;
}

void setError(char** ppcError, std::string_view sText) {
    if (ppcError)
        *ppcError = copyCString(sText);
}

// The missing pointer of pointersGiven, named in *ppcError: false.
[[gnu::cold]] bool pointerMissing(char** ppcError, std::string_view sName) {
    setError(ppcError, quendralsql::formatText("%v must not be NULL", sName));
    return false;
}

void marshalOutputString(const char* pc, std::int32_t* pnByteCount, std::uint64_t* puPtr) {
    if (!pc) {
        *pnByteCount = 0;
        *puPtr = 0;
        return;
    }
    // Counts the NUL: "abc" gives 4 and an empty string 1, so only a null pointer gives 0.
    const std::size_t uLength = std::strlen(pc) + 1;
    *pnByteCount = uLength > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(uLength);
    *puPtr = reinterpret_cast<std::uintptr_t>(pc);
}

}  // namespace hostapi
