// Reading the configuration tree: legal values, global QOPs and one record
// per mechanism with its properties, negotiated mechanisms and QOP lists.
#include "qngss/cfg_tree.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qngss/cfg_tree_codes.h"
#include "qngss/cipher_suite.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_init.h"

using gssp_internal::fail;
using gssp_internal::ok;
namespace codes = qngss_codes;

extern "C" {
// Filled by get_legal_values and emptied by qngss_INT_FreeConfigRecords. Each list owns its pPtr
// array. FillAlgQop and get_new_qops_data use the lists to turn attribute words into numbers.
LegalInfo_t LegalInfo = {};
}

namespace {

// Global QOP elements while the mechanisms are read; the legal property
// list handed to the property-record lookups.
struct TreeState {
    // The element array is owned here and lives only during a read. get_global_qops fills it,
    // FindGlobalQop searches it for each mechanism, and ReleaseGlobalQops frees it.
    int nGlobalQopCount = 0;
    ElementList_t* pGlobalQopElements = nullptr;
    // Holds pointers into LegalInfo.MechPropTypeNVL, so it must be rebuilt or cleared whenever
    // that list is replaced or freed.
    std::vector<gssp_attribute_desc> aLegalProps;
};
TreeState g_tree;

// Frees a malloc'ed list on scope exit.
template <typename T>
struct FreeOnExit {
    T* p = nullptr;
    ~FreeOnExit() { std::free(p); }
};

// A failure of a reading step: logged in the load status, returned.
OM_uint32 Failed(OM_uint32 code) {
    qngss_INT_LogConfigIssue(code);
    return code;
}

// Takes one mechanism out of use without failing the read. Callers log the reason through this and
// then return success, so the remaining mechanisms are still read. Failed(), by contrast, ends the
// whole read.
void Disable(MechInfo_t& m, OM_uint32 warning) {
    qngss_INT_LogConfigIssue(warning);
    m.fEnabled = 0;
    m.fUseMech = 0;
}

// Returns the first match, or nullptr when the list is empty or has no such name. The text still
// belongs to the configuration data behind the list and must not be freed by the caller.
const char* ValueOf(const NameValueData_t& nvd, const char* name, bool anyCase) {
    for (int i = 0; nvd.pPtr != nullptr && i < nvd.Count; ++i) {
        const char* n = nvd.pPtr[i].pszName;
        if (n != nullptr && (anyCase ? strcasecmp(n, name) : std::strcmp(n, name)) == 0) {
            return nvd.pPtr[i].pszValue;
        }
    }
    return nullptr;
}

// The number a legal-value list gives to a name.
std::optional<std::uint32_t> LegalNumber(const NameValueData_t& list, const char* name) {
    // The value must be a decimal number up to its last character: "128" gives 128, while "128x"
    // and an empty value give no number. Callers treat that the same as a missing name.
    const char* v = name != nullptr ? ValueOf(list, name, false) : nullptr;
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Tells the two kinds of MechQop apart: "0" is a legacy numeric value, "High" a level name. The
// cast to unsigned char is needed because isdigit is undefined for negative char values.
bool AllDigits(const char* s) {
    if (s == nullptr || *s == '\0') {
        return false;
    }
    for (; *s != '\0'; ++s) {
        if (!std::isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
    }
    return true;
}

// Frees only the array, not the names and values it points to. Resetting the struct makes a second
// call harmless and clears the element id and count as well.
void FreeNvd(NameValueData_t& nvd) {
    std::free(nvd.pPtr);
    nvd = {};
}

// ---- legal values ------------------------------------------------------------

OM_uint32 get_legal_values(tcfg_handle_t h, int root) {
    // Must run before the mechanisms are read, since QOP numbers and property records are resolved
    // through these lists. One missing or unreadable list fails the whole read, with a code that
    // tells which list it was and which of the two happened.
    int legal = -1;
    if (TcfgGetChildElement_r(h, root, "LegalValues", &legal) != TCFG_OK || legal < 0) {
        return Failed(codes::kLegalValues);
    }
    struct LegalList {
        const char* name;
        NameValueData_t* target;
        OM_uint32 missing;
        OM_uint32 unreadable;
    };
    const LegalList lists[] = {
        {"AlgorithmName", &LegalInfo.AlgNameTypeNVL, codes::kLegalAlgName,
         codes::kLegalAlgNameAttrs},
        {"KeyLength", &LegalInfo.KeyLengthTypeNVL, codes::kLegalKeyLength,
         codes::kLegalKeyLengthAttrs},
        {"KeyLengthP", &LegalInfo.KeyLengthPTypeNVL, codes::kLegalKeyLengthP,
         codes::kLegalKeyLengthPAttrs},
        {"Mode", &LegalInfo.ModeTypeNVL, codes::kLegalMode, codes::kLegalModeAttrs},
        {"Padding", &LegalInfo.PaddingTypeNVL, codes::kLegalPadding, codes::kLegalPaddingAttrs},
        {"MechanismProperties", &LegalInfo.MechPropTypeNVL, codes::kLegalMechProps,
         codes::kLegalMechPropsAttrs},
    };
    for (const LegalList& part : lists) {
        int id = -1;
        if (TcfgGetChildElement_r(h, legal, part.name, &id) != TCFG_OK || id < 0) {
            return Failed(part.missing);
        }
        NameValueData_t nvd{id, 0, nullptr};
        if (TcfgEnumAttributes_r(h, id, &nvd.Count, &nvd.pPtr) != TCFG_OK) {
            return Failed(part.unreadable);
        }
        // The new list is read in full before the old one is released, so a failed enumeration
        // leaves the target untouched.
        FreeNvd(*part.target);
        *part.target = nvd;
    }
    // The property-record lookups by name use the configuration's list.
    g_tree.aLegalProps.clear();
    const NameValueData_t& props = LegalInfo.MechPropTypeNVL;
    for (int i = 0; props.pPtr != nullptr && i < props.Count; ++i) {
        g_tree.aLegalProps.push_back({props.pPtr[i].pszName, props.pPtr[i].pszValue});
    }
    // Hands over the vector's storage, so aLegalProps must not change while the list is set.
    // qngss_INT_FreeConfigRecords therefore withdraws it before clearing the vector.
    gssp_set_property_legal_list(g_tree.aLegalProps.data(), g_tree.aLegalProps.size());
    return codes::kSuccess;
}

// ---- global QOPs ---------------------------------------------------------------

void ReleaseGlobalQops() {
    // Can be called repeatedly: the pointer and count are reset, and free accepts a null pointer.
    // Both the normal end of a read and its failure paths rely on this.
    std::free(g_tree.pGlobalQopElements);
    g_tree.pGlobalQopElements = nullptr;
    g_tree.nGlobalQopCount = 0;
}

// Keeps the elements of GlobalQOPs in g_tree, so that each mechanism's QOP words can be resolved
// without enumerating them again.
OM_uint32 get_global_qops(tcfg_handle_t h, int root) {
    int qops = -1;
    if (TcfgGetChildElement_r(h, root, "GlobalQOPs", &qops) != TCFG_OK || qops < 0) {
        return Failed(codes::kGlobalQops);
    }
    ReleaseGlobalQops();
    if (TcfgEnumElements_r(h, qops, &g_tree.nGlobalQopCount, &g_tree.pGlobalQopElements) !=
        TCFG_OK) {
        ReleaseGlobalQops();
        return Failed(codes::kGlobalQopElements);
    }
    return codes::kSuccess;
}

// Outcome of looking a QOP word up among the global QOPs.
enum class GlobalQopFind { Found, NoValue, NotFound };

// Searches in document order and ignores case. An element without a Value ends the search with
// NoValue, even if a later element would match the word; a match before it is still found.
// *pElement is set only for Found.
GlobalQopFind FindGlobalQop(tcfg_handle_t h, const char* word, int* pElement) {
    for (int i = 0; g_tree.pGlobalQopElements != nullptr && i < g_tree.nGlobalQopCount; ++i) {
        char* value = nullptr;
        const int id = g_tree.pGlobalQopElements[i].ElementId;
        if (TcfgGetAttribute_r(h, id, "Value", &value) != TCFG_OK || value == nullptr) {
            return GlobalQopFind::NoValue;
        }
        if (word != nullptr && strcasecmp(value, word) == 0) {
            *pElement = id;
            return GlobalQopFind::Found;
        }
    }
    return GlobalQopFind::NotFound;
}

// The global QOP element a mechanism QOP names. False when the caller
// returns *pResult at once: a global QOP without a value disables the
// mechanism (*pStop, success), an unknown name is a failure.
bool UseGlobalQop(tcfg_handle_t h, MechInfo_t& m, const char* word, int* pElement, bool* pStop,
                  OM_uint32* pResult) {
    // Separates the two outcomes: NoValue affects this mechanism only, while NotFound fails the
    // entire configuration read. Both return false, so the caller must pass *pResult on and let
    // *pStop tell its own caller to skip the remaining QOP steps.
    switch (FindGlobalQop(h, word, pElement)) {
        case GlobalQopFind::NoValue:
            Disable(m, codes::kGlobalQopValue);
            *pStop = true;
            *pResult = codes::kSuccess;
            return false;
        case GlobalQopFind::NotFound:
            *pResult = Failed(codes::kQopNotFound);
            return false;
        case GlobalQopFind::Found:
            break;
    }
    return true;
}

// ---- mechanism element attributes ------------------------------------------

// Per matching child: the attribute's value or nullptr.
OM_uint32 CollectChildAttributes(tcfg_handle_t h, int parent, const char* element,
                                 const char* attribute, OM_uint32 warning,
                                 std::vector<const char*>& out) {
    // Only the element list is owned here and freed on return. The values pushed to out are not
    // copied, and the callers store them without ever freeing them.
    FreeOnExit<ElementList_t> children;
    int count = 0;
    if (TcfgEnumElements_r(h, parent, &count, &children.p) != TCFG_OK) {
        return codes::kNoMemory;
    }
    for (int i = 0; children.p != nullptr && i < count; ++i) {
        const char* name = children.p[i].pszElementName;
        if (name == nullptr || strcasecmp(name, element) != 0) {
            continue;
        }
        char* value = nullptr;
        if (TcfgGetAttribute_r(h, children.p[i].ElementId, attribute, &value) != TCFG_OK ||
            value == nullptr) {
            qngss_INT_LogConfigIssue(warning);
            value = nullptr;
        }
        // A child without the attribute still gets an entry, after a warning. Thus two calls for
        // the same element name yield vectors whose indices match, which get_negotiated_mechanisms
        // needs.
        out.push_back(value);
    }
    return codes::kSuccess;
}

// ---- one mechanism ----------------------------------------------------------------

// Steps 1: the required attributes. False when the mechanism is skipped.
bool get_mechanism_attributes(tcfg_handle_t h, MechInfo_t& m) {
    struct Required {
        const char* name;
        char** target;
        OM_uint32 code;
    };
    // The order decides which code is logged, because the first missing attribute disables the
    // mechanism and ends the loop. Targets before it stay filled and later ones stay null.
    const Required required[] = {
        {"Name", &m.pszMechName, codes::kMechName},
        {"LibraryName", &m.pszLibraryName, codes::kMechLibName},
        {"Prefix", &m.pszMechPrefix, codes::kMechPrefix},
        {"InterfaceType", &m.pszInterfaceType, codes::kMechInterface},
        {"ObjectId", &m.pszMechOidString, codes::kMechOid},
    };
    for (const Required& r : required) {
        char* value = nullptr;
        if (TcfgGetAttribute_r(h, m.MechElementId, r.name, &value) != TCFG_OK || value == nullptr) {
            Disable(m, r.code);
            return false;
        }
        *r.target = value;
    }
    // Directory is optional: without it no warning is logged and fUseDirectoryName keeps the zero
    // from calloc.
    char* directory = nullptr;
    if (TcfgGetAttribute_r(h, m.MechElementId, "Directory", &directory) == TCFG_OK &&
        directory != nullptr) {
        m.pszDirectoryName = directory;
        m.fUseDirectoryName = 1;
    }
    return true;
}

// Step 3. Sets *pSkip when the mechanism has no properties.
OM_uint32 get_mechanism_properties(tcfg_handle_t h, MechInfo_t& m, bool* pSkip) {
    int props = -1;
    if (TcfgGetChildElement_r(h, m.MechElementId, "MechanismProperties", &props) != TCFG_OK ||
        props < 0) {
        Disable(m, codes::kMechProperties);
        *pSkip = true;
        return codes::kSuccess;
    }
    NameValueData_t nvd{props, 0, nullptr};
    if (TcfgEnumAttributes_r(h, props, &nvd.Count, &nvd.pPtr) != TCFG_OK) {
        return Failed(codes::kMechPropertiesAttrs);
    }
    // Stored before the property buffer is built, so that the record owns the array and FreeMech
    // releases it even if the build fails.
    m.MechPropNVL = nvd;
    // Converts the attributes to the descriptor type the property functions take. The vector is
    // temporary and borrows its names and values from the list just stored.
    std::vector<gssp_attribute_desc> attrs;
    for (int i = 0; nvd.pPtr != nullptr && i < nvd.Count; ++i) {
        attrs.push_back({nvd.pPtr[i].pszName, nvd.pPtr[i].pszValue});
    }
    OM_uint32 minor = 0;
    // Uses the legal list prepared by get_legal_values. An error here fails the whole read, unlike
    // a missing MechanismProperties element, which only disables this mechanism.
    if (QNGSS_ERROR(gssp_build_property_buffer(&minor, g_tree.aLegalProps.data(),
                                               g_tree.aLegalProps.size(), attrs.data(),
                                               attrs.size(), &m.MechPropBuffer))) {
        return Failed(minor);
    }
    return codes::kSuccess;
}

// Step 5.
OM_uint32 get_negotiated_mechanisms(tcfg_handle_t h, MechInfo_t& m) {
    // The same children are collected twice, once for each attribute. Entry i of both vectors
    // therefore describes the same NegotiatedMechanism element.
    std::vector<const char*> oids;
    std::vector<const char*> enables;
    OM_uint32 minor = CollectChildAttributes(h, m.MechElementId, "NegotiatedMechanism", "ObjectId",
                                             codes::kNegotiatedMechValue, oids);
    if (minor == codes::kSuccess) {
        minor = CollectChildAttributes(h, m.MechElementId, "NegotiatedMechanism", "Enable",
                                       codes::kNegotiatedMechValue, enables);
    }
    if (minor != codes::kSuccess) {
        return Failed(minor);
    }
    if (oids.empty()) {
        return codes::kSuccess;
    }
    auto* info = static_cast<NegMechInfo_t*>(std::calloc(oids.size(), sizeof(NegMechInfo_t)));
    if (info == nullptr) {
        return Failed(codes::kNoMemory);
    }
    // Entries stay aligned with their elements, a missing ObjectId leaving
    // its entry's text NULL.
    for (std::size_t i = 0; i < oids.size(); ++i) {
        info[i].pNegotiatedMech = const_cast<char*>(oids[i]);
        const char* enable = i < enables.size() ? enables[i] : nullptr;
        // A missing Enable counts as enabled. If it is present, only "yes" in any letter case
        // enables the entry.
        info[i].fEnabled = (enable == nullptr || strcasecmp(enable, "yes") == 0) ? 1 : 0;
    }
    m.pNegMechInfo = info;
    m.NegotiatedMechCount = static_cast<OM_uint32>(oids.size());
    return codes::kSuccess;
}

// ---- QOP lists ----------------------------------------------------------------

// The AlgQOP fields of a global QOP, looked up in the legal values.
OM_uint32 FillAlgQop(const NameValueData_t& g, AlgQOP& q) {
    struct Field {
        const char* attribute;
        const NameValueData_t* list;
        std::uint32_t* target;
        OM_uint32 code;
    };
    const Field fields[] = {
        {"ConfidentialityAlgorithm", &LegalInfo.AlgNameTypeNVL, &q.iCipher, codes::kQopCipher},
        {"KeyLength", &LegalInfo.KeyLengthTypeNVL, &q.iKeySize, codes::kQopKeyLength},
        {"Mode", &LegalInfo.ModeTypeNVL, &q.iMode, codes::kQopMode},
        {"Padding", &LegalInfo.PaddingTypeNVL, &q.iPadding, codes::kQopPadding},
        {"IntegrityAlgorithm", &LegalInfo.AlgNameTypeNVL, &q.iDigest, codes::kQopDigest},
    };
    // Stops at the first attribute that is missing or not listed among the legal values and
    // returns that field's own code. By then q may be partly filled, so callers must drop it on
    // failure.
    for (const Field& f : fields) {
        const std::optional<std::uint32_t> n = LegalNumber(*f.list, ValueOf(g, f.attribute, false));
        if (!n) {
            return Failed(f.code);
        }
        *f.target = *n;
    }
    q.iVersion = 1;
    q.iReserved = 0;
    q.iCustom = 0;
    return codes::kSuccess;
}

// Attributes of a global QOP element; false (with the mechanism disabled)
// when they cannot be read.
bool GlobalQopAttributes(tcfg_handle_t h, int element, MechInfo_t& m, NameValueData_t& out) {
    NameValueData_t nvd{element, 0, nullptr};
    // An element with no attributes counts as unreadable. The array is freed here because out is
    // set only on success, when ownership passes to the caller's record.
    if (TcfgEnumAttributes_r(h, element, &nvd.Count, &nvd.pPtr) != TCFG_OK || nvd.Count == 0) {
        std::free(nvd.pPtr);
        Disable(m, codes::kGlobalQopAttrs);
        return false;
    }
    out = nvd;
    return true;
}

// Step 1 and 2 of the QOP lists. *pStop: the mechanism was disabled.
OM_uint32 get_mech_qop_list(tcfg_handle_t h, MechInfo_t& m, bool* pStop) {
    FreeOnExit<int> ids;
    int count = 0;
    if (TcfgGetChildElements_r(h, m.MechElementId, "MechQop", &ids.p, &count) != TCFG_OK) {
        return Failed(codes::kNoMemory);
    }
    // The first pass only counts the data words of the MechQop elements, giving an upper limit for
    // pNewQopData. Words under numeric values are included although they do not go into that
    // array, so it may have spare entries at the end.
    int totalWords = 0;
    for (int i = 0; i < count; ++i) {
        int words = 0;
        if (TcfgGetDataCount_r(h, ids.p[i], &words) != TCFG_OK) {
            Disable(m, codes::kMechQopData);
            *pStop = true;
            return codes::kSuccess;
        }
        totalWords += words;
    }
    if (totalWords > 0) {
        m.pNewQopData = static_cast<NewQopData_t*>(
            std::calloc(static_cast<std::size_t>(totalWords), sizeof(NewQopData_t)));
        if (m.pNewQopData == nullptr) {
            return Failed(codes::kNoMemory);
        }
    }
    // NewQopDataCount grows only as entries are filled. FreeMech can therefore release a partly
    // built list if a later element disables the mechanism.
    m.NewQopDataCount = 0;
    for (int i = 0; i < count; ++i) {
        char* value = nullptr;
        if (TcfgGetAttribute_r(h, ids.p[i], "Value", &value) != TCFG_OK || value == nullptr) {
            Disable(m, codes::kMechQopValue);
            *pStop = true;
            return codes::kSuccess;
        }
        TokenList_t* words = nullptr;
        int n = 0;
        if (TcfgGetDataEx_r(h, ids.p[i], &n, &words) != TCFG_OK) {
            Disable(m, codes::kMechQopData);
            *pStop = true;
            return codes::kSuccess;
        }
        const bool legacy = AllDigits(value);
        // Each word belongs to this loop until it is stored in the mechanism or freed. Only the
        // array around the words is freed after the loop.
        for (int k = 0; k < n; ++k) {
            char* word = words[k].pszToken;
            if (legacy) {
                // Only one legacy QOP is kept: the first word of the first numeric MechQop that
                // has data. For value "0" with words "A" and "B", "A" is kept and "B" is freed.
                // All words of later numeric elements are freed too.
                if (m.LegacyQopCount == 0 && k == 0) {
                    m.MechQopElementId = ids.p[i];
                    m.pszMechQopValue = value;
                    m.MechQopValue = std::atoi(value);
                    m.pszGlobalQop = word;  // own
                    m.LegacyQopCount = 1;
                    continue;
                }
                std::free(word);
            } else if (m.NewQopDataCount < totalWords) {
                NewQopData_t& d = m.pNewQopData[m.NewQopDataCount++];
                d.MechQopElementId = ids.p[i];
                d.pszMechQopValue = value;
                d.pszGlobalQop = word;  // own
            } else {
                std::free(word);
            }
        }
        std::free(words);
    }
    return codes::kSuccess;
}

OM_uint32 get_legacy_qops_data(tcfg_handle_t h, MechInfo_t& m, bool* pStop) {
    // A mechanism without a numeric MechQop has nothing to resolve here, which is not an error.
    if (m.LegacyQopCount != 1) {
        return codes::kSuccess;
    }
    int element = -1;
    // Each false return carries its own result: success together with *pStop for a disabled
    // mechanism, or the failure code.
    if (OM_uint32 result = 0; !UseGlobalQop(h, m, m.pszGlobalQop, &element, pStop, &result)) {
        return result;
    }
    if (!GlobalQopAttributes(h, element, m, m.GlobalQopNVL)) {
        *pStop = true;
        return codes::kSuccess;
    }
    AlgQOP q{};
    if (const OM_uint32 minor = FillAlgQop(m.GlobalQopNVL, q); minor != codes::kSuccess) {
        return minor;
    }
    m.QopInfo.MechQop = m.MechQopValue;
    m.QopInfo.AlgQop = q;
    // Five unsigned 32-bit numbers of at most 10 digits, with their dots and the "0.0." in front,
    // need at most 60 bytes including the terminator. The QOP value has no fixed length here and
    // is appended as a std::string instead.
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "0.0.%u.%u.%u.%u.%u.", q.iCipher, q.iKeySize, q.iMode,
                  q.iPadding, q.iDigest);
    // For cipher 3, key size 128, mode 1, padding 2, digest 5 and value "0" the text is
    // "0.0.3.128.1.2.5.0".
    const std::string oid = std::string(prefix) + m.pszMechQopValue;
    m.pszQopOid = strdup(oid.c_str());
    if (m.pszQopOid == nullptr) {
        return Failed(codes::kNoMemory);
    }
    // OID failures are returned without a load-status line.
    OM_uint32 minor = 0;
    qngss_OID_desc der{0, nullptr};
    unsigned char* octets = nullptr;
    if (QNGSS_ERROR(gssp_oidstr_to_oidder(&minor, 0, 0, m.pszQopOid, &der.length, &octets))) {
        return minor;
    }
    der.elements = octets;
    OM_uint32 major = gssp_create_empty_oid_set(&minor, &m.pQopOidSet);
    if (!QNGSS_ERROR(major)) {
        // Runs only if the empty set was created. The encoded octets are temporary and freed below
        // on success and failure alike, while the set stays in the record for FreeMech to release.
        major = gssp_add_oid_set_member(&minor, &der, &m.pQopOidSet);
    }
    std::free(octets);
    return QNGSS_ERROR(major) ? minor : codes::kSuccess;
}

// Ties one QOP level to its array, its counter and the code returned when a cipher suite of that
// level is not supported.
struct ListSlot {
    AlgQOPEx** array;
    OM_uint32* count;
    OM_uint32 unsupported;
};

// Turns each named MechQop word into an AlgQOPEx and appends it to the list of its level. The
// locally available cipher suites are fetched even if there are no entries, so a failure of that
// call fails the read in either case.
OM_uint32 get_new_qops_data(tcfg_handle_t h, MechInfo_t& m, bool* pStop) {
    gssp_cipher_suites local{0, nullptr};
    OM_uint32 minor = 0;
    if (QNGSS_ERROR(gssp_get_cipher_suites(&minor, &local))) {
        return Failed(minor);
    }
    // Releases the cipher suites on each of the many return paths below.
    struct LocalGuard {
        gssp_cipher_suites* p;
        ~LocalGuard() { gssp_release_cipher_suites(p); }
    } guard{&local};
    const ListSlot lists[4] = {
        {&m.pDefaultQOPs, &m.DefaultQopCount, codes::kDefaultQopUnsupported},
        {&m.pLowQOPs, &m.LowQopCount, codes::kLowQopUnsupported},
        {&m.pMediumQOPs, &m.MediumQopCount, codes::kMediumQopUnsupported},
        {&m.pHighQOPs, &m.HighQopCount, codes::kHighQopUnsupported},
    };
    // Every list gets room for all entries, because they may all belong to one level. With three
    // entries, each of the four arrays holds three, so the append at the end of the loop needs no
    // bounds check.
    if (m.NewQopDataCount > 0) {
        for (const ListSlot& l : lists) {
            *l.array = static_cast<AlgQOPEx*>(
                std::calloc(static_cast<std::size_t>(m.NewQopDataCount), sizeof(AlgQOPEx)));
            if (*l.array == nullptr) {
                return Failed(codes::kNoMemory);
            }
        }
    }
    // The order must match lists above, because the index found here selects the list and is also
    // stored as iMechQOP: "Low" gives 1 and pLowQOPs.
    static const char* const kLevels[4] = {"Default", "Low", "Medium", "High"};
    for (int i = 0; i < m.NewQopDataCount; ++i) {
        NewQopData_t& d = m.pNewQopData[i];
        int element = -1;
        if (OM_uint32 result = 0; !UseGlobalQop(h, m, d.pszGlobalQop, &element, pStop, &result)) {
            return result;
        }
        int level = -1;
        for (int k = 0; k < 4; ++k) {
            if (strcasecmp(d.pszMechQopValue, kLevels[k]) == 0) {
                level = k;
            }
        }
        // A value that is neither all digits nor one of the four level names fails the whole read.
        if (level < 0) {
            return Failed(codes::kQopNotFound);
        }
        // The attributes go into the entry itself, so FreeMech releases them with it, also when a
        // later lookup fails.
        if (!GlobalQopAttributes(h, element, m, d.GlobalQopNVL)) {
            *pStop = true;
            return codes::kSuccess;
        }
        AlgQOPEx q{};
        if (const OM_uint32 code = FillAlgQop(d.GlobalQopNVL, q.legacyQOP);
            code != codes::kSuccess) {
            return code;
        }
        q.iMechQOP = static_cast<std::uint32_t>(level);
        // Key exchange algorithm names share the legal list with ciphers and digests, while the
        // key length read next has its own list, KeyLengthP.
        const std::optional<std::uint32_t> kx = LegalNumber(
            LegalInfo.AlgNameTypeNVL, ValueOf(d.GlobalQopNVL, "KeyExchangeAlgorithm", false));
        if (!kx) {
            return Failed(codes::kQopKeyExchange);
        }
        const std::optional<std::uint32_t> pk =
            LegalNumber(LegalInfo.KeyLengthPTypeNVL, ValueOf(d.GlobalQopNVL, "KeyLengthP", false));
        if (!pk) {
            return Failed(codes::kQopKeyLengthP);
        }
        q.iKeyExchAlg = *kx;
        q.iPKeySize = *pk;
        int supported = 0;
        if (QNGSS_ERROR(gssp_test_algqop_supported(&minor, &q, &local, &supported))) {
            return Failed(minor);
        }
        const ListSlot& slot = lists[level];
        // An unsupported QOP is not skipped: it fails the read with the code of its level. The
        // counter grows only for supported entries, so it always equals the number of filled array
        // slots.
        if (supported == 0) {
            return Failed(slot.unsupported);
        }
        (*slot.array)[(*slot.count)++] = q;
    }
    return codes::kSuccess;
}

// The list step must come first, because the other two work on the legacy QOP and the named
// entries it stores. A set stop flag ends the sequence with success, leaving the mechanism
// disabled but its record intact.
OM_uint32 get_mech_qops(tcfg_handle_t h, MechInfo_t& m) {
    bool stop = false;
    OM_uint32 minor = get_mech_qop_list(h, m, &stop);
    if (minor != codes::kSuccess || stop) {
        return minor;
    }
    minor = get_legacy_qops_data(h, m, &stop);
    if (minor != codes::kSuccess || stop) {
        return minor;
    }
    return get_new_qops_data(h, m, &stop);
}

// Ignores case in both the property name and "yes". A missing property counts as no.
bool PropertyIsYes(const MechInfo_t& m, const char* name) {
    const char* v = ValueOf(m.MechPropNVL, name, true);
    return v != nullptr && strcasecmp(v, "yes") == 0;
}

// Step 6. A mechanism that an earlier step disabled stays disabled.
OM_uint32 set_mechanism_values(MechInfo_t& m, bool disabledEarlier) {
    OM_uint32 minor = 0;
    unsigned char* der = nullptr;
    OM_uint32 len = 0;
    // A malformed mechanism OID fails the whole read, even for a mechanism that an earlier step
    // disabled. As with the QOP OID, no load-status line is written.
    if (QNGSS_ERROR(gssp_oidstr_to_oidder(&minor, 0, 0, m.pszMechOidString, &len, &der))) {
        return minor;
    }
    m.MechOid.length = len;
    m.MechOid.elements = der;
    // The property can enable only a mechanism that no earlier step disabled. fDefaultMech below
    // does not depend on this and may be set for a disabled one.
    const int enabled = (!disabledEarlier && PropertyIsYes(m, "MechanismEnabled")) ? 1 : 0;
    m.fEnabled = enabled;
    m.fUseMech = enabled;
    m.fDefaultMech = PropertyIsYes(m, "DefaultMechanism") ? 1 : 0;
    std::memset(&m.MechFtnTable, 0, sizeof m.MechFtnTable);
    m.fRepackageBuffer = 0;
    m.fRepackageOidSet = 0;
    return codes::kSuccess;
}

OM_uint32 get_one_mechanism_data(tcfg_handle_t h, int index, int element) {
    MechInfo_t& m = pMechInfo[index];
    // Must be set before the steps below: the required libraries are looked up by mechanism index,
    // and that lookup takes the parent element from this record.
    m.MechElementId = element;
    // Until step 6 decides, a mechanism counts as enabled; the warnings of
    // the steps below clear these.
    m.fEnabled = 1;
    m.fUseMech = 1;
    // Returning success skips only this mechanism. Its record stays in pMechInfo, so the indices
    // of later mechanisms do not shift.
    if (!get_mechanism_attributes(h, m)) {
        return codes::kSuccess;
    }
    OM_uint32 count = 0;
    OM_uint32 minor = 0;
    if (QNGSS_ERROR(qngss_INT_GetMechElementAttributes(&minor, index, "RequiredLibrary", "Path",
                                                       codes::kRequiredLibPath, &count,
                                                       &m.ppRequiredLib))) {
        return Failed(minor);
    }
    m.RequiredLibCount = count;
    bool skip = false;
    if (minor = get_mechanism_properties(h, m, &skip); minor != codes::kSuccess || skip) {
        return minor;
    }
    // A QOP problem that only disables the mechanism also returns success here. The negotiated
    // mechanisms and final values are then still read, and the flag is evaluated below.
    if (minor = get_mech_qops(h, m); minor != codes::kSuccess) {
        return minor;
    }
    if (minor = get_negotiated_mechanisms(h, m); minor != codes::kSuccess) {
        return minor;
    }
    // Taken before set_mechanism_values overwrites fEnabled. The flag was set to 1 at the start,
    // so 0 means that a step has called Disable.
    const bool disabledEarlier = m.fEnabled == 0;
    return set_mechanism_values(m, disabledEarlier);
}

OM_uint32 get_mechanisms_data(tcfg_handle_t h, int root) {
    int mechs = -1;
    if (TcfgGetChildElement_r(h, root, "Mechanisms", &mechs) != TCFG_OK || mechs < 0) {
        return Failed(codes::kMechanisms);
    }
    FreeOnExit<ElementList_t> list;
    int count = 0;
    if (TcfgEnumElements_r(h, mechs, &count, &list.p) != TCFG_OK) {
        return Failed(codes::kMechanismElements);
    }
    // At least one record is allocated, since calloc for zero records may return null, which would
    // be mistaken for lack of memory. The zeroed records let FreeMech run on mechanisms that were
    // never reached.
    pMechInfo = static_cast<MechInfo_t*>(
        std::calloc(static_cast<std::size_t>(count > 0 ? count : 1), sizeof(MechInfo_t)));
    if (pMechInfo == nullptr) {
        return Failed(codes::kNoMemory);
    }
    // Set before the records are filled, so that after a failure halfway
    // qngss_INT_FreeConfigRecords still visits every record.
    MechCount = static_cast<OM_uint32>(count);
    OM_uint32 minor = codes::kSuccess;
    for (int i = 0; i < count && minor == codes::kSuccess; ++i) {
        minor = get_one_mechanism_data(h, i, list.p[i].ElementId);
    }
    ReleaseGlobalQops();
    return minor;
}

// Releases what the reading steps allocated for one mechanism. Names, values and library paths are
// left alone because they came from the configuration handle; for ppRequiredLib only the pointer
// array is freed. The QOP words are freed, since get_mech_qop_list took them over.
void FreeMech(MechInfo_t& m) {
    std::free(m.ppRequiredLib);
    FreeNvd(m.MechPropNVL);
    std::free(m.pNegMechInfo);
    for (int i = 0; m.pNewQopData != nullptr && i < m.NewQopDataCount; ++i) {
        std::free(m.pNewQopData[i].pszGlobalQop);
        FreeNvd(m.pNewQopData[i].GlobalQopNVL);
    }
    std::free(m.pNewQopData);
    // The count shows whether pszGlobalQop was taken over from the word list.
    if (m.LegacyQopCount != 0) {
        std::free(m.pszGlobalQop);
    }
    FreeNvd(m.GlobalQopNVL);
    std::free(m.pDefaultQOPs);
    std::free(m.pLowQOPs);
    std::free(m.pMediumQOPs);
    std::free(m.pHighQOPs);
    std::free(m.pszQopOid);
    gssp_release_oid_set(nullptr, &m.pQopOidSet);
    std::free(m.MechOid.elements);
    // The property records may carry passwords.
    gssp_release_secure_buffer(nullptr, &m.MechPropBuffer);
    // Clears all pointers and flags, so a second release of the same record finds nothing left to
    // free.
    std::memset(&m, 0, sizeof m);
}

}  // namespace

extern "C" {

// Needs an open pTcfgHandle. The order is fixed: legal values first, then global QOPs, then the
// mechanisms that refer to both. Each step runs only if the one before it succeeded. After a
// failure the records read so far stay in place until the next read or an explicit
// qngss_INT_FreeConfigRecords.
OM_uint32 read_config_data(OM_uint32* pMinorStatus) {
    tcfg_handle_t h = pTcfgHandle;
    if (h == nullptr) {
        return fail(pMinorStatus, codes::kNoHandle, QNGSS_S_FAILURE);
    }
    // A configuration that failed before leaves records behind: read afresh.
    qngss_INT_FreeConfigRecords();
    int root = -1;
    if (TcfgGetRootElement_r(h, &root) != TCFG_OK) {
        return fail(pMinorStatus, Failed(codes::kNoRoot), QNGSS_S_FAILURE);
    }
    OM_uint32 minor = get_legal_values(h, root);
    if (minor == codes::kSuccess) {
        minor = get_global_qops(h, root);
    }
    if (minor == codes::kSuccess) {
        minor = get_mechanisms_data(h, root);
    }
    // Covers failures that return before get_mechanisms_data has released the elements itself.
    ReleaseGlobalQops();
    if (minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

// Lists one attribute of all children with a given element name, below a mechanism or, for index
// -1, below the root element. The caller owns the returned array and frees it with free, but not
// the strings in it.
OM_uint32 qngss_INT_GetMechElementAttributes(OM_uint32* pMinorStatus, int MechIndex,
                                             const char* pszElement, const char* pszAttribute,
                                             OM_uint32 WarningCode, OM_uint32* pCount,
                                             char*** pppList) {
    if (pszElement == nullptr || pszAttribute == nullptr || pCount == nullptr ||
        pppList == nullptr || MechIndex < -1 || pTcfgHandle == nullptr) {
        return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_FAILURE);
    }
    int parent = -1;
    if (MechIndex == -1) {
        if (TcfgGetRootElement_r(pTcfgHandle, &parent) != TCFG_OK) {
            return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_FAILURE);
        }
    } else {
        // The index must belong to a mechanism record that already has its element id. During a
        // read this holds because MechCount and MechElementId are set first.
        const MechInfo_t* m = gssp_internal::mech_at(MechIndex);
        if (m == nullptr) {
            return fail(pMinorStatus, codes::kInvalidArgument, QNGSS_S_FAILURE);
        }
        parent = m->MechElementId;
    }
    *pCount = 0;
    *pppList = nullptr;
    std::vector<const char*> values;
    const OM_uint32 minor =
        CollectChildAttributes(pTcfgHandle, parent, pszElement, pszAttribute, WarningCode, values);
    if (minor != codes::kSuccess) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    if (!values.empty()) {
        auto** list = static_cast<char**>(std::calloc(values.size(), sizeof(char*)));
        if (list == nullptr) {
            return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
        }
        // Found values are packed to the front, while the count covers all matching children. With
        // three children of which the second lacks the attribute, the list is first, third, NULL
        // and the count 3, so callers must expect NULL entries at the end.
        std::size_t found = 0;
        for (const char* v : values) {
            if (v != nullptr) {
                list[found++] = const_cast<char*>(v);
            }
        }
        *pppList = list;
    }
    *pCount = static_cast<OM_uint32>(values.size());
    return ok(pMinorStatus);
}

// Returns all configuration records to their empty state, also after a read that stopped halfway.
// Calling it again does no harm, because each pointer and count is reset once released.
void qngss_INT_FreeConfigRecords(void) {
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        FreeMech(pMechInfo[i]);
    }
    std::free(pMechInfo);
    pMechInfo = nullptr;
    MechCount = 0;
    // Withdrawn before the vector and the LegalInfo lists go, because the registered entries live
    // in the vector and point to names and values reached through those lists.
    gssp_set_property_legal_list(nullptr, 0);
    g_tree.aLegalProps.clear();
    FreeNvd(LegalInfo.AlgNameTypeNVL);
    FreeNvd(LegalInfo.KeyLengthTypeNVL);
    FreeNvd(LegalInfo.KeyLengthPTypeNVL);
    FreeNvd(LegalInfo.ModeTypeNVL);
    FreeNvd(LegalInfo.PaddingTypeNVL);
    FreeNvd(LegalInfo.MechPropTypeNVL);
    ReleaseGlobalQops();
}

}  // extern "C"
