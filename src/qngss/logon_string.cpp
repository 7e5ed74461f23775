// Logon-string component parsing: user[@realm][@@password], entries split at
// unescaped '/', in single-byte and UTF-16 text.
//
// Both forms share one scanner written over a small unit reader: the
// single-byte reader sees one octet per character, the UTF-16 reader one or
// two 16-bit units (a surrogate pair is one character and never special).
#include "qngss/logon_string.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// These are compared with whole code units returned by Get, which is why one set of unsigned
// constants serves both the one-octet and the two-octet reader.
constexpr unsigned kBackslash = '\\';
constexpr unsigned kAt = '@';
constexpr unsigned kSlash = '/';

// ---- unit readers -----------------------------------------------------------

struct Narrow {
    static constexpr std::size_t kUnit = 1;
    // The cast keeps octets from 0x80 up positive: 0xE9 reads as 233 rather than as a
    // sign-extended value. Octets of a UTF-8 multi-byte sequence are all 0x80 or above, so they
    // cannot be mistaken for a backslash, '@' or '/'.
    static unsigned Get(const char* p) { return static_cast<unsigned char>(*p); }
    static void PutNul(char* p) { *p = '\0'; }
    // Octets of the character at p (p < end), 0 when there is none.
    static std::size_t CharSize(const char* p, const char* end) { return p < end ? 1 : 0; }
    // Single-byte fields carry no character count; kb_characters stays 0 for them and kb_length is
    // the measure to use.
    static std::size_t Characters(const char*, std::size_t) { return 0; }
};

// Positions are octet pointers and units are moved with memcpy and memset, so the text need not be
// aligned for 16-bit access. Units are read in the machine's byte order.
struct Wide {
    static constexpr std::size_t kUnit = 2;
    static unsigned Get(const char* p) {
        std::uint16_t u = 0;
        std::memcpy(&u, p, sizeof u);
        return u;
    }
    static void PutNul(char* p) { std::memset(p, 0, kUnit); }
    static std::size_t CharSize(const char* p, const char* end) {
        UTFMinorError err = UTFSourceComplete;
        return GetSizeOfNextUtf16Char(p, end, &err);
    }
    // Counts a surrogate pair as one character, so 6 octets holding one plain unit and one pair
    // give 2. Counting stops at the first malformed or cut-off character.
    static std::size_t Characters(const char* p, std::size_t octets) {
        std::size_t n = 0;
        const char* end = p + octets;
        while (p < end) {
            std::size_t s = CharSize(p, end);
            if (s == 0) {
                break;
            }
            p += s;
            ++n;
        }
        return n;
    }
};

// The field is a view of [from, to) inside the text being parsed; nothing is copied, so it stays
// valid only as long as that text does.
template <class T>
void SetField(qnat_buffer_t& field, char* from, char* to) {
    field.kb_value = from;
    field.kb_length = static_cast<std::size_t>(to - from);
    field.kb_characters = T::Characters(from, field.kb_length);
}

// Room for one more entry: grows the array by 10 entries when it is full;
// a failed growth leaves the capacity as it was.
bool MakeRoom(qnat_logon_t logon) {
    if (logon->kl_cur < logon->kl_max) {
        return true;
    }
    // With the growth step of 10, a full array of 10 goes to 20. realloc may move the array, so
    // pointers to entries obtained earlier must not be used after another entry is added. The text
    // the fields point at does not move.
    const std::size_t want = static_cast<std::size_t>(logon->kl_max) + QNAT_LOGON_GROWTH;
    auto* grown =
        static_cast<kb_info_t*>(std::realloc(logon->kl_component, want * sizeof(kb_info_t)));
    if (grown == nullptr) {
        return false;
    }
    logon->kl_component = grown;
    logon->kl_max = static_cast<std::uint32_t>(want);
    return true;
}

// One entry [start, end); *end is a NUL unit. Fields are cut with NULs.
template <class T>
int ParseComponent(qnat_logon_t logon, char* start, char* end, qnat_flags_t flags) {
    // An empty range (start == end) is accepted and yields an entry whose user has length 0; only
    // a reversed or NULL range is refused.
    if (logon == nullptr || start == nullptr || end == nullptr || end < start) {
        return -1;
    }
    if (!MakeRoom(logon)) {
        return -1;
    }
    kb_info_t& e = logon->kl_component[logon->kl_cur];
    // Growth through realloc leaves new slots uninitialised, and a failed parse may have left
    // fields in this slot, so it is cleared here. Parts that do not occur in the text then keep a
    // NULL kb_value.
    std::memset(&e, 0, sizeof e);

    // The state names the part that field currently points at the start of. For bob@corp@@pw the
    // scan goes user, realm, password, done, and cuts out "bob", "corp" and "pw"; bob@@pw goes
    // from user straight to password. The end of the text is handled as one more pass with atEnd
    // set, which closes whichever part is open.
    qnat_state_t state = qnat_st_user;
    char* field = start;
    char* p = start;
    while (state != qnat_st_done) {
        const bool atEnd = p >= end;
        std::size_t n = 0;
        unsigned c = 0;
        if (!atEnd) {
            n = T::CharSize(p, end);
            if (n == 0) {
                return -1;
            }
            // A surrogate pair gets a value no single unit can have, so it never matches a
            // separator or a backslash.
            c = n == T::kUnit ? T::Get(p) : 0xFFFFFFFFu;
        }
        // Escapes are handled before the switch, and the character after the backslash is stepped
        // over unseen. That is what keeps an escaped '@' inside its part: in a\@b the user runs to
        // the end and no realm starts.
        if (c == kBackslash) {
            char* q = p + n;
            const std::size_t m = q < end ? T::CharSize(q, end) : 0;
            if (m == 0) {
                return -1;  // a backslash must be followed by a character
            }
            // Within a realm the escapes \/, \0 and \: are refused, and the whole entry fails with
            // them. In a user or password they are accepted.
            if (state == qnat_st_realm && m == T::kUnit) {
                const unsigned d = T::Get(q);
                if (d == kSlash || d == '0' || d == ':') {
                    return -1;
                }
            }
            p = q + m;
            continue;
        }
        switch (state) {
            case qnat_st_user:
                if (atEnd || c == kAt) {
                    SetField<T>(e.ki_user, field, p);
                    if (atEnd) {
                        state = qnat_st_done;
                        continue;
                    }
                    T::PutNul(p);
                    char* q = p + T::kUnit;
                    // One '@' opens a realm, two in a row open the password. Because of this an
                    // empty realm cannot be written: "bob@" reaches the realm state with nothing
                    // left and fails.
                    if (q < end && T::Get(q) == kAt) {
                        T::PutNul(q);
                        field = q + T::kUnit;
                        state = qnat_st_password;
                    } else {
                        field = q;
                        state = qnat_st_realm;
                    }
                    p = field;
                    continue;
                }
                break;
            case qnat_st_realm:
                if (atEnd || c == kAt) {
                    if (p == field) {
                        return -1;  // empty realm
                    }
                    SetField<T>(e.ki_realm, field, p);
                    if (atEnd) {
                        state = qnat_st_done;
                        continue;
                    }
                    T::PutNul(p);
                    char* q = p + T::kUnit;
                    if (q >= end || T::Get(q) != kAt) {
                        return -1;  // a single '@' after the realm
                    }
                    T::PutNul(q);
                    field = q + T::kUnit;
                    p = field;
                    state = qnat_st_password;
                    continue;
                }
                break;
            case qnat_st_password:
                // A password cannot hold a bare '@'; it has to be written as \@. The same check
                // refuses a third '@' right after the separator.
                if (!atEnd && c == kAt) {
                    return -1;
                }
                if (atEnd) {
                    if (p == field) {
                        return -1;  // empty password
                    }
                    SetField<T>(e.ki_password, field, p);
                    state = qnat_st_done;
                    continue;
                }
                break;
            case qnat_st_done:
                break;
        }
        p += n;
    }

    // Unescaping has to wait until all parts are cut, since it removes the backslashes that tell
    // literal characters from separators. Without the matching flag a field keeps its backslashes,
    // and the caller can unescape it later.
    auto unescape = [](qnat_buffer_t& f) {
        if (f.kb_value != nullptr) {
            if constexpr (T::kUnit == 1) {
                qnat_unescape(&f);
            } else {
                qnat_utf16_unescape(&f);
            }
        }
    };
    if ((flags & QNAT_FLAG_UNESCAPE_USER) != 0) {
        unescape(e.ki_user);
    }
    if ((flags & QNAT_FLAG_UNESCAPE_PASSWORD) != 0) {
        unescape(e.ki_password);
    }
    if ((flags & QNAT_FLAG_UNESCAPE_REALM) != 0) {
        unescape(e.ki_realm);
    }
    // The entry counts only from here on. Every failure above returns before this, so a rejected
    // entry stays invisible to the getters and its slot is reused, though separators already
    // overwritten with NULs are not restored.
    ++logon->kl_cur;
    return 0;
}

// Gives an empty logon with zero entries, or NULL with nothing left allocated. copyOctets must
// include the terminating unit; the zeroed buffer supplies that NUL when the caller copies only
// the text.
qnat_logon_t NewLogon(std::size_t copyOctets) {
    auto* logon = static_cast<qnat_logon_t>(std::calloc(1, sizeof(qnat_logon_s)));
    if (logon == nullptr) {
        return nullptr;
    }
    logon->kl_component =
        static_cast<kb_info_t*>(std::calloc(QNAT_LOGON_GROWTH, sizeof(kb_info_t)));
    logon->kl_buf = static_cast<char*>(std::calloc(1, copyOctets));
    if (logon->kl_component == nullptr || logon->kl_buf == nullptr) {
        std::free(logon->kl_component);
        std::free(logon->kl_buf);
        std::free(logon);
        return nullptr;
    }
    logon->kl_max = QNAT_LOGON_GROWTH;
    logon->kl_buflen = copyOctets;
    return logon;
}

// Splits the copy at unescaped separators and parses each part.
template <class T>
qnat_logon_t Split(qnat_logon_t logon, std::size_t textOctets, qnat_flags_t flags) {
    // Takes over the logon: on any failure it is freed here and NULL is returned, so callers must
    // not free it again. For bob@corp/amy the first entry is parsed when the '/' is met and the
    // second after the loop.
    char* start = logon->kl_buf;
    char* end = logon->kl_buf + textOctets;
    char* p = start;
    while (p < end) {
        const std::size_t n = T::CharSize(p, end);
        if (n == 0) {
            qnat_free(logon);
            return nullptr;
        }
        const unsigned c = n == T::kUnit ? T::Get(p) : 0xFFFFFFFFu;
        if (c == kBackslash) {
            char* q = p + n;
            if (q >= end) {
                // Leaving the loop with start still before end makes the final ParseComponent call
                // see the lone backslash and reject the whole text.
                p = q;  // the trailing backslash fails in the entry parse
                break;
            }
            const std::size_t m = T::CharSize(q, end);
            if (m == 0) {
                qnat_free(logon);
                return nullptr;
            }
            p = q + m;
            continue;
        }
        if (c == kSlash) {
            // The NUL replaces the '/' and provides the terminator ParseComponent expects at its
            // end pointer.
            T::PutNul(p);
            if (ParseComponent<T>(logon, start, p, flags) != 0) {
                qnat_free(logon);
                return nullptr;
            }
            start = p + T::kUnit;
            p = start;
            continue;
        }
        p += n;
    }
    // Nothing is added when the text is empty or ends in a separator: "a/" gives one entry. Empty
    // parts elsewhere do count, so "a//b" gives three, the middle one with an empty user.
    if (start < end && ParseComponent<T>(logon, start, end, flags) != 0) {
        qnat_free(logon);
        return nullptr;
    }
    return logon;
}

// Shared by the three getters, with the member pointer choosing the part. The result points into
// the entry array, so it belongs to the logon and must not be freed.
qnat_buffer_t* Field(qnat_logon_t logon, std::uint32_t index, qnat_buffer_t kb_info_t::*member) {
    if (logon == nullptr || index >= logon->kl_cur) {
        return nullptr;
    }
    qnat_buffer_t& f = logon->kl_component[index].*member;
    // An absent part and an empty one look the same to the caller: both give NULL.
    return f.kb_value != nullptr && f.kb_length != 0 ? &f : nullptr;
}

// The character an escape stands for: \n LF, \b BS, \t TAB, \0 NUL, any
// other character itself.
unsigned EscapeValue(unsigned c) {
    switch (c) {
        case 'n':
            return 0x0A;
        case 'b':
            return 0x08;
        case 't':
            return 0x09;
        case '0':
            return 0x00;
        default:
            return c;
    }
}

}  // namespace

extern "C" {

// Returns 2 for a plain unit, 4 for a valid surrogate pair such as D83D DE00, and 0 when no
// character can be taken. On 0 the error tells the cases apart: UTFSourceComplete means the end
// was reached, UTFSourceExhausted a character cut short, UTFSourceIllegal an unpaired surrogate.
size_t GetSizeOfNextUtf16Char(const void* position, const void* end, UTFMinorError* error) {
    UTFMinorError scratch = UTFSourceComplete;
    UTFMinorError& err = error != nullptr ? *error : scratch;
    const auto* p = static_cast<const unsigned char*>(position);
    const auto* e = static_cast<const unsigned char*>(end);
    if (p == nullptr || e == nullptr || e < p) {
        err = UTFInvalidParameter;
        return 0;
    }
    const std::size_t left = static_cast<std::size_t>(e - p);
    if (left == 0) {
        err = UTFSourceComplete;
        return 0;
    }
    if (left < 2) {
        err = UTFSourceExhausted;
        return 0;
    }
    std::uint16_t u = 0;
    std::memcpy(&u, p, sizeof u);
    if (u >= 0xDC00 && u <= 0xDFFF) {
        err = UTFSourceIllegal;
        return 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (left < 4) {
            err = UTFSourceExhausted;
            return 0;
        }
        std::uint16_t low = 0;
        std::memcpy(&low, p + 2, sizeof low);
        if (low < 0xDC00 || low > 0xDFFF) {
            err = UTFSourceIllegal;
            return 0;
        }
        err = UTFSourceComplete;
        return 4;
    }
    err = UTFSourceComplete;
    return 2;
}

// Works on the caller's own range without copying it. The range must be writable, because
// separators are overwritten, and must outlive the use of the entry, whose fields point into it.
int qnat_parse_component(qnat_logon_t logon, char* start, char* end, qnat_flags_t flags) {
    return ParseComponent<Narrow>(logon, start, end, flags);
}

int qnat_parse_utf16_component(qnat_logon_t logon, char* start, char* end, qnat_flags_t flags) {
    return ParseComponent<Wide>(logon, start, end, flags);
}

qnat_logon_t qnat_parse(const char* text, qnat_flags_t flags) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t len = std::strlen(text);
    // Parsing cuts up a private copy, so the caller's text is left untouched and may be released
    // once this returns.
    qnat_logon_t logon = NewLogon(len + 1);
    if (logon == nullptr) {
        return nullptr;
    }
    std::memcpy(logon->kl_buf, text, len + 1);
    logon->kl_utf = 0;
    return Split<Narrow>(logon, len, flags);
}

qnat_logon_t qnat_parse_utf16(const void* text, size_t octets, qnat_flags_t flags) {
    if (text == nullptr && octets != 0) {
        return nullptr;
    }
    // Adding the terminating unit to a larger size would wrap around and allocate a buffer far too
    // small for the copy.
    if (octets > static_cast<std::size_t>(-1) - Wide::kUnit) {
        return nullptr;
    }
    qnat_logon_t logon = NewLogon(octets + Wide::kUnit);
    if (logon == nullptr) {
        return nullptr;
    }
    if (octets != 0) {
        std::memcpy(logon->kl_buf, text, octets);
    }
    logon->kl_utf = 1;
    // The length is in octets, and an odd one fails: with 5 octets, one is left after two plain
    // units, no character can be read from it, and NULL is returned.
    return Split<Wide>(logon, octets, flags);
}

uint32_t qnat_get_count(const qnat_logon_s* logon) {
    return logon != nullptr ? logon->kl_cur : 0;
}

qnat_buffer_t* qnat_get_user(qnat_logon_t logon, uint32_t index) {
    return Field(logon, index, &kb_info_t::ki_user);
}

qnat_buffer_t* qnat_get_password(qnat_logon_t logon, uint32_t index) {
    return Field(logon, index, &kb_info_t::ki_password);
}

qnat_buffer_t* qnat_get_realm(qnat_logon_t logon, uint32_t index) {
    return Field(logon, index, &kb_info_t::ki_realm);
}

int qnat_in_utf16(const qnat_logon_s* logon) {
    if (logon == nullptr) {
        return -1;
    }
    return logon->kl_utf != 0 ? 1 : 0;
}

void qnat_free(qnat_logon_t logon) {
    if (logon == nullptr) {
        return;
    }
    if (logon->kl_buf != nullptr) {
        // The copy and the fields cut from it can hold passwords, so the memory is wiped before
        // release; OPENSSL_cleanse is used because a plain memset just before free may be
        // optimised away. The sizes come from kl_buflen and kl_max, which must therefore match
        // what was allocated.
        OPENSSL_cleanse(logon->kl_buf, logon->kl_buflen);
        std::free(logon->kl_buf);
    }
    if (logon->kl_component != nullptr) {
        OPENSSL_cleanse(logon->kl_component, sizeof(kb_info_t) * logon->kl_max);
        std::free(logon->kl_component);
    }
    std::free(logon);
}

int qnat_unescape(qnat_buffer_t* field) {
    if (field == nullptr) {
        return -1;
    }
    auto* s = static_cast<unsigned char*>(field->kb_value);
    if (s == nullptr) {
        return 0;
    }
    const std::size_t len = field->kb_length;
    std::size_t w = 0;
    for (std::size_t i = 0; i < len;) {
        // Each escape is consumed as a pair, so two backslashes followed by n give one backslash
        // and an n, not a line feed. A lone backslash at the very end is kept. For a\/b the length
        // drops from 4 to 3. An escaped 0 puts a real NUL into the field, after which only
        // kb_length gives its true size.
        if (s[i] == kBackslash && i + 1 < len) {
            s[w++] = static_cast<unsigned char>(EscapeValue(s[i + 1]));
            i += 2;
        } else {
            s[w++] = s[i++];
        }
    }
    std::memset(s + w, 0, len - w);  // no stale octets behind the field
    field->kb_length = w;
    return 0;
}

// Rewrites in place; the result never grows, so the write position cannot pass the read position.
// For a\@b the length goes from 8 octets to 6 and the character count from 4 to 3. A NULL value
// counts as an absent field and succeeds.
int qnat_utf16_unescape(qnat_buffer_t* field) {
    if (field == nullptr) {
        return -1;
    }
    auto* s = static_cast<char*>(field->kb_value);
    if (s == nullptr) {
        return 0;
    }
    const std::size_t len = field->kb_length;
    char* end = s + len;
    char* r = s;
    char* w = s;
    std::size_t chars = 0;
    while (r < end) {
        std::size_t n = Wide::CharSize(r, end);
        if (n == 0) {
            return -1;
        }
        if (n == Wide::kUnit && Wide::Get(r) == kBackslash && r + n < end) {
            char* q = r + n;
            const std::size_t m = Wide::CharSize(q, end);
            if (m == 0) {
                return -1;
            }
            if (m == Wide::kUnit) {
                const auto v = static_cast<std::uint16_t>(EscapeValue(Wide::Get(q)));
                std::memcpy(w, &v, sizeof v);
            } else {
                std::memmove(w, q, m);
            }
            w += m;
            r = q + m;
        } else {
            // Source and target can overlap: after one escape w trails r by 2 octets while a
            // surrogate pair moves 4, so memcpy would not do here.
            std::memmove(w, r, n);
            w += n;
            r += n;
        }
        ++chars;
    }
    std::memset(w, 0, static_cast<std::size_t>(end - w));
    field->kb_length = static_cast<std::size_t>(w - s);
    field->kb_characters = chars;
    return 0;
}

}  // extern "C"
