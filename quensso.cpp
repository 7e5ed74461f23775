// quensso: the driver-facing shim of the security-services library.
//
// One security_struct per database connection carries everything the logon
// needs: the mechanisms of this library (local_mechs), those the database
// offered in its AuthMech parcels (common_mechs), the defaults both sides
// named, the user's choice and logon data, and after gss_init the credential,
// target name and security context of the exchange. The driver owns the
// reference and hands its address to every call; the shim creates, replaces
// and frees the structure behind it.
//
// The shim never throws across its C interface: allocation failures inside
// are answered with QUENSSO_MEM_FAIL, anything else unexpected with
// QUENSSO_BADPARM_FAIL.
#include "qngss/quensso.h"

#include <openssl/crypto.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <pthread.h>
#endif

#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/qngss_init.h"
#include "qngss/qngss_status_text.h"

extern "C" {

// The functions below return numeric statuses only; these texts carry the same names with _T
// added, so a caller can pair code and text. A const object at namespace scope has internal
// linkage in C++, so an earlier extern declaration is what makes them visible to the driver.
const char QUENSSO_MEM_FAIL_T[] = "[quensso]Cannot acquire memory on behalf of the caller.";
const char QUENSSO_BADPARM_FAIL_T[] = "[quensso]There is a problem with parameter(s).";
// The matching status has several sources: a negotiating mechanism chosen while the Gateway level
// is 0, single sign-on with neither KRB5 nor NTLM in common, a client default the database did not
// offer, or no default at all.
const char QUENSSO_SECPKGMATCH_FAIL_T[] =
    "[quensso]Cannot find a compatible logon mechanism between client and Gateway.";
// The matching status is returned by chooseUserMech when the name, after its change to a legacy
// form if needed, is not found in common_mechs.
const char QUENSSO_MECHUNAVAILABLE_T[] =
    "[quensso]User-specified logon mechanism is not available.";
// The matching status comes from two places: gss_set_mech_char_set for an unknown code, and
// gss_init when the chosen mechanism does not list the name type that stands for the character
// set.
const char QUENSSO_CHARSETNOTSUPP_T[] =
    "[quensso]Desired character set is not supported by the logon mechanism.";

// Process-wide, not per connection. It becomes 1 once qngss_configure has succeeded or reported
// that the library was configured already; a failed attempt leaves it 0, so the next version
// inquiry tries again.
int g_isQNGSSInitialized = 0;

}  // extern "C"

namespace {

// The uLog argument of the interface is a bit mask built from these values: 1 gives the enter and
// leave lines, 2 the details, 3 both and 0 neither.
constexpr OM_uint32 kLogTrace = 1u;
constexpr OM_uint32 kLogDebug = 2u;
constexpr const char* kSourceName = "quensso.cpp";
// Name fields are compared and copied over QUENSSO_MECH_NAME_LEN bytes without a terminator; the
// extra byte here only holds the literal's own NUL. The literal must stay as long as a name field,
// since blankName and isBlankName rely on all its bytes being blanks.
constexpr char kBlankName[QUENSSO_MECH_NAME_LEN + 1] = "        ";

// Property ids read by the shim.
constexpr std::uint16_t kPropDefaultMechanism = 16;
// This id and the default-mechanism id are looked for in two places: the local library's records,
// read in machine byte order, and the database's AuthMech parcels, read big-endian. The other ids
// are taken from local records only.
constexpr std::uint16_t kPropDefaultNegotiatingMechanism = 112;
constexpr std::uint16_t kPropNegotiationSupported = 113;
constexpr std::uint16_t kPropDesiredContextTime = 24;
constexpr std::uint16_t kPropDesiredCredentialTime = 25;
constexpr std::uint16_t kPropGenerateCredentialFromLogon = 41;
// The negotiation log among a context's user properties.
constexpr std::uint16_t kUserPropNegotiationLog = 20;

// A property record: u16 id, u16 record length, u32 type, 32-bit value.
constexpr std::size_t kPropRecordMin = 12;
// AuthMech parcel: flavor, length, property flag, OID length, OID.
constexpr std::size_t kAuthMechHeader = 12;
// Logon data must fit the 16-bit length fields the database reads.
constexpr OM_uint32 kMaxLogonData = 65536;

// ---- log lines -------------------------------------------------------------------

long threadId() {
#if defined(__APPLE__)
    // pthread_threadid_np with a null thread asks for the id of the calling thread. The id is the
    // same number that debugging tools on macOS display, unlike the opaque pthread_t.
    std::uint64_t tid = 0;
    pthread_threadid_np(nullptr, &tid);
    return static_cast<long>(tid);
#else
    // On other platforms each line shows tid 0, so lines of different threads can't be told apart
    // by this field.
    return 0;
#endif
}

// "%s.%03d [tid %ld] QUENSSO-%s %s:%d " and the message, one write per line.
__attribute__((format(printf, 3, 4))) void logMsg(const char* pszLevel, int nLine,
                                                  const char* pszFormat, ...) {
    // The parameter positions in the format attribute let the compiler check each caller's
    // arguments against its format. A caller that passes a format through a variable, as
    // logMechName does, loses that check and must match the arguments itself.
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const time_t now = tv.tv_sec;
    struct tm local {};
    // localtime_r fills the local struct, whereas localtime would share one static buffer among
    // all threads that log.
    localtime_r(&now, &local);
    char szTime[32];
    std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &local);
    char szHead[128];
    // Microseconds are cut, not rounded, to milliseconds: 999999 gives .999 and can't spill into
    // the next second. A head looks like "2020-01-02 03:04:05.007 [tid 0] QUENSSO-DEBUG
    // quensso.cpp:10 ".
    std::snprintf(szHead, sizeof szHead, "%s.%03d [tid %ld] QUENSSO-%s %s:%d ", szTime,
                  static_cast<int>(tv.tv_usec / 1000), threadId(), pszLevel, kSourceName, nLine);
    std::string sLine(szHead);
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    // This first pass only measures the text. It runs on a copy because vsnprintf uses up the
    // argument list it is given, and the second pass below needs the list from its start.
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminator; the resize
        // afterwards cuts it off so that no NUL gets into the log line. With n = 5 the buffer is 6
        // bytes, then 5.
        std::string sBody(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(sBody.data(), sBody.size(), pszFormat, args);
        sBody.resize(static_cast<std::size_t>(n));
        sLine += sBody;
    }
    va_end(args);
    sLine += '\n';
    // Head, body and newline go out in one call so that lines of several threads are not mixed
    // piece by piece. The flush keeps the last line available if the process ends abruptly soon
    // after.
    std::fwrite(sLine.data(), 1, sLine.size(), stdout);
    std::fflush(stdout);
}

// The arguments are evaluated only when the bit is set, so they must have no side effects the
// program depends on. The do/while wrapper makes the macro a single statement, which the unbraced
// if and else branches below rely on, and __LINE__ gives the line of the caller.
#define QUENSSO_TRACE(uLog, ...)                    \
    do {                                            \
        if (((uLog)&kLogTrace) != 0u)               \
            logMsg("TRACE", __LINE__, __VA_ARGS__); \
    } while (0)
#define QUENSSO_DEBUG(uLog, ...)                    \
    do {                                            \
        if (((uLog)&kLogDebug) != 0u)               \
            logMsg("DEBUG", __LINE__, __VA_ARGS__); \
    } while (0)

// ---- small helpers ---------------------------------------------------------------

template <class F>
OM_uint32 guarded(F&& body) noexcept {
    // Every interface function whose work may allocate or otherwise throw runs its body through
    // here, since a C caller can't handle a C++ exception. The body's own status passes through
    // unchanged. The strings and vectors used for logging and decoding are the usual source of
    // bad_alloc.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QUENSSO_MEM_FAIL;
    } catch (...) {
        return QUENSSO_BADPARM_FAIL;
    }
}

// Network byte order, as used in the AuthMech parcels: the bytes 01 02 give 258. The caller must
// have checked that two bytes are there.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    // The first three bytes are widened to 32 unsigned bits before the shift; without that, a
    // first byte of 0x80 or more shifted by 24 would overflow a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::uint16_t host16(const std::uint8_t* p) {
    std::uint16_t v = 0;
    // The copy avoids a misaligned read: records follow each other at whatever length they state,
    // so a field may start at any address. Casting the pointer and dereferencing it would be
    // undefined there.
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t host32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bytes that held a secret: overwritten with zeros before they are freed.
// Callers reserve the final size first so that no copy is left behind by a
// reallocation.
class SecretBytes {
public:
    SecretBytes() = default;
    // Not copyable, so there is exactly one buffer to wipe and a secret can't be duplicated by
    // passing the object by value.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // Bytes are only ever added, so size() covers all that was written. OPENSSL_cleanse is used
    // because the compiler may drop a plain memset on memory that is about to be freed.
    ~SecretBytes() {
        if (!m_a.empty())
            OPENSSL_cleanse(m_a.data(), m_a.size());
    }
    // Must be called with an upper bound of the final size before the first push or append. A
    // vector that has to grow moves to a new block and frees the old one without clearing it.
    void reserve(std::size_t n) { m_a.reserve(n); }
    void push(std::uint8_t b) { m_a.push_back(b); }
    void append(const std::uint8_t* p, std::size_t n) { m_a.insert(m_a.end(), p, p + n); }
    std::size_t size() const { return m_a.size(); }
    std::uint8_t* data() { return m_a.data(); }

private:
    std::vector<std::uint8_t> m_a;
};

// For buffers that came from malloc and may hold logon data. Value and length are reset
// afterwards, so a second call on the same buffer does nothing; security_struct_clean depends on
// this, since it can run more than once on one structure.
void wipeAndRelease(qngss_buffer_desc& b) {
    if (b.value != nullptr) {
        if (b.length != 0)
            OPENSSL_cleanse(b.value, b.length);
        std::free(b.value);
    }
    b.value = nullptr;
    b.length = 0;
}

// For malloc'ed buffers without secret content. free accepts a null pointer, so an empty buffer
// needs no test. Buffers allocated by the mechanism library go through qngss_release_buffer
// instead.
void releasePlain(qngss_buffer_desc& b) {
    std::free(b.value);
    b.value = nullptr;
    b.length = 0;
}

void blankName(char* field) {
    std::memcpy(field, kBlankName, QUENSSO_MECH_NAME_LEN);
}

// Blank means eight space characters. A field of NUL bytes does not count as blank, which is why
// security_struct_init fills the fields explicitly instead of leaving the zeros from calloc.
// initExchange uses this test to decide between the user's mechanism and a default.
bool isBlankName(const char* field) {
    return std::memcmp(field, kBlankName, QUENSSO_MECH_NAME_LEN) == 0;
}

// Length of an 8-character name: up to its first blank (or NUL).
std::size_t nameLength(const char* name8) {
    // The bound is tested before the character, since a name that fills all eight positions has no
    // blank and no terminator after it. "KRB5    " gives 4, an all-blank field gives 0.
    std::size_t n = 0;
    while (n < QUENSSO_MECH_NAME_LEN && name8[n] != ' ' && name8[n] != '\0')
        ++n;
    return n;
}

bool equalsNoCase(const char* a, std::size_t na, const char* b, std::size_t nb) {
    // Names of different length never match, so "NTLM" is not taken for "NTLMC". The legacy
    // handling depends on telling the two apart.
    if (na != nb)
        return false;
    for (std::size_t i = 0; i < na; ++i) {
        // toupper is defined only for EOF and values an unsigned char can hold; without the cast a
        // byte above 0x7F would arrive as a negative number where char is signed.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool startsNoCase(const char* name8, const char* prefix) {
    // The prefix length is used for both sides, so exactly that many characters of the name are
    // read. The prefix must therefore be no longer than the eight characters of a name field.
    const std::size_t n = std::strlen(prefix);
    return equalsNoCase(name8, n, prefix, n);
}

// ---- OID dump (DEBUG) ------------------------------------------------------------

void printOid(OM_uint32 uLog, const char* pszTitle, const qngss_OID_desc* pOid) {
    // Tested here as well as in the callers' macros, because this function is called directly and
    // the conversion below would otherwise run on every step of a logon.
    if ((uLog & kLogDebug) == 0u)
        return;
    char szHex[100] = "";
    char szDotted[100] = "";
    const OM_uint32 uLength = pOid != nullptr ? pOid->length : 0;
    const auto* p = pOid != nullptr ? static_cast<const std::uint8_t*>(pOid->elements) : nullptr;
    if (p != nullptr && uLength > 0) {
        std::string sHex;
        std::string sDotted;
        for (OM_uint32 i = 0; i < uLength; ++i) {
            char sz[4];
            std::snprintf(sz, sizeof sz, i == 0 ? "%02x" : " %02x", p[i]);
            sHex += sz;
        }
        // The first byte packs two components as 40 times the first plus the second: 0x2A is 42
        // and prints as "1.2".
        sDotted = std::to_string(p[0] / 40) + "." + std::to_string(p[0] % 40);
        unsigned long uComponent = 0;
        for (OM_uint32 i = 1; i < uLength; ++i) {
            // Each further component is spread over bytes of seven bits, highest first, with the
            // top bit set on all but the last byte. For 86 48: 6, then 6 * 128 + 72 = 840, so 2a
            // 86 48 prints as "1.2.840".
            uComponent = (uComponent << 7) | (p[i] & 0x7Fu);
            if ((p[i] & 0x80u) == 0) {
                sDotted += "." + std::to_string(uComponent);
                uComponent = 0;
            }
        }
        // snprintf cuts a long text to the 99 characters the array holds. Hex needs two characters
        // for the first byte and three for each other, so 33 bytes (98 characters) still appear
        // whole.
        std::snprintf(szHex, sizeof szHex, "%s", sHex.c_str());
        std::snprintf(szDotted, sizeof szDotted, "%s", sDotted.c_str());
    }
    logMsg("DEBUG", __LINE__, "%s length = %d (0x%02x) raw hex bytes = %s oid = %s", pszTitle,
           static_cast<int>(uLength), static_cast<unsigned>(uLength), szHex, szDotted);
}

// ---- mechanism properties --------------------------------------------------------

void applyProperty(std::uint16_t uId, std::uint32_t uValue, mech_properties_struct& props) {
    // Property ids that are mere switches for a context flag. A nonzero value adds the flag to
    // desired_services, while zero leaves the set as it is; a mechanism thus asks for a service by
    // a nonzero record and not by the record's presence.
    static const struct {
        std::uint16_t uId;
        OM_uint32 uFlag;
    } kServiceFlags[] = {{18, QNGSS_C_DELEG_FLAG},  {19, QNGSS_C_MUTUAL_FLAG},
                         {20, QNGSS_C_REPLAY_FLAG}, {33, QNGSS_C_SEQUENCE_FLAG},
                         {21, QNGSS_C_CONF_FLAG},   {22, QNGSS_C_INTEG_FLAG},
                         {23, QNGSS_C_ANON_FLAG}};
    // The ids with a field of their own store the raw 32-bit value and return. Only an id that
    // matches none of them reaches the flag table, and one unknown to both is ignored, so new
    // properties of the library do no harm to the walk.
    switch (uId) {
        case kPropDefaultMechanism:
            props.DefaultMechanism = uValue;
            return;
        case kPropDefaultNegotiatingMechanism:
            props.DefaultNegotiatingMechanism = uValue;
            return;
        case kPropNegotiationSupported:
            props.negotiation_supported = uValue;
            return;
        case kPropDesiredContextTime:
            props.desired_ctx_time = uValue;
            return;
        case kPropDesiredCredentialTime:
            props.desired_cred_time = uValue;
            return;
        case kPropGenerateCredentialFromLogon:
            props.generate_cred_from_logon = uValue;
            return;
        default:
            break;
    }
    for (const auto& f : kServiceFlags) {
        if (f.uId == uId && uValue != 0)
            props.desired_services |= f.uFlag;
    }
}

// Reads the typed property records of one mechanism (machine byte order). A
// record that is too short or runs past the buffer ends the walk.
OM_uint32 get_mech_properties(OM_uint32 uLog, OM_uint32* min_stat, qngss_OID pOid,
                              mech_properties_struct* props) {
    *min_stat = 0;
    *props = mech_properties_struct{};
    // The properties were reset just before, so after a failed inquiry the caller finds
    // value-initialised fields and not those of a mechanism read earlier into the same struct.
    printOid(uLog, "get_mech_properties", pOid);
    qngss_buffer_desc buf{0, nullptr};
    const OM_uint32 uMajor = qngss_inquire_properties_for_mech(min_stat, pOid, &buf);
    if (!QNGSS_ERROR(uMajor) && buf.value != nullptr && buf.length > 0) {
        const auto* base = static_cast<const std::uint8_t*>(buf.value);
        std::size_t off = 0;
        // The loop condition guarantees a whole minimum record, so the reads at offsets 0, 2 and 8
        // stay inside the buffer. Two records of 12 bytes in a 24-byte buffer are read at 0 and
        // 12; at 24 the loop ends.
        while (off + kPropRecordMin <= buf.length) {
            const std::uint16_t uId = host16(base + off);
            const std::uint16_t uLen = host16(base + off + 2);
            // The minimum length also guarantees progress: a record with length 0 would otherwise
            // keep the walk at the same offset forever. The limit is written as a subtraction from
            // the buffer length, which can't go below zero here.
            if (uLen < kPropRecordMin || uLen > buf.length - off)
                break;
            const std::uint32_t uValue = host32(base + off + 8);
            applyProperty(uId, uValue, *props);
            if (uId == kPropDefaultMechanism)
                QUENSSO_DEBUG(uLog, "get_mech_properties qngss_DataId=%d DefaultMechanism=%d", uId,
                              static_cast<int>(props->DefaultMechanism));
            if (uId == kPropGenerateCredentialFromLogon)
                QUENSSO_DEBUG(uLog,
                              "get_mech_properties qngss_DataId=%d generate_cred_from_logon=%d",
                              uId, static_cast<int>(props->generate_cred_from_logon));
            off += uLen;
        }
    }
    // The buffer belongs to the mechanism library and is handed back by its own release call. The
    // minor status of that call goes to a separate variable so that the one of the inquiry
    // survives for the caller.
    if (buf.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &buf);
    }
    return uMajor;
}

// The configured name of a mechanism, or the failing inquiry's status.
OM_uint32 mechName(OM_uint32* min_stat, qngss_OID pOid, std::string& sName) {
    // sName is assigned from pointer and length because the returned buffer need not be
    // terminated. On failure it is cleared, so a caller that tolerates the error sees an empty
    // name and not a previous one.
    qngss_buffer_desc name{0, nullptr};
    const OM_uint32 uMajor = qngss_inquire_mech_strings(min_stat, pOid, &name, nullptr);
    if (!QNGSS_ERROR(uMajor) && name.value != nullptr)
        sName.assign(static_cast<const char*>(name.value), name.length);
    else
        sName.clear();
    if (name.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &name);
    }
    return uMajor;
}

// The element of `set` whose configured name equals the 8-character name
// (case-insensitive); *ppOid stays NULL when none does.
OM_uint32 get_oid_from_set_by_mechname(OM_uint32* min_stat, qngss_OID_set set, const char* name8,
                                       qngss_OID* ppOid) {
    *ppOid = nullptr;
    // A match is returned as a pointer into the set's element array, not as a copy. It is valid
    // only while the set is neither changed nor released, so callers look it up again after adding
    // members. No match is status 0 with a null pointer, and callers have to test both.
    const std::size_t n = nameLength(name8);
    if (n == 0 || set == nullptr || set->count == 0)
        return 0;
    for (std::size_t i = 0; i < set->count; ++i) {
        std::string sName;
        // A failing inquiry ends the search at once, even if a later element would have matched,
        // and its status goes to the caller.
        const OM_uint32 uMajor = mechName(min_stat, &set->elements[i], sName);
        if (QNGSS_ERROR(uMajor))
            return uMajor;
        if (equalsNoCase(sName.data(), sName.size(), name8, n)) {
            *ppOid = &set->elements[i];
            return 0;
        }
    }
    return 0;
}

// Tells whether a mechanism accepts a name type. initExchange uses it to check the character set,
// which is expressed as a name type, and importTarget to find out whether the mechanism takes a
// host-based service name. With an error status, *present stays 0 unless the member test itself
// changed it.
OM_uint32 test_name_for_mech(OM_uint32* min_stat, qngss_OID pMech, qngss_OID pNameType,
                             int* present) {
    *present = 0;
    qngss_OID_set types = nullptr;
    OM_uint32 uMajor = qngss_inquire_names_for_mech(min_stat, pMech, &types);
    if (!QNGSS_ERROR(uMajor))
        uMajor = qngss_test_oid_set_member(min_stat, pNameType, types, present);
    if (types != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_oid_set(&uIgnored, &types);
    }
    return uMajor;
}

// ---- the structure -----------------------------------------------------------------

OM_uint32 security_struct_init(OM_uint32 uLog, OM_uint32* min_stat, security_struct** handle,
                               int create_OIDs) {
    // An existing structure is kept as it is, so the function can be called before each AuthMech
    // parcel and only the first call allocates. A caller that wants a new structure passes a
    // pointer that is null, as prepareForExchange does.
    if (*handle != nullptr)
        return 0;
    // calloc leaves pointers, lengths and counters at zero; only fields whose starting value is
    // something else are set below.
    auto* s = static_cast<security_struct*>(std::calloc(1, sizeof(security_struct)));
    if (s == nullptr)
        return QUENSSO_MEM_FAIL;
    QUENSSO_DEBUG(uLog, "security_struct_init allocated %p", static_cast<void*>(s));
    std::memcpy(s->eye_catcher, "QUENSSO", 8);
    s->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
    blankName(s->userlgn_mech_name);
    blankName(s->server_default_mech_name);
    blankName(s->server_default_negomech_name);
    // All bits set: until gss_set_desired_services narrows the mask, initExchange removes none of
    // the services the mechanism's properties ask for.
    s->desired_services_mask = 0xFFFFFFFFu;
    // prepareForExchange passes 0 because it moves the sets of the old structure into the new one;
    // sets created here would be overwritten by that move and lost.
    if (create_OIDs == 1) {
        OM_uint32 uMajor = qngss_indicate_mechs(&s->min_stat, &s->local_mechs);
        if (!QNGSS_ERROR(uMajor))
            uMajor = qngss_create_empty_oid_set(&s->min_stat, &s->common_mechs);
        if (QNGSS_ERROR(uMajor)) {
            *min_stat = s->min_stat;
            // The library's minor status was copied to the caller first, since it lives in the
            // structure that is freed here. The results of the releases are dropped: the caller
            // needs the reason for the original failure.
            OM_uint32 uIgnored = 0;
            if (s->local_mechs != nullptr)
                qngss_release_oid_set(&uIgnored, &s->local_mechs);
            if (s->common_mechs != nullptr)
                qngss_release_oid_set(&uIgnored, &s->common_mechs);
            std::free(s);
            *handle = nullptr;
            return uMajor;
        }
    }
    *handle = s;
    return 0;
}

// Releases the exchange's handles and resets the per-exchange fields; without
// `reconnect` also forgets the user's choice and wipes the logon data. Every
// handle is released even when an earlier release fails, so nothing of the
// exchange is left behind; the first failure is returned.
OM_uint32 security_struct_clean(security_struct* s, int reconnect) {
    // The bindings and mechanism pointers are only forgotten, not freed. desired_mech points into
    // one of the mechanism sets, which this function leaves alone; releaseMechSets takes care of
    // those.
    s->input_bindings = nullptr;
    s->desired_mech = nullptr;
    s->actual_mech = nullptr;
    releasePlain(s->quensso_status);
    s->actual_services = 0;
    s->actual_ctx_time = 0;
    s->actual_cred_time = 0;
    s->min_stat = 0;
    s->max_token_size = 0;
    s->io_buffers_local = 0;
    s->mech_properties = mech_properties_struct{};
    // Wallet values can be credentials, so they are wiped before the memory goes back. The error
    // text and the wallet_qnpid buffer use the plain release.
    wipeAndRelease(s->wallet_username);
    wipeAndRelease(s->wallet_password);
    wipeAndRelease(s->wallet_userlgn_data);
    releasePlain(s->wallet_error_desc);
    releasePlain(s->wallet_qnpid);

    OM_uint32 uResult = 0;
    OM_uint32 uMinor = 0;
    // Credential, target name and context share one pattern: release, remember the first error,
    // then null the handle whatever the result. Nulling it after a failure keeps the next call
    // from releasing the same handle twice.
    if (s->cred_hdl != nullptr) {
        const OM_uint32 uMajor = qngss_release_cred(&uMinor, &s->cred_hdl);
        if (QNGSS_ERROR(uMajor) && uResult == 0)
            uResult = uMajor;
        s->cred_hdl = nullptr;
    }
    if (s->target_name != nullptr) {
        const OM_uint32 uMajor = qngss_release_name(&uMinor, &s->target_name);
        if (QNGSS_ERROR(uMajor) && uResult == 0)
            uResult = uMajor;
        s->target_name = nullptr;
    }
    if (s->context_hdl != nullptr) {
        const OM_uint32 uMajor = qngss_delete_sec_context(&uMinor, &s->context_hdl, nullptr);
        if (QNGSS_ERROR(uMajor) && uResult == 0)
            uResult = uMajor;
        s->context_hdl = nullptr;
    }
    // With reconnect set, the user's mechanism, logon data and character set stay in place,
    // because the next exchange on this structure has to run with the same choice. gss_term and
    // the replacement in prepareForExchange pass 0.
    if (reconnect == 0) {
        s->userlgn_mech = nullptr;
        wipeAndRelease(s->userlgn_data);
        s->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
        blankName(s->userlgn_mech_name);
    }
    return uResult;
}

// Releases the mechanism sets of a structure; the first failing release is
// returned (the other set is still released).
OM_uint32 releaseMechSets(security_struct* s) {
    OM_uint32 uResult = 0;
    OM_uint32 uMinor = 0;
    // Releasing a null set is skipped. That matters in prepareForExchange, where the sets have
    // moved to the fresh structure and the old one must not free them.
    if (s->local_mechs != nullptr) {
        uResult = qngss_release_oid_set(&uMinor, &s->local_mechs);
        s->local_mechs = nullptr;
    }
    if (s->common_mechs != nullptr) {
        const OM_uint32 uMajor = qngss_release_oid_set(&uMinor, &s->common_mechs);
        if (uResult == 0)
            uResult = uMajor;
        s->common_mechs = nullptr;
    }
    // These pointers refer to elements inside the two sets just released, so they would dangle if
    // kept. The Gateway level goes back to 0, which means no negotiation.
    s->server_default_mech = nullptr;
    s->server_default_negomech = nullptr;
    s->client_default_mech = nullptr;
    s->client_default_negomech = nullptr;
    s->userlgn_mech = nullptr;
    s->desired_mech = nullptr;
    s->gtw_negomech_level = 0;
    return uResult;
}

// Folds the two ways a caller can have no structure, a null address and a null handle, into one
// null result, so the interface functions need a single test.
security_struct* stateOf(security_struct** handle_temp) {
    return handle_temp != nullptr ? *handle_temp : nullptr;
}

// ---- AuthMech parcels ----------------------------------------------------------------

void markServerDefault(OM_uint32 uLog, char* field, const std::string& sName, const char* pszWhat) {
    // The whole field is replaced: a shorter name must not keep characters
    // of a longer one recorded before.
    blankName(field);
    // Names longer than the field are cut to eight characters and shorter ones keep the blanks
    // written above: "KRB5" is stored as "KRB5" and four blanks, which is the form nameLength
    // expects.
    std::memcpy(field, sName.data(), std::min<std::size_t>(sName.size(), QUENSSO_MECH_NAME_LEN));
    QUENSSO_DEBUG(uLog, "%s = [%.*s]", pszWhat, QUENSSO_MECH_NAME_LEN, field);
}

// One AuthMech parcel decoded from the bytes it covers (its own length
// field bounds it): the OID and whether its property records mark it as the
// database's default or default negotiating mechanism. A record that is too
// short or runs past the parcel ends the walk; what was read before stands.
struct AuthMechParcel {
    // A view into the parcel, not a copy: it is valid only as long as the driver's buffer is.
    // appendCommonMech copies the bytes before it hands them to the library.
    std::span<const std::uint8_t> oid;
    bool bDefault = false;
    bool bDefaultNego = false;
    bool bRecordsCut = false;
};

// Only damage that makes the OID itself unusable is an error. A bad property record is reported
// through bRecordsCut instead, because the mechanism can still be recorded without it.
enum class AuthMechError { kNone, kShort, kOidLength };

AuthMechError decodeAuthMech(std::span<const std::uint8_t> parcel, AuthMechParcel& out) {
    // [u16 flavor][u16 length][u32 property flag][u32 OID length][OID][records]
    if (parcel.size() < kAuthMechHeader)
        return AuthMechError::kShort;
    const std::uint32_t uFlag = be32(parcel.data() + 4);
    const std::uint32_t uOidLength = be32(parcel.data() + 8);
    // The first check made sure that the size is at least 12, so the subtraction can't wrap.
    // Adding the header to the stated length instead could overflow in 32 bits for a huge length
    // and pass the test.
    if (uOidLength == 0 || uOidLength > parcel.size() - kAuthMechHeader)
        return AuthMechError::kOidLength;
    out.oid = parcel.subspan(kAuthMechHeader, uOidLength);
    // Only a flag of exactly 1 announces property records. With another value the bytes after the
    // OID are not looked at and the mechanism counts as no default.
    if (uFlag != 1)
        return AuthMechError::kNone;
    // Records start right after the OID, without padding. With a 9-byte OID they begin at 12 + 9 =
    // 21, and one 12-byte record ends a parcel of 33 bytes exactly.
    std::size_t off = kAuthMechHeader + uOidLength;
    while (off + kPropRecordMin <= parcel.size()) {
        const std::uint8_t* rec = parcel.data() + off;
        const std::uint16_t uLen = be16(rec + 2);
        // As in get_mech_properties, the minimum length keeps the walk moving and the upper limit
        // keeps it in the parcel. Marks set by earlier records remain when this one is cut.
        if (uLen < kPropRecordMin || uLen > parcel.size() - off) {
            out.bRecordsCut = true;
            break;
        }
        const std::uint16_t uId = be16(rec);
        const std::uint32_t uValue = be32(rec + 8);
        // A nonzero value sets the mark and a zero value is passed over; it does not clear a mark
        // set by an earlier record of the same parcel.
        if (uId == kPropDefaultMechanism && uValue != 0)
            out.bDefault = true;
        else if (uId == kPropDefaultNegotiatingMechanism && uValue != 0)
            out.bDefaultNego = true;
        off += uLen;
    }
    return AuthMechError::kNone;
}

OM_uint32 appendCommonMech(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                           const std::uint8_t* p) {
    // The first parcel of a connection creates the structure together with the local set and an
    // empty common set. Each later parcel adds to the same structure, so the order of the parcels
    // decides the order in common_mechs.
    OM_uint32 uMajor = security_struct_init(uLog, reason, handle_temp, 1);
    if (uMajor != 0)
        return uMajor;
    security_struct* s = *handle_temp;
    *reason = 0;
    const std::uint16_t uFlavor = be16(p);
    QUENSSO_DEBUG(uLog, "gss_append_common_mechs_list() got parcel flavor %d", uFlavor);
    // Other parcel flavors are passed over with status 0, so the driver can hand over parcels
    // without sorting them first. The structure exists afterwards even if no AuthMech parcel ever
    // came.
    if (uFlavor != QUENSSO_PCLAUTHMECH)
        return 0;

    // The parcel's length (header included) is all the driver's buffer is
    // known to hold.
    const std::uint16_t uParcelLength = be16(p + 2);
    AuthMechParcel parcel;
    // The caller must hand over a buffer that holds at least the four bytes of flavor and length
    // and then as many bytes as the length states. From here on, all reads are bounded by that
    // length.
    switch (decodeAuthMech(std::span<const std::uint8_t>(p, uParcelLength), parcel)) {
        case AuthMechError::kShort:
            QUENSSO_DEBUG(uLog, "gss_append_common_mechs_list() parcel length %d is too short",
                          uParcelLength);
            return QUENSSO_BADPARM_FAIL;
        case AuthMechError::kOidLength:
            QUENSSO_DEBUG(uLog,
                          "gss_append_common_mechs_list() OID length %u does not fit the parcel "
                          "length %d",
                          be32(p + 8), uParcelLength);
            return QUENSSO_BADPARM_FAIL;
        case AuthMechError::kNone:
            break;
    }
    if (parcel.bRecordsCut)
        QUENSSO_DEBUG(uLog,
                      "gss_append_common_mechs_list() bad property record; rest of the parcel "
                      "ignored");
    // The bytes are copied because the parcel is const while the descriptor takes a pointer to
    // changeable memory. oid refers to aOid, so the vector has to stay alive through the calls
    // below.
    std::vector<std::uint8_t> aOid(parcel.oid.begin(), parcel.oid.end());
    qngss_OID_desc oid{static_cast<OM_uint32>(aOid.size()), aOid.data()};

    std::string sName;
    OM_uint32 uNameMinor = 0;
    // A missing name is tolerated here, with its own minor variable: the database may offer a
    // mechanism the local library doesn't know. Membership in local_mechs decides below, and an
    // empty name only prevents its being recorded as a default.
    const OM_uint32 uNameMajor = mechName(&uNameMinor, &oid, sName);
    if (QNGSS_ERROR(uNameMajor)) {
        QUENSSO_DEBUG(uLog,
                      "gss_append_common_mechs_list() could not obtain server_mech_name. maj_stat "
                      "= 0x%X, min_stat = 0x%X",
                      uNameMajor, uNameMinor);
        sName.clear();
    } else {
        QUENSSO_DEBUG(uLog, "PclAUTHMECH contains server_mech_name = [%.*s]",
                      static_cast<int>(sName.size()), sName.c_str());
    }

    // An existing structure may lack its sets, since security_struct_init returns it untouched.
    // They are filled in before the membership test, which needs local_mechs.
    if (s->local_mechs == nullptr)
        uMajor = qngss_indicate_mechs(&s->min_stat, &s->local_mechs);
    if (uMajor == 0 && s->common_mechs == nullptr)
        uMajor = qngss_create_empty_oid_set(&s->min_stat, &s->common_mechs);
    int nPresent = 0;
    if (!QNGSS_ERROR(uMajor))
        uMajor = qngss_test_oid_set_member(&s->min_stat, &oid, s->local_mechs, &nPresent);
    if (QNGSS_ERROR(uMajor)) {
        *reason = s->min_stat;
        return uMajor;
    }
    // A mechanism the client does not have is left out with status 0. That is how common_mechs
    // stays the intersection of both sides: only OIDs found in local_mechs get past this point.
    if (nPresent == 0)
        return 0;
    uMajor = qngss_add_oid_set_member(&s->min_stat, &oid, &s->common_mechs);
    if (QNGSS_ERROR(uMajor)) {
        *reason = s->min_stat;
        return uMajor;
    }
    // Recorded only after the OID was added, so the lookup below can find the name in
    // common_mechs. If several parcels are marked as default, the last one wins.
    if (parcel.bDefault && !sName.empty())
        markServerDefault(uLog, s->server_default_mech_name, sName, "server_default_mech_name");
    if (parcel.bDefaultNego && !sName.empty())
        markServerDefault(uLog, s->server_default_negomech_name, sName,
                          "server_default_negomech_name");

    // The set may have moved in memory: look both defaults up again.
    uMajor = get_oid_from_set_by_mechname(&s->min_stat, s->common_mechs,
                                          s->server_default_mech_name, &s->server_default_mech);
    // Both lookups run for every parcel added, not only for defaults, because pointers found
    // earlier refer to the element array before it grew. A field that is still blank yields a null
    // pointer and status 0.
    if (!QNGSS_ERROR(uMajor))
        uMajor = get_oid_from_set_by_mechname(&s->min_stat, s->common_mechs,
                                              s->server_default_negomech_name,
                                              &s->server_default_negomech);
    if (QNGSS_ERROR(uMajor)) {
        *reason = s->min_stat;
        return uMajor;
    }
    *reason = 0;
    return 0;
}

// ---- available mechanisms ----------------------------------------------------------

OM_uint32 availableMechs(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                         void** alm_str, OM_uint32* alm_str_len, OM_uint32 alm_item_len) {
    // Chooses the best list it can give: the common mechanisms if there are some, else the local
    // ones of the structure, else a set fetched just for this call. Before the AuthMech parcels
    // arrive the caller therefore sees what the client supports, and afterwards what both sides
    // support.
    security_struct* s = *handle_temp;
    qngss_OID_set own = nullptr;  // a fresh set when there is no structure
    qngss_OID_set set = nullptr;
    if (s != nullptr && s->common_mechs != nullptr && s->common_mechs->count > 0) {
        set = s->common_mechs;
    } else if (s != nullptr && s->local_mechs != nullptr) {
        set = s->local_mechs;
    } else {
        const OM_uint32 uMajor = qngss_indicate_mechs(reason, &own);
        if (QNGSS_ERROR(uMajor))
            return uMajor;
        set = own;
    }
    // Frees the fetched set on each way out, including early returns and exceptions. It holds a
    // reference to own, which stays null when the list comes from the structure, so sets the
    // structure owns are not released.
    struct SetGuard {
        qngss_OID_set& r;
        ~SetGuard() {
            if (r != nullptr) {
                OM_uint32 uIgnored = 0;
                qngss_release_oid_set(&uIgnored, &r);
            }
        }
    } guard{own};

    const std::size_t uCount = set != nullptr ? set->count : 0;
    // An upper bound, since legacy entries may be dropped below. The length given to the caller is
    // counted from the items really written.
    const std::size_t uBytes = uCount * alm_item_len;
    // At least one byte is requested, because calloc may return null for zero bytes and that would
    // look like a failed allocation. The zeros also define the rest of an item longer than ten
    // bytes. The caller frees the list with gss_free.
    auto* list = static_cast<std::uint8_t*>(std::calloc(uBytes > 0 ? uBytes : 1, 1));
    if (list == nullptr)
        return QUENSSO_MEM_FAIL;

    OM_uint32 uMinor = 0;
    qngss_OID pNtlm = nullptr;
    qngss_OID pKrb5 = nullptr;
    qngss_OID pQn2 = nullptr;
    // Finds out beforehand which current forms are in the set, so that the loop can decide about a
    // legacy form no matter which of the two comes first.
    OM_uint32 uMajor = get_oid_from_set_by_mechname(&uMinor, set, "NTLM    ", &pNtlm);
    if (!QNGSS_ERROR(uMajor))
        uMajor = get_oid_from_set_by_mechname(&uMinor, set, "KRB5    ", &pKrb5);
    if (!QNGSS_ERROR(uMajor))
        uMajor = get_oid_from_set_by_mechname(&uMinor, set, "QN2     ", &pQn2);

    std::size_t uItems = 0;
    for (std::size_t i = 0; i < uCount && !QNGSS_ERROR(uMajor); ++i) {
        std::string sName;
        uMajor = mechName(&uMinor, &set->elements[i], sName);
        if (QNGSS_ERROR(uMajor))
            break;
        const char* pszShown = sName.c_str();
        std::size_t uShown = sName.size();
        const auto is = [&](const char* legacy) {
            return equalsNoCase(sName.data(), sName.size(), legacy, std::strlen(legacy));
        };
        // A legacy form is shown under its current name, or left out if the current form is listed
        // itself, so no name appears twice through this renaming. A set of QN1, KRB5 and KRB5C
        // gives the two items QN2 and KRB5; chooseUserMech translates back when the user picks
        // one.
        if (is("QN1")) {
            if (pQn2 != nullptr)
                continue;
            pszShown = "QN2";
        } else if (is("NTLMC")) {
            if (pNtlm != nullptr)
                continue;
            pszShown = "NTLM";
        } else if (is("KRB5C")) {
            if (pKrb5 != nullptr)
                continue;
            pszShown = "KRB5";
        }
        // Compares pointers, not texts: they differ only if a literal replaced the name, and then
        // the length has to be taken from the literal.
        if (pszShown != sName.c_str())
            uShown = std::strlen(pszShown);
        // The flags come from the entry really in the set, so a QN1 shown as QN2 carries the
        // properties of QN1.
        mech_properties_struct props{};
        uMajor = get_mech_properties(uLog, &uMinor, &set->elements[i], &props);
        if (QNGSS_ERROR(uMajor))
            break;
        // Positions count written items, not set elements, so dropped entries leave no gap. Each
        // item is the name padded to eight bytes, D or blank for the default, then Y or N for a
        // credential generated from the logon data. KRB5 as a default without generation reads
        // "KRB5    DN".
        std::uint8_t* item = list + uItems * alm_item_len;
        std::memset(item, ' ', QUENSSO_MECH_NAME_LEN);
        std::memcpy(item, pszShown, std::min<std::size_t>(uShown, QUENSSO_MECH_NAME_LEN));
        item[8] = props.DefaultMechanism == 1 ? 'D' : ' ';
        item[9] = props.generate_cred_from_logon == 1 ? 'Y' : 'N';
        ++uItems;
    }
    // The list is given up as a whole when an inquiry fails. The caller's pointer and length keep
    // the null and zero set by gss_get_available_mechs.
    if (QNGSS_ERROR(uMajor)) {
        std::free(list);
        *reason = uMinor;
        return uMajor;
    }
    *alm_str = list;
    *alm_str_len = static_cast<OM_uint32>(uItems * alm_item_len);
    *reason = s != nullptr ? s->min_stat : 0;
    return 0;
}

// ---- credential names ------------------------------------------------------------

// The escape letter of a password byte, or 0 when it is copied as is.
char escapeOf(std::uint8_t b) {
    // The characters escaped are those with a meaning in the composed name, such as the at-signs
    // that separate user and password, plus backspace, tab and newline. The letter returned is
    // written after a backslash: byte 0x0A becomes a backslash and n.
    switch (b) {
        case 0x08:
            return 'b';
        case 0x09:
            return 't';
        case 0x0A:
            return 'n';
        case '/':
            return '/';
        case '@':
            return '@';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

// Borrowed bytes with a length; nothing here is owned or terminated. It describes the user name,
// password and logon data while a credential name is composed.
struct ByteText {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
};

// The direct sign-on name in 8-bit form: ["]user@@password["][ logon data],
// where a quoted user name or password loses its enclosing bytes and the
// password's control characters, slashes, at-signs and backslashes are
// escaped. *puUserPart receives the length of the part before "@@".
void composeSpn8(ByteText user, ByteText pw, ByteText data, SecretBytes& out,
                 std::size_t* puUserPart) {
    // The worst case: an opening quote, the user name, two at-signs, each password byte escaped to
    // two, a closing quote, a blank and the logon data. Quoted parts need less. The buffer
    // therefore isn't moved while the password is written into it.
    out.reserve(1 + user.n + 2 + 2 * pw.n + 1 + 1 + data.n);
    const bool bUserQuoted = user.n > 0 && user.p[0] == '"';
    const bool bPwQuoted = pw.n > 0 && pw.p[0] == '"';
    // One quote at the front and one at the end surround user and password together, even if only
    // one of them was quoted. User \"bob\" with its quotes and password pw give \"bob@@pw\";
    // unquoted bob with a/b gives bob@@a\/b.
    if (bUserQuoted || bPwQuoted)
        out.push('"');
    if (bUserQuoted) {
        if (user.n > 2)
            out.append(user.p + 1, user.n - 2);
    } else {
        out.append(user.p, user.n);
    }
    *puUserPart = out.size();
    out.push('@');
    out.push('@');
    // For a quoted password the range leaves out the first and last byte: with 4 bytes, indexes 1
    // and 2 remain. With one or two bytes start and end are both 1, so nothing is copied and no
    // index goes below the start.
    const std::size_t uFrom = bPwQuoted ? 1 : 0;
    const std::size_t uTo = bPwQuoted ? (pw.n > 2 ? pw.n - 1 : 1) : pw.n;
    for (std::size_t i = uFrom; i < uTo; ++i) {
        const char c = escapeOf(pw.p[i]);
        if (c != 0) {
            out.push('\\');
            out.push(static_cast<std::uint8_t>(c));
        } else {
            out.push(pw.p[i]);
        }
    }
    // The closing quote is decided by the last byte of either part, independent of the opening
    // one. The password's own closing quote was left out of the loop, so it isn't written twice.
    if ((user.n > 0 && user.p[user.n - 1] == '"') || (pw.n > 0 && pw.p[pw.n - 1] == '"'))
        out.push('"');
    if (data.n > 0) {
        out.push(' ');
        out.append(data.p, data.n);
    }
}

// The same on 2-byte little-endian units. A quote is the unit 22 00; a
// trailing odd byte is copied as it stands.
void composeSpn16(ByteText user, ByteText pw, ByteText data, SecretBytes& out,
                  std::size_t* puUserPart) {
    // The same worst case as in the 8-bit form with two bytes per added character. An escaped unit
    // grows from two bytes to four, so twice the password's byte length is enough.
    out.reserve(2 + user.n + 4 + 2 * pw.n + 2 + 2 + data.n);
    const auto isQuote = [](const std::uint8_t* u) { return u[0] == 0x22 && u[1] == 0x00; };
    // Quotes and escapes are looked for in whole units only, hence the rounding down. A 5-byte
    // password has two units and one byte over.
    const std::size_t uUserUnits = user.n / 2;
    const std::size_t uPwUnits = pw.n / 2;
    const bool bUserQuoted = uUserUnits > 0 && isQuote(user.p);
    const bool bPwQuoted = uPwUnits > 0 && isQuote(pw.p);
    if (bUserQuoted || bPwQuoted) {
        out.push(0x22);
        out.push(0x00);
    }
    if (bUserQuoted) {
        // Leaves out the first and the last unit: with five units, three are copied from byte 2
        // on. Two units or fewer leave nothing between the quotes.
        if (uUserUnits > 2)
            out.append(user.p + 2, (uUserUnits - 2) * 2);
    } else {
        out.append(user.p, user.n);
    }
    *puUserPart = out.size();
    // Two at-signs as little-endian units. The single letter A as user name, 41 00, is therefore
    // followed by 40 00 40 00 and then the password.
    const std::uint8_t sep[] = {0x40, 0x00, 0x40, 0x00};
    out.append(sep, sizeof sep);
    const std::size_t uFrom = bPwQuoted ? 1 : 0;
    const std::size_t uTo = bPwQuoted ? (uPwUnits > 2 ? uPwUnits - 1 : 1) : uPwUnits;
    for (std::size_t i = uFrom; i < uTo; ++i) {
        const std::uint8_t* u = pw.p + 2 * i;
        // A unit is escaped only if its high byte is zero. The unit 2F 01 is a different character
        // than the slash 2F 00, though both share the low byte.
        const char c = u[1] == 0 ? escapeOf(u[0]) : 0;
        if (c != 0) {
            const std::uint8_t esc[] = {0x5C, 0x00, static_cast<std::uint8_t>(c), 0x00};
            out.append(esc, sizeof esc);
        } else {
            out.append(u, 2);
        }
    }
    // The odd byte is kept for an unquoted password only; for a quoted one the copied range ends
    // before the last whole unit.
    if (!bPwQuoted && (pw.n % 2) != 0)
        out.push(pw.p[pw.n - 1]);
    const bool bClose = (uUserUnits > 0 && isQuote(user.p + 2 * (uUserUnits - 1))) ||
                        (uPwUnits > 0 && isQuote(pw.p + 2 * (uPwUnits - 1)));
    if (bClose) {
        out.push(0x22);
        out.push(0x00);
    }
    if (data.n > 0) {
        out.push(0x20);
        out.push(0x00);
        out.append(data.p, data.n);
    }
}

// ---- gss_init ------------------------------------------------------------------------

// A fresh structure takes over what the configuration exchange and the set
// calls recorded; the one it replaces is released.
OM_uint32 prepareForExchange(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason) {
    // Called at the start of gss_init. The first exchange replaces the structure that the set
    // calls and parcels filled; the fresh one is marked by using_cache, and later exchanges are
    // cleaned in place. A first call therefore changes *handle_temp, so the driver must not keep
    // the old pointer, even if a later step of gss_init fails.
    security_struct* cur = *handle_temp;
    // The mark is set only at the end of this function. Cleaning with reconnect set keeps the
    // user's choice, logon data and character set for the new exchange and drops the previous
    // credential, target and context.
    if (cur->using_cache == 1) {
        security_struct_clean(cur, 1);
        return 0;
    }
    security_struct* fresh = nullptr;
    const OM_uint32 uMajor = security_struct_init(uLog, reason, &fresh, 0);
    if (uMajor != 0)
        return uMajor;
    // The sets change owner but stay at their place in memory, so the element pointers copied with
    // them remain valid. Copying the pointers after a deep copy of the sets would not work that
    // way.
    fresh->local_mechs = cur->local_mechs;
    fresh->common_mechs = cur->common_mechs;
    fresh->server_default_mech = cur->server_default_mech;
    fresh->server_default_negomech = cur->server_default_negomech;
    fresh->client_default_mech = cur->client_default_mech;
    fresh->client_default_negomech = cur->client_default_negomech;
    fresh->gtw_negomech_level = cur->gtw_negomech_level;
    fresh->userlgn_mech = cur->userlgn_mech;
    fresh->userlgn_data = cur->userlgn_data;
    fresh->desired_char_set = cur->desired_char_set;
    fresh->desired_services_mask = cur->desired_services_mask;
    std::memcpy(fresh->userlgn_mech_name, cur->userlgn_mech_name, QUENSSO_MECH_NAME_LEN);
    std::memcpy(fresh->server_default_mech_name, cur->server_default_mech_name,
                QUENSSO_MECH_NAME_LEN);
    std::memcpy(fresh->server_default_negomech_name, cur->server_default_negomech_name,
                QUENSSO_MECH_NAME_LEN);
    fresh->wallet_qnpid = cur->wallet_qnpid;
    fresh->using_cache = 1;

    // The old structure no longer owns what moved; everything else of it is
    // released with it.
    cur->local_mechs = nullptr;
    cur->common_mechs = nullptr;
    // The old structure must let go of the moved buffers before it is cleaned.
    // security_struct_clean would otherwise wipe and free the logon data that the fresh structure
    // now points to.
    cur->userlgn_data = qngss_buffer_desc{0, nullptr};
    cur->wallet_qnpid = qngss_buffer_desc{0, nullptr};
    security_struct_clean(cur, 0);
    releaseMechSets(cur);
    QUENSSO_DEBUG(uLog, "gss_init freeing replaced structure %p", static_cast<void*>(cur));
    std::free(cur);
    *handle_temp = fresh;
    return 0;
}

// Turns the user's eight-character name into desired_mech. The name is looked up in common_mechs,
// so a mechanism that only one side has is refused as unavailable, and a negotiating mechanism is
// refused while the Gateway level is 0.
OM_uint32 chooseUserMech(security_struct* s, OM_uint32 uLog, OM_uint32* reason) {
    qngss_OID pNtlm = nullptr;
    qngss_OID pKrb5 = nullptr;
    qngss_OID pQn2 = nullptr;
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, "NTLM    ", &pNtlm);
    if (!QNGSS_ERROR(uMajor))
        uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, "KRB5    ", &pKrb5);
    if (!QNGSS_ERROR(uMajor))
        uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, "QN2     ", &pQn2);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uMinor;
        return uMajor;
    }
    // Renaming works on a copy. userlgn_mech_name keeps what the user asked for, so a later
    // exchange decides again from the original name.
    char name[QUENSSO_MECH_NAME_LEN];
    std::memcpy(name, s->userlgn_mech_name, QUENSSO_MECH_NAME_LEN);
    QUENSSO_DEBUG(uLog, "user selected: [%.*s]", QUENSSO_MECH_NAME_LEN, name);
    // Older databases offer the legacy forms of these mechanisms.
    if ((startsNoCase(name, "NTLM") && pNtlm == nullptr) ||
        (startsNoCase(name, "KRB5") && pKrb5 == nullptr))
        name[4] = 'C';
    else if (startsNoCase(name, "QN2") && pQn2 == nullptr)
        name[2] = '1';
    // A name stays unchanged if its current form was offered. Otherwise position 4 turns \"NTLM
    // \" into \"NTLMC   \" and position 2 turns \"QN2     \" into \"QN1     \". A user who typed
    // KRB5C gets the same name back, since position 4 already is C.
    QUENSSO_DEBUG(uLog, "quensso final: [%.*s]", QUENSSO_MECH_NAME_LEN, name);

    uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, name, &s->userlgn_mech);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uMinor;
        return uMajor;
    }
    if (s->userlgn_mech == nullptr)
        return QUENSSO_MECHUNAVAILABLE;
    // Level 0 stands for a Gateway without negotiation. For other levels the properties need not
    // be read here; initExchange reads them for the chosen mechanism anyway.
    if (s->gtw_negomech_level == 0) {
        mech_properties_struct props{};
        uMajor = get_mech_properties(uLog, &uMinor, s->userlgn_mech, &props);
        if (QNGSS_ERROR(uMajor)) {
            *reason = uMinor;
            return uMajor;
        }
        if (props.negotiation_supported != 0) {
            QUENSSO_DEBUG(uLog,
                          "user selected a negotiating mechanism, but negotiation is not "
                          "supported by Gateway.");
            return QUENSSO_SECPKGMATCH_FAIL;
        }
    }
    QUENSSO_DEBUG(uLog, "desired_mech = userlgn_mech: [%.*s]", QUENSSO_MECH_NAME_LEN, name);
    s->desired_mech = s->userlgn_mech;
    return 0;
}

void logMechName(OM_uint32 uLog, const char* pszFormat, qngss_OID pOid) {
    // The name costs an inquiry of the library, so it is fetched only if it will be logged. A
    // failing inquiry leaves an empty name, and its status is ignored because the line is
    // information only.
    if ((uLog & kLogDebug) == 0u || pOid == nullptr)
        return;
    std::string sName;
    OM_uint32 uMinor = 0;
    mechName(&uMinor, pOid, sName);
    logMsg("DEBUG", __LINE__, pszFormat, static_cast<int>(sName.size()), sName.c_str());
}

OM_uint32 chooseDefaultMech(security_struct* s, OM_uint32 uLog, OM_uint32* reason, int usernamel,
                            int passwordl) {
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor = 0;
    // With neither logon data nor user name nor password, only a mechanism that can sign on by
    // itself makes sense: KRB5 is tried first, then NTLM. The length of a user name that is a lone
    // quote has been set to 0 by initExchange and so counts as absent here.
    if (s->userlgn_data.length == 0 && usernamel == 0 && passwordl == 0) {
        QUENSSO_DEBUG(uLog, "using legacy SSO");
        qngss_OID pFound = nullptr;
        uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, "KRB5    ", &pFound);
        if (!QNGSS_ERROR(uMajor) && pFound != nullptr) {
            QUENSSO_DEBUG(uLog, "legacy SSO selected KRB5");
        } else if (!QNGSS_ERROR(uMajor)) {
            uMajor = get_oid_from_set_by_mechname(&uMinor, s->common_mechs, "NTLM    ", &pFound);
            if (!QNGSS_ERROR(uMajor) && pFound != nullptr)
                QUENSSO_DEBUG(uLog, "legacy SSO selected NTLM");
        }
        if (QNGSS_ERROR(uMajor)) {
            *reason = uMinor;
            return uMajor;
        }
        if (pFound == nullptr)
            return QUENSSO_SECPKGMATCH_FAIL;
        // Set before the search below, so the loop no longer looks for a configured default and
        // the single sign-on choice takes its place. Negotiation can still come before it when the
        // Gateway level allows.
        s->client_default_mech = pFound;
    }

    bool bNegoCommon = false;
    const std::size_t uLocal = s->local_mechs != nullptr ? s->local_mechs->count : 0;
    for (std::size_t i = 0; i < uLocal; ++i) {
        // Both defaults are known, so the inquiries for the remaining mechanisms are saved. For
        // each kind the first local mechanism marked as default counts.
        if (s->client_default_mech != nullptr && s->client_default_negomech != nullptr)
            break;
        qngss_OID pMech = &s->local_mechs->elements[i];
        mech_properties_struct props{};
        uMajor = get_mech_properties(uLog, &uMinor, pMech, &props);
        if (QNGSS_ERROR(uMajor)) {
            *reason = uMinor;
            return uMajor;
        }
        if (props.DefaultMechanism != 0 && s->client_default_mech == nullptr) {
            int nPresent = 0;
            uMajor = qngss_test_oid_set_member(&uMinor, pMech, s->common_mechs, &nPresent);
            if (QNGSS_ERROR(uMajor)) {
                *reason = uMinor;
                return uMajor;
            }
            // The client's configured default has to be offered by the database. If it isn't, the
            // logon ends here and the server's defaults further down are not tried.
            if (nPresent == 0) {
                QUENSSO_DEBUG(uLog, "client default mechanism not in common_mechs");
                return QUENSSO_SECPKGMATCH_FAIL;
            }
            s->client_default_mech = pMech;
        }
        // Unlike the plain default, a negotiating default that the database did not offer is no
        // error: bNegoCommon stays false and the choice below moves on to the next candidate.
        if (props.DefaultNegotiatingMechanism != 0 && s->client_default_negomech == nullptr) {
            s->client_default_negomech = pMech;
            int nPresent = 0;
            uMajor = qngss_test_oid_set_member(&uMinor, pMech, s->common_mechs, &nPresent);
            if (QNGSS_ERROR(uMajor)) {
                *reason = uMinor;
                return uMajor;
            }
            if (nPresent != 0)
                bNegoCommon = true;
            else
                QUENSSO_DEBUG(uLog, "client default negotiating mechanism not in common_mechs");
        }
    }
    logMechName(uLog, "client_default_mech_name = [%.*s]", s->client_default_mech);
    logMechName(uLog, "client_default_negomech_name = [%.*s]", s->client_default_negomech);

    // Order of preference: with negotiation allowed, the client's negotiating default if common,
    // then the server's; after that the client's plain default and last the server's. The server's
    // plain default is thus reached only if no client default was found.
    if (s->gtw_negomech_level != 0) {
        if (bNegoCommon) {
            QUENSSO_DEBUG(uLog, "desired_mech = client_default_negomech");
            s->desired_mech = s->client_default_negomech;
            return 0;
        }
        if (s->server_default_negomech != nullptr) {
            QUENSSO_DEBUG(uLog, "desired_mech = server_default_negomech");
            s->desired_mech = s->server_default_negomech;
            return 0;
        }
    }
    if (s->client_default_mech != nullptr) {
        QUENSSO_DEBUG(uLog, "desired_mech = client_default_mech");
        s->desired_mech = s->client_default_mech;
        return 0;
    }
    if (s->server_default_mech != nullptr) {
        QUENSSO_DEBUG(uLog, "desired_mech = server_default_mech");
        s->desired_mech = s->server_default_mech;
        return 0;
    }
    QUENSSO_DEBUG(uLog, "no default mech found, returning QUENSSO_SECPKGMATCH_FAIL");
    return QUENSSO_SECPKGMATCH_FAIL;
}

// Builds the credential name (or none for single sign-on) and acquires the
// initiator credential for desired_mech.
OM_uint32 acquireCredential(security_struct* s, OM_uint32 uLog, OM_uint32* reason, ByteText user,
                            ByteText pw) {
    // The character set chosen earlier decides both how the name is put together and under which
    // name type it is imported. UTF-8 takes the 8-bit path: the bytes of its multibyte characters
    // are all 0x80 or above and can't be mistaken for a quote or an escaped character.
    const bool bUtf16 = s->desired_char_set == GSS_C_NT_QNAT_MECHDATA_UTF16;
    const ByteText data{static_cast<const std::uint8_t*>(s->userlgn_data.value),
                        s->userlgn_data.length};
    SecretBytes spn;
    bool bHaveName = false;
    // A direct sign-on needs both a user name and a password. If one is missing, the logon data
    // alone forms the name, and without logon data the name stays null, which means single
    // sign-on.
    if (user.n > 0 && pw.n > 0) {
        std::size_t uUserPart = 0;
        if (bUtf16)
            composeSpn16(user, pw, data, spn, &uUserPart);
        else
            composeSpn8(user, pw, data, spn, &uUserPart);
        bHaveName = true;
        // Only the user part and the lengths reach the log: never the
        // password or the logon data.
        if ((uLog & kLogDebug) != 0u && bUtf16) {
            logMsg("DEBUG", __LINE__, "direct sign-on (UTF16) spn begin hex bytes");
            std::string sHex;
            // The user part can contain zero bytes in UTF-16, so it is printed as hex byte by
            // byte. uUserPart ends before the at-signs, which keeps the password behind them out
            // of the output.
            for (std::size_t i = 0; i < uUserPart; ++i) {
                char sz[4];
                std::snprintf(sz, sizeof sz, " %02x", spn.data()[i]);
                sHex += sz;
            }
            std::printf("%s\n", sHex.c_str());
            std::fflush(stdout);
            logMsg("DEBUG", __LINE__, "direct sign-on (UTF16) spn end hex bytes");
            logMsg("DEBUG", __LINE__,
                   "direct sign-on (UTF16) spn length = %zu, password length = %zu, logon data "
                   "length = %zu",
                   spn.size(), pw.n, data.n);
        } else if ((uLog & kLogDebug) != 0u) {
            logMsg("DEBUG", __LINE__,
                   "direct sign-on spn = [%.*s@@...] length = %zu, password length = %zu, logon "
                   "data length = %zu",
                   static_cast<int>(uUserPart), reinterpret_cast<const char*>(spn.data()),
                   spn.size(), pw.n, data.n);
        }
    } else if (data.n > 0) {
        // The logon data is copied unchanged, without escapes or quotes, into a buffer that is
        // wiped when the function ends.
        spn.reserve(data.n);
        spn.append(data.p, data.n);
        bHaveName = true;
        QUENSSO_DEBUG(uLog, "externally authenticated logon spn = [%zu bytes of logon data]",
                      data.n);
    }

    OM_uint32 uMajor = 0;
    qngss_name_t name = nullptr;
    if (bHaveName) {
        // buf only points at the bytes of spn and is never released; spn wipes and frees them at
        // the end of the function.
        qngss_buffer_desc buf{spn.size(), spn.data()};
        uMajor = qngss_import_name(&s->min_stat, &buf, s->desired_char_set, &name);
        if (QNGSS_ERROR(uMajor)) {
            QUENSSO_DEBUG(uLog, "qngss_import_name() error maj_stat = 0x%X, min_stat = 0x%X",
                          uMajor, s->min_stat);
            *reason = s->min_stat;
            return uMajor;
        }
    } else {
        QUENSSO_DEBUG(uLog, "single sign-on; desired_name = %p", static_cast<void*>(name));
    }

    // The library takes a set of mechanisms for the credential; it gets one with just
    // desired_mech, so the credential fits the mechanism that gss_call will use.
    qngss_OID_set mechs = nullptr;
    uMajor = qngss_create_empty_oid_set(&s->min_stat, &mechs);
    if (!QNGSS_ERROR(uMajor))
        uMajor = qngss_add_oid_set_member(&s->min_stat, s->desired_mech, &mechs);
    if (!QNGSS_ERROR(uMajor)) {
        // desired_cred_time comes from the properties initExchange has read for the chosen
        // mechanism, so that step has to come first.
        uMajor = qngss_acquire_cred(&s->min_stat, name, s->mech_properties.desired_cred_time, mechs,
                                    QNGSS_C_INITIATE, &s->cred_hdl, nullptr, &s->actual_cred_time);
        if (QNGSS_ERROR(uMajor))
            QUENSSO_DEBUG(uLog, "qngss_acquire_cred() error maj_stat = 0x%X, min_stat = 0x%X",
                          uMajor, s->min_stat);
    }
    const OM_uint32 uSavedMinor = s->min_stat;
    OM_uint32 uIgnored = 0;
    // The temporary set and name are released after success as well as failure. cred_hdl stays in
    // the structure and is released by security_struct_clean.
    if (mechs != nullptr)
        qngss_release_oid_set(&uIgnored, &mechs);
    if (name != nullptr)
        qngss_release_name(&uIgnored, &name);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uSavedMinor;
        return uMajor;
    }
    return 0;
}

OM_uint32 importTarget(security_struct* s, OM_uint32 uLog, OM_uint32* reason, const char* QNPid) {
    // Without an id there is no target name, and that is no error: target_name stays null as the
    // cleaning left it, and gss_call passes it on that way.
    if (QNPid == nullptr || QNPid[0] == '\0')
        return 0;
    int nPresent = 0;
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor =
        test_name_for_mech(&uMinor, s->desired_mech, GSS_C_NT_HOSTBASED_SERVICE, &nPresent);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uMinor;
        return uMajor;
    }
    // A mechanism that doesn't take host-based service names goes on without a target, also with
    // status 0.
    if (nPresent == 0)
        return 0;
    // An id of db1 gives the target \"QUENDRAL/db1\". The text is wiped after the import, before
    // the status is examined, so this happens in the failing case too.
    std::string sTarget = std::string("QUENDRAL/") + QNPid;
    QUENSSO_DEBUG(uLog, "target_name = [%.*s]", static_cast<int>(sTarget.size()), sTarget.c_str());
    qngss_buffer_desc buf{sTarget.size(), sTarget.data()};
    uMajor = qngss_import_name(&s->min_stat, &buf, GSS_C_NT_HOSTBASED_SERVICE, &s->target_name);
    OPENSSL_cleanse(sTarget.data(), sTarget.size());
    if (QNGSS_ERROR(uMajor)) {
        *reason = s->min_stat;
        return uMajor;
    }
    return 0;
}

OM_uint32 initExchange(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                       const char* QNPid, int usernamel, const char* username, int passwordl,
                       const char* password) {
    // Checked before the structure is touched, so a call with bad arguments leaves the handle and
    // the previous exchange as they were. Negative lengths have to go here, because the casts
    // below would turn them into huge sizes.
    if (usernamel < 0 || passwordl < 0 || (usernamel > 0 && username == nullptr) ||
        (passwordl > 0 && password == nullptr))
        return QUENSSO_BADPARM_FAIL;
    OM_uint32 uMajor = prepareForExchange(handle_temp, uLog, reason);
    if (uMajor != 0)
        return uMajor;
    // Read only now, since prepareForExchange may have replaced the structure and freed the old
    // one.
    security_struct* s = *handle_temp;

    ByteText user{reinterpret_cast<const std::uint8_t*>(username),
                  static_cast<std::size_t>(usernamel)};
    const ByteText pw{reinterpret_cast<const std::uint8_t*>(password),
                      static_cast<std::size_t>(passwordl)};
    // A user name that is nothing but one quote character is no user name.
    const bool bUtf16 = s->desired_char_set == GSS_C_NT_QNAT_MECHDATA_UTF16;
    // In UTF-16 the single quote character is the two bytes 22 00. Both lengths are set to zero:
    // usernamel for the choice of the default mechanism and user.n for the credential name.
    if ((!bUtf16 && user.n == 1 && user.p[0] == '"') ||
        (bUtf16 && user.n == 2 && user.p[0] == 0x22 && user.p[1] == 0x00)) {
        user.n = 0;
        usernamel = 0;
    }

    // A name set by the user has priority over all defaults. Both functions leave their result in
    // desired_mech, which the following steps depend on.
    if (!isBlankName(s->userlgn_mech_name))
        uMajor = chooseUserMech(s, uLog, reason);
    else
        uMajor = chooseDefaultMech(s, uLog, reason, usernamel, passwordl);
    if (uMajor != 0)
        return uMajor;

    OM_uint32 uMinor = 0;
    uMajor = get_mech_properties(uLog, &uMinor, s->desired_mech, &s->mech_properties);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uMinor;
        return uMajor;
    }
    // The mask can only take services away: a bit the mechanism's properties did not ask for stays
    // off even if the mask has it set. gss_call passes the result as its requested services.
    s->mech_properties.desired_services &= s->desired_services_mask;

    int nPresent = 0;
    // A mechanism that lacks the name type of the character set is refused here with a status of
    // its own, before a name is composed and imported with that type.
    uMajor = test_name_for_mech(&uMinor, s->desired_mech, s->desired_char_set, &nPresent);
    if (QNGSS_ERROR(uMajor)) {
        *reason = uMinor;
        return uMajor;
    }
    if (nPresent == 0)
        return QUENSSO_CHARSETNOTSUPP;

    uMajor = acquireCredential(s, uLog, reason, user, pw);
    if (uMajor != 0)
        return uMajor;
    return importTarget(s, uLog, reason, QNPid);
}

// ---- gss_call ------------------------------------------------------------------------

// The negotiation log among a failed context's user properties (typed
// records; the text record of id 20), written to the DEBUG log.
void logNegotiationLog(security_struct* s, OM_uint32 uLog) {
    // Without a context there is nothing to ask for; a first step that failed may not have created
    // one.
    if (s->context_hdl == nullptr)
        return;
    qngss_buffer_desc buf{0, nullptr};
    OM_uint32 uMinor = 0;
    const OM_uint32 uMajor = qngss_inquire_properties_for_user(&uMinor, s->context_hdl, &buf);
    if (QNGSS_ERROR(uMajor)) {
        QUENSSO_DEBUG(uLog,
                      "qngss_inquire_properties_for_user() error: maj_stat=0x%X, min_stat=0x%X",
                      uMajor, uMinor);
    }
    user_properties_struct props{};
    if (!QNGSS_ERROR(uMajor) && buf.value != nullptr) {
        const auto* base = static_cast<const std::uint8_t*>(buf.value);
        std::size_t off = 0;
        while (off + kPropRecordMin <= buf.length) {
            const std::uint16_t uId = host16(base + off);
            const std::uint16_t uLen = host16(base + off + 2);
            if (uLen < kPropRecordMin || uLen > buf.length - off)
                break;
            // The text record comes typed {type u32 = 2, length u16, text} or, as the
            // negotiation mechanism writes it, untyped {length u16, text}.
            const std::uint32_t uType = host32(base + off + 4);
            // Offset 0 marks a record in which neither layout fits. Real texts start at 10 (id,
            // length, type, text length) or at 6 (id, length, text length). In a typed record of
            // 12 bytes the text can be at most 2 bytes long: 10 + 2 <= 12.
            std::size_t uAt = 0;
            std::uint16_t uText = 0;
            if (uType == QNGSS_DATA_TYPE_STRING &&
                std::size_t{10} + host16(base + off + 8) <= uLen) {
                uAt = 10;
                uText = host16(base + off + 8);
            } else if (std::size_t{6} + host16(base + off + 4) <= uLen) {
                uAt = 6;
                uText = host16(base + off + 4);
            }
            if (uId == kUserPropNegotiationLog && uAt != 0) {
                // Only the first log record is taken; later ones find the field filled. A failed
                // malloc skips the log line and the walk goes on, since the logon's result must
                // not depend on diagnostics.
                if (props.qngss_QNNEGOLOG.value == nullptr) {
                    props.qngss_QNNEGOLOG.value = std::malloc(uText > 0 ? uText : 1);
                    if (props.qngss_QNNEGOLOG.value != nullptr) {
                        std::memcpy(props.qngss_QNNEGOLOG.value, base + off + uAt, uText);
                        props.qngss_QNNEGOLOG.length = uText;
                        QUENSSO_DEBUG(uLog, "gss_call() QNNEGOLOG: [%.*s]", static_cast<int>(uText),
                                      static_cast<const char*>(props.qngss_QNNEGOLOG.value));
                    }
                }
            }
            off += uLen;
        }
    }
    // user_properties_cleanup
    qngss_buffer_desc* fields[] = {&props.qngss_UserName,       &props.qngss_Domain,
                                   &props.qngss_AuthUserString, &props.qngss_AuditTrailId,
                                   &props.qngss_MechData,       &props.qngss_Role,
                                   &props.qngss_Profile,        &props.qngss_QNNEGOLOG};
    for (qngss_buffer_desc* f : fields)
        releasePlain(*f);
    if (buf.value != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_buffer(&uIgnored, &buf);
    }
}

// The text the mechanism gives for the minor status of a failed step.
void logStatusText(security_struct* s, OM_uint32 uLog) {
    if ((uLog & kLogDebug) == 0u)
        return;
    qngss_buffer_desc text{0, nullptr};
    OM_uint32 uMinor = 0;
    OM_uint32 uContext = 0;
    // Uses the minor status stored by the failed step and writes its own to a local variable, so
    // callStep can still hand the original one to the caller. The text is fetched once only,
    // without asking for further parts.
    if (qngss_display_status(&uMinor, s->min_stat, QNGSS_C_MECH_CODE, s->desired_mech, &uContext,
                             &text) == 0 &&
        text.value != nullptr) {
        logMsg("DEBUG", __LINE__, "qngss_init_sec_context() min_stat text: [%.*s]",
               static_cast<int>(text.length), static_cast<const char*>(text.value));
    }
    OM_uint32 uIgnored = 0;
    qngss_release_buffer(&uIgnored, &text);
}

// One round of the token exchange. The driver calls it with no token first, sends what it finds in
// out and calls again with the answer as long as the status has the continue bit. The context
// handle is passed by address, so each round goes on with the context the previous one left in the
// structure.
OM_uint32 callStep(security_struct* s, OM_uint32 uLog, OM_uint32* reason, qngss_buffer_t in,
                   qngss_buffer_t out) {
    printOid(uLog, "gss_call desired_mech", s->desired_mech);
    qngss_buffer_desc empty{0, nullptr};
    QUENSSO_TRACE(uLog, "> calling qngss_init_sec_context");
    // Credential, target, mechanism, services and lifetime all come from gss_init, which must have
    // succeeded before. A null input is replaced by an empty buffer, so the library is handed a
    // valid descriptor on the first round as well.
    OM_uint32 uMajor = qngss_init_sec_context(
        &s->min_stat, s->cred_hdl, &s->context_hdl, s->target_name, s->desired_mech,
        s->mech_properties.desired_services, s->mech_properties.desired_ctx_time, nullptr,
        in != nullptr ? in : &empty, &s->actual_mech, out, &s->actual_services,
        &s->actual_ctx_time);
    QUENSSO_TRACE(uLog, "< completed qngss_init_sec_context maj_stat=%d (0x%X)",
                  static_cast<int>(uMajor), uMajor);
    // The diagnostics come before anything is cleaned, because they need the context and the minor
    // status of the failed step. The context stays in the structure until the next gss_init or
    // gss_term.
    if (QNGSS_ERROR(uMajor)) {
        QUENSSO_DEBUG(uLog,
                      "qngss_init_sec_context() error: maj_stat=0x%X, min_stat=0x%X, "
                      "context_hdl=%p",
                      uMajor, s->min_stat, s->context_hdl);
        logStatusText(s, uLog);
        logNegotiationLog(s, uLog);
    } else if ((uMajor & QNGSS_S_CONTINUE_NEEDED) == 0u) {
        // Reached only when the exchange is complete. As long as more tokens are needed, the
        // status goes back unchanged and the properties remain those of the desired mechanism.
        OM_uint32 uMinor = 0;
        printOid(uLog, "gss_call actual_mech", s->actual_mech);
        // A negotiation settled on another mechanism: its log tells why.
        int nDiffer = 0;
        if (s->actual_mech != nullptr && s->desired_mech != nullptr &&
            gssp_compare_oids(&uMinor, s->actual_mech, s->desired_mech, &nDiffer) == 0 &&
            nDiffer != 0)
            logNegotiationLog(s, uLog);
        // Negotiation may have settled on another mechanism, so the properties are read again for
        // the one in use. gss_gen_cred_from_logon then answers for that one. The status of this
        // inquiry replaces the step's own, so a failure here makes the call fail.
        uMajor = get_mech_properties(uLog, &uMinor, s->actual_mech, &s->mech_properties);
        if (QNGSS_ERROR(uMajor))
            s->min_stat = uMinor;
        QUENSSO_DEBUG(uLog, "gss_call GenerateCredentialFromLogon = %d",
                      static_cast<int>(s->mech_properties.generate_cred_from_logon));
    }
    *reason = s->min_stat;
    return uMajor;
}

// ---- negotiation support -----------------------------------------------------------

OM_uint32 negomechSupport(security_struct* s, OM_uint32 uLog, OM_uint32* min_stat,
                          OM_uint32* client_negomech_support) {
    *client_negomech_support = 0;
    // Works without a structure too, so the driver can ask before the first parcel: the local
    // mechanisms are then fetched for this call and released at the end.
    qngss_OID_set own = nullptr;
    qngss_OID_set set = s != nullptr ? s->local_mechs : nullptr;
    if (set == nullptr) {
        const OM_uint32 uMajor = qngss_indicate_mechs(min_stat, &own);
        if (QNGSS_ERROR(uMajor))
            return uMajor;
        set = own;
    }
    OM_uint32 uMajor = 0;
    for (std::size_t i = 0; set != nullptr && i < set->count; ++i) {
        mech_properties_struct props{};
        uMajor = get_mech_properties(uLog, min_stat, &set->elements[i], &props);
        if (QNGSS_ERROR(uMajor))
            break;
        // One mechanism with the value 1 settles the answer, so the search stops there. After an
        // error the answer stays 0 and the status tells that it is not reliable.
        if (props.negotiation_supported == 1) {
            *client_negomech_support = 1;
            QUENSSO_DEBUG(uLog, "gss_get_negomech_support() found a negotiating mechanism");
            break;
        }
    }
    if (own != nullptr) {
        OM_uint32 uIgnored = 0;
        qngss_release_oid_set(&uIgnored, &own);
    }
    return uMajor;
}

}  // namespace

// ---- the C interface ---------------------------------------------------------------

extern "C" {

OM_uint32 do_gss_inquire_version_v2(OM_uint32 uLog, OM_uint32* min_stat, qngss_version_t version,
                                    qngss_buffer_t errmsg_p) {
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        // A caller that doesn't want the minor status may pass null; the code below can then write
        // to the local variable without testing each time.
        if (min_stat == nullptr)
            min_stat = &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter do_gss_inquire_version_v2");
        QUENSSO_TRACE(uLog, "> enter gss_configure_library_v2 g_isQNGSSInitialized=%d",
                      g_isQNGSSInitialized);
        OM_uint32 uMajor = 0;
        // Configuration comes first because the version inquiry needs a configured library. Once
        // it has worked, later calls go straight to the inquiry.
        if (g_isQNGSSInitialized == 0) {
            qngss_buffer_desc info{0, nullptr};
            QUENSSO_DEBUG(uLog, "Calling qngss_configure with client_server=%d",
                          static_cast<int>(QNGSS_CLIENT));
            uMajor = qngss_configure(min_stat, QNGSS_CLIENT, nullptr, &info);
            QUENSSO_DEBUG(uLog, "qngss_configure returned maj_stat=%d (0x%X) min_stat=%d (0x%X)",
                          static_cast<int>(uMajor), uMajor, static_cast<int>(*min_stat), *min_stat);
            // Another part of the process (a server side in the same process,
            // for one) may have configured the library first: it is configured
            // all the same, so go on with that configuration.
            if (uMajor != 0 && *min_stat == QNGSS_MIN_ALREADY_INITIALIZED) {
                uMajor = 0;
                *min_stat = 0;
            }
            // Set also when another part of the process was first, since the block above has
            // turned that status into 0.
            if (uMajor == 0)
                g_isQNGSSInitialized = 1;
            // The information text changes owner: the caller gets the buffer and has to give it
            // back with do_gss_release_buffer. If there is no place for it, or it is empty, it is
            // released here. This applies to failures too, where the text can explain them.
            if (info.value != nullptr && info.length > 0 && errmsg_p != nullptr) {
                *errmsg_p = info;
            } else if (info.value != nullptr) {
                OM_uint32 uIgnored = 0;
                qngss_release_buffer(&uIgnored, &info);
            }
        }
        QUENSSO_TRACE(uLog,
                      "< leave gss_configure_library_v2 maj_stat=%d (0x%X) "
                      "g_isQNGSSInitialized=%d",
                      static_cast<int>(uMajor), uMajor, g_isQNGSSInitialized);
        if (uMajor == 0)
            uMajor = qngss_inquire_version(min_stat, version);
        QUENSSO_TRACE(uLog, "< leave do_gss_inquire_version_v2 maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

OM_uint32 gss_append_common_mechs_list(security_struct** handle_temp, OM_uint32 uLog,
                                       OM_uint32* reason, void* authrespbuf) {
    // Called once per parcel of the database's answer, before gss_init. The trace lines enclose
    // the work in both the good and the refused case, so each enter has its leave unless an
    // exception ends the call.
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        if (reason == nullptr)
            reason = &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter gss_append_common_mechs_list");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (authrespbuf != nullptr && handle_temp != nullptr)
            uMajor = appendCommonMech(handle_temp, uLog, reason,
                                      static_cast<const std::uint8_t*>(authrespbuf));
        QUENSSO_TRACE(uLog, "< leave gss_append_common_mechs_list maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

OM_uint32 gss_get_available_mechs(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                                  void** alm_str, OM_uint32* alm_str_len, OM_uint32 alm_item_len) {
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        if (reason == nullptr)
            reason = &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter gss_get_available_mechs");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        // An item holds the 8-byte name and the two flag bytes at least.
        if (handle_temp != nullptr && alm_str != nullptr && alm_str_len != nullptr &&
            alm_item_len >= QUENSSO_MECH_NAME_LEN + 2) {
            *alm_str = nullptr;
            *alm_str_len = 0;
            // Output pointer and length were set to null and zero before, so a failing call leaves
            // nothing the caller might free or read. On success the caller frees the list with
            // gss_free. The smallest item length accepted is 8 + 2 = 10.
            uMajor = availableMechs(handle_temp, uLog, reason, alm_str, alm_str_len, alm_item_len);
        }
        QUENSSO_TRACE(uLog, "< leave gss_get_available_mechs maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

OM_uint32 gss_set_user_mech_info(security_struct** handle_temp, OM_uint32 uLog,
                                 OM_uint32* /*reason*/, char* userlgn_mech_name,
                                 char* userlgn_data_ptr, OM_uint32 userlgn_data_len) {
    return guarded([&]() -> OM_uint32 {
        // The structure has to exist already, for instance from the first AuthMech parcel; this
        // function doesn't create one. The choice is stored as text and resolved only by gss_init,
        // when common_mechs is complete.
        security_struct* s = stateOf(handle_temp);
        if (s == nullptr)
            return QUENSSO_BADPARM_FAIL;
        // The previous choice is dropped before the new values are checked, so a refused call does
        // not leave old logon data behind. The data is wiped first because it may contain a
        // password.
        s->userlgn_mech = nullptr;
        blankName(s->userlgn_mech_name);
        wipeAndRelease(s->userlgn_data);
        // Exactly eight bytes are read, so the caller must pass a blank-padded name field and not
        // a shorter string. A null pointer or an all-blank name leaves the choice to the defaults.
        if (userlgn_mech_name != nullptr)
            std::memcpy(s->userlgn_mech_name, userlgn_mech_name, QUENSSO_MECH_NAME_LEN);
        // The largest length accepted is 65535. A length without a pointer is refused, while a
        // pointer with length 0 simply means no data.
        if (userlgn_data_len >= kMaxLogonData ||
            (userlgn_data_len > 0 && userlgn_data_ptr == nullptr))
            return QUENSSO_BADPARM_FAIL;
        if (userlgn_data_len > 0) {
            // A copy of its own, so the driver may reuse or wipe its buffer right after the call.
            // It must come from malloc because wipeAndRelease gives it back with free.
            void* copy = std::malloc(userlgn_data_len);
            if (copy == nullptr)
                return QUENSSO_MEM_FAIL;
            std::memcpy(copy, userlgn_data_ptr, userlgn_data_len);
            s->userlgn_data.value = copy;
            s->userlgn_data.length = userlgn_data_len;
        }
        QUENSSO_DEBUG(uLog,
                      "gss_set_user_mech_info: userlgn_mech_name = [%.*s], userlgn_data.length "
                      "= %d",
                      QUENSSO_MECH_NAME_LEN, s->userlgn_mech_name,
                      static_cast<int>(s->userlgn_data.length));
        return 0;
    });
}

OM_uint32 gss_set_mech_char_set(security_struct** handle_temp, OM_uint32* /*reason*/,
                                unsigned char mech_char_set) {
    // No guard is needed, since nothing here allocates or throws. The setting takes effect at the
    // next gss_init; an unknown code leaves the previous one in place.
    security_struct* s = stateOf(handle_temp);
    if (s == nullptr)
        return QUENSSO_BADPARM_FAIL;
    switch (mech_char_set) {
        case QUENSSO_CHARSET_DEFAULT:
            s->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
            return 0;
        case QUENSSO_CHARSET_UTF16:
            s->desired_char_set = GSS_C_NT_QNAT_MECHDATA_UTF16;
            return 0;
        case QUENSSO_CHARSET_UTF8:
            s->desired_char_set = GSS_C_NT_QNAT_MECHDATA_UTF8;
            return 0;
        default:
            return QUENSSO_CHARSETNOTSUPP;
    }
}

OM_uint32 gss_set_gtw_negomech_level(security_struct** handle_temp, OM_uint32 gtw_negomech_level) {
    security_struct* s = stateOf(handle_temp);
    if (s == nullptr)
        return QUENSSO_BADPARM_FAIL;
    // Only zero or nonzero matters to the code here: zero rules out negotiating mechanisms and
    // nonzero lets chooseDefaultMech prefer them. Has to be set before gss_init, which chooses the
    // mechanism.
    s->gtw_negomech_level = gtw_negomech_level;
    return 0;
}

OM_uint32 gss_set_desired_services(security_struct** handle_temp, OM_uint32 uLog,
                                   OM_uint32* /*reason*/, OM_uint32 desired_services_mask) {
    security_struct* s = stateOf(handle_temp);
    if (s == nullptr)
        return QUENSSO_BADPARM_FAIL;
    QUENSSO_DEBUG(uLog, "gss_set_desired_services");
    // Stored only; initExchange applies it to the services of the chosen mechanism. A call after
    // gss_init therefore has no influence on the exchange already prepared.
    s->desired_services_mask = desired_services_mask;
    return 0;
}

OM_uint32 gss_get_negomech_support(security_struct** handle_temp, OM_uint32 uLog,
                                   OM_uint32* min_stat, OM_uint32* client_negomech_support) {
    return guarded([&]() -> OM_uint32 {
        // The result pointer is required, whereas structure and minor status may be missing:
        // negomechSupport can do without the one, and a local variable stands in for the other.
        if (client_negomech_support == nullptr)
            return QUENSSO_BADPARM_FAIL;
        OM_uint32 uLocalMinor = 0;
        return negomechSupport(stateOf(handle_temp), uLog,
                               min_stat != nullptr ? min_stat : &uLocalMinor,
                               client_negomech_support);
    });
}

void gss_free(void* mem) {
    // The counterpart of the calloc behind gss_get_available_mechs. It lets the driver free the
    // list with the same C runtime that allocated it.
    std::free(mem);
}

OM_uint32 gss_init(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                   OM_uint32* /*max_token_size*/, char** /*package_enum*/, char* QNPid,
                   int usernamel, char* username, int passwordl, char* password, int /*domainl*/,
                   char* /*domain*/) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_init");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (reason != nullptr)
            *reason = 0;
        // Unlike other functions here, a missing reason pointer is refused, not replaced. The
        // structure must exist too, because the choice of the mechanism builds on the parcels
        // recorded in it.
        if (reason != nullptr && stateOf(handle_temp) != nullptr)
            uMajor = initExchange(handle_temp, uLog, reason, QNPid, usernamel, username, passwordl,
                                  password);
        QUENSSO_TRACE(uLog, "< leave gss_init maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

OM_uint32 gss_gen_cred_from_logon(security_struct** handle_temp) {
    security_struct* s = stateOf(handle_temp);
    // Between gss_init and the end of the exchange this is the value of the desired mechanism,
    // afterwards that of the mechanism really used. The driver should therefore ask after the last
    // gss_call. Without a structure the answer is 0.
    return s != nullptr ? s->mech_properties.generate_cred_from_logon : 0;
}

OM_uint32 gss_call(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                   qngss_buffer_t in, qngss_buffer_t out) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_call");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (reason != nullptr)
            *reason = 0;
        // in may be null for the first round, but out is required, since the token for the
        // database is returned there.
        if (reason != nullptr && stateOf(handle_temp) != nullptr && out != nullptr)
            uMajor = callStep(*handle_temp, uLog, reason, in, out);
        QUENSSO_TRACE(uLog, "< leave gss_call maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

OM_uint32 gss_get_actual_mech_name(security_struct** handle_temp, OM_uint32 /*uLog*/,
                                   OM_uint32* reason, qngss_buffer_t mechname_found) {
    return guarded([&]() -> OM_uint32 {
        security_struct* s = stateOf(handle_temp);
        // actual_mech is filled by gss_call and reset by the next gss_init, so the name is
        // meaningful only after an exchange. The library allocates the name buffer; the caller
        // returns it through do_gss_release_buffer.
        if (s == nullptr || mechname_found == nullptr)
            return QUENSSO_BADPARM_FAIL;
        OM_uint32 uLocalMinor = 0;
        return qngss_inquire_mech_strings(reason != nullptr ? reason : &uLocalMinor, s->actual_mech,
                                          mechname_found, nullptr);
    });
}

OM_uint32 quensso_gss_wrap(security_struct** handle_temp, OM_uint32* min_stat, int conf_req_flag,
                           qngss_qop_t qop_req, qngss_buffer_t buffer_in, int* conf_state,
                           qngss_buffer_t buffer_out) {
    return guarded([&]() -> OM_uint32 {
        security_struct* s = stateOf(handle_temp);
        if (s == nullptr)
            return QUENSSO_BADPARM_FAIL;
        // Passed on to the library with the context that gss_call built up, so the exchange must
        // be complete before messages are wrapped. Statuses and output buffers reach the caller
        // unchanged.
        return qngss_wrap(min_stat, s->context_hdl, conf_req_flag, qop_req, buffer_in, conf_state,
                          buffer_out);
    });
}

OM_uint32 quensso_gss_unwrap(security_struct** handle_temp, OM_uint32* min_stat,
                             qngss_buffer_t buffer_in, qngss_buffer_t buffer_out, int* conf_state,
                             qngss_qop_t* qop_state) {
    return guarded([&]() -> OM_uint32 {
        security_struct* s = stateOf(handle_temp);
        if (s == nullptr)
            return QUENSSO_BADPARM_FAIL;
        // The counterpart of quensso_gss_wrap, on the same context. conf_state and qop_state
        // report what the library found for this message.
        return qngss_unwrap(min_stat, s->context_hdl, buffer_in, buffer_out, conf_state, qop_state);
    });
}

OM_uint32 do_gss_release_buffer(OM_uint32* reason, qngss_buffer_t buffer) {
    // For buffers the mechanism library allocated, such as tokens and names. Memory from this
    // shim's own calloc, the list of mechanisms, goes through gss_free.
    return qngss_release_buffer(reason, buffer);
}

OM_uint32 gss_term(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_term");
        if (reason == nullptr || handle_temp == nullptr) {
            QUENSSO_TRACE(uLog, "< leave gss_term maj_stat=%d (0x%X)",
                          static_cast<int>(QUENSSO_BADPARM_FAIL), QUENSSO_BADPARM_FAIL);
            return QUENSSO_BADPARM_FAIL;
        }
        *reason = 0;
        // A handle that is already null is no error and gives 0, so the driver may call this on
        // every way out, even if no parcel ever created a structure.
        OM_uint32 uMajor = 0;
        security_struct* s = *handle_temp;
        if (s != nullptr) {
            // The structure owns its sets whether or not gss_init prepared it.
            uMajor = releaseMechSets(s);
            // Cleaning with 0 also wipes the logon data and forgets the user's choice. The status
            // returned is that of releasing the sets; problems with credential, name or context do
            // not change it. The structure is freed in either case and the handle nulled, so a
            // further call finds nothing to do.
            security_struct_clean(s, 0);
            QUENSSO_DEBUG(uLog, "gss_term freeing %p", static_cast<void*>(s));
            std::free(s);
            *handle_temp = nullptr;
        }
        QUENSSO_TRACE(uLog, "< leave gss_term maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

}  // extern "C"
