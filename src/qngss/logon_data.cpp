// Logon data parsing, the Kerberos logon-data check and the user-property
// records (directory authorizations, mechanism identification).
#include "qngss/logon_data.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qngss/gsspapi.h"
#include "qngss/secret_text.h"

namespace {

using qngss::SecretText;

// Splits logon text into separately allocated fields, checks Kerberos logon text, and builds
// buffers of user-property records. qnat_parse_logon_f clears the caller's outputs and runs
// ParseItems, which reads values with GetString and stores copies; any failure wipes and frees
// them all. The two fill functions add up the record sizes first, allocate once, and then write
// through InsertItem and InsertAttributes. No state is kept between calls, and results pass
// through Report, where an optional mapper translates the minor status.
OM_uint32 Report(qnat_status_mapper_f mapper, OM_uint32* pMinor, OM_uint32 status,
                 OM_uint32 major) {
    if (pMinor != nullptr) {
        *pMinor = mapper != nullptr ? mapper(static_cast<int>(status)) : status;
    }
    return major;
}

// Success passes through the mapper too, so a mapper must handle QNGSS_MIN_SUCCESS as well as the
// error codes.
OM_uint32 Done(qnat_status_mapper_f mapper, OM_uint32* pMinor) {
    return Report(mapper, pMinor, QNGSS_MIN_SUCCESS, QNAT_MAJ_DONE);
}

OM_uint32 Fail(qnat_status_mapper_f mapper, OM_uint32* pMinor, OM_uint32 status) {
    return Report(mapper, pMinor, status, QNAT_MAJ_FAILURE);
}

// A fresh NUL-terminated copy of n octets.
char* CopyOut(const char* p, std::size_t n) {
    auto* out = static_cast<char*>(std::malloc(n + 1));
    if (out != nullptr) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes. The result is then an allocated empty string, not null.
        if (n != 0) {
            std::memcpy(out, p, n);
        }
        out[n] = '\0';
    }
    return out;
}

// Accepts an unwanted output and an empty one, so it can be run over the whole output table.
// OPENSSL_cleanse is used because a plain memset just before free may be optimized away.
void WipeFree(char** pp) {
    if (pp != nullptr && *pp != nullptr) {
        OPENSSL_cleanse(*pp, std::strlen(*pp));
        std::free(*pp);
        *pp = nullptr;
    }
}

bool IsCSpace(char c) {
    // isspace is undefined for negative values, which a plain char above 127 may have.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsSeparatorCode(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Wider than isspace, since it takes in the other control characters too. NUL is left out, and
    // bytes above 127, as in UTF-8 text, stay part of a value.
    return u >= 1 && u <= 32;
}

// The value reader. Reads one value at p into `out`; returns false when
// there is none (end of text). Afterwards p stands behind the value and the
// characters with codes 1 to 32 that follow it; a ',' is not consumed. The
// value may be a password or a token: it grows a character at a time, and
// every storage it leaves behind is wiped.
bool GetString(const char*& p, const char* end, SecretText& out) {
    out.clear();
    while (p < end && IsCSpace(*p)) {
        ++p;
    }
    if (p >= end) {
        return false;
    }
    if (*p == '\'' || *p == '"') {
        const char q = *p++;
        while (p < end) {
            if (*p == q) {
                // A doubled quote stands for one quote character, so 'it''s' yields it's. If the
                // closing quote is missing, the value runs to the end of the text and is still
                // accepted.
                if (p + 1 < end && p[1] == q) {
                    out.push_back(q);
                    p += 2;
                    continue;
                }
                ++p;  // the closing quote
                break;
            }
            out.push_back(*p++);
        }
    } else {
        // A quote matters only as the first character; further in it is ordinary text. At a comma
        // the value is empty and the result is still true.
        while (p < end && *p != ',' && !IsSeparatorCode(*p)) {
            out.push_back(*p++);
        }
    }
    while (p < end && IsSeparatorCode(*p)) {
        ++p;
    }
    return true;
}

void SkipSpaces(const char*& p, const char* end) {
    while (p < end && IsCSpace(*p)) {
        ++p;
    }
}

// text includes the equals sign, so user= cannot match the start of userproperties= and the order
// of the table does not matter.
struct Keyword {
    const char* text;
    int output;  // index into the output table
    int dupStatus;
};

// Output table indexes (upn is 0).
enum {
    // These positions must agree with the order of the out table in qnat_parse_logon_f. kUpn has
    // no keyword and is filled only from a leading plain item.
    kUpn,
    kAuthcid,
    kPassword,
    kRealm,
    kAuthzid,
    kMech,
    kUser,
    kProfile,
    kUserProps,
    kCred,
    kToken,
    kOutputs
};

constexpr Keyword kKeywords[] = {
    {"authcid=", kAuthcid, QNAT_ST_DUP_AUTHCID},
    {"password=", kPassword, QNAT_ST_DUP_PASSWORD},
    {"realm=", kRealm, QNAT_ST_DUP_REALM},
    {"authzid=", kAuthzid, QNAT_ST_DUP_AUTHZID},
    {"mech=", kMech, QNAT_ST_DUP_MECH},
    {"user=", kUser, QNAT_ST_DUP_USER},
    {"profile=", kProfile, QNAT_ST_DUP_PROFILE},
    {"userproperties=", kUserProps, QNAT_ST_DUP_USERPROPERTIES},
    {"cred=", kCred, QNAT_ST_DUP_CRED},
    {"token=", kToken, QNAT_ST_DUP_TOKEN},
};

const Keyword* MatchKeyword(const char* p, const char* end) {
    for (const Keyword& k : kKeywords) {
        const std::size_t n = std::strlen(k.text);
        // At least one character must follow the equals sign. A keyword that ends the text is not
        // matched here, and ParseItems handles it as a plain item.
        if (static_cast<std::size_t>(end - p) > n && qnat_strnicmp(p, k.text, n) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// Stores a copy of the value in an output that is wanted and still empty.
// Returns 0, or 1 when the copy could not be made.
int Store(char** out, std::string_view value) {
    // A filled output is left alone without an error, so the caller has to look for duplicates
    // before it calls.
    if (out == nullptr || *out != nullptr) {
        return 0;
    }
    *out = CopyOut(value.data(), value.size());
    // An empty value still gives a non-null string, which lets ParseItems notice when the same
    // keyword comes again.
    return *out == nullptr ? 1 : 0;
}

// A plain principal in its unescaped-all form: exactly one entry with a user.
OM_uint32 PrincipalAll(const SecretText& value, char** authcid, char** password) {
    // The parsed logon belongs to this function, and every path after the null check must reach
    // qnat_free.
    qnat_logon_t logon = qnat_parse(value.c_str(), QNAT_FLAG_UNESCAPE_ALL);
    if (logon == nullptr) {
        return QNAT_ST_UNKNOWN_PROPERTY;
    }
    OM_uint32 status = 0;
    const qnat_buffer_t* u = qnat_get_user(logon, 0);
    if (qnat_get_count(logon) != 1 || u == nullptr) {
        status = QNAT_ST_UNKNOWN_PROPERTY;
    } else {
        const qnat_buffer_t* r = qnat_get_realm(logon, 0);
        const qnat_buffer_t* pw = qnat_get_password(logon, 0);
        if (authcid != nullptr && *authcid == nullptr) {
            SecretText id;
            // Reserving the full length up front keeps the text from being moved while it grows.
            // User joe with realm R becomes joe@R; without a realm the user stands alone.
            id.reserve(u->kb_length + 1 + (r != nullptr ? r->kb_length : 0));
            id.append(static_cast<const std::uint8_t*>(u->kb_value), u->kb_length);
            if (r != nullptr) {
                id.push_back('@');
                id.append(static_cast<const std::uint8_t*>(r->kb_value), r->kb_length);
            }
            if (Store(authcid, id.view()) != 0) {
                status = QNAT_ST_UNKNOWN_PROPERTY;
            }
        }
        if (status == 0 && pw != nullptr &&
            Store(password,
                  std::string_view(static_cast<const char*>(pw->kb_value), pw->kb_length)) != 0) {
            status = QNAT_ST_UNKNOWN_PROPERTY;
        }
    }
    qnat_free(logon);
    return status;
}

// A plain principal split at its last "@@": authcid as written, password
// with its escapes resolved.
OM_uint32 PrincipalPassword(std::string_view value, char** authcid, char** password) {
    // Both outputs must be wanted in this form; a caller that passes null for either gets an
    // error, not a partial split.
    if (authcid == nullptr || password == nullptr || value.size() < 2) {
        return QNAT_ST_UNKNOWN_PROPERTY;
    }
    const std::size_t at = value.rfind("@@");
    // Neither side may be empty. In joe@R@@pw the last pair is at 5, so the name is joe@R and the
    // password starts at 7. With joe@@@x the last pair is at 4, giving the name joe@ and the
    // password x.
    if (at == std::string_view::npos || at == 0 || at + 2 >= value.size()) {
        return QNAT_ST_UNKNOWN_PROPERTY;
    }
    SecretText pw(value.substr(at + 2));
    qnat_buffer_t field{pw.data(), pw.size(), 0};
    qnat_unescape(&field);
    if (*password == nullptr) {
        *password = CopyOut(pw.data(), field.kb_length);
        if (*password == nullptr) {
            return QNAT_ST_UNKNOWN_PROPERTY;
        }
    }
    if (*authcid == nullptr) {
        *authcid = CopyOut(value.data(), at);
        if (*authcid == nullptr) {
            WipeFree(password);
            return QNAT_ST_UNKNOWN_PROPERTY;
        }
    }
    return 0;
}

OM_uint32 ParseItems(const char* text, char** out[kOutputs], qnat_flags_t flags) {
    const char* p = text;
    const char* end = text + std::strlen(text);
    SecretText value;

    // An optional leading field between two commas and one more is read and dropped:
    // ,,abc,user=joe goes on at user=joe. Without the closing comma the text is refused.
    if (end - p >= 2 && p[0] == ',' && p[1] == ',') {
        p += 2;
        GetString(p, end, value);
        if (p >= end || *p != ',') {
            return QNAT_ST_LEADING_FIELD;
        }
        ++p;
    }
    SkipSpaces(p, end);
    bool first = true;
    while (p < end) {
        if (const Keyword* k = MatchKeyword(p, end)) {
            p += std::strlen(k->text);
            // False means that only blanks followed the keyword; the output then stays null and
            // that is no error.
            if (GetString(p, end, value)) {
                char** target = out[k->output];
                // Store would silently keep the first value, so the duplicate is caught here. The
                // output may also have been filled from the leading principal: with password
                // unescaping, joe@@pw password=x is a duplicate. A repeated keyword whose output
                // the caller does not want passes unnoticed.
                if (target != nullptr && *target != nullptr) {
                    return static_cast<OM_uint32>(k->dupStatus);
                }
                if (Store(target, value.view()) != 0) {
                    return QNAT_ST_NO_MEMORY;
                }
            }
        } else if (*p == ',') {
            // What follows the comma is neither read nor checked, and the values found so far are
            // returned as a success.
            return 0;  // a comma ends the list
        } else if (!first) {
            // A plain item is accepted only in first place: joe realm=R parses, realm=R joe does
            // not.
            return QNAT_ST_UNKNOWN_PROPERTY;
        } else {
            GetString(p, end, value);
            // The item is kept as written, so upn may include the password part of a principal
            // such as joe@@pw.
            if (Store(out[kUpn], value.view()) != 0) {
                return QNAT_ST_NO_MEMORY;
            }
            OM_uint32 st = 0;
            // This test wants all bits of its flag and comes before the weaker test for any bit of
            // the other. With neither flag only upn is filled.
            if ((flags & QNAT_FLAG_UNESCAPE_ALL) == QNAT_FLAG_UNESCAPE_ALL) {
                st = PrincipalAll(value, out[kAuthcid], out[kPassword]);
            } else if ((flags & QNAT_FLAG_UNESCAPE_PASSWORD) != 0) {
                st = PrincipalPassword(value.view(), out[kAuthcid], out[kPassword]);
            }
            if (st != 0) {
                return st;
            }
        }
        first = false;
        SkipSpaces(p, end);
    }
    return 0;
}

// ---- user-property records ------------------------------------------------

std::size_t RoundUp4(std::size_t n) {
    // Adding 3 and clearing the two low bits takes 13 to 16 and leaves 16 unchanged.
    return (n + 3u) & ~static_cast<std::size_t>(3u);
}

// Length of the record for a text of n bytes with the given overhead.
std::size_t RecordSize(std::size_t n, std::size_t overhead) {
    // Six bytes of overhead cover the id, the record length and the text length; a seventh
    // guarantees a NUL behind the text. Five characters with overhead 7 take 12 bytes, while two
    // characters with overhead 6 take 8 and have no NUL.
    return RoundUp4(n + overhead);
}

void PutU16(unsigned char* p, std::uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Writes one text record at `at` when it fits in `room`; returns its length,
// or 0 when it does not fit (or its length cannot be carried in 16 bits).
std::size_t InsertItem(unsigned char* at, std::size_t room, std::uint16_t id, std::string_view text,
                       std::size_t overhead) {
    const std::size_t len = RecordSize(text.size(), overhead);
    if (len > room || len > 0xFFFFu) {
        return 0;
    }
    // Clearing the whole record first provides the terminating NUL and the padding. The length at
    // offset 2 covers the record with its padding, the one at offset 4 only the text.
    std::memset(at, 0, len);
    PutU16(at, id);
    PutU16(at + 2, static_cast<std::uint16_t>(len));
    PutU16(at + 4, static_cast<std::uint16_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(at + 6, text.data(), text.size());
    }
    return len;
}

// Callers pass an attrLength of 1 when only the authorized flag has been decided and 2 when the
// authenticated flag is given as well.
std::size_t InsertAttributes(unsigned char* at, std::size_t room, std::uint16_t attrLength,
                             unsigned char authorized, unsigned char authenticated) {
    if (room < QNGSS_ATTRIBUTES_RECORD_SIZE) {
        return 0;
    }
    qngss_data_attributes_t a{};
    a.qngss_DataId = QNGSS_DATA_ATTRIBUTES;
    a.qngss_Length = QNGSS_ATTRIBUTES_RECORD_SIZE;
    a.qngss_AttributesLength = attrLength;
    a.qngss_Authorized = authorized;
    a.qngss_Authenticated = authenticated;
    std::memcpy(at, &a, sizeof a);
    return QNGSS_ATTRIBUTES_RECORD_SIZE;
}

// One planned record. With attributes set, the fixed-size record is written and the other members
// are not used. text only refers to the caller's strings, which must outlive the list.
struct Item {
    std::uint16_t id;
    std::string_view text;
    std::size_t overhead;
    bool attributes;
};

std::string_view View(const char* s) {
    // A null string becomes an empty text, so a missing authcid still produces its records, with a
    // text length of 0.
    return s != nullptr ? std::string_view(s) : std::string_view();
}

std::vector<const char*> Names(qns_namelist_t list) {
    std::vector<const char*> out;
    // The list ends at its first null entry. Only pointers are collected; the strings stay with
    // the list.
    for (qns_name_t* p = list; p != nullptr && *p != nullptr; ++p) {
        out.push_back(*p);
    }
    return out;
}

// InsertAttributes copies the whole structure into a slot of the record size, so padding added to
// the structure would write past the slot.
static_assert(sizeof(qngss_data_attributes_t) == QNGSS_ATTRIBUTES_RECORD_SIZE);

}  // namespace

extern "C" {

int qnat_strnicmp(const char* a, const char* b, size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        // Both strings end here together. If only one had ended, the NUL would have differed
        // above, so a shorter string sorts before a longer one that starts with it.
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

int qnat_stricmp(const char* a, const char* b) {
    // The largest size_t stands for no limit, so the comparison relies on both strings being
    // NUL-terminated.
    return qnat_strnicmp(a, b, static_cast<std::size_t>(-1));
}

OM_uint32 qnat_parse_logon_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus, const char* text,
                             char** upn, char** authcid, char** password, char** realm,
                             char** authzid, char** mech, char** user, char** profile,
                             char** encuserprops, char** encexpcredtoken, char** token,
                             qnat_flags_t flags) {
    // The order follows the k indexes: encuserprops is kUserProps and encexpcredtoken is kCred.
    char** out[kOutputs] = {upn,  authcid, password,     realm,           authzid, mech,
                            user, profile, encuserprops, encexpcredtoken, token};
    // Store fills only null outputs and the error path frees whatever is set, so leftover pointers
    // must be cleared first. They are overwritten without being freed.
    for (char** o : out) {
        if (o != nullptr) {
            *o = nullptr;
        }
    }
    if (text == nullptr) {
        return Fail(mapper, pMinorStatus, QNAT_ST_BAD_INPUT);
    }
    OM_uint32 status = 0;
    try {
        status = ParseItems(text, out, flags);
    } catch (...) {
        status = QNAT_ST_NO_MEMORY;
    }
    if (status != 0) {
        // The caller gets all values or none. Any output may hold a password or a token, so each
        // is wiped before it is freed.
        for (char** o : out) {
            WipeFree(o);
        }
        return Fail(mapper, pMinorStatus, status);
    }
    return Done(mapper, pMinorStatus);
}

OM_uint32 qnat_validate_kerberos_logdata_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                           const char* logdata) {
    if (logdata == nullptr) {
        return Fail(mapper, pMinorStatus, QNAT_ST_BAD_INPUT);
    }
    // The whole text is searched, so the words are refused inside the value of another item too.
    // Nothing else about the text is checked.
    if (std::strstr(logdata, "authcid=") != nullptr ||
        std::strstr(logdata, "password=") != nullptr) {
        return Fail(mapper, pMinorStatus, QNAT_ST_UNKNOWN_PROPERTY);
    }
    return Done(mapper, pMinorStatus);
}

OM_uint32 qnat_fill_authorizations_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                     qngss_buffer_t pProperties, const char* authcid,
                                     const char* domain, const qns_authorizations_t* pAuth,
                                     const char* desiredUser, const char* desiredProfile,
                                     uint32_t fillService) {
    if (pProperties == nullptr || pAuth == nullptr || pAuth->ta_ldapurl == nullptr ||
        pAuth->ta_databasename == nullptr) {
        return Fail(mapper, pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT);
    }
    // Cleared before any decision, so a failure from here on leaves an empty buffer. On success
    // the caller owns the allocated one.
    pProperties->length = 0;
    pProperties->value = nullptr;
    try {
        const char* service = fillService != 0 ? pAuth->ta_service : nullptr;
        // Without authorization the three lists stay empty. A requested user is then refused
        // below, and without a request the database name is used.
        const bool none = pAuth->ta_authorizeas == QNS_AUTHZ_NONE;
        std::vector<const char*> roles;
        std::vector<const char*> profiles;
        std::vector<const char*> users;
        bool extuserRemoved = false;
        if (none) {
            if (desiredProfile != nullptr) {
                return Fail(mapper, pMinorStatus, QNAT_ST_PROFILE_NOT_AUTHORIZED);
            }
        } else {
            roles = Names(pAuth->ta_roles);
            profiles = Names(pAuth->ta_profile);
            for (const char* u : Names(pAuth->ta_user)) {
                // The entry extuser is a permission and not a user name, so it leaves the list.
                // With extuser and scott listed and no user requested, scott is the only candidate
                // and is chosen.
                if (qnat_stricmp(u, "extuser") == 0) {
                    extuserRemoved = true;
                } else {
                    users.push_back(u);
                }
            }
        }

        const char* chosenProfile = nullptr;
        if (desiredProfile == nullptr) {
            // Several profiles without a request are ambiguous and refused; a single one is taken
            // without being asked for.
            if (profiles.size() > 1) {
                return Fail(mapper, pMinorStatus, QNAT_ST_PROFILE_NOT_NAMED);
            }
            chosenProfile = profiles.empty() ? nullptr : profiles.front();
        } else {
            for (const char* p : profiles) {
                if (qnat_stricmp(p, desiredProfile) == 0) {
                    // The spelling of the list is kept, not that of the request, since the
                    // comparison ignores case.
                    chosenProfile = p;
                    break;
                }
            }
            if (chosenProfile == nullptr) {
                return Fail(mapper, pMinorStatus, QNAT_ST_PROFILE_NOT_AUTHORIZED);
            }
        }

        const char* chosenUser = nullptr;
        if (extuserRemoved && desiredUser != nullptr && qnat_stricmp(desiredUser, "extuser") == 0) {
            // Asking for extuser by name when it is listed selects no user, which leads to the
            // database name below.
            chosenUser = nullptr;
        } else if (desiredUser != nullptr) {
            for (const char* u : users) {
                if (qnat_stricmp(u, desiredUser) == 0) {
                    chosenUser = u;
                    break;
                }
            }
            if (chosenUser == nullptr) {
                return Fail(mapper, pMinorStatus, QNAT_ST_USER_NOT_AUTHORIZED);
            }
        } else {
            if (users.size() > 1) {
                return Fail(mapper, pMinorStatus, QNAT_ST_USER_NOT_NAMED);
            }
            chosenUser = users.empty() ? nullptr : users.front();
        }

        // Must be worked out before the fallback below replaces a null chosenUser, because null is
        // what shows that no particular user was selected.
        const bool authorized =
            !none && pAuth->ta_authtype != QNS_AUTHTYPE_LIGHTWEIGHT && chosenUser == nullptr;
        if (chosenUser == nullptr) {
            chosenUser = pAuth->ta_databasename;
        }

        std::vector<Item> items;
        items.push_back({QNGSS_DATA_USERNAME_UTF8, View(chosenUser), 7, false});
        if (domain != nullptr) {
            items.push_back({QNGSS_DATA_DOMAIN_UTF8, View(domain), 7, false});
        }
        items.push_back({QNGSS_DATA_ATTRIBUTES, {}, 0, true});
        if (chosenProfile != nullptr) {
            items.push_back({QNGSS_DATA_PROFILE_UTF8, View(chosenProfile), 7, false});
        }
        for (const char* r : roles) {
            items.push_back({QNGSS_DATA_ROLE_UTF8, View(r), 7, false});
        }
        items.push_back({QNGSS_DATA_MECHDATA, View(authcid), 6, false});
        items.push_back({QNGSS_DATA_AUDITTRAIL_ID_UTF8, View(authcid), 7, false});
        items.push_back({QNGSS_DATA_AUTHUSERSTRING_UTF8, View(pAuth->ta_ldapurl), 6, false});
        if (service != nullptr) {
            items.push_back({QNGSS_DATA_SERVICE, View(service), 6, false});
        }

        // Uses the same size formula as the writing loop, so each record fits exactly and used
        // ends equal to total.
        std::size_t total = 0;
        for (const Item& it : items) {
            total += it.attributes ? QNGSS_ATTRIBUTES_RECORD_SIZE
                                   : RecordSize(it.text.size(), it.overhead);
        }
        auto* buf = static_cast<unsigned char*>(std::calloc(1, total == 0 ? 1 : total));
        if (buf == nullptr) {
            return Fail(mapper, pMinorStatus, QNAT_ST_NO_MEMORY);
        }
        std::size_t used = 0;
        for (const Item& it : items) {
            const std::size_t n =
                it.attributes ? InsertAttributes(buf + used, total - used, 1, authorized ? 1 : 0, 0)
                              : InsertItem(buf + used, total - used, it.id, it.text, it.overhead);
            // With the size added up beforehand, only the 16-bit record length can fail here. With
            // overhead 7 a text of 65525 bytes still fits in 65532, while one more byte rounds up
            // to 65536.
            if (n == 0) {
                std::free(buf);
                return Fail(mapper, pMinorStatus, QNAT_ST_BUFFER_TOO_SMALL);
            }
            used += n;
        }
        pProperties->value = buf;
        pProperties->length = used;
        return Done(mapper, pMinorStatus);
    } catch (...) {
        return Fail(mapper, pMinorStatus, QNAT_ST_NO_MEMORY);
    }
}

OM_uint32 qnat_fill_mechinfo_f(qnat_status_mapper_f mapper, OM_uint32* pMinorStatus,
                               qngss_buffer_t pExisting, qngss_buffer_t pNew,
                               const unsigned char* pAuthenticated,
                               const qngss_OID_desc* pMechOid) {
    if (pNew == nullptr || pAuthenticated == nullptr || pMechOid == nullptr) {
        return Fail(mapper, pMinorStatus, QNAT_ST_BAD_INPUT);
    }
    pNew->length = 0;
    pNew->value = nullptr;

    OM_uint32 minor = 0;
    const char* mechName = nullptr;
    // The OID leads to the mechanism name, the name to the OID text, and the text to the DER form.
    // Each step needs the result of the one before and reports its own minor status on failure.
    if (gssp_oid_to_mechstr(&minor, pMechOid, &mechName) != 0 || mechName == nullptr) {
        return Fail(mapper, pMinorStatus, minor);
    }
    const char* oidText = nullptr;
    if (gssp_mechstr_to_oidstr(&minor, mechName, &oidText) != 0 || oidText == nullptr) {
        return Fail(mapper, pMinorStatus, minor);
    }
    OM_uint32 derLength = 0;
    unsigned char* der = nullptr;
    if (gssp_oidstr_to_oidder(&minor, 1, 0, oidText, &derLength, &der) != 0) {
        return Fail(mapper, pMinorStatus, minor);
    }

    // Existing attributes records learn the authenticated flag.
    bool updated = false;
    if (pExisting != nullptr && pExisting->value != nullptr && pExisting->length != 0) {
        auto* base = static_cast<unsigned char*>(pExisting->value);
        std::size_t pos = 0;
        // pos never passes the length, because a record that claims more than remains ends the
        // walk, so the subtraction cannot wrap.
        while (pExisting->length - pos >= 4) {
            std::uint16_t id = 0;
            std::uint16_t len = 0;
            std::memcpy(&id, base + pos, 2);
            std::memcpy(&len, base + pos + 2, 2);
            if (len < 4 || len > pExisting->length - pos) {
                break;  // a record that claims no room or more than remains ends the walk
            }
            // The size test keeps the writes below inside the record. The walk goes on afterwards,
            // so every attributes record in the buffer is updated, not just the first.
            if (id == QNGSS_DATA_ATTRIBUTES && len >= QNGSS_ATTRIBUTES_RECORD_SIZE) {
                const std::uint16_t two = 2;
                // Changes the caller's buffer in place: the attribute length becomes 2 and the
                // flag at offset 7 is set. The authorized flag just before it keeps its value.
                std::memcpy(base + pos + 4, &two, 2);
                base[pos + 7] = *pAuthenticated;
                updated = true;
            }
            pos += len;
        }
    }

    const std::string_view name(mechName);
    const std::string_view oid(oidText);
    const std::string_view derView(reinterpret_cast<const char*>(der), derLength);
    // A new attributes record is counted only when no existing one took the flag, and the write
    // below tests the same condition.
    const std::size_t total = (updated ? 0 : QNGSS_ATTRIBUTES_RECORD_SIZE) +
                              RecordSize(name.size(), 7) + RecordSize(oid.size(), 7) +
                              RecordSize(derView.size(), 7);
    auto* buf = static_cast<unsigned char*>(std::calloc(1, total));
    if (buf == nullptr) {
        std::free(der);
        return Fail(mapper, pMinorStatus, QNAT_ST_NO_MEMORY);
    }
    std::size_t used = 0;
    if (!updated) {
        used += InsertAttributes(buf, total, 2, 0, *pAuthenticated);
    }
    used += InsertItem(buf + used, total - used, QNGSS_DATA_MECHNAME_UTF8, name, 7);
    used += InsertItem(buf + used, total - used, QNGSS_DATA_MECHOIDSTR_UTF8, oid, 7);
    used += InsertItem(buf + used, total - used, QNGSS_DATA_MECHOIDDER, derView, 7);
    // der must live until here because derView refers to it; InsertItem has copied the bytes by
    // now.
    std::free(der);
    pNew->value = buf;
    pNew->length = used;
    return Done(mapper, pMinorStatus);
}

}  // extern "C"
