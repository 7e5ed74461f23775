// Small helpers shared by the driver: fixed-width byte strings, number parsing
// and formatting, texts for certificate reports, process and operating-system
// services, and the Monitor the concurrent connect waits on.
#pragma once

#include <gmp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecretText.h"
#include "qngss/ascii_fold.h"
#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class quendralConnection;

// ---- UTF-8 ----------------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of the text and its byte count. A byte that does not
// start a valid UTF-8 sequence (also an overlong form, a surrogate or a value
// above U+10FFFF) decodes as U+FFFD with a count of 1; an empty text as
// U+FFFD with a count of 0.
std::pair<char32_t, std::size_t> decodeRuneUTF8(std::string_view s);
// Characters in the text, an invalid byte counting as one.
std::size_t runeCountUTF8(std::string_view s);
// The text with each byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD, as decodeRuneUTF8 reads it; a valid text comes back unchanged.
std::string toValidUTF8(std::string_view s);
// A text taken from input as an error text repeats it: valid UTF-8 (as
// toValidUTF8), and past uMostBytes cut at a character boundary and followed
// by "... (N bytes in all)", so that an error never grows with its input.
inline constexpr std::size_t kMostQuotedBytes = 256;
std::string quotedInError(std::string_view s, std::size_t uMostBytes = kMostQuotedBytes);
// The character as UTF-8 (U+FFFD for a value that is no character).
std::string encodeRuneUTF8(char32_t c);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the
// space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool isUnicodeSpace(char32_t c);
// The text without the Unicode white space at both ends; an invalid byte is
// no white space.
std::string_view trimSpaceUTF8(std::string_view s);
// Each character replaced by its simple (one-to-one) Unicode upper case; an
// invalid byte becomes U+FFFD, as it counts as that character.
std::string toUpperUTF8(std::string_view s);

// ---- byte strings ---------------------------------------------------------------

// The bytes, followed by pad bytes up to nMinLength; never shortens.
std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> aby, std::size_t nMinLength,
                                       std::uint8_t byPad);
// The longest prefix of whole characters of at most nMaxBytes bytes.
std::string limitWidthUTF8(std::string_view s, std::size_t nMaxBytes);
// limitWidthUTF8 to the width, then padded to exactly the width.
std::vector<std::uint8_t> fixedWidthBytes(std::string_view s, std::size_t nWidth,
                                          std::uint8_t byPad);
// Equal texts when ASCII letters are compared without case (other bytes as
// they are); kept with the security library, which compares mechanism names
// the same way.
using qngss::equalFoldASCII;

// ---- numbers -----------------------------------------------------------------------

// A parsed number and the parser's error. On overflow the number is the
// largest of the width and the error is set; on bad syntax it is 0.
template <class T>
struct ParsedNumber {
    T uValue = 0;
    MaybeError err;
    explicit operator bool() const { return !err; }
};

// Digits only (no sign, blanks or prefix) in the base (2 to 36).
ParsedNumber<std::uint8_t> parseUint8(std::string_view s, int nBase);
ParsedNumber<std::uint16_t> parseUint16(std::string_view s, int nBase);
ParsedNumber<std::uint32_t> parseUint32(std::string_view s, int nBase);
ParsedNumber<std::uint64_t> parseUint64(std::string_view s, int nBase);
ParsedNumber<std::uint8_t> parse10Uint8(std::string_view s);
ParsedNumber<std::uint16_t> parse10Uint16(std::string_view s);
ParsedNumber<std::uint32_t> parse10Uint32(std::string_view s);
ParsedNumber<std::uint64_t> parse10Uint64(std::string_view s);
// An optional + or - and decimal digits, at most 64 bits signed.
ParsedNumber<std::int64_t> parse10Int64(std::string_view s);

// Digits in base 10 or the given base (2 to 36, lower-case letters above 9).
std::string formatUint64(std::uint64_t u, int nBase);
inline std::string formatUint16(std::uint16_t u, int nBase) {
    return formatUint64(u, nBase);
}
inline std::string formatUint32(std::uint32_t u, int nBase) {
    return formatUint64(u, nBase);
}
inline std::string format10Uint8(std::uint8_t u) {
    return formatUint64(u, 10);
}
inline std::string format10Uint16(std::uint16_t u) {
    return formatUint64(u, 10);
}
inline std::string format10Uint32(std::uint32_t u) {
    return formatUint64(u, 10);
}
inline std::string format10Uint64(std::uint64_t u) {
    return formatUint64(u, 10);
}

// Base to the power, by repeated squaring with 32-bit wrap-around.
std::uint32_t powUint32(std::uint32_t uBase, std::uint32_t uExponent);

// Every run of digits in the text as a number (an out-of-range run gives
// 4294967295), in order.
std::vector<std::uint32_t> parseAllUint32(std::string_view s);
// The first min(k, n) numbers as one: sum of number[i] * 10^(d*(k-i-1)),
// 32-bit wrap-around ("17.20.03.08" with d 2, k 3 gives 172003).
std::uint32_t composeParseAllUint32(std::string_view s, std::uint32_t d, std::uint32_t k);

// Decimal digits of the absolute value (1 for zero).
std::size_t bigIntDigitCount(mpz_srcptr big);

// ---- texts for certificate reports --------------------------------------------------

// "<name> <dotted>" when the identifier has a name, else the dotted text.
std::string formatOID(std::string_view sDotted);
std::string formatOID(std::span<const std::uint64_t> auComponents);

// The hex dump of the bytes, trimmed, with the prefix after every line break;
// the given text for missing bytes, "" for empty ones.
std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby,
                                     std::string_view sPrefix, std::string_view sMissing);

// ---- operating system and process ---------------------------------------------------------

// The running program's path, "-" when the system reports none. A failure is
// logged at DEBUG ("getOSProgramName err=%v") when the log mask asks for it.
std::string getOSProgramName(std::uint64_t uLogMask);
std::string getOSProgramBaseName(std::uint64_t uLogMask);
// The login name of the process's user; "" when unknown.
std::string getOSUserName();

// A text that holds a secret (a password, logon data, a token): wiped when
// dropped, grown or moved.
using platform::SecretText;

// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// ASCII letters compared without regard to case; every other byte as it is.
bool endsWithNoCase(std::string_view s, std::string_view sSuffix);
bool startsWithNoCase(std::string_view s, std::string_view sPrefix);

// Words of a command line: split at blanks outside double quotes, quotes kept.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine);

struct PreparedCommand {
    std::string sProgram;             // leading and trailing quotes removed
    std::vector<std::string> asArgs;  // as written, quotes kept
};
// Fails with "Program name is missing from command line" for no words.
Result<PreparedCommand> parseCommandLine(std::string_view sCommandLine);
// Starts the program (looked up in PATH when its name has no "/") with the
// environment and no standard input or output, and does not wait for it.
Status execCommandLine(std::string_view sCommandLine);
// The same for a command already split into words: each argument reaches the
// program as one word, whatever it holds.
Status execPreparedCommand(const PreparedCommand& command);

// Seeds the process's pseudo-random generator once, from the current time.
void randSeed();
// A number in [0, uBound) from that generator (0 when uBound is 0).
std::uint64_t randUint64n(std::uint64_t uBound);

// ---- Monitor -----------------------------------------------------------------------------

// A mutex and a wake-up signal that carries no data; one waiter, any number
// of signalling threads:
//
//     std::unique_lock lock(monitor.L);
//     while (!done) monitor.Wait(lock, timeout);   // releases L while waiting
//     ...
//     { std::lock_guard g(monitor.L); done = true; monitor.Signal(); }
class Monitor {
public:
    std::mutex L;

    // Wakes the waiter, if one is waiting. Call while holding L.
    void Signal();
    // The caller holds L (through the lock). Releases it, waits until Signal
    // or the timeout (0: none), and takes L again. Returns false on timeout.
    bool Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout);

private:
    std::condition_variable m_wake;
    std::uint64_t m_uSignals = 0;  // guarded by L
    bool m_bWaiting = false;       // guarded by L
};

std::unique_ptr<Monitor> NewMonitor();

}  // namespace quendralsql
