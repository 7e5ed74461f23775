// Configuration cache, whole-file locks, mechanism property sets, user
// properties with the policy helpers, and the credential token.
#include "qngss/qngss_cache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "qngss/asn1_gsspasn.h"
#include "qngss/builtin_dh_primes.h"
#include "qngss/cfg_tree_codes.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_cache_internal.h"
#include "qngss/qngss_init_state.h"

using gssp_internal::fail;
using gssp_internal::ok;
namespace codes = qngss_codes;

namespace {

// Both statuses join a calling error to a routine failure, so a caller testing for either part
// sees it. This one answers a missing input such as a null handle or callback, and kWriteFailure
// answers a null output pointer.
constexpr OM_uint32 kReadWrite = QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE;
constexpr OM_uint32 kWriteFailure = QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE;

// ---- cache ---------------------------------------------------------------------

bool Valid(const gssp_cache_desc* c) {
    // The tag stands at both ends of the struct, so a pointer to something else, or a struct whose
    // end was overwritten, fails the test. The caller must rule out null first, because c is read
    // straight away.
    return c->uHeader == GSSP_CACHE_TAG && c->uTrailer == GSSP_CACHE_TAG;
}

// The destructor callback sees only the data. The header belongs to the cache and is freed here,
// so the entry must already be off the list or the whole list must be going away.
void Destroy(gssp_cache_desc* c, gssp_cache_header_desc* e) {
    c->pfDtor(e->pData);
    std::free(e);
}

// Builds a new newest entry; the old head loses the cache's reference.
void BuildEntry(gssp_cache_desc* c) {
    // The new entry is complete before the list is touched. If the allocation or the constructor
    // fails, the function returns with the old head in place, and the cache goes on serving the
    // previous data after a failed update.
    auto* e = static_cast<gssp_cache_header_desc*>(std::calloc(1, sizeof(gssp_cache_header_desc)));
    if (e == nullptr) {
        return;
    }
    e->pData = c->pfCtor(c->tcfgHandle);
    if (e->pData == nullptr) {
        std::free(e);
        return;
    }
    // This first reference is the cache's own and lasts for as long as the entry is the head.
    // Callers add theirs on top, so a head with two users has a count of 3.
    e->uRefCount = 1;
    gssp_cache_header_desc* old = c->pHead;
    e->pNext = old;
    c->pHead = e;
    // Once replaced, the old head is kept alive by its callers alone. With two users its count
    // drops from 3 to 2 and it stays linked behind the new head, so their releases can still find
    // it. With no users it drops from 1 to 0 and is unlinked and destroyed at once.
    if (old != nullptr && --old->uRefCount == 0) {
        e->pNext = old->pNext;
        Destroy(c, old);
    }
}

// Registered by gssp_create_cache with the cache as closure, so a configuration update rebuilds
// the data by adding a new head. Other phases are ignored, which means the constructor runs once
// per update and not once per phase.
QngssHeader_t* FileUpdate(tcfg_phase_t phase, void* closure) {
    if (phase == TCFG_UPDATE_UPDATE && closure != nullptr) {
        BuildEntry(static_cast<gssp_cache_desc*>(closure));
    }
    return nullptr;
}

// Used in place of FileUpdate when the configuration handle is an image. It builds nothing, so
// such a cache keeps the single entry made at creation.
QngssHeader_t* ImageUpdate(tcfg_phase_t, void*) {
    return nullptr;
}

// Shared entry check of the calls that take a handle. A null handle gets the calling error, while
// a handle with wrong tags gets a plain failure. The minor status is set only on failure here, as
// the success path leaves it to the caller's final ok().
OM_uint32 CheckCache(OM_uint32* pMinorStatus, const gssp_cache_desc* c) {
    if (c == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, kReadWrite);
    }
    if (!Valid(c)) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_FAILURE);
    }
    return QNGSS_S_COMPLETE;
}

// ---- file locks -----------------------------------------------------------------

OM_uint32 FileLock(OM_uint32* pMinorStatus, int fd, int cmd, short type) {
    // A start of 0 with a length of 0 covers the file to its end, including bytes appended later.
    // These fcntl locks belong to the process and not to the descriptor: closing another
    // descriptor of the same file in this process drops them, and two threads of one process do
    // not exclude each other.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    // errno is turned into the minor status before another call can change it. With the waiting
    // command, a signal may end the wait, and that comes back as a failure with the lock not held.
    if (::fcntl(fd, cmd, &fl) != 0) {
        return fail(pMinorStatus, QNGSS_MINOR_FROM_ERRNO(errno), QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

// ---- property sets ----------------------------------------------------------------

struct Record {
    // Owns the record that gssp_inquire_one_mech_property hands out and frees it on scope exit.
    // Type() reads through p, so callers check p for null first.
    qngss_data_mech_prop_t* p = nullptr;
    ~Record() { std::free(p); }
    std::uint32_t Type() const { return p->qngss_Type; }
};

// The record with that id of the mechanism, or an empty Record.
Record Fetch(const qngss_OID_desc* oid, OM_uint32 id) {
    Record r;
    OM_uint32 minor = 0;
    // A failed inquiry and an absent property look the same to the callers: both give an empty
    // Record. The pointer is reset so that the destructor has nothing to free after a failure.
    if (QNGSS_ERROR(gssp_inquire_one_mech_property(&minor, oid, id, &r.p))) {
        r.p = nullptr;
    }
    return r;
}

// Text form of a record: its text, "yes"/"no", or the decimal integer.
// *pPresent tells whether the record exists; nullopt-like false on memory.
bool TextOf(const qngss_OID_desc* oid, OM_uint32 id, std::string* out, bool* present) {
    Record r = Fetch(oid, id);
    *present = r.p != nullptr;
    if (r.p == nullptr) {
        return true;
    }
    switch (r.Type()) {
        case QNGSS_DATA_TYPE_STRING: {
            // The text lies inside the record itself, 10 bytes from its start, and its stated
            // length is not taken on faith. With a record length of 14 and a stated text length of
            // 9, 10 + 9 exceeds 14, so n becomes 4. A record of 10 bytes or fewer gives an empty
            // text.
            const std::size_t recLen = r.p->qngss_Length;
            std::size_t n = r.p->qngss_Value.String.Length;
            constexpr std::size_t kTextOffset = 10;
            if (kTextOffset + n > recLen) {
                n = recLen > kTextOffset ? recLen - kTextOffset : 0;
            }
            out->assign(reinterpret_cast<const char*>(r.p) + kTextOffset, n);
            break;
        }
        case QNGSS_DATA_TYPE_BOOLEAN:
            *out = r.p->qngss_Value.Boolean != 0 ? "yes" : "no";
            break;
        default:
            *out = std::to_string(r.p->qngss_Value.Int);
            break;
    }
    return true;
}

// An absent record, one of another type, or a value other than exactly 1 counts as 0, so a flag is
// on only when the configuration says so in the boolean type.
OM_uint32 BoolOf(const qngss_OID_desc* oid, OM_uint32 id) {
    Record r = Fetch(oid, id);
    return r.p != nullptr && r.Type() == QNGSS_DATA_TYPE_BOOLEAN && r.p->qngss_Value.Boolean == 1
               ? 1
               : 0;
}

// Three outcomes share one number: 0 for an absent record, -1 for a record that is not an integer,
// and otherwise the value. A caller that must tell an absent record from a stored 0 passes
// present, as FillLdap does for the port.
int32_t IntOf(const qngss_OID_desc* oid, OM_uint32 id, bool* present = nullptr) {
    Record r = Fetch(oid, id);
    if (present != nullptr) {
        *present = r.p != nullptr;
    }
    if (r.p == nullptr) {
        return 0;
    }
    return r.Type() == QNGSS_DATA_TYPE_INT ? r.p->qngss_Value.Int : -1;
}

// How an absent or empty text becomes a field.
enum class Empty { Keep, Null };

// Filling a set's texts; remembers the first memory failure.
struct TextFiller {
    // One filler serves a whole set. bOk only ever goes from true to false in Text, so the caller
    // can fill many fields and test once at the end.
    const qngss_OID_desc* oid;
    bool bOk = true;

    // Looks the property up and stores a malloc'd copy that the set then owns. With Empty::Keep a
    // present but empty text becomes "", with Empty::Null it leaves the field alone. The
    // absentValue is used only when the property does not exist, not when it is empty. The field
    // must be null on entry, because an earlier value would not be freed.
    void Text(char** field, OM_uint32 id, Empty empty = Empty::Keep,
              const char* absentValue = nullptr) {
        std::string s;
        bool present = false;
        TextOf(oid, id, &s, &present);
        const char* value = nullptr;
        if (present && !(empty == Empty::Null && s.empty())) {
            value = s.c_str();
        } else if (!present && absentValue != nullptr) {
            value = absentValue;
        }
        // Leaving the field untouched means null here, since the sets come from calloc. This is
        // not a memory failure, so bOk stays as it is.
        if (value == nullptr) {
            return;
        }
        *field = strdup(value);
        bOk = bOk && *field != nullptr;
    }
};

unsigned HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    // 16 is the first value that cannot be a digit, so ParseHex can detect bad input by testing
    // for more than 15.
    return 16;
}

// Hex pairs into bytes (a final unpaired digit ignored); false on a bad
// digit, an empty result or more than the buffer holds.
bool ParseHex(const std::string& text, unsigned char* out, std::size_t cap, std::size_t* n) {
    // Half the length, rounded down, is the byte count: "05a" has 3 digits, gives 1 pair and
    // yields the single byte 5. On a bad digit the bytes before it have already been written to
    // out while *n is not set, so callers that must keep their old data parse into a scratch
    // buffer.
    const std::size_t pairs = text.size() / 2;
    if (pairs == 0 || pairs > cap) {
        return false;
    }
    for (std::size_t i = 0; i < pairs; ++i) {
        const unsigned hi = HexDigit(text[2 * i]);
        const unsigned lo = HexDigit(text[2 * i + 1]);
        if (hi > 15 || lo > 15) {
            return false;
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *n = pairs;
    return true;
}

// The compiled-in group values: the built-in configuration's primes and
// generator 5, big-endian.
void DefaultKey(const char* hex, std::size_t size, gssp_keystring_desc* key) {
    // The buffer is cleared first, so the bytes beyond the parsed value are 0. Length comes from
    // the size argument and not from the parsed count, so the caller must pass the size that
    // belongs to the hex constant.
    std::memset(key, 0, sizeof *key);
    std::size_t n = 0;
    ParseHex(hex, key->Data, sizeof key->Data, &n);
    key->Length = static_cast<OM_uint32>(size);
}

// Fills one group value of a set from its property, starting from the
// compiled-in default. Every set has its own buffer.
void FillKey(const qngss_OID_desc* oid, OM_uint32 id, const char* defaultHex, std::size_t size,
             bool isGenerator640, gssp_keystring_desc* key) {
    // The default goes in first, so each early exit below leaves a usable value: property absent,
    // text too long, or text that is not hex.
    DefaultKey(defaultHex, size, key);
    std::string text;
    bool present = false;
    TextOf(oid, id, &text, &present);
    if (!present) {
        return;
    }
    // A generator written least significant byte first.
    if (isGenerator640 && text.size() == 160 && text.compare(0, 2, "05") == 0 &&
        text.find_first_not_of('0', 2) == std::string::npos) {
        // For the 640-bit generator, 160 digits starting with "05" and otherwise zero are the
        // number 5 with its lowest byte first. The replacement has the same 80 bytes with 05 at
        // the end, which is the big-endian order of the other values.
        text = std::string(158, '0') + "05";
    }
    if (text.size() > 2 * GSSP_KEYSTRING_MAX) {
        return;
    }
    // Parsing into a local buffer keeps the default whole when a bad digit turns up halfway
    // through. Only a complete parse replaces the data and its length.
    unsigned char bytes[GSSP_KEYSTRING_MAX];
    std::size_t n = 0;
    if (ParseHex(text, bytes, sizeof bytes, &n)) {
        std::memcpy(key->Data, bytes, n);
        key->Length = static_cast<OM_uint32>(n);
    }
}

bool HasAll(int count, const gssp_attribute_desc* attrs, std::initializer_list<const char*> names) {
    // Every wanted name must occur among the attributes, in whatever order and case; extra
    // attributes do no harm. A null list satisfies no name, because the inner loop then never
    // runs.
    for (const char* want : names) {
        bool found = false;
        for (int i = 0; attrs != nullptr && i < count && !found; ++i) {
            found =
                attrs[i].AttributeName != nullptr && strcasecmp(attrs[i].AttributeName, want) == 0;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Element walk callback: the set under construction comes as the context.
void RegisterCanons(void* context, const char* elementName, int count, gssp_attribute_t attrs) {
    auto* set = static_cast<gssp_mechprops_desc*>(context);
    if (set == nullptr || elementName == nullptr) {
        return;
    }
    // Elements that lack one of the listed attributes are passed over without an error. The flags
    // are only ever set here, never cleared, so one matching element is enough and the order of
    // the elements does not matter.
    if (strcasecmp(elementName, "IdentityMap") == 0 &&
        HasAll(count, attrs, {"Match", "Pattern", "BindName", "DatabaseName"})) {
        set->LdapNeedcanon = 1;
    } else if (strcasecmp(elementName, "IdentitySearch") == 0 &&
               HasAll(count, attrs,
                      {"Match", "Base", "Scope", "Filter", "BindName", "DatabaseName"})) {
        set->LdapNeedcanon = 1;
        // This overrides the value that FillLdap took from property 44, and it works only because
        // the element walk in gssp_get_mechprops runs after FillLdap.
        set->LdapService.ts_svcbindrqd = 1;
    }
}

// The walk's callback type decides what the callback answers (nothing or a
// status the walk ignores).
using CallbackResult = std::invoke_result_t<std::remove_pointer_t<qngss_element_callback_t>, void*,
                                            const char*, int, gssp_attribute_t>;

// Adapter with the exact signature the walk expects. The value-initialized return compiles for a
// void result as well as for a status, where it gives zero.
CallbackResult gsspprops_ldap_registercanons(void* context, const char* elementName, int count,
                                             gssp_attribute_t attrs) {
    RegisterCanons(context, elementName, count, attrs);
    return CallbackResult();
}

void Wipe(char* p) {
    if (p != nullptr) {
        // OPENSSL_cleanse is used because a plain memset just before free may be optimized away.
        // The length comes from strlen, so the text must still be terminated and not yet freed.
        OPENSSL_cleanse(p, std::strlen(p));
    }
}

void FillLdap(TextFiller& t, const qngss_OID_desc* oid, const char* mechName,
              qns_ldap_service_t& s) {
    // The service name is derived and not configured: a mechanism called "abc" gets "default_abc".
    // It needs its own copy because FreeLdap frees it like the other texts.
    s.ts_servicename = strdup((std::string("default_") + mechName).c_str());
    t.bOk = t.bOk && s.ts_servicename != nullptr;
    t.Text(&s.ts_server, 28);
    bool present = false;
    const int32_t port = IntOf(oid, 29, &present);
    // An absent port stays 0, while a negative one falls back to 389, the standard LDAP port.
    // IntOf answers -1 for a record that is not an integer, so a port stored as text also ends up
    // as 389.
    s.ts_port = !present ? 0 : (port < 0 ? 389 : port);
    t.Text(&s.ts_realm, 30);
    t.Text(&s.ts_systemfqdn, 31, Empty::Null);
    t.Text(&s.ts_basefqdn, 32, Empty::Keep, "");
    // The base can be null here only if its strdup failed, since an absent property gives "". The
    // empty string keeps the copies below from reading null; bOk already holds the failure.
    const char* base = s.ts_basefqdn != nullptr ? s.ts_basefqdn : "";
    t.Text(&s.ts_grpbasefqdn, 34, Empty::Null);
    t.Text(&s.ts_userbasefqdn, 35, Empty::Null);
    // Group and user searches start at the general base unless they have one of their own. Each
    // gets a separate copy, as sharing the pointer would make FreeLdap free it twice.
    for (char** f : {&s.ts_grpbasefqdn, &s.ts_userbasefqdn}) {
        if (*f == nullptr) {
            *f = strdup(base);
            t.bOk = t.bOk && *f != nullptr;
        }
    }
    qns_ldap_options_t& o = s.ts_ldapoptions;
    t.Text(&o.tl_ldaprefer, 36);
    t.Text(&o.tl_ldapderef, 37);
    o.tl_ldapdebug = IntOf(oid, 38);
    o.tl_ldaprebind = BoolOf(oid, 39);
    t.Text(&o.tl_ldapsaslsecprops, 56, Empty::Null);
    qns_ldap_tlsprops_t& tls = o.tl_tlsprops;
    t.Text(&tls.tt_cacert, 47, Empty::Null);
    t.Text(&tls.tt_cacertdir, 48, Empty::Null);
    t.Text(&tls.tt_cert, 49, Empty::Null);
    t.Text(&tls.tt_key, 50, Empty::Null);
    t.Text(&tls.tt_randfile, 51, Empty::Null);
    t.Text(&tls.tt_reqcert, 52);
    t.Text(&tls.tt_ciphersuite, 53, Empty::Null);
    t.Text(&tls.tt_crlcheck, 54);
    o.tl_unsafeserverconnect = BoolOf(oid, 57);
    t.Text(&s.ts_mechanism, 43);
    s.ts_svcbindrqd = BoolOf(oid, 44);
    s.ts_usetls = BoolOf(oid, 45);
    t.Text(&s.ts_svcfqdn, 46, Empty::Keep, "");
    t.Text(&s.ts_svcpassword, 42);
    s.ts_svcpasswdprot = BoolOf(oid, 55);
    t.Text(&s.ts_svcpasswdfile, 117, Empty::Keep, "");
}

void FreeLdap(qns_ldap_service_t& s) {
    // Frees the texts without resetting the pointers, so the structure must not be used
    // afterwards. Fields that were never filled are null from calloc, which free accepts. A text
    // field added to the service needs an entry here too.
    qns_ldap_tlsprops_t& tls = s.ts_ldapoptions.tl_tlsprops;
    for (char* p : {s.ts_servicename,
                    s.ts_server,
                    s.ts_realm,
                    s.ts_systemfqdn,
                    s.ts_basefqdn,
                    s.ts_grpbasefqdn,
                    s.ts_userbasefqdn,
                    s.ts_ldapoptions.tl_ldaprefer,
                    s.ts_ldapoptions.tl_ldapderef,
                    s.ts_ldapoptions.tl_ldapsaslsecprops,
                    tls.tt_cacert,
                    tls.tt_cacertdir,
                    tls.tt_cert,
                    tls.tt_key,
                    tls.tt_randfile,
                    tls.tt_reqcert,
                    tls.tt_ciphersuite,
                    tls.tt_crlcheck,
                    s.ts_randomdev,
                    s.ts_mechanism,
                    s.ts_svcfqdn,
                    s.ts_svcpasswdfile}) {
        std::free(p);
    }
    // The password must have been wiped before this point, which gssp_release_mechprops ensures by
    // calling WipeMechpropsSecrets first.
    std::free(s.ts_svcpassword);
}

// ---- user properties --------------------------------------------------------------

std::uint16_t Get16(const unsigned char* p) {
    // memcpy is used because the records in the buffer may start at odd addresses, where a direct
    // 16-bit read is not allowed on every platform. The value is taken in the host's byte order.
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Replaces a text field with a fresh copy of n octets; false on memory.
bool SetText(char** field, const unsigned char* text, std::size_t n) {
    // The old text is freed only once the new copy exists, so a failed allocation leaves the field
    // as it was. The field must therefore be null or point to malloc'd memory on entry. The input
    // need not be terminated; the extra byte holds the terminator.
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    std::free(*field);
    *field = copy;
    return true;
}

void FreeRecordFields(qngss_user_properties_desc& r) {
    // Frees only what the record owns. user_name and user_properties are borrowed from the caller
    // of qngss_INT_ParseUserProperties and are left alone.
    std::free(r.username);
    std::free(r.profile);
    std::free(r.authuser);
    std::free(r.mechname);
    std::free(r.service);
    gssp_release_buffer(nullptr, &r.proxy_user_props);
    r.username = r.profile = r.authuser = r.mechname = r.service = nullptr;
}

}  // namespace

namespace qngss_cache {

void WipeMechpropsSecrets(gssp_mechprops_desc& set) {
    // Overwrites the two passwords in place and keeps the memory allocated. The set can still be
    // released normally, but both texts read as empty afterwards.
    Wipe(set.PrivateKeyPasswd);
    Wipe(set.LdapService.ts_svcpassword);
}

}  // namespace qngss_cache

extern "C" {

// ---- cache ---------------------------------------------------------------------------

OM_uint32 gssp_create_cache(OM_uint32* pMinorStatus, gssp_cache_constructor_f pfCtor,
                            gssp_cache_destructor_f pfDtor, gssp_cache_handle_t* ppCache) {
    if (pfCtor == nullptr || pfDtor == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, kReadWrite);
    }
    if (ppCache == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, kWriteFailure);
    }
    *ppCache = nullptr;
    auto* c = static_cast<gssp_cache_desc*>(std::calloc(1, sizeof(gssp_cache_desc)));
    if (c == nullptr) {
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    c->pfCtor = pfCtor;
    c->pfDtor = pfDtor;
    // The cache works on its own duplicate of the global handle, which is also what it locks and
    // closes, so its lifetime does not depend on the global one. A missing global handle and a
    // failed duplication are reported alike.
    c->tcfgHandle = pTcfgHandle != nullptr ? TcfgDuplicateHandle(pTcfgHandle) : nullptr;
    if (c->tcfgHandle == nullptr) {
        std::free(c);
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    int isImage = 0;
    // The kind of configuration decides the callback: a file can change and needs FileUpdate, an
    // image gets the one that does nothing. The cache itself is the closure, so its address must
    // stay the same while the callback is registered.
    if (TcfgIsImage(c->tcfgHandle, &isImage) != TCFG_OK ||
        TcfgRegisterUpdateCallback(c->tcfgHandle, isImage ? ImageUpdate : FileUpdate, c) !=
            TCFG_OK) {
        TcfgCloseFile(c->tcfgHandle);
        std::free(c);
        return fail(pMinorStatus, codes::kNoHandle, QNGSS_S_FAILURE);
    }
    c->uHeader = GSSP_CACHE_TAG;
    c->uTrailer = GSSP_CACHE_TAG;
    // The first entry is built right away, so a successful creation means there is data to
    // acquire. A constructor that returns null leaves the head null, and the creation fails with
    // the no-memory code whatever the constructor's own reason was.
    BuildEntry(c);
    if (c->pHead == nullptr) {
        TcfgCloseFile(c->tcfgHandle);
        std::free(c);
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    *ppCache = c;
    return ok(pMinorStatus);
}

OM_uint32 gssp_acquire_cache_entry(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache,
                                   gssp_cache_data_t* ppData) {
    if (const OM_uint32 major = CheckCache(pMinorStatus, pCache); major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (ppData == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, kWriteFailure);
    }
    // The lock keeps the head from being replaced and destroyed between reading the pointer and
    // counting the new reference. After the unlock an update may put a new head in front, but this
    // entry stays alive through the count, so its data can be handed out.
    if (TcfgLock(pCache->tcfgHandle) != TCFG_OK) {
        return fail(pMinorStatus, codes::kCacheLock, QNGSS_S_FAILURE);
    }
    gssp_cache_header_desc* head = pCache->pHead;
    if (head != nullptr) {
        ++head->uRefCount;
    }
    if (TcfgUnlock(pCache->tcfgHandle) != TCFG_OK) {
        return fail(pMinorStatus, codes::kCacheUnlock, QNGSS_S_FAILURE);
    }
    if (head == nullptr) {
        return fail(pMinorStatus, codes::kCacheNotOwned, QNGSS_S_FAILURE);
    }
    *ppData = head->pData;
    return ok(pMinorStatus);
}

// Entries are found by their data pointer, so the caller must pass back exactly what
// gssp_acquire_cache_entry gave, once for each acquire. Data that matches no entry gives
// kCacheNotOwned.
OM_uint32 gssp_release_cache_entry(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache,
                                   gssp_cache_data_t pData) {
    if (const OM_uint32 major = CheckCache(pMinorStatus, pCache); major != QNGSS_S_COMPLETE) {
        return major;
    }
    if (pData == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, kReadWrite);
    }
    if (TcfgLock(pCache->tcfgHandle) != TCFG_OK) {
        return fail(pMinorStatus, codes::kCacheLock, QNGSS_S_FAILURE);
    }
    OM_uint32 minor = codes::kCacheNotOwned;
    gssp_cache_header_desc* head = pCache->pHead;
    if (head != nullptr && head->pData == pData) {
        // On the head, a count of 1 is the cache's own reference, so no caller holds the entry and
        // there is nothing to give back. Refusing here keeps a surplus release from taking away
        // the current data.
        if (head->uRefCount <= 1) {
            minor = codes::kCacheActiveEntry;
        } else {
            --head->uRefCount;
            minor = codes::kSuccess;
        }
    } else {
        // Older entries no longer have the cache's reference, so their last user takes the count
        // to 0 and the entry goes. The loop looks one entry ahead because unlinking needs the
        // predecessor; the head was already handled above.
        for (gssp_cache_header_desc* prev = head; prev != nullptr && prev->pNext != nullptr;
             prev = prev->pNext) {
            gssp_cache_header_desc* e = prev->pNext;
            if (e->pData != pData) {
                continue;
            }
            if (--e->uRefCount == 0) {
                prev->pNext = e->pNext;
                Destroy(pCache, e);
            }
            minor = codes::kSuccess;
            break;
        }
    }
    // The result is only reported after the unlock, so an unknown or unowned entry does not leave
    // the configuration locked.
    if (TcfgUnlock(pCache->tcfgHandle) != TCFG_OK) {
        return fail(pMinorStatus, codes::kCacheUnlock, QNGSS_S_FAILURE);
    }
    if (minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_display_cache(OM_uint32* pMinorStatus, gssp_cache_handle_t pCache) {
    if (const OM_uint32 major = CheckCache(pMinorStatus, pCache); major != QNGSS_S_COMPLETE) {
        return major;
    }
    std::printf("Cache %p: pfCtor=%p pfDtor=%p tcfgHandle=%p pHead=%p\n",
                static_cast<void*>(pCache), reinterpret_cast<void*>(pCache->pfCtor),
                reinterpret_cast<void*>(pCache->pfDtor), static_cast<void*>(pCache->tcfgHandle),
                static_cast<void*>(pCache->pHead));
    for (gssp_cache_header_desc* e = pCache->pHead; e != nullptr; e = e->pNext) {
        std::printf("  Entry %p: pNext=%p, pData=%p, uRefCount=%u\n", static_cast<void*>(e),
                    static_cast<void*>(e->pNext), e->pData, e->uRefCount);
    }
    return ok(pMinorStatus);
}

void gssp_destroy_cache(gssp_cache_handle_t pCache) {
    if (pCache == nullptr || !Valid(pCache)) {
        return;
    }
    // Entries go whatever their count, so data acquired earlier must no longer be in use. The next
    // pointer is read before Destroy frees the header that holds it.
    for (gssp_cache_header_desc* e = pCache->pHead; e != nullptr;) {
        gssp_cache_header_desc* next = e->pNext;
        Destroy(pCache, e);
        e = next;
    }
    // The handle is closed after the entries are gone, since their data was built from it.
    TcfgCloseFile(pCache->tcfgHandle);
    pCache->uHeader = 0;
    pCache->uTrailer = 0;
    std::free(pCache);
}

gssp_cache_handle_t qngss_INT_GetConfigCache(void) {
    return qngss_init::State().pCache;
}

// ---- file locks -----------------------------------------------------------------------

OM_uint32 gssp_lock_file_exclusive(OM_uint32* pMinorStatus, int fd) {
    // Waits until the lock is free. The descriptor must be open for writing, or fcntl refuses a
    // write lock.
    return FileLock(pMinorStatus, fd, F_SETLKW, F_WRLCK);
}

OM_uint32 gssp_lock_file_shared(OM_uint32* pMinorStatus, int fd) {
    // Several processes may hold this lock at once, but not beside an exclusive one. The
    // descriptor must be open for reading.
    return FileLock(pMinorStatus, fd, F_SETLKW, F_RDLCK);
}

OM_uint32 gssp_unlock_file(OM_uint32* pMinorStatus, int fd) {
    // Giving up a lock never has to wait for another process, so the non-waiting command is
    // enough.
    return FileLock(pMinorStatus, fd, F_SETLK, F_UNLCK);
}

// ---- property sets -----------------------------------------------------------------

OM_uint32 gssp_get_mechprops(OM_uint32* pMinorStatus, const char* pszMechName,
                             gssp_mechprops_t* ppProps) {
    // Builds the set in a fixed order: plain properties, LDAP service, key material, element walk,
    // then the key table and JWT settings. A null or empty name and a null output get the same
    // answer.
    if (pszMechName == nullptr || *pszMechName == '\0' || ppProps == nullptr) {
        return fail(pMinorStatus, codes::kNoMechPropertiesIndex, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    qngss_OID oid = nullptr;
    const OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, pszMechName, &oid);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    auto* set = static_cast<gssp_mechprops_desc*>(std::calloc(1, sizeof(gssp_mechprops_desc)));
    if (set == nullptr) {
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    *ppProps = set;
    // The set has already been handed to the caller at this point. If a later step fails, the
    // partly filled set is still the caller's and must go to gssp_release_mechprops. Failures
    // before this point leave *ppProps untouched.
    set->MechName = strdup(pszMechName);
    // The OID pointer is kept as gssp_mechstr_to_oid returned it and is not freed with the set.
    set->MechOID = oid;
    TextFiller t{oid};
    // The filler starts out with the result of the name copy, so the test further down covers that
    // allocation too.
    t.bOk = set->MechName != nullptr;
    set->AuthenticationSupported = BoolOf(oid, 2);
    set->AuthorizationSupported = BoolOf(oid, 3);
    set->SingleSignOnSupported = BoolOf(oid, 8);
    set->MechanismEnabled = BoolOf(oid, 1);
    set->DefaultMechanism = BoolOf(oid, 16);
    set->MechanismRank = IntOf(oid, 17);
    set->GenerateCredentialFromLogon = BoolOf(oid, 41);
    set->DelegateCredentials = BoolOf(oid, 18);
    set->MutualAuthentication = BoolOf(oid, 19);
    set->ReplayDetection = BoolOf(oid, 20);
    set->OutOfSequenceDetection = BoolOf(oid, 33);
    set->ConfidentialityDesired = BoolOf(oid, 21);
    set->IntegrityDesired = BoolOf(oid, 22);
    set->AnonymousAuthentication = BoolOf(oid, 23);
    set->DesiredContextTime = IntOf(oid, 24);
    set->DesiredCredentialTime = IntOf(oid, 25);
    set->CredentialUsage = IntOf(oid, 26);
    set->UseLdapConfig = BoolOf(oid, 58);
    FillLdap(t, oid, pszMechName, set->LdapService);
    set->ProxySupported = BoolOf(oid, 59);
    t.Text(&set->CertFile, 60, Empty::Null);
    t.Text(&set->PrivateKeyFile, 61, Empty::Null);
    t.Text(&set->PrivateKeyPasswd, 62);
    set->PrivateKeyPasswdProtected = BoolOf(oid, 63);
    t.Text(&set->CACertFile, 64, Empty::Null);
    t.Text(&set->CACertDir, 65, Empty::Null);
    std::string hash;
    bool present = false;
    TextOf(oid, 66, &hash, &present);
    // The comparison ignores case. An absent property leaves the string empty, and that or an
    // unknown name matches neither branch, so SigningHashAlg keeps its zero from calloc.
    if (strcasecmp(hash.c_str(), "SHA256") == 0) {
        set->SigningHashAlg = ALG_DIGEST_SHA256;
    } else if (strcasecmp(hash.c_str(), "SHA512") == 0) {
        set->SigningHashAlg = ALG_DIGEST_SHA512;
    }
    set->CredentialIsUPN = BoolOf(oid, 67);
    // Each value pairs a property with its built-in default and the size of that default. Only the
    // 640-bit generator passes true, as that is the one value accepted in reversed byte order.
    FillKey(oid, 100, QNGSS_BUILTIN_DH_P640, GSSP_DHKEY_SIZE, false, &set->DHKeyP);
    FillKey(oid, 101, QNGSS_BUILTIN_DH_G640, GSSP_DHKEY_SIZE, true, &set->DHKeyG);
    FillKey(oid, 102, QNGSS_BUILTIN_DH_P2048, GSSP_DHKEY2048_SIZE, false, &set->DHKeyP2048);
    FillKey(oid, 103, QNGSS_BUILTIN_DH_G2048, GSSP_DHKEY2048_SIZE, false, &set->DHKeyG2048);
    AlgQOP qop{};
    // Asks for the mechanism's counterpart of QOP 0. A failure is not an error for the set;
    // MechQop then stays zero, and the null minor pointer keeps the caller's status out of it.
    if (gssp_mechqop_to_algqop(nullptr, oid, 0, &qop) == QNGSS_S_COMPLETE) {
        set->MechQop = qop;
    }
    // Allocation failures so far are reported before the walk begins. The same test is repeated at
    // the end for the texts filled after it.
    if (!t.bOk) {
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    // The set travels as the context to RegisterCanons, which raises the LDAP flags. It has to run
    // after FillLdap, which would otherwise overwrite the service bind flag.
    const OM_uint32 walk =
        gssp_inquire_elements_for_mech(pMinorStatus, oid, set, gsspprops_ldap_registercanons);
    if (walk != QNGSS_S_COMPLETE) {
        return walk;
    }
    t.Text(&set->QuendralKeyTab, 110);
    set->MechanismIgnoresQop = BoolOf(oid, 111);
    t.Text(&set->JWTDecryptionKeyFile, 114);
    t.Text(&set->JWTVerificationKeyFile, 115);
    set->JWTSkewTime = IntOf(oid, 116);
    t.Text(&set->JWTKeyDirectory, 118);
    set->JWTKeyCacheRefreshTime = IntOf(oid, 123);
    set->JWTRestAPITimeLimit = IntOf(oid, 124);
    set->JWTRestAPITimeOutValue = IntOf(oid, 125);
    if (!t.bOk) {
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 gssp_release_mechprops(OM_uint32* pMinorStatus, gssp_mechprops_t pProps) {
    if (pProps != nullptr) {
        // Wiping comes first because it reads the passwords through pointers that the following
        // calls free. A null set is accepted and counts as success.
        qngss_cache::WipeMechpropsSecrets(*pProps);
        FreeLdap(pProps->LdapService);
        for (char* p :
             {pProps->MechName, pProps->CertFile, pProps->PrivateKeyFile, pProps->CACertFile,
              pProps->CACertDir, pProps->QuendralKeyTab, pProps->JWTDecryptionKeyFile,
              pProps->JWTVerificationKeyFile, pProps->JWTKeyDirectory}) {
            std::free(p);
        }
        std::free(pProps->PrivateKeyPasswd);
        std::free(pProps);
    }
    return ok(pMinorStatus);
}

// ---- user properties and policy -------------------------------------------------------

OM_uint32 qngss_INT_ParseUserProperties(const qngss_buffer_desc* pBuffer, qngss_name_t pName,
                                        qngss_user_properties_t pRecord) {
    if (pBuffer == nullptr || pRecord == nullptr) {
        return codes::kInvalidArgument;
    }
    // The name and the buffer are borrowed, not copied, so both must outlive the record. The text
    // fields and the proxy buffer are owned, and values already in them are freed when replaced,
    // so a fresh record must start zeroed.
    pRecord->user_name = pName;
    pRecord->user_properties = const_cast<qngss_buffer_t>(pBuffer);
    const auto* base = static_cast<const unsigned char*>(pBuffer->value);
    const std::size_t len = base != nullptr ? pBuffer->length : 0;
    bool haveUser = false;
    // A record is a 16-bit id, a 16-bit length that counts the whole record, and its content. For
    // texts that is a 16-bit text length and the octets: "bob" under id 1 has record length 4 + 2
    // + 3 = 9, and the next record starts 9 bytes on. Fewer than 4 bytes at the end are ignored.
    for (std::size_t off = 0; off + 4 <= len;) {
        const std::uint16_t id = Get16(base + off);
        const std::size_t recLen = Get16(base + off + 2);
        // Only the part of the record inside the buffer is read.
        const std::size_t avail = std::min(recLen, len - off);
        const unsigned char* rec = base + off;
        const auto textOf = [&](const unsigned char** text, std::size_t* n) {
            // The text is cut to what is really there. If a record claims 20 bytes but only 10 are
            // left, avail is 10 and the text gets at most 4 octets. With fewer than 6 bytes there
            // is no text length to read, and the record is skipped without an error.
            if (avail < 6) {
                return false;
            }
            *n = std::min<std::size_t>(Get16(rec + 4), avail - 6);
            *text = rec + 6;
            return true;
        };
        const unsigned char* text = nullptr;
        std::size_t n = 0;
        bool good = true;
        switch (id) {
            case 1:
            case 9:
                if (textOf(&text, &n)) {
                    good = SetText(&pRecord->username, text, n);
                    // An empty user text also counts as given, so the fallback to pName below does
                    // not run for it. When several records name the user, the last one wins.
                    haveUser = true;
                }
                break;
            case 3:
            case 11:
                if (textOf(&text, &n)) {
                    good = SetText(&pRecord->authuser, text, n);
                }
                break;
            case 7:
            case 14:
                if (textOf(&text, &n)) {
                    good = SetText(&pRecord->profile, text, n);
                }
                break;
            case 19:
                if (textOf(&text, &n)) {
                    good = SetText(&pRecord->service, text, n);
                }
                break;
            case 8: {
                // u16 attributes length, then authorized, authenticated and
                // mechanism-policy bytes (within at most 16 bytes).
                unsigned char attrs[16] = {};
                // Copying into a zeroed array means a short record yields 0 for the missing bytes,
                // so a flag is not set unless its byte is present. The flags sit at 6, 7 and 8,
                // after the id, the record length and the attributes length.
                std::memcpy(attrs, rec, std::min<std::size_t>(avail, sizeof attrs));
                pRecord->authorized = attrs[6];
                pRecord->authenticated = attrs[7];
                pRecord->mechpolicyapplied = attrs[8];
                break;
            }
            case 15:
                if (textOf(&text, &n)) {
                    good = SetText(&pRecord->mechname, text, n);
                    if (good) {
                        // The name is resolved at once so that mechname and mechoid stay a pair;
                        // qngss_INT_FillQOP relies on mechoid. An unknown mechanism ends the parse
                        // with its own code, and the fields filled so far remain in the record for
                        // the caller to free.
                        OM_uint32 minor = 0;
                        if (QNGSS_ERROR(gssp_mechstr_to_oid(&minor, pRecord->mechname,
                                                            &pRecord->mechoid))) {
                            return minor;
                        }
                    }
                }
                break;
            case 18:
                if (textOf(&text, &n)) {
                    // malloc(0) may return null, which would look like a memory failure, so an
                    // empty value still asks for 1 byte. The old buffer is released only when the
                    // new copy is ready.
                    void* copy = std::malloc(n > 0 ? n : 1);
                    good = copy != nullptr;
                    if (good) {
                        std::memcpy(copy, text, n);
                        gssp_release_buffer(nullptr, &pRecord->proxy_user_props);
                        pRecord->proxy_user_props = {n, copy};
                    }
                }
                break;
            default:
                break;
        }
        if (!good) {
            // Returning early leaves the earlier fields in the record, and they still have to be
            // freed.
            return codes::kNoMemory;
        }
        // A zero length would never advance; it ends the walk as well.
        if (recLen == 0 || recLen >= len - off) {
            break;
        }
        off += recLen;
    }
    // Without a user record the user name comes from the name object, converted strictly to UTF-8.
    // The converted buffer is only temporary: SetText makes a terminated copy, and the buffer is
    // released whether or not that worked.
    if (!haveUser && pName != nullptr) {
        qngss_buffer_desc utf8{0, nullptr};
        gssp_utf_convert_flags_t flags{GSSP_DEFAULT_FORMAT, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
        OM_uint32 minor = 0;
        if (QNGSS_ERROR(gssp_convertname_utf(&minor, pName, &utf8, &flags))) {
            return minor;
        }
        const bool good =
            SetText(&pRecord->username, static_cast<const unsigned char*>(utf8.value), utf8.length);
        gssp_release_buffer(nullptr, &utf8);
        if (!good) {
            return codes::kNoMemory;
        }
    }
    return codes::kSuccess;
}

void qngss_INT_FreeUserProperties(qngss_user_properties_t* ppRecords) {
    if (ppRecords == nullptr) {
        return;
    }
    // The array ends with a null pointer and was itself allocated, as were the records in it. Both
    // are freed here, so a record that is not on the heap must not be put in such an array.
    for (qngss_user_properties_t* p = ppRecords; *p != nullptr; ++p) {
        FreeRecordFields(**p);
        std::free(*p);
        *p = nullptr;
    }
    std::free(ppRecords);
}

int qngss_INT_IsMechanismRestricted(qngss_policy_t, qngss_user_properties_t pRecord,
                                    const char* const* ppszMechNames) {
    // An empty list sets no restriction. With a non-empty list the user's mechanism must be on it,
    // in whatever case, and a record without a mechanism name counts as restricted.
    if (ppszMechNames == nullptr || ppszMechNames[0] == nullptr) {
        return 0;
    }
    const char* mech = pRecord != nullptr ? pRecord->mechname : nullptr;
    for (const char* const* p = ppszMechNames; *p != nullptr; ++p) {
        if (mech != nullptr && strcasecmp(*p, mech) == 0) {
            return 0;
        }
    }
    return 1;
}

void qngss_INT_FillQOP(qngss_policy_t pPolicy, qngss_user_properties_t pRecord,
                       const char* const* ppszConfQops, const char* const* ppszIntegQops) {
    if (pPolicy == nullptr || pRecord == nullptr) {
        return;
    }
    // Names are resolved for the record's mechanism, and the policy's QOP is only raised, never
    // lowered. Starting at 5, names that stand for 3, 5 and 8 leave it at 8: 3 is passed over, 5
    // counts as applied, 8 replaces it. Names that cannot be resolved are skipped.
    const auto apply = [&](const char* const* names) {
        bool applied = false;
        for (const char* const* p = names; p != nullptr && *p != nullptr; ++p) {
            qngss_buffer_desc name{std::strlen(*p), const_cast<char*>(*p)};
            qngss_qop_t qop = 0;
            if (!QNGSS_ERROR(gssp_qop_string_to_int(nullptr, pRecord->mechoid, &name, &qop)) &&
                qop >= pPolicy->qop) {
                pPolicy->qop = qop;
                applied = true;
            }
        }
        return applied;
    };
    // Confidentiality goes first, and the integrity list is looked at only when no confidentiality
    // name applied. conf_req_flag is therefore raised only for a confidentiality QOP. If neither
    // list applies, the "no QOP found" flag keeps its earlier value.
    if (apply(ppszConfQops)) {
        pPolicy->conf_req_flag = 1;
        pPolicy->flags &= ~QNGSS_POLICY_NO_QOP_FOUND;
    } else if (apply(ppszIntegQops)) {
        pPolicy->flags &= ~QNGSS_POLICY_NO_QOP_FOUND;
    }
}

void qngss_INT_FillOptions(qngss_policy_t pPolicy, qngss_user_properties_t,
                           const char* const* ppszOptions) {
    // Options only add flags; unknown names are ignored, and a null list or policy makes the loop
    // end before its first pass.
    for (const char* const* p = ppszOptions; pPolicy != nullptr && p != nullptr && *p != nullptr;
         ++p) {
        if (strcasecmp(*p, "has-policy") == 0) {
            pPolicy->flags |= QNGSS_POLICY_HAS_POLICY;
        } else if (strcasecmp(*p, "no-direct-connect") == 0) {
            pPolicy->flags |= QNGSS_POLICY_NO_DIRECT_CONNECT;
        }
    }
}

// ---- credential token ------------------------------------------------------------------

OM_uint32 qngss_INT_EncodeMechCredToken(OM_uint32* pMinorStatus, int MechIndex,
                                        const qngss_buffer_desc* pMechToken,
                                        const qngss_buffer_desc* pInfo, qngss_buffer_t pToken) {
    if (pMechToken == nullptr || pMechToken->value == nullptr) {
        return fail(pMinorStatus, codes::kCredTokenNull, QNGSS_S_FAILURE);
    }
    if (pToken == nullptr) {
        return fail(pMinorStatus, codes::kCredMemoryInaccessible, QNGSS_S_FAILURE);
    }
    const MechInfo_t* mech = gssp_internal::mech_at(MechIndex);
    if (mech == nullptr) {
        return fail(pMinorStatus, codes::kMechIndexInvalid, QNGSS_S_FAILURE);
    }
    gsspasn_encoding_t enc = nullptr;
    OM_uint32 minor = gsspasn_open_encode_handle(&enc);
    // Remembers the first error and lets later results pass. The encoder calls are arguments, so
    // they all still run after a failure, but the token is not produced, as the close with pToken
    // needs a clean status.
    const auto step = [&](OM_uint32 m) {
        if (minor == codes::kSuccess) {
            minor = m;
        }
    };
    if (minor == codes::kSuccess) {
        step(gsspasn_set_encode_tagging(enc, GSSP_TAGGING_IMPLICIT));
        // The token is a sequence holding one inner sequence with the mechanism OID at tag 0, the
        // mechanism token at tag 1 and, if given, the info at tag 2.
        // qngss_INT_DecodeQngssCredToken reads the same layout, so tags, nesting and implicit
        // tagging must change in both.
        step(gsspasn_start_encode_sequence(enc, 0));
        step(gsspasn_start_encode_sequence(enc, 0));
        step(gsspasn_put_encode_item(enc, 0, GSSPASN_QNGSS_TYPE_OID, &mech->MechOid));
        step(gsspasn_put_encode_item(enc, 1, GSSPASN_QNGSS_TYPE_BUFFER, pMechToken));
        if (pInfo != nullptr) {
            step(gsspasn_put_encode_item(enc, 2, GSSPASN_QNGSS_TYPE_BUFFER, pInfo));
        }
        step(gsspasn_stop_encode_sequence(enc, 0));
        step(gsspasn_stop_encode_sequence(enc, 0));
        if (minor == codes::kSuccess) {
            minor = gsspasn_close_encode_handle(&enc, pToken);
        }
        // If the handle is still open, because a step failed or the close did not clear it, it is
        // closed here without asking for output.
        if (enc != nullptr) {
            gsspasn_close_encode_handle(&enc, nullptr);
        }
    }
    if (minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

OM_uint32 qngss_INT_DecodeQngssCredToken(OM_uint32* pMinorStatus, const qngss_buffer_desc* pToken,
                                         int* pMechIndex, qngss_buffer_t pMechToken,
                                         qngss_buffer_t pInfo) {
    if (pToken == nullptr || pToken->value == nullptr) {
        return fail(pMinorStatus, codes::kCredTokenNull, QNGSS_S_FAILURE);
    }
    if (pMechToken == nullptr) {
        return fail(pMinorStatus, codes::kCredMemoryInaccessible, QNGSS_S_FAILURE);
    }
    if (pMechIndex == nullptr) {
        return fail(pMinorStatus, codes::kCredMemoryInaccessible, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    *pMechIndex = -1;
    if (pInfo != nullptr) {
        // Cleared up front so that a token without the optional info gives an empty buffer and not
        // whatever the caller had in it.
        pInfo->length = 0;
        pInfo->value = nullptr;
    }
    gsspasn_decoding_t top = nullptr;
    OM_uint32 minor = gsspasn_open_decode_handle(&top, pToken);
    if (minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    // Closes the top handle on each of the returns below, so the error paths need no cleanup of
    // their own. It stores the address of top because the close call takes a pointer to the
    // handle.
    struct Closer {
        gsspasn_decoding_t* h;
        ~Closer() { gsspasn_close_decode_handle(h); }
    } closer{&top};
    // Must match the tagging chosen by the encoder, and must be set before the first sequence is
    // opened.
    gsspasn_set_decode_tagging(top, GSSP_TAGGING_IMPLICIT);
    gsspasn_decoding_t outer = nullptr;
    gsspasn_decoding_t inner = nullptr;
    OM_uint32 count = 0;
    if (minor = gsspasn_get_top_decode_sequence(top, 0, &outer, &count); minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    // An empty outer list and an empty credential inside it have different minor codes. The same
    // count variable serves both levels, so each test must follow directly after its own call.
    if (count == 0) {
        return fail(pMinorStatus, codes::kCredTokenListEmpty, QNGSS_S_FAILURE);
    }
    if (minor = gsspasn_get_decode_sequence(outer, 0, &inner, &count); minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    if (count == 0) {
        return fail(pMinorStatus, codes::kCredTokenEmpty, QNGSS_S_FAILURE);
    }
    qngss_OID_desc oid{0, nullptr};
    if (minor = gsspasn_get_decode_item(inner, 0, GSSPASN_QNGSS_TYPE_OID, &oid);
        minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    // An empty OID names no mechanism (not the default one).
    *pMechIndex = oid.length == 0 ? -1 : gssp_internal::mech_index_of(&oid);
    // The decoder's OID elements are needed only for the index lookup and are freed here. An empty
    // OID still lets the call succeed with an index of -1, so callers have to check the index as
    // well as the status.
    std::free(oid.elements);
    if (minor = gsspasn_get_decode_item(inner, 1, GSSPASN_QNGSS_TYPE_BUFFER, pMechToken);
        minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    if (pInfo != nullptr) {
        minor = gsspasn_get_decode_item(inner, 2, GSSPASN_QNGSS_TYPE_BUFFER, pInfo);
        // A missing info item is normal, since the encoder writes it only when it has one. Other
        // errors release the mechanism token already decoded, so the caller does not have to free
        // it after a failure.
        if (minor != codes::kSuccess && minor != codes::kTagNotFound) {
            gssp_release_buffer(nullptr, pMechToken);
            return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
        }
    }
    return ok(pMinorStatus);
}

OM_uint32 qngss_INT_PeekHeader(const qngss_buffer_desc*, char** ppszMechName,
                               OM_uint32* pMinorStatus) {
    // Answers "unavailable" for every input and does not look at the buffer. The name is set to
    // null so that a caller that frees it regardless has a defined pointer.
    if (ppszMechName != nullptr) {
        *ppszMechName = nullptr;
    }
    return fail(pMinorStatus, codes::kUnavailable, QNGSS_S_UNAVAILABLE);
}

}  // extern "C"
