/*
 * Builds each log line as one complete string and hands it to standard output with write, past the
 * stdio buffers. The level functions and TraceScope go through logMsg, which adds the driver's
 * tag, to logLine, which adds the time, thread and call site. The log mask is not tested here: the
 * header's macros and TraceScope's constructor do that first, and other callers must do it
 * themselves. No lock is taken, so a hex dump, being a second write, can be separated from its
 * heading by another thread's line.
 */
#include "quendralsql/Log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace quendralsql {

namespace {

std::string_view baseName(std::string_view sPath) {
    std::size_t i = sPath.find_last_of('/');
    return i == std::string_view::npos ? sPath : sPath.substr(i + 1);
}

// Hands the whole text to standard output; a short write continues with the
// rest, an interrupted one is retried, any other failure drops the line.
void writeAll(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto tSinceEpoch = t.time_since_epoch();
    auto secs = duration_cast<seconds>(tSinceEpoch);
    auto ms = duration_cast<milliseconds>(tSinceEpoch - secs).count();
    // The casts truncate toward zero, so a time before the epoch leaves a negative remainder:
    // -1.25 s splits into -1 s and -250 ms, which becomes -2 s and 750 ms.
    if (ms < 0) {
        ms += 1000;
        secs -= seconds(1);
    }
    const time_t tt = static_cast<time_t>(secs.count());
    struct tm tmLocal {};
    // localtime_r fills the caller's struct, so threads logging at once don't share localtime's
    // static one.
    localtime_r(&tt, &tmLocal);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tmLocal.tm_year + 1900,
                  tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min,
                  tmLocal.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string CallerThreadName() {
#if defined(__linux__)
    return "thread " + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
#elif defined(__APPLE__)
    std::uint64_t uID = 0;
    pthread_threadid_np(nullptr, &uID);
    return "thread " + std::to_string(uID);
#else
    return "thread 0";
#endif
}

void logLine(std::string_view sTag, std::string_view sLevel, std::string_view sFile, unsigned nLine,
             std::string_view sText) {
    std::string s = formatTime(std::chrono::system_clock::now());
    s += " [";
    s += CallerThreadName();
    s += "] ";
    s += sTag;
    s += sLevel;
    s += ' ';
    s += baseName(sFile);
    s += ':';
    s += std::to_string(nLine);
    s += ' ';
    s += sText;
    s += '\n';
    writeAll(s);
}

void logMsg(std::string_view sLevel, std::string_view sText, std::source_location loc) {
    logLine("VRSQL-", sLevel, loc.file_name(), loc.line(), sText);
}

void traceLog(std::string_view sText, std::source_location loc) {
    // loc must be passed on: left to its default, it would name this line instead of the caller's.
    logMsg("TRACE", sText, loc);
}
void debugLog(std::string_view sText, std::source_location loc) {
    logMsg("DEBUG", sText, loc);
}
void timingLog(std::string_view sText, std::source_location loc) {
    logMsg("TIMING", sText, loc);
}

void debugLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                     std::source_location loc) {
    logMsg("DEBUG", sText, loc);
    writeAll(hexDump(aby));
}

void dumpLogHexDump(std::string_view sText, std::span<const std::uint8_t> aby,
                    std::source_location loc) {
    logMsg("DUMP", sText, loc);
    writeAll(hexDump(aby));
}

std::string hexDump(std::span<const std::uint8_t> aby) {
    static const char* const kHex = "0123456789abcdef";
    std::string s;
    // A full line has 79 characters: 8 offset digits, 2 blanks, 48 for the bytes, 1 mid-line
    // blank, 2 for " |", 16 characters and 2 for the closing bar and line feed. 17 bytes thus
    // reserve two lines, 158 characters.
    s.reserve((aby.size() + 15) / 16 * 79);
    for (std::size_t iLine = 0; iLine < aby.size(); iLine += 16) {
        char szOffset[24];
        std::snprintf(szOffset, sizeof szOffset, "%08zx", iLine);
        s += szOffset;
        s += "  ";
        const std::size_t n = std::min<std::size_t>(16, aby.size() - iLine);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < n) {
                s += kHex[aby[iLine + i] >> 4];
                s += kHex[aby[iLine + i] & 15];
                s += ' ';
            } else {
                // Pads a short last line so that its bar stays in the column of the others.
                s += "   ";
            }
            if (i == 7)
                s += ' ';
        }
        s += " |";
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = aby[iLine + i];
            s += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
        }
        s += "|\n";
    }
    return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
    // Dividing as double keeps the fraction for the rounding: 2,500,000 ns is 2.5 and prints "2
    // ms", 3,500,000 ns prints "4 ms".
    const double dMs = static_cast<double>(d.count()) / 1e6;
    char buf[64];
    // %.f rounds an exact half to the even neighbour.
    std::snprintf(buf, sizeof buf, "%.f ms", dMs);
    return buf;
}

std::string formatElapsed(std::chrono::steady_clock::time_point tStart) {
    return formatDuration(std::chrono::steady_clock::now() - tStart);
}

std::string formatTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline)
        return "reset";
    // The clock is read once, so the test and the difference agree and neither duration is
    // negative; a deadline equal to now gives "0 ms".
    const auto tNow = std::chrono::steady_clock::now();
    if (*deadline >= tNow)
        return formatDuration(*deadline - tNow);
    return "expired " + formatDuration(tNow - *deadline) + " ago";
}

void TraceScope::begin(std::string_view sOperation) {
    // Filling m_texts is what switches the scope on: enter, leave and the destructor do nothing
    // without it.
    m_texts.emplace(Texts{std::string(sOperation), {}});
}

void TraceScope::leaveLine() const {
    logMsg("TRACE", line("< leave "), m_loc);
}

// Requires m_texts to be set, which the callers test first. Without arguments no blank follows the
// operation.
std::string TraceScope::line(std::string_view sPrefix) const {
    std::string s(sPrefix);
    s += m_texts->sOperation;
    if (!m_texts->sArgs.empty()) {
        s += ' ';
        s += m_texts->sArgs;
    }
    return s;
}

}  // namespace quendralsql
