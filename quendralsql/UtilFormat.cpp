/*
 * Expands a message format into text by walking it once, copying literal runs and replacing each
 * placeholder with the next argument in order. formatArgs parses flags, width, precision and verb
 * into a Spec, and formatOne picks the rendering from the argument's kind together with that verb.
 * Numbers mostly go through a rebuilt printf specification and snprintf, while texts, bytes and
 * bools are built by hand and padded here. A verb that does not suit the argument's kind, a
 * missing argument or an unfinished placeholder yields a "%!" marker in the output instead of a
 * failure. The functions share no mutable state.
 */
#include "quendralsql/UtilFormat.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace quendralsql {

namespace {

// One parsed placeholder. Width and precision use -1 for "not given", because a precision of 0 has
// a meaning of its own: "%.0f" rounds to whole numbers, "%f" prints six decimals.
struct Spec {
    bool bMinus = false;
    bool bPlus = false;
    bool bSharp = false;
    bool bSpace = false;
    bool bZero = false;
    int nWidth = -1;
    int nPrecision = -1;
    char cVerb = 'v';
};

// Rebuilds a specification for snprintf in the order it demands: flags, width, precision, length
// modifier, conversion. The length modifier must match the type later handed to cformat: "ll" for
// long long, "" for double. A zero flag, width 8, "ll" and 'X' give "%08llX".
std::string printfSpec(const Spec& spec, const char* szLength, char cVerb) {
    std::string s = "%";
    if (spec.bMinus)
        s += '-';
    if (spec.bPlus)
        s += '+';
    if (spec.bSharp)
        s += '#';
    if (spec.bSpace)
        s += ' ';
    if (spec.bZero)
        s += '0';
    if (spec.nWidth >= 0)
        s += std::to_string(spec.nWidth);
    if (spec.nPrecision >= 0)
        s += "." + std::to_string(spec.nPrecision);
    s += szLength;
    s += cVerb;
    return s;
}

// Runs snprintf for one value, first into a stack buffer and, if that is too small, again into a
// string of the exact size. The type of the value must agree with the specification, as snprintf
// cannot check it.
template <class T>
std::string cformat(const std::string& sSpec, T value) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, sSpec.c_str(), value);
    if (n < 0)
        return {};
    // snprintf returns the full length without the terminating zero, so a result of 127 still fits
    // and one of 128 was cut. Widths go up to 4096, so the longer path is really reached.
    if (static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    // One byte more than the text for the terminating zero, which the resize below drops again.
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), sSpec.c_str(), value);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// Fills the text up to the width, counting bytes rather than characters, and never shortens it.
// With width 5, "ab" becomes "   ab", or "ab   " with the minus flag; the minus flag wins over the
// zero flag, so blanks are then used.
std::string pad(std::string s, const Spec& spec) {
    if (spec.nWidth < 0 || s.size() >= static_cast<std::size_t>(spec.nWidth))
        return s;
    std::size_t nPad = static_cast<std::size_t>(spec.nWidth) - s.size();
    if (spec.bMinus)
        return s + std::string(nPad, ' ');
    return std::string(nPad, spec.bZero ? '0' : ' ') + s;
}

std::string hexOf(std::string_view ab, bool bUpper) {
    static const char* const lower = "0123456789abcdef";
    static const char* const upper = "0123456789ABCDEF";
    const char* digits = bUpper ? upper : lower;
    std::string s;
    s.reserve(ab.size() * 2);
    // The unsigned type keeps bytes from 0x80 up positive, as the shift and mask below index the
    // digit table with them.
    for (unsigned char c : ab) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Puts the text in double quotes and escapes quotes, backslashes and control characters. Bytes
// from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string quoted(std::string_view sText) {
    std::string s = "\"";
    for (unsigned char c : sText) {
        switch (c) {
            case '"':
                s += "\\\"";
                break;
            case '\\':
                s += "\\\\";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    s += buf;
                } else {
                    s += static_cast<char>(c);
                }
        }
    }
    return s + "\"";
}

std::string bytesText(const std::vector<std::uint8_t>& ab) {
    std::string s = "[";
    for (std::size_t i = 0; i < ab.size(); ++i) {
        if (i)
            s += ' ';
        s += std::to_string(ab[i]);
    }
    return s + "]";
}

// Builds the marker for a verb that does not fit the argument, naming the verb, the kind and the
// value: "%d" with the text abc gives "%!d(string=abc)".
std::string bad(const Spec& spec, const FmtArg& arg) {
    // Indexed by the numeric value of FmtArg::Kind, so the order here must follow that
    // enumeration.
    static const char* const kinds[] = {"string", "int", "uint",   "float64",
                                        "bool",   "ptr", "[]uint8"};
    Spec plain;
    std::string sValue;
    switch (arg.kind()) {
        case FmtArg::Kind::Text:
            sValue = arg.text();
            break;
        case FmtArg::Kind::Signed:
            sValue = std::to_string(arg.asSigned());
            break;
        case FmtArg::Kind::Unsigned:
            sValue = std::to_string(arg.asUnsigned());
            break;
        case FmtArg::Kind::Float:
            sValue = formatFloatShortest(arg.asFloat());
            break;
        case FmtArg::Kind::Bool:
            sValue = arg.asUnsigned() ? "true" : "false";
            break;
        case FmtArg::Kind::Pointer:
            sValue = cformat("0x%llx", static_cast<unsigned long long>(arg.asUnsigned()));
            break;
        case FmtArg::Kind::Bytes:
            sValue = bytesText(arg.bytes());
            break;
    }
    (void)plain;
    return std::string("%!") + spec.cVerb + "(" + kinds[static_cast<int>(arg.kind())] + "=" +
           sValue + ")";
}

// Renders an integer for the verbs v, d, x, X, o and c. Decimal hands the whole Spec to snprintf;
// signed values in hexadecimal or octal are converted as a magnitude first and padded afterwards.
std::string formatInteger(const Spec& spec, const FmtArg& arg) {
    char cVerb = spec.cVerb == 'v' ? 'd' : spec.cVerb;
    if (arg.kind() == FmtArg::Kind::Signed) {
        if (cVerb == 'd')
            return cformat(printfSpec(spec, "ll", 'd'), static_cast<long long>(arg.asSigned()));
        if (cVerb == 'c')
            return pad(std::string(1, static_cast<char>(arg.asSigned())), spec);
        // Hexadecimal and octal of negative numbers keep the sign in front.
        std::int64_t n = arg.asSigned();
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude has no signed counterpart.
        unsigned long long u =
            n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
        // Only the sharp flag is passed on: the width has to wait until the sign is in front, so
        // that pad counts it. For -255, "%#x" gives "0xff" here and "-0xff" after the next step.
        std::string s =
            cformat(printfSpec(Spec{.bSharp = spec.bSharp, .cVerb = cVerb}, "ll", cVerb), u);
        if (n < 0)
            s = "-" + s;
        return pad(s, spec);
    }
    unsigned long long u = arg.asUnsigned();
    // The 'u' conversion keeps values above the signed 64-bit maximum from printing as negative.
    if (cVerb == 'd')
        return cformat(printfSpec(spec, "ll", 'u'), u);
    if (cVerb == 'c')
        return pad(std::string(1, static_cast<char>(u)), spec);
    return cformat(printfSpec(spec, "ll", cVerb), u);
}

// Chooses the rendering by argument kind first and verb second; each kind ends in bad() for the
// verbs it does not accept.
std::string formatOne(const Spec& spec, const FmtArg& arg) {
    const char v = spec.cVerb;
    switch (arg.kind()) {
        case FmtArg::Kind::Text:
            if (v == 'v' || v == 's') {
                std::string s = arg.text();
                // A precision limits a text to that many bytes before padding, so "%5.3s" with
                // abcdef gives "  abc".
                if (spec.nPrecision >= 0 && s.size() > static_cast<std::size_t>(spec.nPrecision))
                    s.resize(static_cast<std::size_t>(spec.nPrecision));
                return pad(s, spec);
            }
            if (v == 'q')
                return pad(quoted(arg.text()), spec);
            if (v == 'x' || v == 'X')
                return pad(hexOf(arg.text(), v == 'X'), spec);
            return bad(spec, arg);
        case FmtArg::Kind::Signed:
        case FmtArg::Kind::Unsigned:
            if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'c')
                return formatInteger(spec, arg);
            if (v == 'q')
                return quoted(std::string(1, static_cast<char>(arg.asUnsigned())));
            return bad(spec, arg);
        case FmtArg::Kind::Float:
            if (v == 'v') {
                // A given precision rules out the shortest form, so 'g' takes over with that many
                // significant digits: "%.3v" of 3.14159 gives "3.14".
                if (spec.nPrecision >= 0)
                    return cformat(printfSpec(spec, "", 'g'), arg.asFloat());
                return pad(formatFloatShortest(arg.asFloat()), spec);
            }
            if (v == 'f' || v == 'e' || v == 'g' || v == 'E' || v == 'G' || v == 'F')
                return cformat(printfSpec(spec, "", v), arg.asFloat());
            return bad(spec, arg);
        case FmtArg::Kind::Bool:
            if (v == 'v' || v == 't')
                return pad(arg.asUnsigned() ? "true" : "false", spec);
            return bad(spec, arg);
        case FmtArg::Kind::Pointer:
            if (v == 'v' || v == 'p') {
                // Checked before the address is formatted, so that a null pointer reads "<nil>"
                // and not "0x0".
                if (arg.asUnsigned() == 0)
                    return pad("<nil>", spec);
                return pad(cformat("0x%llx", static_cast<unsigned long long>(arg.asUnsigned())),
                           spec);
            }
            // The address is wrapped again as an unsigned argument, which sends formatInteger down
            // its unsigned branch.
            if (v == 'x' || v == 'X' || v == 'd') {
                Spec s2 = spec;
                return formatInteger(s2, FmtArg(static_cast<std::uint64_t>(arg.asUnsigned())));
            }
            return bad(spec, arg);
        case FmtArg::Kind::Bytes: {
            if (v == 'v' || v == 'd')
                return pad(bytesText(arg.bytes()), spec);
            // A view of the argument's own bytes, valid only while the argument lives; it lets the
            // text helpers serve byte strings too.
            std::string_view sv(reinterpret_cast<const char*>(arg.bytes().data()),
                                arg.bytes().size());
            if (v == 's')
                return pad(std::string(sv), spec);
            if (v == 'x' || v == 'X')
                return pad(hexOf(sv, v == 'X'), spec);
            if (v == 'q')
                return pad(quoted(sv), spec);
            return bad(spec, arg);
        }
    }
    // Reached only for a kind outside the enumeration, as every case above returns.
    return bad(spec, arg);
}

}  // namespace

// Converts to scientific form first, only to learn the decimal exponent, and then settles the
// layout. 1.5 becomes "1.5e+00", exponent 0, and prints as "1.5"; 1e21 reaches the limit and
// prints as "1e+21".
std::string formatFloatShortest(double d) {
    // Only NaN differs from itself. NaN and the infinities must leave here, because their text has
    // no 'e' for the search below.
    if (d != d)
        return "NaN";
    if (d == std::numeric_limits<double>::infinity())
        return "+Inf";
    if (d == -std::numeric_limits<double>::infinity())
        return "-Inf";
    // Shortest digits first, then the layout: exponent form when the decimal
    // exponent is below -4 or at least 21, plain digits otherwise.
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc())
        return "NaN";
    std::string_view sv(buf, static_cast<std::size_t>(p - buf));
    std::size_t iE = sv.find('e');
    int nExp = 0;
    // from_chars accepts a leading minus but no plus, so a plus sign is stepped over.
    std::from_chars(sv.data() + iE + (sv[iE + 1] == '+' ? 2 : 1), sv.data() + sv.size(), nExp);
    if (nExp < -4 || nExp >= 21) {
        std::string s(sv.substr(0, iE));
        s += 'e';
        s += nExp < 0 ? '-' : '+';
        int nAbs = nExp < 0 ? -nExp : nExp;
        // The exponent has at least two digits, so 0.00001 prints as "1e-05".
        if (nAbs < 10)
            s += '0';
        s += std::to_string(nAbs);
        return s;
    }
    auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec2 != std::errc())
        return "NaN";
    return std::string(buf, q);
}

// Arguments are taken strictly in order, one per complete placeholder; "%%" and an unfinished
// placeholder take none. Arguments left over at the end are ignored without a marker.
std::string formatArgs(std::string_view sFormat, std::span<const FmtArg> aArgs) {
    std::string sOut;
    sOut.reserve(sFormat.size() + 16 * aArgs.size());
    std::size_t iArg = 0;
    std::size_t i = 0;
    const std::size_t n = sFormat.size();
    while (i < n) {
        char c = sFormat[i];
        if (c != '%') {
            std::size_t j = sFormat.find('%', i);
            if (j == std::string_view::npos)
                j = n;
            sOut.append(sFormat.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        if (i >= n) {
            sOut += "%!(NOVERB)";
            break;
        }
        // Recognised only directly after the first percent sign, before any flag or width is read.
        if (sFormat[i] == '%') {
            sOut += '%';
            ++i;
            continue;
        }
        Spec spec;
        // Flags may come in any order and may repeat. Zeros are consumed here before the width is
        // read, so "%08d" means the zero flag and width 8.
        for (; i < n; ++i) {
            char f = sFormat[i];
            if (f == '-')
                spec.bMinus = true;
            else if (f == '+')
                spec.bPlus = true;
            else if (f == '#')
                spec.bSharp = true;
            else if (f == ' ')
                spec.bSpace = true;
            else if (f == '0')
                spec.bZero = true;
            else
                break;
        }
        while (i < n && sFormat[i] >= '0' && sFormat[i] <= '9') {
            // Starts from 0 once the first digit shows that a width was given. Capping after every
            // digit keeps the product far from int overflow and bounds the padding a format can
            // ask for.
            spec.nWidth = (spec.nWidth < 0 ? 0 : spec.nWidth) * 10 + (sFormat[i] - '0');
            if (spec.nWidth > 4096)
                spec.nWidth = 4096;
            ++i;
        }
        if (i < n && sFormat[i] == '.') {
            ++i;
            // A point without digits counts as precision 0, as in printf.
            spec.nPrecision = 0;
            while (i < n && sFormat[i] >= '0' && sFormat[i] <= '9') {
                spec.nPrecision = spec.nPrecision * 10 + (sFormat[i] - '0');
                if (spec.nPrecision > 4096)
                    spec.nPrecision = 4096;
                ++i;
            }
        }
        if (i >= n) {
            sOut += "%!(NOVERB)";
            break;
        }
        // The verb is a single byte and is consumed even when no argument is left, so scanning
        // goes on behind the placeholder.
        spec.cVerb = sFormat[i++];
        if (iArg >= aArgs.size()) {
            sOut += std::string("%!") + spec.cVerb + "(MISSING)";
            continue;
        }
        sOut += formatOne(spec, aArgs[iArg++]);
    }
    return sOut;
}

}  // namespace quendralsql
