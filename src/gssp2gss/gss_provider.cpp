// Binding of the system Kerberos GSS-API library: finding and loading it,
// resolving its entry points into the provider table, the configuration
// checks that can disable the mechanism, and the configure status text.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2gss/gss_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_mechinfo.h"

namespace gssp2gss {

const char* const pszGssp2gssFtnNames[kProviderEntries] = {
    "qngss_version",
    "gss_acquire_cred",
    "gss_release_cred",
    "gss_inquire_cred",
    "gss_add_cred",
    "gss_inquire_cred_by_mech",
    "gss_export_cred",
    "gss_import_cred",
    "gss_store_cred",
    "gss_store_cred_into",
    "gss_ccache_name_by_mech",
    "gss_init_sec_context",
    "gss_accept_sec_context",
    "gss_delete_sec_context",
    "gss_export_sec_context",
    "gss_process_context_token",
    "gss_inquire_context",
    "gss_import_sec_context",
    "gss_context_time",
    "gss_wrap_size_limit",
    "gss_wrap",
    "gss_unwrap",
    "gss_get_mic",
    "gss_verify_mic",
    "gss_compare_name",
    "gss_release_name",
    "gss_export_name",
    "gss_import_name",
    "gss_inquire_names_for_mech",
    "gss_inquire_mechs_for_name",
    "gss_display_name",
    "gss_canonicalize_name",
    "gss_duplicate_name",
    "gss_release_buffer",
    "gss_indicate_mechs",
    "gss_display_status",
    "gss_add_oid_set_member",
    "gss_release_oid_set",
    "gss_create_empty_oid_set",
    "gss_test_oid_set_member",
};

namespace {

constexpr const char* kKrb5OidText = "1.2.840.113554.1.2.2";
constexpr const char* kLinePrefix = "ConfigureWarning: gssp2gss: ";
constexpr std::size_t kLinePrefixLength = 28;
constexpr std::size_t kStatusStep = 500;

#if defined(__APPLE__)
constexpr const char* kFixedLibrary = "/usr/lib/libgssapi_krb5.dylib";
constexpr const char* kSoname = nullptr;
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr const char* kFixedLibrary = "/usr/lib64/libgssapi_krb5.so";
// Where the distribution keeps the library only on the loader's search
// path (Debian and its derivatives), no configured path names it.
constexpr const char* kSoname = "libgssapi_krb5.so.2";
constexpr int kLoadFlags = RTLD_NOW;
#endif

// The configure status text: lines without a terminating NUL.
char* pszParseStatus = nullptr;
std::size_t iParseCur = 0;
std::size_t iParseMax = 0;

OM_uint32 Disabled(OM_uint32* pMinor) {
    return Answer(pMinor, QNGSS_MIN_MECH_INIT_FAILED, QNGSS_S_FAILURE);
}

OM_uint32 DisabledWithLine(OM_uint32* pMinor, const char* pszLine, qngss_buffer_t pInfo) {
    AddStatusLine(pszLine);
    HandBackStatus(pInfo);
    return Disabled(pMinor);
}

// Writes the system function found under entry i's name into the table.
void SetEntry(qngss_ftn_table_struct& table, int i, void* pSymbol) {
    auto* base = reinterpret_cast<unsigned char*>(&table);
    std::memcpy(base + QNGSS_FTN_SLOT_OFFSET(i), &pSymbol, sizeof pSymbol);
}

// Whether the library may be loaded by that name: an absolute path, or a
// bare name (no '/') that the loader looks up on the system's search path.
// A relative path would load whatever the current directory holds there.
bool LoadableName(const char* pszPath) {
    return pszPath[0] == '/' || std::strchr(pszPath, '/') == nullptr;
}

void* TryLoad(const char* pszPath) {
    if (pszPath == nullptr || *pszPath == '\0') {
        return nullptr;
    }
    if (!LoadableName(pszPath)) {
        AddStatusLine("Kerberos provider library path is not absolute; not loaded");
        AddStatusLine(pszPath);
        return nullptr;
    }
    void* h = dlopen(pszPath, kLoadFlags);
    if (h != nullptr) {
        AddStatusLine("Loaded Kerberos provider library");
        AddStatusLine(pszPath);
    }
    return h;
}

// The first library that loads: the environment's choice, the configured
// paths, the fixed path, the loader's own search by soname, and at last the
// process's global symbol scope. A choice that names a relative path is
// passed over (see LoadableName).
void* LoadLibrary(const MechInfo_t& mech) {
    // An environment choice is not honoured in a set-id program.
    if (void* h = TryLoad(secure_getenv(GSSP2GSS_LIBRARY_ENV)); h != nullptr) {
        return h;
    }
    for (OM_uint32 i = 0; i < mech.RequiredLibCount && mech.ppRequiredLib != nullptr; ++i) {
        if (void* h = TryLoad(mech.ppRequiredLib[i]); h != nullptr) {
            return h;
        }
    }
    if (void* h = TryLoad(kFixedLibrary); h != nullptr) {
        return h;
    }
    if (void* h = TryLoad(kSoname); h != nullptr) {
        return h;
    }
    return dlopen(nullptr, kLoadFlags);
}

}  // namespace

Provider& provider() {
    static Provider p;
    return p;
}

void AddStatusLine(const char* pszText) {
    const std::size_t n = std::strlen(pszText);
    if (iParseCur + n + kLinePrefixLength + 1 >= iParseMax) {
        const std::size_t grow =
            kStatusStep *
            ((iParseCur + n + kStatusStep + kLinePrefixLength - iParseMax) / kStatusStep);
        auto* p = static_cast<char*>(std::realloc(pszParseStatus, iParseMax + grow));
        if (p == nullptr) {
            return;
        }
        pszParseStatus = p;
        iParseMax += grow;
    }
    std::memcpy(pszParseStatus + iParseCur, kLinePrefix, kLinePrefixLength);
    iParseCur += kLinePrefixLength;
    std::memcpy(pszParseStatus + iParseCur, pszText, n);
    iParseCur += n;
    pszParseStatus[iParseCur++] = '\n';
}

void HandBackStatus(qngss_buffer_t pConfigInfoBuf) {
    if (pConfigInfoBuf != nullptr) {
        pConfigInfoBuf->length = iParseCur;
        pConfigInfoBuf->value = pszParseStatus;
    } else {
        std::free(pszParseStatus);
    }
    pszParseStatus = nullptr;
    iParseCur = 0;
    iParseMax = 0;
}

std::string StatusText() {
    return pszParseStatus != nullptr ? std::string(pszParseStatus, iParseCur) : std::string();
}

void ResetProviderForTests() {
    Provider& p = provider();
    std::memset(&p.table, 0, sizeof p.table);
    p.ftn_gss_krb5_ccache_name = nullptr;
    p.ftn_gss_import_cred = nullptr;
    p.fKrb5MechanismIgnoresQop = 0;
    if (p.pGssSupportedNameOids != nullptr) {
        gssp_release_oid_set(nullptr, &p.pGssSupportedNameOids);
    }
    if (p.krb5_mechprops != nullptr) {
        gssp_release_mechprops(nullptr, p.krb5_mechprops);
        p.krb5_mechprops = nullptr;
    }
    if (p.hLibrary != nullptr) {
        dlclose(p.hLibrary);
        p.hLibrary = nullptr;
    }
    p.pKrb5Oid = nullptr;
    std::free(pszParseStatus);
    pszParseStatus = nullptr;
    iParseCur = 0;
    iParseMax = 0;
}

}  // namespace gssp2gss

using namespace gssp2gss;

extern "C" OM_uint32 gssp2gss_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/,
                                        qngss_buffer_t /*pLibPathBuf*/,
                                        qngss_buffer_t pConfigInfoBuf) {
    Provider& p = provider();
    unsigned char* pDer = nullptr;
    OM_uint32 derLength = 0;
    OM_uint32 minor = 0;
    if (QNGSS_ERROR(gssp_oidstr_to_oidder(&minor, 0, 0, kKrb5OidText, &derLength, &pDer))) {
        return DisabledWithLine(
            pMinorStatus, "gssp_oidstr_to_oidder failed: KRB5 mechanism disabled", pConfigInfoBuf);
    }
    const qngss_OID_desc oid{derLength, pDer};
    int index = -1;
    const OM_uint32 indexMajor = gssp_oid_to_mechindex(&minor, &oid, &index);
    if (QNGSS_ERROR(indexMajor) || index < 0 || static_cast<OM_uint32>(index) >= MechCount) {
        std::free(pDer);
        return DisabledWithLine(
            pMinorStatus, "gssp_oid_to_mechindex failed: KRB5 mechanism disabled", pConfigInfoBuf);
    }
    OM_uint32 major = gssp_inquire_one_mech_property_boolean(
        pMinorStatus, &oid, GSSP2GSS_PROP_MECHANISM_IGNORES_QOP, &p.fKrb5MechanismIgnoresQop);
    std::free(pDer);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    p.pKrb5Oid = &pMechInfo[index].MechOid;

    if (p.hLibrary == nullptr) {
        p.hLibrary = LoadLibrary(pMechInfo[index]);
    }
    if (p.hLibrary == nullptr) {
        const char* e = dlerror();
        return DisabledWithLine(pMinorStatus, e != nullptr ? e : "MIT KRB5 Library dlopen failed",
                                pConfigInfoBuf);
    }
    int found = 0;
    for (int i = 0; i < kProviderEntries; ++i) {
        void* sym = dlsym(p.hLibrary, pszGssp2gssFtnNames[i]);
        // Entry 0 is the framework's version word, never a function.
        if (sym != nullptr && i != 0) {
            SetEntry(p.table, i, sym);
            ++found;
        }
    }
    if (found == 0) {
        return DisabledWithLine(pMinorStatus,
                                "All function pointers are NULL: KRB5 mechanism disabled",
                                pConfigInfoBuf);
    }
    p.ftn_gss_krb5_ccache_name =
        reinterpret_cast<OM_uint32 (*)(OM_uint32*, const char*, const char**)>(
            dlsym(p.hLibrary, "gss_krb5_ccache_name"));
    p.ftn_gss_import_cred = dlsym(p.hLibrary, "gss_import_cred");

    if (p.krb5_mechprops == nullptr &&
        QNGSS_ERROR(gssp_get_mechprops(&minor, "KRB5", &p.krb5_mechprops))) {
        p.krb5_mechprops = nullptr;
        return Disabled(pMinorStatus);
    }
    const gssp_mechprops_desc& props = *p.krb5_mechprops;
    if (props.AuthorizationSupported == 1 && props.UseLdapConfig == 0) {
        OM_uint32 reason = 0;
        if (props.LdapService.ts_systemfqdn == nullptr) {
            reason = GSSP2GSS_MIN_NO_SYSTEM_FQDN;
        } else if (props.LdapNeedcanon == 0) {
            reason = GSSP2GSS_MIN_NO_CANONICALIZATION;
        }
        if (reason != 0) {
            if (pConfigInfoBuf != nullptr) {
                const std::string line =
                    std::string("\nKRB5 Mechanism Disabled:(") + gssperrtostr(reason) + ")";
                AddStatusLine(line.c_str());
                HandBackStatus(pConfigInfoBuf);
            }
            return Disabled(pMinorStatus);
        }
    }

    if (p.pGssSupportedNameOids != nullptr) {
        gssp_release_oid_set(nullptr, &p.pGssSupportedNameOids);
    }
    major = qngss::mech::MechdataNameTypeSet(pMinorStatus, {GSS_C_NT_HOSTBASED_SERVICE},
                                             &p.pGssSupportedNameOids);
    if (QNGSS_ERROR(major)) {
        return major;
    }
    // The load lines stay in the buffer; success hands nothing back.
    return Done(pMinorStatus);
}
