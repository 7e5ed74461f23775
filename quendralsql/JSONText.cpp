/*
 * Turns JSON text into a tree of JSONValue and writes such a tree back as text. decodeJSON first
 * scans the brackets for excessive nesting, then runs a recursive descent reader with one cursor
 * over the text, and hands back either the whole tree or the first error with its byte offset.
 * String contents and the written form of numbers go into SecretText, and the writers append to a
 * SecretText the caller supplies. Duplicate keys stay in the tree as read; lookup and writing both
 * settle on the last one.
 */
#include "quendralsql/JSONText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "quendralsql/Util.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

using platform::SecretText;

// ---- the value ------------------------------------------------------------------------------

JSONValue JSONValue::string(std::string_view sText) {
    JSONValue v;
    v.kind = Kind::String;
    v.s = SecretText(sText);
    return v;
}

// Searches from the back, so of duplicate keys the last one read wins, the same choice encodeJSON
// makes. The pointer refers into this value's member list, so a later set on the same value can
// leave it dangling.
const JSONValue* JSONValue::find(std::string_view sKey) const {
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (it->sKey == sKey)
            return &it->value;
    return nullptr;
}

// Removes every duplicate of the key, then appends, so a replaced member moves to the end of the
// list. The kind is left as it is: encodeJSON writes members only when it is already Object.
void JSONValue::set(std::string_view sKey, JSONValue value) {
    std::erase_if(o, [sKey](const Member& m) { return m.sKey == sKey; });
    o.push_back({std::string(sKey), std::move(value)});
}

std::string_view JSONValue::kindName() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    // Reached only by a kind outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new kind is added but not named here.
    return "value";
}

// ---- reading --------------------------------------------------------------------------------

std::optional<std::string> checkJSONNesting(std::string_view sText) {
    // A flat scan without recursion, so even extremely deep text costs no stack. It only counts:
    // "[}" passes here and is left for JSONReader to reject.
    std::size_t uDepth = 0;
    bool bInString = false;
    for (std::size_t i = 0; i < sText.size(); ++i) {
        const char c = sText[i];
        if (bInString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string: in "a\"[" the bracket is still text and is not counted. A backslash at the
            // very end moves the index past the text, which the loop condition handles.
            if (c == '\\')
                ++i;
            else if (c == '"')
                bInString = false;
            continue;
        }
        if (c == '"') {
            bInString = true;
        } else if (c == '[' || c == '{') {
            if (++uDepth > kMaxJSONNesting)
                return formatText("json: the text nests deeper than %v levels", kMaxJSONNesting);
        } else if ((c == ']' || c == '}') && uDepth > 0) {
            // The depth test above keeps a stray closing bracket from wrapping the unsigned
            // counter below zero.
            --uDepth;
        }
    }
    return std::nullopt;
}

namespace {

// Recursive descent over one text. Each parsing method starts at the cursor, moves it past what it
// accepted, and returns false after recording an error; callers then return at once, so a false
// result ends the whole read.
class JSONReader {
public:
    explicit JSONReader(std::string_view sText) : m_s(sText) {
        // A UTF-8 byte order mark is stepped over rather than cut off, so error offsets still
        // count from the start of the caller's text.
        if (m_s.starts_with("\xEF\xBB\xBF"))
            m_i = 3;
    }

    // uDepth is the number of containers already around this value. The object and array branches
    // append to out, so callers pass a fresh JSONValue.
    bool value(JSONValue& out, std::size_t uDepth) {
        skipSpace();
        if (m_i >= m_s.size())
            return fail("unexpected end of the text");
        switch (m_s[m_i]) {
            case '{':
                return object(out, uDepth + 1);
            case '[':
                return array(out, uDepth + 1);
            case '"':
                out.kind = JSONValue::Kind::String;
                return string(out.s);
            case 't':
                out.kind = JSONValue::Kind::Bool;
                out.b = true;
                return literal("true");
            case 'f':
                out.kind = JSONValue::Kind::Bool;
                out.b = false;
                return literal("false");
            case 'n':
                out.kind = JSONValue::Kind::Null;
                return literal("null");
            default: {
                out.kind = JSONValue::Kind::Number;
                const std::size_t uStart = m_i;
                if (!number(out.d))
                    return false;
                // The number's own spelling is kept beside the double, so encodeJSON can write
                // back 1.0 or an integer beyond 2^53 without changing a digit.
                out.sNumber = SecretText(m_s.substr(uStart, m_i - uStart));
                return true;
            }
        }
    }

    // Only white space after the value.
    bool end() {
        skipSpace();
        return m_i == m_s.size() || fail("unexpected text after the value");
    }

    const std::string& error() const { return m_sError; }

private:
    bool fail(std::string_view sWhat) {
        // Only the first message is kept. The constant false result lets callers write "return
        // fail(...)" or "expect(c) || fail(...)".
        if (m_sError.empty())
            m_sError = formatText("json: %v at offset %v", sWhat, m_i);
        return false;
    }

    void skipSpace() {
        while (m_i < m_s.size() &&
               (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }

    // White space is consumed even when the character does not match; the character itself only on
    // a match.
    bool expect(char c) {
        skipSpace();
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }

    bool literal(std::string_view sWord) {
        // Compares a prefix only. In "truex" the word is accepted here, and the leftover x fails
        // in end() or where a comma or closing bracket is due.
        if (m_s.substr(m_i, sWord.size()) != sWord)
            return fail("invalid literal");
        m_i += sWord.size();
        return true;
    }

    bool object(JSONValue& out, std::size_t uDepth) {
        // Bounds the recursion between value, object and array from inside the reader,
        // independently of the scan in decodeJSON.
        if (uDepth > kMaxJSONNesting)
            return fail("the text nests too deeply");
        out.kind = JSONValue::Kind::Object;
        ++m_i;
        if (expect('}'))
            return true;
        // After a comma the loop demands another key, so {"a":1,} fails with "an object key is
        // expected". Duplicate keys are stored in the order read.
        do {
            skipSpace();
            if (m_i >= m_s.size() || m_s[m_i] != '"')
                return fail("an object key is expected");
            SecretText sKey;
            if (!string(sKey))
                return false;
            if (!expect(':'))
                return fail("':' is expected");
            JSONValue member;
            if (!value(member, uDepth))
                return false;
            out.o.push_back({sKey.str(), std::move(member)});
        } while (expect(','));
        return expect('}') || fail("',' or '}' is expected");
    }

    bool array(JSONValue& out, std::size_t uDepth) {
        if (uDepth > kMaxJSONNesting)
            return fail("the text nests too deeply");
        out.kind = JSONValue::Kind::Array;
        ++m_i;
        if (expect(']'))
            return true;
        // A comma must be followed by a value: in [1,] the closing bracket reaches number() and
        // fails as an invalid value.
        do {
            JSONValue item;
            if (!value(item, uDepth))
                return false;
            out.a.push_back(std::move(item));
        } while (expect(','));
        return expect(']') || fail("',' or ']' is expected");
    }

    // Four hexadecimal digits after "\u".
    bool hex4(char32_t& cp) {
        // The cursor never passes the end of the text, so the subtraction cannot wrap.
        if (m_s.size() - m_i < 4)
            return fail("invalid \\u escape");
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const int n = hexDigitValue(m_s[m_i++]);
            if (n < 0)
                return fail("invalid \\u escape");
            cp = (cp << 4) | static_cast<char32_t>(n);
        }
        return true;
    }

    bool unicodeEscape(SecretText& out) {
        char32_t cp = 0;
        if (!hex4(cp))
            return false;
        // A low surrogate is legal only as the second half of a pair, which the branch below
        // consumes; one met first has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail("lone low surrogate in a \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (m_s.substr(m_i, 2) != "\\u")
                return fail("high surrogate without its low one");
            m_i += 2;
            if (!hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail("high surrogate without its low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Encodes the code point as one to four UTF-8 bytes. For example 0xE9 takes the second
        // branch and gives C3 A9, and 0x1F600 takes the last and gives F0 9F 98 80.
        std::array<char, 4> ac{};
        std::size_t n = 0;
        if (cp < 0x80) {
            ac[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            ac[n++] = static_cast<char>(0xC0 | (cp >> 6));
            ac[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            ac[n++] = static_cast<char>(0xE0 | (cp >> 12));
            ac[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            ac[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            ac[n++] = static_cast<char>(0xF0 | (cp >> 18));
            ac[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            ac[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            ac[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.append(std::string_view(ac.data(), n));
        // The buffer may hold a character of a secret, so it is cleared once its bytes are in out.
        platform::wipeBytes(ac.data(), ac.size());
        return true;
    }

    bool escape(SecretText& out) {
        if (m_i >= m_s.size())
            return fail("unterminated string");
        const char c = m_s[m_i++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(c);
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                return unicodeEscape(out);
            default:
                // Steps back so that the reported offset is that of the unknown escape character.
                --m_i;
                return fail("invalid escape in a string");
        }
    }

    // The string at the opening quote, into wiped storage.
    bool string(SecretText& out) {
        ++m_i;
        // Each turn copies one plain run, then handles what stopped it: the closing quote, an
        // escape, the end of the text or a control character.
        for (;;) {
            // The run of characters that stand for themselves, taken in one piece.
            std::size_t uRun = m_i;
            while (uRun < m_s.size()) {
                const auto c = static_cast<unsigned char>(m_s[uRun]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (c < 0x80) {
                    ++uRun;
                    continue;
                }
                const auto [cp, n] = decodeRuneUTF8(m_s.substr(uRun));
                // Only a length of one marks a malformed byte. A properly encoded U+FFFD has the
                // same code point but takes three bytes, and is accepted.
                if (cp == kRuneError && n == 1) {
                    // Moves the cursor from the start of the run to the bad byte, so the error
                    // offset points at it.
                    m_i = uRun;
                    return fail("invalid UTF-8 in a string");
                }
                uRun += n;
            }
            out.append(m_s.substr(m_i, uRun - m_i));
            m_i = uRun;
            if (m_i >= m_s.size())
                return fail("unterminated string");
            const char c = m_s[m_i];
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c != '\\')
                return fail("control character in a string");
            ++m_i;
            if (!escape(out))
                return false;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    std::size_t digits() {
        const std::size_t uStart = m_i;
        while (m_i < m_s.size() && isDigit(m_s[m_i]))
            ++m_i;
        return m_i - uStart;
    }

    bool number(double& d) {
        const std::size_t uStart = m_i;
        if (m_i < m_s.size() && m_s[m_i] == '-')
            ++m_i;
        if (m_i >= m_s.size() || !isDigit(m_s[m_i]))
            return fail("invalid value");
        // The place of the first significant digit relative to the decimal point tells
        // whether a value out of range is too large or too small. Either is read: its
        // value is the nearest a double holds (zero or an infinity), and its text is
        // what it is written with.
        long nMagnitude = 0;
        bool bSignificant = false;
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then
        // refused by whatever follows the value.
        if (m_s[m_i] == '0') {
            ++m_i;
        } else {
            bSignificant = true;
            nMagnitude = static_cast<long>(digits());
        }
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            const std::size_t uFraction = m_i;
            if (digits() == 0)
                return fail("invalid number");
            // Each zero before the first significant digit lowers the magnitude by one: 0.001 ends
            // at -2, as it equals 0.1 times 10^-2.
            for (std::size_t k = uFraction; !bSignificant && k < m_i; ++k) {
                if (m_s[k] != '0')
                    bSignificant = true;
                else
                    --nMagnitude;
            }
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            bool bNegative = false;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-'))
                bNegative = m_s[m_i++] == '-';
            const std::size_t uExponent = m_i;
            if (digits() == 0)
                return fail("invalid number");
            long nExponent = 0;
            // Accumulation stops once 100000 is reached, so a very long exponent cannot overflow;
            // the result is at most 999999. The cursor is already past all the digits.
            for (std::size_t k = uExponent; k < m_i && nExponent < 100000; ++k)
                nExponent = nExponent * 10 + (m_s[k] - '0');
            nMagnitude += bNegative ? -nExponent : nExponent;
        }
        const char* pFirst = m_s.data() + uStart;
        const char* pLast = m_s.data() + m_i;
        // Converts the whole spelling again, independent of the locale. When the value is out of
        // range d is left unset, which is why the magnitude was tracked.
        const auto [p, ec] = std::from_chars(pFirst, pLast, d);
        const bool bNegative = m_s[uStart] == '-';
        if (ec == std::errc::result_out_of_range) {
            // 1e-400 has magnitude 1 - 400 = -399 and becomes zero; -1e400 has 401 and becomes
            // negative infinity. The sign is kept for zero too.
            d = nMagnitude <= 0 ? (bNegative ? -0.0 : 0.0)
                                : (bNegative ? -HUGE_VAL : HUGE_VAL);
        } else if (ec != std::errc() || p != pLast) {
            m_i = uStart;
            return fail("number out of range");
        }
        return true;
    }

    std::string_view m_s;
    std::size_t m_i = 0;
    std::string m_sError;
};

}  // namespace

std::expected<JSONValue, std::string> decodeJSON(std::string_view sText) {
    // Runs before any value is built, so text that nests too deeply is refused without allocating
    // a tree.
    if (auto sDeep = checkJSONNesting(sText))
        return std::unexpected(std::move(*sDeep));
    JSONReader reader(sText);
    JSONValue value;
    // end() runs only after a complete value, so trailing text is an error and a partly built tree
    // is never returned.
    if (!reader.value(value, 0) || !reader.end())
        return std::unexpected(reader.error());
    return value;
}

// ---- writing --------------------------------------------------------------------------------

namespace {

void appendNumber(double d, SecretText& sOut) {
    std::array<char, 64> ac{};
    const double dAbs = std::fabs(d);
    // Plain decimals are used from 1e-6 up to but not including 1e21, exponents outside that. Zero
    // is excluded explicitly, since it would otherwise count as smaller than 1e-6.
    const bool bExponent = dAbs != 0 && (dAbs < 1e-6 || dAbs >= 1e21);
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    auto res = std::to_chars(ac.data(), ac.data() + ac.size(), d,
                             bExponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view sNumber(ac.data(), static_cast<std::size_t>(res.ptr - ac.data()));
    const std::size_t e = sNumber.find('e');
    // to_chars writes at least two exponent digits, so a leading zero occurs only for exponents
    // below ten; e+21 stays as it is. The npos test comes first because e + 3 would wrap.
    if (e != std::string_view::npos && e + 3 < sNumber.size() && sNumber[e + 2] == '0') {
        // e-07 -> e-7, e+07 -> e+7
        sOut.append(sNumber.substr(0, e + 2));
        sOut.append(sNumber.substr(e + 3));
        return;
    }
    sOut.append(sNumber);
}

}  // namespace

void encodeJSONString(std::string_view s, SecretText& sOut) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Enough for the quotes and a text without escapes; escapes make the output grow further.
    sOut.reserve(sOut.size() + s.size() + 2);
    sOut.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const auto [cp, n] = decodeRuneUTF8(s.substr(i));
            // A malformed byte becomes one replacement escape and the index moves by one, so two
            // bad bytes in a row give two. Input that is not UTF-8 therefore still yields a valid
            // JSON string.
            if (cp == kRuneError && n == 1)
                sOut.append("\\ufffd");
            else if (cp == 0x2028 || cp == 0x2029)
                sOut.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            else
                sOut.append(s.substr(i, n));
            i += n;
            continue;
        }
        // Moves on before the switch, because each continue below goes straight to the next turn
        // of the while loop.
        ++i;
        switch (c) {
            case '"':
                sOut.append("\\\"");
                continue;
            case '\\':
                sOut.append("\\\\");
                continue;
            case '\n':
                sOut.append("\\n");
                continue;
            case '\r':
                sOut.append("\\r");
                continue;
            case '\t':
                sOut.append("\\t");
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            const char acEscape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            sOut.append(std::string_view(acEscape, sizeof acEscape));
            continue;
        }
        sOut.push_back(static_cast<char>(c));
    }
    sOut.push_back('"');
}

// Appends to sOut without clearing it. Recursion goes as deep as the value nests, which decodeJSON
// bounds for the trees it returns.
void encodeJSON(const JSONValue& value, SecretText& sOut) {
    switch (value.kind) {
        case JSONValue::Kind::Object: {
            // Ascending byte order; of duplicate keys the last one.
            std::map<std::string_view, const JSONValue*> mapMembers;
            // Later assignments overwrite earlier ones, so members b:1, a:2, b:3 are written as
            // {"a":2,"b":3}. The map holds only views and pointers into value, which stays
            // unchanged during the call.
            for (const auto& [sKey, member] : value.o)
                mapMembers[sKey] = &member;
            sOut.push_back('{');
            bool bFirst = true;
            for (const auto& [sKey, pMember] : mapMembers) {
                if (!bFirst)
                    sOut.push_back(',');
                bFirst = false;
                encodeJSONString(sKey, sOut);
                sOut.push_back(':');
                encodeJSON(*pMember, sOut);
            }
            sOut.push_back('}');
            return;
        }
        case JSONValue::Kind::Array:
            sOut.push_back('[');
            for (std::size_t i = 0; i < value.a.size(); ++i) {
                if (i != 0)
                    sOut.push_back(',');
                encodeJSON(value.a[i], sOut);
            }
            sOut.push_back(']');
            return;
        case JSONValue::Kind::String:
            encodeJSONString(value.s.view(), sOut);
            return;
        case JSONValue::Kind::Bool:
            sOut.append(value.b ? "true" : "false");
            return;
        case JSONValue::Kind::Number:
            // A number that was read is written with its original text. This also brings back
            // 1e400 as written, although its double is an infinity; only numbers without a text
            // are formatted from the double.
            if (!value.sNumber.empty())
                sOut.append(value.sNumber.view());
            else
                appendNumber(value.d, sOut);
            return;
        case JSONValue::Kind::Null:
            sOut.append("null");
            return;
    }
}

}  // namespace quendralsql
