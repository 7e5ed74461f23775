// The driver's log: one text line per event on standard output,
//
//     2026-12-13.14:05:09.123 [thread 4711] VRSQL-DEBUG NetworkIO.cpp:212 text
//
// (local time, the calling thread, the level word after "VRSQL-", the base
// name and line of the code that asked for the line, the text). Which lines
// are written is chosen by the log mask (the `log` connection parameter):
// 1 TRACE, 2 DEBUG, 4 DUMP, 8 TIMING; other bits are ignored.
//
// Test the level before formatting. The macros do both, so that with the bit
// clear not even the arguments are evaluated:
//
//     QSQL_TRACE(con, "> enter makeDriverError %v", con);
//     QSQL_DEBUG(params, "ParseConParams: %v", sText);
//     QSQL_TIMING(uLogMask, "Send message took %v", formatElapsed(tStart));
//     QSQL_DUMP_HEX(con, bytes, "Send %v message", sTitle);
//
// The first argument is anything with a log mask: a ConParams, a
// quendralConnection, a pointer to either, or the mask itself. The functions
// traceLog / debugLog / timingLog / debugLogHexDump / dumpLogHexDump take the
// call site by default (std::source_location) for code that tests the level
// itself:
//
//     if (con.hasDebugLog()) debugLog(formatText("decoded %v", n));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quendralsql/UtilFormat.h"

namespace quendralsql {

inline constexpr std::uint64_t kLogTrace = 1;
inline constexpr std::uint64_t kLogDebug = 2;
inline constexpr std::uint64_t kLogDump = 4;
inline constexpr std::uint64_t kLogTiming = 8;

inline bool hasTraceLog(std::uint64_t uMask) {
    return (uMask & kLogTrace) != 0;
}
inline bool hasDebugLog(std::uint64_t uMask) {
    return (uMask & kLogDebug) != 0;
}
inline bool hasDumpLog(std::uint64_t uMask) {
    return (uMask & kLogDump) != 0;
}
inline bool hasTimingLog(std::uint64_t uMask) {
    return (uMask & kLogTiming) != 0;
}

// The mask of whatever the log macros are given.
inline std::uint64_t logMaskOf(std::uint64_t uMask) {
    return uMask;
}
template <class T>
requires requires(const T& t) {
    { t.logMask() } -> std::convertible_to<std::uint64_t>;
}
std::uint64_t logMaskOf(const T& t) {
    return t.logMask();
}
template <class T>
requires requires(const T& t) {
    { t.logMask() } -> std::convertible_to<std::uint64_t>;
}
std::uint64_t logMaskOf(const T* p) {
    return p ? p->logMask() : 0;
}
template <class T>
std::uint64_t logMaskOf(const std::shared_ptr<T>& p) {
    return logMaskOf(p.get());
}

// Writes one line with the given tag ("VRSQL-" for the driver, "VRSIDE-" for
// the host interface) in one write to standard output. A failed write is
// ignored.
void logLine(std::string_view sTag, std::string_view sLevel, std::string_view sFile, unsigned nLine,
             std::string_view sText);

// The line above with the driver's tag and the file and line of the caller.
void logMsg(std::string_view sLevel, std::string_view sText,
            std::source_location loc = std::source_location::current());

void traceLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLog(std::string_view sText, std::source_location loc = std::source_location::current());
void timingLog(std::string_view sText, std::source_location loc = std::source_location::current());
// A DEBUG / DUMP line, then the hex dump of the bytes as a second write.
void debugLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                     std::source_location loc = std::source_location::current());
void dumpLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                    std::source_location loc = std::source_location::current());

// The canonical hex-and-ASCII dump: per 16 bytes the offset as 8 hex digits,
// two blanks, the bytes in hex (an extra blank after the eighth and the
// sixteenth) and the printable characters between bars; each line ends with a
// line feed. No lines for no bytes.
std::string hexDump(std::span<const std::uint8_t> aby);

// "thread <id>": the label of the calling thread.
std::string CallerThreadName();

// Local time as yyyy-mm-dd.hh:mm:ss.mmm.
std::string formatTime(std::chrono::system_clock::time_point t);

// Milliseconds, rounded half to even, as "%.f ms".
std::string formatDuration(std::chrono::nanoseconds d);
// formatDuration of the time since the start.
std::string formatElapsed(std::chrono::steady_clock::time_point tStart);
// "reset" for no deadline, the time left while it lies ahead, else
// "expired <elapsed> ago".
std::string formatTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

// The log of a function that writes lines about an object it is not given
// (the composers of a rows object's parcels, the checks of its bind values):
// the mask, and a view of the object's text form, which the caller takes only
// while its lines are written.
struct LogSubject {
    std::uint64_t uLogMask = 0;
    std::string_view sSubject;
};

// The "> enter" / "< leave" pair around an operation. The leave line is
// written when the scope ends, and only when TRACE was on at entry:
//
//     TraceScope trace(con.logMask(), "makeDriverError");
//     trace.enter("%v", con);            // "> enter makeDriverError <con>"
//     ...
//     trace.leave("%v %v", con, err);    // optional: the leave line's arguments
//                                        // (default: those of the enter line)
class TraceScope {
public:
    explicit TraceScope(std::uint64_t uMask, std::string_view sOperation,
                        std::source_location loc = std::source_location::current())
        : m_loc(loc) {
        if (hasTraceLog(uMask)) [[unlikely]]
            begin(sOperation);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
    ~TraceScope() {
        if (m_texts)
            leaveLine();
    }

    bool on() const { return m_texts.has_value(); }

    template <class... A>
    void enter(std::string_view sFormat = "", const A&... args) {
        if (!m_texts)
            return;
        m_texts->sArgs = formatText(sFormat, args...);
        logMsg("TRACE", line("> enter "), m_loc);
    }
    template <class... A>
    void leave(std::string_view sFormat, const A&... args) {
        if (!m_texts)
            return;
        m_texts->sArgs = formatText(sFormat, args...);
    }

private:
    void begin(std::string_view sOperation);
    std::string line(std::string_view sPrefix) const;
    void leaveLine() const;

    // Only a scope whose lines are written holds texts: one that is not
    // costs a test where it begins and where it ends.
    struct Texts {
        std::string sOperation;
        std::string sArgs;
    };
    std::optional<Texts> m_texts;
    std::source_location m_loc;
};

}  // namespace quendralsql

// Level-tested log lines; the file and line are those of the macro's use.
#define QSQL_LOG_IF_(test, level, holder, ...)                                    \
    do {                                                                          \
        if (::quendralsql::test(::quendralsql::logMaskOf(holder)))                \
            ::quendralsql::logMsg(level, ::quendralsql::formatText(__VA_ARGS__)); \
    } while (0)

#define QSQL_TRACE(holder, ...) QSQL_LOG_IF_(hasTraceLog, "TRACE", holder, __VA_ARGS__)
#define QSQL_DEBUG(holder, ...) QSQL_LOG_IF_(hasDebugLog, "DEBUG", holder, __VA_ARGS__)
#define QSQL_TIMING(holder, ...) QSQL_LOG_IF_(hasTimingLog, "TIMING", holder, __VA_ARGS__)

#define QSQL_DEBUG_HEX(holder, bytes, ...)                                                 \
    do {                                                                                   \
        if (::quendralsql::hasDebugLog(::quendralsql::logMaskOf(holder)))                  \
            ::quendralsql::debugLogHexDump(::quendralsql::formatText(__VA_ARGS__), bytes); \
    } while (0)

#define QSQL_DUMP_HEX(holder, bytes, ...)                                                 \
    do {                                                                                  \
        if (::quendralsql::hasDumpLog(::quendralsql::logMaskOf(holder)))                  \
            ::quendralsql::dumpLogHexDump(::quendralsql::formatText(__VA_ARGS__), bytes); \
    } while (0)
