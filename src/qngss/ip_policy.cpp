// IP-address logon policy: the filter cache built from an IP filter file,
// the allow / deny entry parser and the evaluation for one user and one
// socket address.
//
// The cache keeps its own copies of the user names (the image behind the
// filter file may be replaced when the file changes), and it is rebuilt when
// a reload of the filter file replaced the image it was built from. One
// mutex guards the cache and the open filter file.
#include "qngss/ip_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qngss/ascii_fold.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_mechinfo.h"
#include "qngss/qngss_status.h"

namespace {

// Decides whether a user may log on from a socket address, using the allow and deny entries of a
// filter image. PreloadLocked turns the image into cache entries holding user names and the filter
// type; the address lists of an entry are parsed only when an evaluation first needs them.
// EvaluateLocked compares the mark of the image with the one the cache was built from, rebuilds on
// a difference, and lets the applying filters judge the address through TestUnderMask. Functions
// whose names end in Locked expect the caller to hold the mutex of PolicyState.
constexpr int kLogLevel = 2;
constexpr int kFamilyIPv4 = 2;
constexpr int kFamilyIPv6 = 10;
// ParseFilter stores these numbers and TestUnderMask compares them, while inet_pton and the socket
// address use the platform's own, so a platform with other values must not compile.
static_assert(AF_INET == kFamilyIPv4 && AF_INET6 == kFamilyIPv6);

// One filter of the image. iFilterId is an element id inside that image, so an entry cannot be
// used with another image. An entry whose aUserNames is empty applies to nobody.
struct CacheEntry {
    int iFilterId = -1;
    bool fPermissive = false;
    std::vector<std::optional<std::string>> aUserNames;  // nullopt: applies to everybody
    // Set by BuildLists. Empty lists alone could not tell a filter without entries from one that
    // has not been read yet.
    bool bListsBuilt = false;
    std::vector<ipfilter_addr_t> aAllow;
    std::vector<ipfilter_addr_t> aDeny;
};

// The image a cache was built from: a reload changes one of these.
struct ImageMark {
    tcfg_handle_t handle = nullptr;
    timespec mtime{};
    std::uint32_t uSequence = 0;
    // Compared as an address only and not dereferenced, so it may outlive the header it points to.
    const void* pHeader = nullptr;

    bool operator==(const ImageMark& o) const {
        return handle == o.handle && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && uSequence == o.uSequence && pHeader == o.pHeader;
    }
};

struct PolicyState {
    std::mutex mutex;
    std::vector<CacheEntry> aCache;
    int iUserContainer = -1;
    int iFilterContainer = -1;
    ImageMark mark;
    // The file opened by qngss_use_ip_policy_file. The cache may belong to a different handle,
    // because qngss_INT_GetLogonPolicy evaluates its caller's handle against the same cache.
    tcfg_handle_t hFilterFile = nullptr;
};

PolicyState& State() {
    // Never destroyed, so a thread that is still evaluating while the process exits finds a live
    // mutex.
    static PolicyState* s = new PolicyState;  // lives for the process
    return *s;
}

// A null handle gives the default mark, the same value FlushLocked stores. The mark of an open
// handle therefore always differs from that of a flushed cache, and the next evaluation rebuilds.
ImageMark MarkOf(tcfg_handle_t h) {
    ImageMark m;
    m.handle = h;
    if (h != nullptr) {
        m.mtime = h->timeLastMod;
        m.pHeader = h->pFileHdr;
        if (h->pFileHdr != nullptr) {
            m.uSequence = h->pFileHdr->Sequence;
        }
    }
    return m;
}

bool NameIs(const char* name, const char* want) {
    return name != nullptr && qngss::equalFoldASCII(name, want);
}

const char* Attribute(tcfg_handle_t h, int id, const char* name) {
    char* value = nullptr;
    if (TcfgGetAttribute_r(h, id, name, &value) != TCFG_OK) {
        return nullptr;
    }
    return value;
}

// Owns the element array that Enumerate receives and releases it with free. It must not be copied,
// since both copies would free the array, and one object must not be enumerated into twice, since
// the first array would be lost.
struct Children {
    ElementList_t* list = nullptr;
    int count = 0;
    ~Children() { std::free(list); }
};

bool Enumerate(tcfg_handle_t h, int id, Children& out) {
    return TcfgEnumElements_r(h, id, &out.count, &out.list) == TCFG_OK;
}

void FlushLocked(PolicyState& s) {
    s.aCache.clear();
    s.iUserContainer = -1;
    s.iFilterContainer = -1;
    s.mark = ImageMark{};
}

// A null handle returns before the flush and so leaves the existing cache as it is. With any other
// handle the old entries are dropped first, whatever the new image turns out to hold.
void PreloadLocked(PolicyState& s, tcfg_handle_t h) {
    if (h == nullptr) {
        return;
    }
    FlushLocked(s);
    int root = -1;
    int system = -1;
    int users = -1;
    int filters = -1;
    if (TcfgGetRootElement_r(h, &root) != TCFG_OK ||
        TcfgGetChildElement_r(h, root, "system", &system) != TCFG_OK || system < 0 ||
        TcfgGetChildElement_r(h, system, "users", &users) != TCFG_OK || users < 0 ||
        TcfgGetChildElement_r(h, system, "ipfilters", &filters) != TCFG_OK || filters < 0) {
        // The mark is recorded even when the expected containers are missing. Otherwise
        // EvaluateLocked would see a difference and walk the same image again at each call.
        s.mark = MarkOf(h);
        return;
    }
    Children filterList;
    Children userList;
    if (!Enumerate(h, filters, filterList) || !Enumerate(h, users, userList)) {
        s.mark = MarkOf(h);
        return;
    }
    try {
        s.aCache.reserve(static_cast<std::size_t>(filterList.count) + 1);
        for (int f = 0; f < filterList.count; ++f) {
            const int filterId = filterList.list[f].ElementId;
            Children kids;
            // A filter without children gets no entry and so restricts nobody.
            if (!Enumerate(h, filterId, kids) || kids.count == 0) {
                continue;
            }
            CacheEntry e;
            e.iFilterId = filterId;
            for (int k = 0; k < kids.count; ++k) {
                if (!NameIs(kids.list[k].pszElementName, "appliesto")) {
                    continue;
                }
                const char* tag = Attribute(h, kids.list[k].ElementId, "tagref");
                if (tag == nullptr) {
                    continue;
                }
                // A tag that leads to no user name is stored as nullopt, which EvaluateLocked
                // reads as everybody. An appliesto element without a tagref was skipped above and
                // adds no one.
                const char* name = GetUserNameFromTag(h, userList.list, userList.count, tag);
                e.aUserNames.push_back(name != nullptr ? std::optional<std::string>(name)
                                                       : std::nullopt);
            }
            // Any type other than permissive, a missing one included, makes the filter
            // restrictive.
            e.fPermissive = NameIs(Attribute(h, filterId, "type"), "permissive");
            // The entry is added only when its names and type are complete, so an exception on the
            // way leaves whole entries in the cache and no half-filled one.
            s.aCache.push_back(std::move(e));
        }
    } catch (...) {
        // Out of memory: the cache stays as far as it was built.
    }
    s.iUserContainer = users;
    s.iFilterContainer = filters;
    s.mark = MarkOf(h);
}

// Parses a prefix length in C notation (decimal, 0x hex, leading 0 octal);
// the whole text must be the number.
std::optional<unsigned long> PrefixLength(const char* text) {
    // strtoul would also accept leading blanks and a sign; requiring a digit first rules both out.
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 0);
    // For example 24, 0x18 and 030 all give 24, while 08 is refused because the octal reading
    // stops at the 8. errno reports a number too large for unsigned long.
    if (errno != 0 || end == text || *end != '\0') {
        return std::nullopt;
    }
    return n;
}

// Fills out only after address and mask have both parsed. On failure it stays zeroed, which is
// family 0, the form TestUnderMask never matches.
bool ParseFilter(const char* ip, ipfilter_addr_t& out) {
    std::memset(&out, 0, sizeof out);
    if (ip == nullptr) {
        return false;
    }
    std::string addr(ip);
    std::optional<std::string> mask;
    if (const std::size_t slash = addr.find('/'); slash != std::string::npos) {
        mask = addr.substr(slash + 1);
        addr.resize(slash);
    }
    unsigned char a[16] = {};
    unsigned char m[16] = {};
    int family = 0;
    if (addr.find('.') != std::string::npos) {
        if (inet_pton(AF_INET, addr.c_str(), a) != 1) {
            return false;
        }
        family = kFamilyIPv4;
        if (!mask) {
            std::memset(m, 0xFF, 4);
        } else if (mask->find('.') != std::string::npos) {
            if (inet_pton(AF_INET, mask->c_str(), m) != 1) {
                return false;
            }
        } else {
            const std::optional<unsigned long> n = PrefixLength(mask->c_str());
            if (!n) {
                return false;
            }
            const unsigned bits = *n >= 32 ? 32u : static_cast<unsigned>(*n);
            const std::uint32_t word = bits == 0 ? 0u : 0xFFFFFFFFu << (32u - bits);
            m[0] = static_cast<unsigned char>(word >> 24);
            m[1] = static_cast<unsigned char>(word >> 16);
            m[2] = static_cast<unsigned char>(word >> 8);
            m[3] = static_cast<unsigned char>(word);
        }
    } else if (addr.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, addr.c_str(), a) != 1) {
            return false;
        }
        family = kFamilyIPv6;
        unsigned long bits = 128;
        if (mask) {
            const std::optional<unsigned long> n = PrefixLength(mask->c_str());
            if (!n) {
                return false;
            }
            bits = *n;
        }
        char* text = qngss_INT_BitsToIPv6mask(bits);
        if (text == nullptr) {
            return false;
        }
        const bool parsed = inet_pton(AF_INET6, text, m) == 1;
        // The mask text is malloc'd by the helper and must be released on the failing path too,
        // hence before the result is tested.
        std::free(text);
        if (!parsed) {
            return false;
        }
    } else {
        return false;
    }
    out.iAddrFamily = family;
    for (int i = 0; i < 16; ++i) {
        out.Addr[i] = static_cast<unsigned char>(a[i] & m[i]);
        out.Mask[i] = m[i];
    }
    return true;
}

// Both sides in 16-byte form: IPv4 as the IPv4-mapped IPv6 address.
void Mapped(const unsigned char v4[4], unsigned char out[16]) {
    std::memset(out, 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out + 12, v4, 4);
}

// Parses the allow and deny children of one filter on first use. False means that the children
// could not be listed or memory ran out, and EvaluateLocked then refuses the logon.
bool BuildLists(tcfg_handle_t h, CacheEntry& e) {
    Children kids;
    if (!Enumerate(h, e.iFilterId, kids)) {
        return false;
    }
    try {
        for (int k = 0; k < kids.count; ++k) {
            const char* name = kids.list[k].pszElementName;
            const bool allow = NameIs(name, "allow");
            if (!allow && !NameIs(name, "deny")) {
                continue;
            }
            ipfilter_addr_t f{};
            // The return value is not needed: an entry with a missing or unparsable ip comes back
            // zeroed and joins its list without matching anything.
            UpdateFilterData(h, kids.list[k].ElementId, &f);
            (allow ? e.aAllow : e.aDeny).push_back(f);
        }
    } catch (...) {
        // bListsBuilt stays false, so a later evaluation tries again; entries left over from this
        // attempt would then appear twice.
        e.aAllow.clear();
        e.aDeny.clear();
        return false;
    }
    e.bListsBuilt = true;
    return true;
}

bool AnyMatch(const std::vector<ipfilter_addr_t>& list, const sockaddr* address) {
    for (const ipfilter_addr_t& f : list) {
        if (TestUnderMask(address, &f) != 0) {
            return true;
        }
    }
    return false;
}

// Every filter that applies to the user must accept the address, and the first refusal ends the
// loop. When no filter applies, the initial permission stands.
qngss_policy_e EvaluateLocked(PolicyState& s, tcfg_handle_t h, std::string_view user,
                              const sockaddr* address) {
    if (h == nullptr) {
        return QNGSS_LP_NO_DATA_PRESENT;
    }
    // Comparing the mark, rebuilding and parsing the lists all read the image, so they happen
    // between this lock and TcfgUnlock. The loop leaves with break and not return for that reason.
    // A failed lock refuses the logon.
    if (TcfgLock(h) != TCFG_OK) {
        return QNGSS_LP_LOGON_RESTRICTED;
    }
    if (!(MarkOf(h) == s.mark)) {
        PreloadLocked(s, h);  // the filter file changed on disk: rebuild from the new image
    }
    qngss_policy_e result = QNGSS_LP_LOGON_PERMITTED;
    for (CacheEntry& e : s.aCache) {
        bool applies = false;
        for (const std::optional<std::string>& name : e.aUserNames) {
            if (!name || qngss::equalFoldASCII(*name, user)) {
                applies = true;
                break;
            }
        }
        if (!applies) {
            continue;
        }
        if (!e.bListsBuilt && !BuildLists(h, e)) {
            gssp_log(kLogLevel, "%s:%d No memory to create the IP restriction cache", __FILE__,
                     __LINE__);
            result = QNGSS_LP_LOGON_RESTRICTED;
            break;
        }
        const bool allowMissed = !AnyMatch(e.aAllow, address);
        const bool denied = AnyMatch(e.aDeny, address);
        // An address on both lists passes a permissive filter and fails a restrictive one, and an
        // address on neither list fares the same way. A restrictive filter without allow entries
        // therefore refuses everybody it applies to.
        const bool reject = e.fPermissive ? (allowMissed && denied) : (allowMissed || denied);
        if (reject) {
            result = QNGSS_LP_LOGON_RESTRICTED;
            break;
        }
    }
    TcfgUnlock(h);
    return result;
}

// Sets the minor status and hands back the major one, so callers can finish in one statement; the
// successful returns use it as well.
OM_uint32 Fail(OM_uint32* pMinor, OM_uint32 minor, OM_uint32 major) {
    qngss_set_minor(pMinor, minor);
    return major;
}

// The name behind a public name handle: a pre-header of kind name.
qngss_name_t RealName(qngss_name_t handle) {
    const auto* ph = static_cast<const PreHeader_t*>(handle);
    // The id and the kind are checked before pStructure is used, so a handle to some other kind of
    // object gives null, which the inquiry reports as an invalid argument.
    if (ph == nullptr || ph->PreHeaderId != QNGSS_PREHEADER_ID ||
        ph->StructType != QNGSS_STRUCT_NAME) {
        return nullptr;
    }
    return ph->pStructure;
}

// Copies the bytes because a record may start at an unaligned address. The value is read in the
// byte order of the machine.
std::uint16_t ReadU16(const unsigned char* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" {

void FlushFilterCache(void) {
    PolicyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    FlushLocked(s);
}

void PreloadFilterCache(tcfg_handle_t handle) {
    PolicyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    PreloadLocked(s, handle);
}

const char* GetUserNameFromTag(tcfg_handle_t handle, const ElementList_t* users, int userCount,
                               const char* tag) {
    if (tag == nullptr || users == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < userCount; ++i) {
        const char* t = Attribute(handle, users[i].ElementId, "tag");
        if (t != nullptr && qngss::equalFoldASCII(t, tag)) {
            // The first user with the tag decides. If it has no name attribute the result is null,
            // even when a later user carries the same tag.
            return Attribute(handle, users[i].ElementId, "name");
        }
    }
    return nullptr;
}

int UpdateFilterData(tcfg_handle_t handle, int elementId, ipfilter_addr_t* filter) {
    if (filter == nullptr) {
        return 0;
    }
    const char* ip = Attribute(handle, elementId, "ip");
    bool ok = false;
    // ParseFilter allocates strings, and an exception must not leave a C function, so running out
    // of memory counts as an unusable entry.
    try {
        ok = ParseFilter(ip, *filter);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        std::memset(filter, 0, sizeof *filter);
        if (ip != nullptr) {
            gssp_log(kLogLevel,
                     "%s:%d IP filter entry \"%s\" cannot be parsed; it matches no address",
                     __FILE__, __LINE__, ip);
        }
    }
    return ok ? 1 : 0;
}

char* qngss_INT_BitsToIPv6mask(unsigned long bits) {
    // Lengths from 1 to 127 are used as given; every other value, 0 included, yields the mask of
    // all 128 ones.
    const unsigned n = bits >= 1 && bits <= 127 ? static_cast<unsigned>(bits) : 128u;
    std::uint16_t groups[8] = {};
    for (unsigned g = 0; g < 8; ++g) {
        const unsigned start = g * 16;
        if (n >= start + 16) {
            groups[g] = 0xFFFF;
        } else if (n > start) {
            // The group in which the prefix ends. For 20 bits, group 1 starts at bit 16, so 0xFFFF
            // is shifted by 16 - 4 = 12 and cut to F000, and the text becomes FFFF:F000::.
            groups[g] = static_cast<std::uint16_t>(0xFFFFu << (16 - (n - start)));
        }
    }
    int last = 7;  // trailing zero groups are written as "::"
    // n is at least 1, so group 0 is never zero and at least one group is written.
    while (last >= 0 && groups[last] == 0) {
        --last;
    }
    std::string text;
    for (int g = 0; g <= last; ++g) {
        char part[8];
        std::snprintf(part, sizeof part, "%s%04X", g == 0 ? "" : ":", groups[g]);
        text += part;
    }
    if (last < 7) {
        text += "::";
    }
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

int TestUnderMask(const struct sockaddr* address, const ipfilter_addr_t* filter) {
    if (address == nullptr || filter == nullptr) {
        return 0;
    }
    unsigned char addr[16];
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied into a properly typed and aligned structure. The caller's storage must hold the
        // full structure of its family, not just a bare sockaddr.
        std::memcpy(&in, address, sizeof in);
        Mapped(reinterpret_cast<const unsigned char*>(&in.sin_addr), addr);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::memcpy(addr, &in6.sin6_addr, 16);
    } else {
        return 0;
    }
    unsigned char fAddr[16];
    unsigned char fMask[16];
    if (filter->iAddrFamily == kFamilyIPv4) {
        Mapped(filter->Addr, fAddr);
        // The mapped prefix is compared in full, so an IPv4 entry matches an IPv4 socket address
        // and its mapped form ::ffff:a.b.c.d, but no other IPv6 address.
        std::memset(fMask, 0xFF, 12);
        std::memcpy(fMask + 12, filter->Mask, 4);
    } else if (filter->iAddrFamily == kFamilyIPv6) {
        std::memcpy(fAddr, filter->Addr, 16);
        std::memcpy(fMask, filter->Mask, 16);
    } else {
        return 0;  // an unusable entry matches nothing
    }
    for (int i = 0; i < 16; ++i) {
        if (static_cast<unsigned char>(addr[i] & fMask[i]) != fAddr[i]) {
            return 0;
        }
    }
    return 1;
}

qngss_policy_e qngss_INT_GetLogonPolicy(tcfg_handle_t handle, const qngss_data_username_t* user,
                                        const qngss_data_attributes_t* /*attributes*/,
                                        const struct sockaddr* address) {
    if (handle == nullptr) {
        return QNGSS_LP_NO_DATA_PRESENT;
    }
    std::string name;
    if (user != nullptr) {
        // The claimed length is capped at the size of the field so that the copy stays inside the
        // record. Without a user record the name is empty.
        const std::size_t n = user->qngss_UserNameLength < QNGSS_USERNAME_MAX
                                  ? user->qngss_UserNameLength
                                  : QNGSS_USERNAME_MAX;
        name.assign(user->qngss_UserName, n);
    }
    PolicyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return EvaluateLocked(s, handle, name, address);
}

QngssHeader_t* GdoUpdate(tcfg_phase_t /*phase*/, void* /*closure*/) {
    return nullptr;
}

OM_uint32 qngss_use_ip_policy_file(OM_uint32* pMinorStatus, qngss_buffer_t policy_file) {
    PolicyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The old file is closed before the argument is checked. After a failed call no filter file is
    // open, and qngss_inquire_ip_policy_for_user fails until a file has been opened.
    if (s.hFilterFile != nullptr) {
        TcfgCloseFile(s.hFilterFile);
        s.hFilterFile = nullptr;
    }
    FlushLocked(s);
    if (policy_file == nullptr || policy_file->value == nullptr || policy_file->length == 0) {
        return Fail(pMinorStatus, 0xE10000CCu, QNGSS_S_FAILURE);
    }
    const std::string path(static_cast<const char*>(policy_file->value), policy_file->length);
    // TcfgOpenFile receives a C string, so an embedded NUL would shorten the path and name a
    // different file.
    if (path.find('\0') != std::string::npos) {
        return Fail(pMinorStatus, 0xE10000CCu, QNGSS_S_FAILURE);
    }
    s.hFilterFile = TcfgOpenFile(path.c_str(), TCFG_OPEN_NONE);
    if (s.hFilterFile == nullptr) {
        return Fail(pMinorStatus, 0xE10000CCu, QNGSS_S_FAILURE);
    }
    PreloadLocked(s, s.hFilterFile);
    return Fail(pMinorStatus, QNGSS_MIN_SUCCESS, QNGSS_S_COMPLETE);
}

OM_uint32 qngss_inquire_ip_policy_for_user(OM_uint32* pMinorStatus, const struct sockaddr* ip,
                                           qngss_name_t user, qngss_buffer_t user_properties,
                                           qngss_ip_policy_t policy) {
    if (ip == nullptr || policy == nullptr || (user == nullptr && user_properties == nullptr)) {
        return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
    }
    // Cleared before anything else can fail, so LogonAllowed reads 0 on each later error return.
    std::memset(policy, 0, sizeof *policy);
    try {
        // The whole user name is evaluated, also when it is longer than the
        // 30 bytes a user-name record can carry.
        std::optional<std::string> name;
        if (user != nullptr) {
            const auto* real = static_cast<const qngss_name_desc*>(RealName(user));
            if (real == nullptr || real->Count < 1 || real->Count > 2) {
                return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
            }
            qngss_buffer_desc text{};
            OM_uint32 minor = 0;
            if (gssp_extract_name(&minor, const_cast<qngss_name_desc*>(real),
                                  GSS_C_NT_QNAT_MECHDATA_UTF8, &text) != QNGSS_S_COMPLETE) {
                return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
            }
            name.emplace(static_cast<const char*>(text.value), text.length);
            gssp_release_buffer(nullptr, &text);
        }
        if (user_properties != nullptr && user_properties->value != nullptr) {
            const auto* base = static_cast<const unsigned char*>(user_properties->value);
            const std::size_t size = user_properties->length;
            std::size_t pos = 0;
            // pos never passes size, because a record longer than the remainder ends the walk; the
            // unsigned subtraction cannot wrap.
            while (size - pos >= 4) {
                const std::uint16_t id = ReadU16(base + pos);
                const std::uint16_t len = ReadU16(base + pos + 2);
                if (len < 4 || len > size - pos) {
                    break;  // a zero-length record or one claiming more than remains ends the walk
                }
                // A name from the user handle takes precedence over the records, and among the
                // records the first usable one counts.
                if ((id == 1 || id == QNGSS_DATA_USERNAME_UTF8) && !name && len >= 6) {
                    const std::size_t n = ReadU16(base + pos + 4);
                    // The text starts 6 bytes into the record, so a record of 12 bytes can carry a
                    // name of at most 6. One that claims more is passed over and the walk goes on.
                    if (n <= static_cast<std::size_t>(len) - 6) {
                        name.emplace(reinterpret_cast<const char*>(base + pos + 6), n);
                    }
                }
                pos += len;
            }
        }
        if (!name) {
            return Fail(pMinorStatus, QNGSS_MIN_INVALID_ARGUMENT, QNGSS_S_FAILURE);
        }
        PolicyState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const qngss_policy_e result = EvaluateLocked(s, s.hFilterFile, *name, ip);
        // A refusal is a successful inquiry with LogonAllowed left at 0. Only the lack of an open
        // filter file makes the call itself fail.
        if (result == QNGSS_LP_LOGON_PERMITTED) {
            policy->LogonAllowed = 1;
        } else if (result != QNGSS_LP_LOGON_RESTRICTED) {
            return Fail(pMinorStatus, 0xE10000CCu, QNGSS_S_FAILURE);
        }
        return Fail(pMinorStatus, QNGSS_MIN_SUCCESS, QNGSS_S_COMPLETE);
    } catch (...) {
        return Fail(pMinorStatus, QNGSS_MIN_NO_MEMORY, QNGSS_S_FAILURE);
    }
}

}  // extern "C"
