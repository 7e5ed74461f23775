/*
 * Collects helpers for UTF-8 text, padded byte strings, number parsing, certificate reports,
 * processes and signalling between threads. The text functions walk their input with
 * decodeRuneUTF8, which consumes at least one byte of non-empty input, so their loops end even on
 * malformed text. The unsigned parsers share one template that returns a value along with its
 * error, and parse10Int64 and parseAllUint32 rely on that value. Command lines pass from
 * splitCommandLine through parseCommandLine to execPreparedCommand. Most functions keep no state;
 * the exceptions are the random engine behind its mutex, a cached locale and Monitor, whose Wait
 * works under the caller's lock.
 */
#include "quendralsql/Util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "quendralsql/Log.h"
#include "quendralsql/StartupState.h"

// POSIX leaves it to the program to declare this variable; execPreparedCommand passes it on, so a
// started program inherits the environment.
extern char** environ;

namespace quendralsql {

// ---- UTF-8 ----------------------------------------------------------------------

std::pair<char32_t, std::size_t> decodeRuneUTF8(std::string_view s) {
    // Length 0 is returned only for empty input. Malformed input gives kRuneError with length 1,
    // so a caller skips one byte and tries again at the next. The same character can also be
    // validly encoded, so it takes the length to recognise an error.
    if (s.empty())
        return {kRuneError, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t cpMin = 0;
    // Bytes 0x80 to 0xBF can't start a character, 0xC0 and 0xC1 could only start overlong forms,
    // and anything from 0xF5 on would exceed U+10FFFF. cpMin is the smallest code point that needs
    // n bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, cpMin = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, cpMin = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, cpMin = 0x10000;
    } else {
        return {kRuneError, 1};
    }
    if (s.size() < n)
        return {kRuneError, 1};
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80)
            return {kRuneError, 1};
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone can't: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate U+D800 and F4 90 80 80 is U+110000.
    if (cp < cpMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {kRuneError, 1};
    return {cp, n};
}

// A malformed byte counts as one character, so "\xFF" followed by "a" counts 2.
std::size_t runeCountUTF8(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(decodeRuneUTF8(s).second);
        ++n;
    }
    return n;
}

// Each malformed byte becomes its own three-byte replacement, so the result can be up to three
// times as long as the input and the reservation is just a first guess.
std::string toValidUTF8(std::string_view s) {
    std::string sOut;
    sOut.reserve(s.size());
    while (!s.empty()) {
        const auto [c, n] = decodeRuneUTF8(s);
        if (c == kRuneError && n == 1)
            sOut.append("\xEF\xBF\xBD");
        else
            sOut.append(s.substr(0, n));
        s.remove_prefix(n);
    }
    return sOut;
}

// The limit counts bytes of the input, not of the result, which grows by replacements and by the
// note at the end. With "aé€" (1, 2 and 3 bytes) and a limit of 5, uCut stops at 3 because 3 + 3
// exceeds 5, giving "aé... (6 bytes in all)".
std::string quotedInError(std::string_view s, std::size_t uMostBytes) {
    if (s.size() <= uMostBytes)
        return toValidUTF8(s);
    std::size_t uCut = 0;
    while (uCut < s.size()) {
        const std::size_t n = std::max<std::size_t>(1, decodeRuneUTF8(s.substr(uCut)).second);
        if (uCut + n > uMostBytes)
            break;
        uCut += n;
    }
    return toValidUTF8(s.substr(0, uCut)) + formatText("... (%v bytes in all)", s.size());
}

// Surrogates and values past U+10FFFF are encoded as kRuneError, so the result is well-formed.
// U+00E9 takes the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
std::string encodeRuneUTF8(char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kRuneError;
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}

// The run U+2000 to U+200A is handled by the default case. The zero-width space U+200B lies just
// outside it and does not count as white space.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns a view into the caller's buffer, so nothing is copied and the buffer must outlive the
// result. Malformed bytes are not white space and stop the trimming at either end.
std::string_view trimSpaceUTF8(std::string_view s) {
    // Leading: decode forwards.
    while (!s.empty()) {
        const auto [c, n] = decodeRuneUTF8(s);
        if (!(c != kRuneError && isUnicodeSpace(c)))
            break;
        s.remove_prefix(n);
    }
    // Trailing: a white-space character is at most 3 bytes long; find the
    // start of the last character by stepping back over continuation bytes.
    while (!s.empty()) {
        std::size_t nStart = s.size() - 1;
        while (nStart > 0 && s.size() - nStart < 4 &&
               (static_cast<unsigned char>(s[nStart]) & 0xC0) == 0x80)
            --nStart;
        const auto [c, n] = decodeRuneUTF8(s.substr(nStart));
        // The character found must end exactly at the end of the text. For "a\x80" the search
        // steps back to "a", which is 1 byte long while 2 remain, so the stray byte is kept and
        // trimming stops.
        if (nStart + n != s.size() || c == kRuneError || !isUnicodeSpace(c))
            break;
        s.remove_suffix(n);
    }
    return s;
}

namespace {
// The C.UTF-8 locale for the simple upper-case mapping; none when the
// system lacks it (then only ASCII letters change).
locale_t upperCaseLocale() {
    // Created at the first call and kept for the life of the process. Initialization of a local
    // static is thread-safe, so concurrent first calls share one locale.
    static const locale_t s_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return s_locale;
}
}  // namespace

// ASCII letters are converted by arithmetic, independent of the locale. Other characters are
// mapped one to one, so none expands into two letters, though its byte length may change. A
// malformed byte comes out as an encoded kRuneError.
std::string toUpperUTF8(std::string_view s) {
    std::string sOut;
    sOut.reserve(s.size());
    const locale_t loc = upperCaseLocale();
    while (!s.empty()) {
        const auto [c, n] = decodeRuneUTF8(s);
        s.remove_prefix(n);
        if (c < 0x80) {
            sOut.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                                : static_cast<char>(c));
            continue;
        }
        char32_t cUpper = c;
        if (loc != locale_t(nullptr))
            cUpper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
        sOut += encodeRuneUTF8(cUpper);
    }
    return sOut;
}

// ---- byte strings ---------------------------------------------------------------

std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> aby, std::size_t nMinLength,
                                       std::uint8_t byPad) {
    // Padding goes on the right, and longer input is returned uncut: {1, 2} with length 4 and pad
    // 0 becomes {1, 2, 0, 0}.
    std::vector<std::uint8_t> a(aby.begin(), aby.end());
    if (a.size() < nMinLength)
        a.resize(nMinLength, byPad);
    return a;
}

// Cuts between characters, so the result may be shorter than the limit: "aé" with a limit of 2
// gives "a", because é would end at byte 3.
std::string limitWidthUTF8(std::string_view s, std::size_t nMaxBytes) {
    std::size_t nUsed = 0;
    while (nUsed < s.size()) {
        const std::size_t n = decodeRuneUTF8(s.substr(nUsed)).second;
        if (nUsed + n > nMaxBytes)
            break;
        nUsed += n;
    }
    return std::string(s.substr(0, nUsed));
}

std::vector<std::uint8_t> fixedWidthBytes(std::string_view s, std::size_t nWidth,
                                          std::uint8_t byPad) {
    // Limiting first and padding second makes the result exactly nWidth bytes. "aé" in width 2
    // with a space as pad becomes "a" and a space, not half of an é.
    const std::string sLimited = limitWidthUTF8(s, nWidth);
    return padByteSlice(
        std::span(reinterpret_cast<const std::uint8_t*>(sLimited.data()), sLimited.size()), nWidth,
        byPad);
}

// ---- numbers -----------------------------------------------------------------------

namespace {

// The value is meaningful on failure too: a syntax error leaves uValue as initialized, while an
// overflow sets it to the type's maximum. Signs, spaces and base prefixes such as "0x" in base 16
// are syntax errors.
template <class T>
ParsedNumber<T> parseUnsigned(std::string_view s, int nBase) {
    ParsedNumber<T> r;
    if (nBase < 2 || nBase > 36) {
        r.err = Error(formatText("parsing %q: invalid base %v", s, nBase));
        return r;
    }
    if (s.empty()) {
        r.err = Error(formatText("parsing %q: invalid syntax", s));
        return r;
    }
    const std::uint64_t uMax = std::numeric_limits<T>::max();
    std::uint64_t u = 0;
    bool bOverflow = false;
    for (char c : s) {
        int nDigit;
        if (c >= '0' && c <= '9')
            nDigit = c - '0';
        else if (c >= 'a' && c <= 'z')
            nDigit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            nDigit = c - 'A' + 10;
        else
            nDigit = 99;
        // The 99 given to other characters is above the largest base, 36, so they fail this same
        // test.
        if (nDigit >= nBase) {
            r.err = Error(formatText("parsing %q: invalid syntax", s));
            return r;
        }
        // After an overflow the remaining characters are still checked, so "300x" as an 8-bit
        // number is a syntax error and not a range error.
        if (!bOverflow) {
            // Asks whether u * base + digit would exceed uMax without computing it, since the
            // product could wrap. For 8 bits in base 10 with u = 25, digit 5 gives (255 - 5) / 10
            // = 25 and passes as 255; digit 6 gives 24 and overflows.
            if (u > (uMax - static_cast<std::uint64_t>(nDigit)) / static_cast<std::uint64_t>(nBase))
                bOverflow = true;
            else
                u = u * static_cast<std::uint64_t>(nBase) + static_cast<std::uint64_t>(nDigit);
        }
    }
    if (bOverflow) {
        r.uValue = static_cast<T>(uMax);
        r.err = Error(formatText("parsing %q: value out of range", s));
        return r;
    }
    r.uValue = static_cast<T>(u);
    return r;
}

}  // namespace

ParsedNumber<std::uint8_t> parseUint8(std::string_view s, int nBase) {
    return parseUnsigned<std::uint8_t>(s, nBase);
}
ParsedNumber<std::uint16_t> parseUint16(std::string_view s, int nBase) {
    return parseUnsigned<std::uint16_t>(s, nBase);
}
ParsedNumber<std::uint32_t> parseUint32(std::string_view s, int nBase) {
    return parseUnsigned<std::uint32_t>(s, nBase);
}
ParsedNumber<std::uint64_t> parseUint64(std::string_view s, int nBase) {
    return parseUnsigned<std::uint64_t>(s, nBase);
}
ParsedNumber<std::uint8_t> parse10Uint8(std::string_view s) {
    return parseUint8(s, 10);
}
ParsedNumber<std::uint16_t> parse10Uint16(std::string_view s) {
    return parseUint16(s, 10);
}
ParsedNumber<std::uint32_t> parse10Uint32(std::string_view s) {
    return parseUint32(s, 10);
}
ParsedNumber<std::uint64_t> parse10Uint64(std::string_view s) {
    return parseUint64(s, 10);
}

// One leading sign is taken off here, and the unsigned parser rejects a second one, so "+5" is
// accepted and "+-5" is not. Values out of range are clamped to the nearest limit and reported
// with an error.
ParsedNumber<std::int64_t> parse10Int64(std::string_view s) {
    ParsedNumber<std::int64_t> r;
    const bool bNegative = !s.empty() && s.front() == '-';
    std::string_view sDigits = s;
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        sDigits.remove_prefix(1);
    const ParsedNumber<std::uint64_t> u = parseUint64(sDigits, 10);
    // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign but
    // not without one.
    const std::uint64_t uLimit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (bNegative ? 1 : 0);
    // Tells the two failures of parseUint64 apart by the value: 0 goes with a syntax error, the
    // maximum with an overflow. Changing what parseUnsigned leaves in uValue would break this.
    if (u.err && u.uValue == 0) {
        r.err = Error(formatText("parsing %q: invalid syntax", s));
        return r;
    }
    if (u.err || u.uValue > uLimit) {
        r.uValue = bNegative ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
        r.err = Error(formatText("parsing %q: value out of range", s));
        return r;
    }
    // The negation is done in unsigned arithmetic, where it is defined for 2^63 as well; negating
    // that magnitude as a signed number would overflow.
    r.uValue =
        bNegative ? static_cast<std::int64_t>(0 - u.uValue) : static_cast<std::int64_t>(u.uValue);
    return r;
}

// An invalid base falls back to 10 instead of failing.
std::string formatUint64(std::uint64_t u, int nBase) {
    if (nBase < 2 || nBase > 36)
        nBase = 10;
    static const char* const kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The longest result is 64 digits, for a 64-bit value in base 2. Digits are written from the
    // end of the buffer backwards, since the lowest one is found first.
    char buf[72];
    char* p = buf + sizeof buf;
    // The body runs at least once, so that 0 gives "0" and not an empty string.
    do {
        *--p = kDigits[u % static_cast<std::uint64_t>(nBase)];
        u /= static_cast<std::uint64_t>(nBase);
    } while (u);
    return std::string(p, buf + sizeof buf);
}

// Squares the base and multiplies it in for each set bit of the exponent: for 10 to the 5th
// (binary 101) the result goes 1, 10, 100000. Exponent 0 gives 1, and a result too large for 32
// bits wraps around.
std::uint32_t powUint32(std::uint32_t uBase, std::uint32_t uExponent) {
    std::uint32_t uResult = 1;
    while (uExponent) {
        if (uExponent & 1)
            uResult *= uBase;
        uBase *= uBase;
        uExponent >>= 1;
    }
    return uResult;
}

// Replaces separators with spaces and parses the runs between them, so "10.11.6" gives 10, 11, 6.
// A minus sign is a separator like others. The parse error is dropped, so a number too large for
// 32 bits enters as 4294967295.
std::vector<std::uint32_t> parseAllUint32(std::string_view s) {
    std::string sSpaced(s);
    RE2::GlobalReplace(&sSpaced, reNonDigits(), " ");
    std::vector<std::uint32_t> a;
    std::size_t i = 0;
    while (i < sSpaced.size()) {
        if (sSpaced[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = sSpaced.find(' ', i);
        if (j == std::string::npos)
            j = sSpaced.size();
        a.push_back(parse10Uint32(std::string_view(sSpaced).substr(i, j - i)).uValue);
        i = j;
    }
    return a;
}

// Packs the first k numbers into one decimal number with d digits for each, so that versions can
// be compared as integers. "5.7.1" with d = 2 and k = 3 gives 50000 + 700 + 1 = 50701; "5.7" gives
// 50700, as missing parts count as zero. A part of more than d digits spills into its neighbour,
// and the sum wraps at 32 bits.
std::uint32_t composeParseAllUint32(std::string_view s, std::uint32_t d, std::uint32_t k) {
    const std::vector<std::uint32_t> a = parseAllUint32(s);
    const std::size_t n = std::min<std::size_t>(k, a.size());
    std::uint32_t uResult = 0;
    for (std::size_t i = 0; i < n; ++i)
        uResult += a[i] * powUint32(10, d * (k - static_cast<std::uint32_t>(i) - 1));
    return uResult;
}

std::size_t bigIntDigitCount(mpz_srcptr big) {
    if (mpz_sgn(big) == 0)
        return 1;
    // mpz_sizeinbase may be one too large for base 10; the text is exact.
    std::unique_ptr<char, void (*)(void*)> p(mpz_get_str(nullptr, 10, big), std::free);
    // The minus sign is not a digit: "-120" has 3.
    std::size_t n = std::strlen(p.get());
    return p.get()[0] == '-' ? n - 1 : n;
}

// ---- texts for certificate reports --------------------------------------------------

std::string formatOID(std::string_view sDotted) {
    // A known identifier is returned as its name, a space and the dotted form; an unknown one
    // comes back unchanged.
    const auto& map = g_mapOIDs();
    auto it = map.find(sDotted);
    if (it == map.end())
        return std::string(sDotted);
    return it->second + " " + std::string(sDotted);
}

std::string formatOID(std::span<const std::uint64_t> auComponents) {
    std::string s;
    for (std::size_t i = 0; i < auComponents.size(); ++i) {
        if (i)
            s += '.';
        s += std::to_string(auComponents[i]);
    }
    return formatOID(std::string_view(s));
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby,
                                     std::string_view sPrefix, std::string_view sMissing) {
    // No span gives sMissing, whereas a span of length 0 goes on to hexDump.
    if (!aby)
        return std::string(sMissing);
    std::string sDump = hexDump(*aby);
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    // Trimming first removes the final line break, which would otherwise be followed by a prefix
    // with no line behind it.
    std::size_t b = 0;
    std::size_t e = sDump.size();
    while (b < e && isSpace(sDump[b]))
        ++b;
    while (e > b && isSpace(sDump[e - 1]))
        --e;
    std::string s;
    // The prefix follows line breaks, so the first line gets none and the caller places it itself.
    for (std::size_t i = b; i < e; ++i) {
        s += sDump[i];
        if (sDump[i] == '\n')
            s += sPrefix;
    }
    return s;
}

// ---- operating system and process ---------------------------------------------------------

std::string getOSProgramName(std::uint64_t uLogMask) {
    std::string sPath;
    std::string sError;
#if defined(__APPLE__)
    // The first call fails on purpose: with no room given, it stores the needed size in uSize. The
    // second call then fills a buffer of that size.
    std::uint32_t uSize = 0;
    _NSGetExecutablePath(nullptr, &uSize);
    std::string buf(uSize, '\0');
    if (_NSGetExecutablePath(buf.data(), &uSize) == 0)
        sPath = buf.c_str();
    else
        sError = "executable path unavailable";
#else
    char buf[PATH_MAX + 1];
    // readlink writes no terminating zero, so the returned count sets the length of the string.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n >= 0)
        sPath.assign(buf, static_cast<std::size_t>(n));
    else
        sError = formatText("readlink /proc/self/exe: %v", std::strerror(errno));
#endif
    if (!sError.empty())
        QSQL_DEBUG(uLogMask, "getOSProgramName err=%v", sError);
    return sPath.empty() ? std::string("-") : sPath;
}

// "-" is getOSProgramName's sign for an unknown path and is passed through. "/usr/bin/app" gives
// "app".
std::string getOSProgramBaseName(std::uint64_t uLogMask) {
    std::string s = getOSProgramName(uLogMask);
    if (s == "-")
        return s;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    std::size_t i = s.find_last_of('/');
    return i == std::string::npos ? s : s.substr(i + 1);
}

std::string getOSUserName() {
    // sysconf may return -1 when the system names no limit; 16384 is then the starting size.
    long nSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(nSize > 0 ? nSize : 16384));
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    // ERANGE means that the buffer was too small. It is doubled until the entry fits or it has
    // reached 1 MiB. pw_name points into this buffer, so the name is copied into a string before
    // returning; no entry or another error gives an empty string.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &pResult) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return pResult && pResult->pw_name ? std::string(pResult->pw_name) : std::string();
}

// Returns -1 for a character that is no hex digit, so callers must test the result before
// combining digits.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length is compared first, because the subtraction in substr's argument would wrap for a
// suffix longer than s.
bool endsWithNoCase(std::string_view s, std::string_view sSuffix) {
    return s.size() >= sSuffix.size() &&
           equalFoldASCII(s.substr(s.size() - sSuffix.size()), sSuffix);
}

bool startsWithNoCase(std::string_view s, std::string_view sPrefix) {
    return s.size() >= sPrefix.size() && equalFoldASCII(s.substr(0, sPrefix.size()), sPrefix);
}

// White space of several kinds is trimmed at the ends, but inside the line only a space separates
// words; a tab stays in its word. Quotes protect spaces and are kept, so prog "a b" c gives three
// words, the second with its quotes. There is no escape character, and an unclosed quote runs to
// the end of the line.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!sCommandLine.empty() && isSpace(sCommandLine.front()))
        sCommandLine.remove_prefix(1);
    while (!sCommandLine.empty() && isSpace(sCommandLine.back()))
        sCommandLine.remove_suffix(1);
    std::vector<std::string> aWords;
    std::string sWord;
    bool bInWord = false;
    bool bInQuotes = false;
    for (char c : sCommandLine) {
        // bInWord keeps a run of several spaces from producing empty words.
        if (c == ' ' && !bInQuotes) {
            if (bInWord)
                aWords.push_back(std::move(sWord));
            sWord.clear();
            bInWord = false;
            continue;
        }
        if (c == '"')
            bInQuotes = !bInQuotes;
        sWord += c;
        bInWord = true;
    }
    if (bInWord)
        aWords.push_back(std::move(sWord));
    return aWords;
}

// Quotes are stripped from the program name alone; the arguments keep theirs. A name made up of
// quotes only becomes empty here and is refused later by execPreparedCommand.
Result<PreparedCommand> parseCommandLine(std::string_view sCommandLine) {
    std::vector<std::string> aWords = splitCommandLine(sCommandLine);
    if (aWords.empty())
        return fail(Error("Program name is missing from command line"));
    PreparedCommand cmd;
    std::string_view sProgram = aWords[0];
    while (!sProgram.empty() && sProgram.front() == '"')
        sProgram.remove_prefix(1);
    while (!sProgram.empty() && sProgram.back() == '"')
        sProgram.remove_suffix(1);
    cmd.sProgram = sProgram;
    cmd.asArgs.assign(aWords.begin() + 1, aWords.end());
    return cmd;
}

Status execCommandLine(std::string_view sCommandLine) {
    auto cmd = parseCommandLine(sCommandLine);
    if (!cmd)
        return fail(cmd.error());
    return execPreparedCommand(*cmd);
}

// Success means that the program was started; its exit status is not reported to the caller.
Status execPreparedCommand(const PreparedCommand& command) {
    const PreparedCommand* cmd = &command;
    if (cmd->sProgram.empty())
        return fail(Error("exec: no command"));

    std::vector<std::string> asArgv;
    asArgv.push_back(cmd->sProgram);
    asArgv.insert(asArgv.end(), cmd->asArgs.begin(), cmd->asArgs.end());
    // The pointers are taken after asArgv is complete, since a growing vector could move its
    // strings and leave them dangling. The list must end with a null pointer.
    std::vector<char*> apArgv;
    for (std::string& s : asArgv)
        apArgv.push_back(s.data());
    apArgv.push_back(nullptr);

    // No standard input or output: the three descriptors read and write the
    // null device.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and need not set errno, which is why rc goes to
    // strerror. A name without a slash is searched for in PATH.
    const int rc =
        ::posix_spawnp(&pid, cmd->sProgram.c_str(), &actions, nullptr, apArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return fail(Error(formatText("exec: %q: %v", cmd->sProgram, std::strerror(rc))));

    // Nobody waits for the program, but its exit status is collected so that
    // it does not stay behind as a zombie.
    std::thread([pid] {
        int nStatus = 0;
        // Blocks this detached thread until the program ends, retrying when a signal interrupts
        // the wait. pid is captured by value because the calling function returns long before
        // that.
        while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

namespace {
// Guards both the flag and the engine below.
std::mutex g_mutexRandSeed;
bool g_bRandSeeded = false;
std::mt19937_64 g_randEngine;  // guarded by g_mutexRandSeed
}  // namespace

// Seeds from the clock on the first call; later calls do nothing, so they can't restart a sequence
// in use. Without this call the engine runs from its default seed and yields the same sequence in
// each process.
void randSeed() {
    std::lock_guard lock(g_mutexRandSeed);
    if (g_bRandSeeded)
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    g_randEngine.seed(static_cast<std::uint64_t>(ns));
    g_bRandSeeded = true;
}

// The result lies between 0 and uBound - 1. A bound of 0 is answered separately, because uBound -
// 1 would wrap to the largest value and allow the full range.
std::uint64_t randUint64n(std::uint64_t uBound) {
    if (uBound == 0)
        return 0;
    std::lock_guard lock(g_mutexRandSeed);
    return std::uniform_int_distribution<std::uint64_t>(0, uBound - 1)(g_randEngine);
}

// ---- Monitor -----------------------------------------------------------------------------

void Monitor::Signal() {
    // Call this with the mutex that Wait uses held; otherwise the count could change between the
    // waiter's test and its sleep, and the wake-up would be missed. Without a waiter the signal is
    // not kept for a later Wait.
    ++m_uSignals;
    if (m_bWaiting)
        m_wake.notify_one();
}

// The caller must hold the lock; it is released during the sleep and held again on return. A
// timeout of zero or less waits without limit and does not mean a poll.
bool Monitor::Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout) {
    // Only signals after this point count. Comparing with the remembered count also makes a
    // spurious wake-up go back to sleep.
    const std::uint64_t uSeen = m_uSignals;
    m_bWaiting = true;
    const auto signalled = [&] { return m_uSignals != uSeen; };
    bool bSignalled;
    if (timeout.count() <= 0) {
        m_wake.wait(lock, signalled);
        bSignalled = true;
    } else {
        // At the timeout the condition is tested once more, so a signal that arrives just then
        // still gives true.
        bSignalled = m_wake.wait_for(lock, timeout, signalled);
    }
    m_bWaiting = false;
    return bSignalled;
}

std::unique_ptr<Monitor> NewMonitor() {
    return std::make_unique<Monitor>();
}

}  // namespace quendralsql
