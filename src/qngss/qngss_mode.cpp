// Mode initialisation (client, test, server), the host hooks, the install
// paths with their version check, and the identity-provider cache entry.
#include "qngss/qngss_mode.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qngss/cfg_tree_codes.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_init.h"
#include "qngss/qngss_init_state.h"

using gssp_internal::fail;
using gssp_internal::ok;
namespace codes = qngss_codes;

namespace {

// Counts the characters without a terminator: a buffer length of 31 goes on to VersionOk, 32 is
// refused.
constexpr std::size_t kMaxVersion = 31;
// Directory name that GetUserInstallDir uses when the version is null or empty.
constexpr const char* kDefaultVersion = "17.17";
#if defined(__APPLE__)
constexpr const char* kLibDirAppend = "/lib/";
#else
constexpr const char* kLibDirAppend = "/lib64/";
#endif

// Gives a reference into the process-wide state, so hooks resolved by qngss_INT_IsPavrinePresented
// are the ones the call_pvq wrappers use later.
qngss_init::HostHooks& Hooks() {
    return qngss_init::State().hooks;
}

// strdup allocates with malloc, so results are released with std::free. Null means that memory ran
// out, and each caller tests for it.
char* Dup(const std::string& s) {
    return strdup(s.c_str());
}

// The version check: dot-separated components of two digits, then up to two
// more characters (digit, or a letter at the end of the text or before a
// dot), read up to the third dot.
bool VersionOk(const std::string& v) {
    std::size_t i = 0;
    int dots = 0;
    int pos = 0;
    while (i < v.size() && dots < 3) {
        const unsigned char ch = static_cast<unsigned char>(v[i]);
        // pos counts the characters taken in the current component. In "17.17" the dot arrives at
        // pos 2 and resets it to 0; in "17.0.2" the second dot arrives at pos 1, where a digit is
        // required, so the text is refused.
        if (pos < 2) {
            if (!std::isdigit(ch)) {
                return false;
            }
        } else if (pos < 4) {
            if (ch == '.') {
                ++dots;
                pos = 0;
                ++i;
                continue;
            }
            // A letter may only close a component: "17.08b" passes because b is the last
            // character, while "17.08b1" fails because a digit follows the b.
            const bool letterAtEnd = std::isalpha(ch) && (i + 1 == v.size() || v[i + 1] == '.');
            if (!std::isdigit(ch) && !letterAtEnd) {
                return false;
            }
        } else {
            if (ch != '.') {
                return false;
            }
            ++dots;
            pos = 0;
            ++i;
            continue;
        }
        ++pos;
        ++i;
    }
    // An empty text never enters the loop and passes; the path builders then treat it as no
    // version given.
    return true;
}

// Returns false and leaves *t untouched when stat fails, so a file that is absent looks the same
// as one that cannot be examined.
bool ModTime(const std::string& path, struct timespec* t) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
#if defined(__APPLE__)
    *t = st.st_mtimespec;
#else
    *t = st.st_mtim;
#endif
    return true;
}

// Asks the host for the client directory and turns its answer into a status pair. A non-null token
// means failure: its description goes to the load strings under the caller's name and the minor
// becomes kHookError, which qngss_INT_ClientModeInit tests for. Success also leaves through fail,
// which here carries the loader success code with QNGSS_S_COMPLETE.
OM_uint32 ClientPathFor(std::string* out, OM_uint32* pMinorStatus, const char* caller) {
    const char* path = nullptr;
    QnClientErrorToken_t err = qngss_INT_call_pvq_getClientPath(&path);
    if (err != nullptr) {
        const char* text = qngss_INT_call_pvq_getErrorDescription(err);
        qngss_INT_AddLoadStrings(caller, text != nullptr ? text : "");
        // The token is released last because the description hook needs it as its argument.
        qngss_INT_call_pvq_freeError(err);
        return fail(pMinorStatus, codes::kHookError, QNGSS_S_FAILURE);
    }
    // The text is copied before the host gets its string back; a null path becomes an empty one.
    out->assign(path != nullptr ? path : "");
    qngss_INT_call_pvq_freeString(path);
    return fail(pMinorStatus, codes::kLoaderSuccess, QNGSS_S_COMPLETE);
}

bool BufferHasValue(const qngss_buffer_desc* b) {
    return b != nullptr && b->value != nullptr && b->length != 0;
}

// Copies an IdpConfig attribute into a buffer; false when memory ran out.
bool CopyIdpValue(tcfg_handle_t h, int element, const char* name, qngss_buffer_desc* target,
                  gssp_cache_status_desc* status) {
    char* value = nullptr;
    // An attribute that cannot be read, is null or is empty counts as not configured: the target
    // stays zeroed and the status is left alone.
    if (TcfgGetAttribute_r(h, element, name, &value) != TCFG_OK || value == nullptr ||
        *value == '\0') {
        return true;
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = gssp_create_buffer_from_string(&minor, target, value);
    if (QNGSS_ERROR(major)) {
        // Only a lack of memory makes the caller give up the whole entry. Another failure is
        // stored in the entry's status, and the next attribute is still tried.
        if (minor == codes::kNoMemory) {
            return false;
        }
        *status = {major, minor};
    }
    return true;
}

}  // namespace

extern "C" {

const char* qngss_INT_call_pvq_getErrorDescription(QnClientErrorToken_t token) {
    auto f = Hooks().getErrorDescription;
    return f != nullptr ? f(token) : nullptr;
}

QnClientErrorToken_t qngss_INT_call_pvq_getClientPath(const char** ppPath) {
    auto f = Hooks().getClientPath;
    if (f == nullptr) {
        // No hook: report an error token that no hook will be asked about.
        static int s_noHook;
        // The address of the static is non-null, which callers read as an error; *ppPath is not
        // written.
        return &s_noHook;
    }
    return f(ppPath);
}

void qngss_INT_call_pvq_freeError(QnClientErrorToken_t token) {
    if (auto f = Hooks().freeError; f != nullptr) {
        f(token);
    }
}

void qngss_INT_call_pvq_freeString(const char* pszText) {
    if (auto f = Hooks().freeString; f != nullptr && pszText != nullptr) {
        f(pszText);
    }
}

// Returns 1 only when all four hooks are available. Client mode calls this first, because it also
// fills the hook pointers that the path functions go through.
int qngss_INT_IsPavrinePresented(void) {
    qngss_init::HostHooks& h = Hooks();
    // Injected hooks are taken as they are and never looked up by symbol, so a set with one of
    // them missing counts as no host.
    if (qngss_init::State().bHooksInjected) {
        return h.getErrorDescription && h.getClientPath && h.freeError && h.freeString ? 1 : 0;
    }
    if (h.pSelf == nullptr) {
        // dlopen with a null name yields a handle for the running program, through which dlsym
        // finds symbols the host exports. The handle is kept in the state, so later calls repeat
        // the symbol lookups but not the dlopen.
        h.pSelf = dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
    }
    if (h.pSelf == nullptr) {
        return 0;
    }
    // In this order; the search stops at the first hook missing.
    h.getErrorDescription = reinterpret_cast<pfn_getErrorDescription>(
        dlsym(h.pSelf, "quensso_QnClient_getErrorDescription"));
    if (h.getErrorDescription == nullptr) {
        return 0;
    }
    h.getClientPath =
        reinterpret_cast<pfn_getClientPath>(dlsym(h.pSelf, "quensso_QnClient_getClientPath"));
    if (h.getClientPath == nullptr) {
        return 0;
    }
    h.freeError = reinterpret_cast<pfn_freeError>(dlsym(h.pSelf, "quensso_QnClient_freeError"));
    if (h.freeError == nullptr) {
        return 0;
    }
    h.freeString = reinterpret_cast<pfn_freeString>(dlsym(h.pSelf, "quensso_QnClient_freeString"));
    return h.freeString != nullptr ? 1 : 0;
}

// On success the minor is the one ClientPathFor wrote, and the caller owns the text in *ppszPath.
OM_uint32 GetUserClientPath(char** ppszPath, OM_uint32* pMinorStatus) {
    if (ppszPath == nullptr) {
        return fail(pMinorStatus, codes::kNoOutputPointer, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    std::string path;
    const OM_uint32 major = ClientPathFor(&path, pMinorStatus, "GetUserClientPath()");
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    *ppszPath = Dup(path);
    if (*ppszPath == nullptr) {
        return fail(pMinorStatus, codes::kLoaderNoMemory, QNGSS_S_FAILURE);
    }
    return major;
}

// Joins client directory and version: "/a/client" with a null version gives "/a/client/17.17".
// Whether the directory exists is not tested here but in GetQngssFilePath_Unix.
OM_uint32 GetUserInstallDir(char** ppszDirectory, OM_uint32* pMinorStatus, const char* pszVersion) {
    if (ppszDirectory == nullptr) {
        return fail(pMinorStatus, codes::kNoOutputPointer, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    }
    std::string path;
    const OM_uint32 major = ClientPathFor(&path, pMinorStatus, "GetUserInstallDir()");
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    const bool noVersion = pszVersion == nullptr || *pszVersion == '\0';
    *ppszDirectory = Dup(path + "/" + (noVersion ? kDefaultVersion : pszVersion));
    if (*ppszDirectory == nullptr) {
        return fail(pMinorStatus, codes::kLoaderNoMemory, QNGSS_S_FAILURE);
    }
    return major;
}

// Checks the version buffer and the install type, then leaves the building of the path to
// GetQngssFilePath_Unix. A missing or empty buffer is valid and means no version.
OM_uint32 GetQngssFilePath(OM_uint32* pMinorStatus, const char* pszAppend, char** ppszPath,
                           int InstallType, qngss_buffer_t pVersionBuf) {
    if (ppszPath == nullptr) {
        return fail(pMinorStatus, codes::kNoOutputPointer,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    std::string version;
    if (BufferHasValue(pVersionBuf)) {
        if (pVersionBuf->length > kMaxVersion) {
            return fail(pMinorStatus, codes::kBadVersion, QNGSS_S_FAILURE);
        }
        const auto* text = static_cast<const char*>(pVersionBuf->value);
        // The buffer need not be terminated: strnlen stops at the first NUL or at the given
        // length, whichever comes first.
        version.assign(text, strnlen(text, pVersionBuf->length));
        if (!VersionOk(version)) {
            return fail(pMinorStatus, codes::kBadVersion, QNGSS_S_FAILURE);
        }
    }
    if (InstallType != QNGSS_INSTALL_CLIENT && InstallType != QNGSS_INSTALL_FIXED_2 &&
        InstallType != QNGSS_INSTALL_FIXED_4 && InstallType != QNGSS_INSTALL_FIXED_5) {
        return fail(pMinorStatus, codes::kBadInstallType, QNGSS_S_FAILURE);
    }
    return GetQngssFilePath_Unix(pMinorStatus, pszAppend, ppszPath, InstallType, version.c_str());
}

// Client installs start from the host's directory, the other types from a fixed root, and
// pszAppend is added at the end. It must bring its own leading slash, since none is inserted.
OM_uint32 GetQngssFilePath_Unix(OM_uint32* pMinorStatus, const char* pszAppend, char** ppszPath,
                                int InstallType, const char* pszVersion) {
    if (ppszPath == nullptr) {
        return fail(pMinorStatus, codes::kNoOutputPointer,
                    QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    }
    const std::string append = pszAppend != nullptr ? pszAppend : "";
    const std::string version = pszVersion != nullptr ? pszVersion : "";
    std::string path;
    if (InstallType == QNGSS_INSTALL_CLIENT) {
        char* dir = nullptr;
        const OM_uint32 major = GetUserInstallDir(&dir, pMinorStatus, version.c_str());
        // GetUserInstallDir has already written the minor, so a hook error reaches
        // qngss_INT_ClientModeInit unchanged.
        if (major != QNGSS_S_COMPLETE) {
            return major;
        }
        path = dir;
        std::free(dir);
        // Tested before the append, so this proves only that the versioned directory exists, not
        // the file or subdirectory asked for.
        if (::access(path.c_str(), F_OK) != 0) {
            return fail(pMinorStatus, codes::kInstallDirMissing, QNGSS_S_FAILURE);
        }
        // Only the exact text "/lib/" is translated, to "/lib64/" outside Apple systems;
        // "/etc/qngssconfig.bin" is added as it stands.
        path += append == "/lib/" ? kLibDirAppend : append;
    } else {
#if defined(__APPLE__)
        path = version.empty() ? "/usr/qngss/server" : "/usr/qngss/pkgs/" + version;
#else
        path = "/opt/quendral/qngss";
        if (!version.empty()) {
            path += "/" + version;
        }
#endif
        path += append;
    }
    *ppszPath = Dup(path);
    if (*ppszPath == nullptr) {
        return fail(pMinorStatus, codes::kLoaderNoMemory, QNGSS_S_FAILURE);
    }
    return fail(pMinorStatus, codes::kLoaderSuccess, QNGSS_S_COMPLETE);
}

// Sets the mechanism library path and the configuration file from the client installation, then
// compares the configuration with the site file. Without host hooks it succeeds and leaves both
// settings as they were. Later failures do not undo settings already stored.
OM_uint32 qngss_INT_ClientModeInit(OM_uint32* pMinorStatus, qngss_buffer_t pVersionBuf) {
    if (!qngss_INT_IsPavrinePresented()) {
        return ok(pMinorStatus);
    }
    qngss_init::ProcessState& st = qngss_init::State();
    char* libPath = nullptr;
    OM_uint32 minor = 0;
    OM_uint32 major =
        GetQngssFilePath(&minor, "/lib/", &libPath, QNGSS_INSTALL_CLIENT, pVersionBuf);
    // Any other failure, such as a missing install directory, is passed on, because the host did
    // name a place.
    if (major != QNGSS_S_COMPLETE) {
        // A host whose hook reports an error is treated like a host without
        // hooks.
        return minor == codes::kHookError ? ok(pMinorStatus) : fail(pMinorStatus, minor, major);
    }
    st.sMechLibPath = libPath;
    std::free(libPath);
    char* cfgPath = nullptr;
    major = GetQngssFilePath(&minor, "/etc/qngssconfig.bin", &cfgPath, QNGSS_INSTALL_CLIENT,
                             pVersionBuf);
    if (major != QNGSS_S_COMPLETE) {
        return fail(pMinorStatus, minor, major);
    }
    st.sConfigFile = cfgPath;
    std::free(cfgPath);
    char* client = nullptr;
    // The site file lies under the client directory itself, not under a version, so the plain path
    // is fetched again. A hook error at this point is a failure, unlike in the first call.
    if (GetUserClientPath(&client, &minor) != QNGSS_S_COMPLETE) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    const std::string site = std::string(client) + "/etc/site/QngssUserConfigFile.xml";
    std::free(client);
    struct timespec siteTime {};
    struct timespec cfgTime {};
    // Without a site file there is nothing the configuration could be older than.
    if (!ModTime(site, &siteTime)) {
        return ok(pMinorStatus);
    }
    // Compares whole seconds, and a tie counts as current: 1000 against 1000 passes, 1000 against
    // a site time of 1001 fails. A configuration file that cannot be examined also ends in
    // kSiteFileNewer.
    if (ModTime(*st.sConfigFile, &cfgTime) && cfgTime.tv_sec >= siteTime.tv_sec) {
        return ok(pMinorStatus);
    }
    return fail(pMinorStatus, codes::kSiteFileNewer, QNGSS_S_FAILURE);
}

// Derives both settings from the caller's directory without looking at the disk: "/tmp/t" gives
// "/tmp/t/etc/qngssconfig.bin" as the configuration file.
OM_uint32 qngss_INT_TestModeInit(OM_uint32* pMinorStatus, qngss_buffer_t pDirectoryBuf) {
    if (!BufferHasValue(pDirectoryBuf)) {
        return fail(pMinorStatus, codes::kNoLibraryPath, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    const auto* text = static_cast<const char*>(pDirectoryBuf->value);
    const std::string dir(text, strnlen(text, pDirectoryBuf->length));
    // A buffer whose first byte is NUL has a length but no text; without this test the paths would
    // start at the file system root.
    if (dir.empty()) {
        return fail(pMinorStatus, codes::kNoLibraryPath, QNGSS_S_CALL_INACCESSIBLE_READ);
    }
    qngss_init::ProcessState& st = qngss_init::State();
    st.sMechLibPath = dir + kLibDirAppend;
    st.sConfigFile = dir + "/etc/qngssconfig.bin";
    return ok(pMinorStatus);
}

// Server mode ignores its buffer and changes no state.
OM_uint32 qngss_INT_ServerModeInit(OM_uint32* pMinorStatus, qngss_buffer_t) {
    return ok(pMinorStatus);
}

// Walks from the root through GlobalValues to IdpConfig and records in cache_status how far it
// got. Problems with the configuration still return an entry, so callers must read the status as
// well as test for null. The caller releases the entry with qngss_INT_destructor.
void* qngss_INT_constructor(tcfg_handle_t hConfig) {
    // calloc leaves both buffers empty, so the destructor can run on an entry that was only partly
    // filled.
    auto* entry =
        static_cast<qngss_config_cache_desc*>(std::calloc(1, sizeof(qngss_config_cache_desc)));
    if (entry == nullptr) {
        return nullptr;
    }
    gssp_cache_status_desc& status = entry->cache_status;
    int root = -1;
    int globals = -1;
    int idp = -1;
    if (hConfig == nullptr) {
        status = {QNGSS_S_FAILURE, codes::kNoHandle};
    } else if (TcfgGetRootElement_r(hConfig, &root) != TCFG_OK) {
        status = {QNGSS_S_FAILURE, codes::kNoRoot};
    } else if (TcfgGetChildElement_r(hConfig, root, "GlobalValues", &globals) != TCFG_OK) {
        status = {QNGSS_S_FAILURE, codes::kGlobalValuesRead};
    } else if (globals < 0) {
        // A successful read with a negative index means the element is absent. That is a valid
        // configuration without federation, hence QNGSS_S_COMPLETE.
        status = {QNGSS_S_COMPLETE, codes::kFederationOff};
    } else if (TcfgGetChildElement_r(hConfig, globals, "IdpConfig", &idp) != TCFG_OK) {
        status = {QNGSS_S_FAILURE, codes::kIdpConfigRead};
    } else if (idp < 0) {
        status = {QNGSS_S_COMPLETE, codes::kFederationOff};
    } else {
        NameValueList_t* attrs = nullptr;
        int count = 0;
        // The list serves only to show that the attributes can be read; the values are then
        // fetched by name.
        if (TcfgEnumAttributes_r(hConfig, idp, &count, &attrs) != TCFG_OK) {
            status = {QNGSS_S_FAILURE, codes::kIdpAttrsRead};
        } else {
            // Success is set before the copies, because CopyIdpValue may replace it with an error.
            status = {QNGSS_S_COMPLETE, codes::kSuccess};
            if (!CopyIdpValue(hConfig, idp, "IdpUrl", &entry->idp_url, &status) ||
                !CopyIdpValue(hConfig, idp, "ClientId", &entry->client_id, &status)) {
                std::free(attrs);
                qngss_INT_destructor(entry);
                return nullptr;
            }
        }
        std::free(attrs);
    }
    return entry;
}

// Accepts null. The buffers are released before the entry because they are stored inside it.
void qngss_INT_destructor(void* pEntry) {
    if (pEntry == nullptr) {
        return;
    }
    auto* entry = static_cast<qngss_config_cache_desc*>(pEntry);
    gssp_release_buffer(nullptr, &entry->idp_url);
    gssp_release_buffer(nullptr, &entry->client_id);
    std::free(entry);
}

}  // extern "C"
