// Library initialisation: qngss_configure, the load-status text, choosing
// the configuration image, loading the mechanisms' function tables, the
// default mechanism and the set of usable mechanism OIDs.
#include "qngss/qngss_init.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "qngss/builtin_config.h"
#include "qngss/cfg_tree.h"
#include "qngss/cfg_tree_codes.h"
#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_cache.h"
#include "qngss/qngss_init_state.h"
#include "qngss/qngss_mode.h"
#include "qngss/qngss_status_text.h"

using gssp_internal::fail;
using gssp_internal::ok;
namespace codes = qngss_codes;

// Entry points of the mechanisms compiled into the library. The ones always
// built are referenced strongly: that also pulls them out of the static
// archive for programs that link the library statically. A mechanism that is
// not linked in leaves its entry empty and is reported as not loadable.
// A built-in name is resolved from this table only, never from a library on
// the loader's search path.
extern "C" {
qngss_ftn_table_struct* QN2_init(void);
qngss_ftn_table_struct* ldapv3_init(void);
qngss_ftn_table_struct* gssp2gss_init(void);
qngss_ftn_table_struct* QNNEGO_init(void);
qngss_ftn_table_struct* JWT_init(void);
}

namespace {

// Both tables below and the reset loop in ResetForTests rely on this count. Raising it without
// adding a table row would leave a null name, which the strcmp loops then dereference.
constexpr std::size_t kVectorCount = 5;
constexpr std::size_t kLoadStatusStep = 500;
// Counts the terminator: LoadOne refuses a name of 64 characters or more, so the longest accepted
// "<prefix>_init" has 63.
constexpr std::size_t kMaxEntryName = 64;
#if defined(__APPLE__)
constexpr const char* kLibrarySuffix = ".dylib";
#else
constexpr const char* kLibrarySuffix = ".so";
#endif

// Kept apart from vector_table because tests may overwrite that one. IsBuiltinEntry reads the
// names here, and ResetForTests copies the functions back from here.
const vector_table_entry kDefaultVectors[kVectorCount] = {
    {"QN2_init", QN2_init},       {"ldapv3_init", ldapv3_init}, {"gssp2gss_init", gssp2gss_init},
    {"QNNEGO_init", QNNEGO_init}, {"JWT_init", JWT_init},
};

// The table that qngss_INT_get_call_vector searches. Entries can be replaced through
// SetVectorEntryForTests; the names stay as they are.
vector_table_entry vector_table[kVectorCount] = {
    kDefaultVectors[0], kDefaultVectors[1], kDefaultVectors[2],
    kDefaultVectors[3], kDefaultVectors[4],
};

// Moves LibraryStatus back to "not configured" unless the configuration
// completed.
struct StatusRollback {
    bool bDone = false;
    // Runs on each exit from Configure after the state has moved to "configuring", exceptions
    // included. It takes qngssMutex, which is not recursive, so no return may happen with bDone
    // false while that mutex is still held.
    ~StatusRollback() {
        if (!bDone) {
            std::lock_guard<std::mutex> lock(qngss_init::State().qngssMutex);
            LibraryStatus = QNGSS_LIB_NOT_CONFIGURED;
        }
    }
};

// True when the entry name is one of the library's own mechanisms.
bool IsBuiltinEntry(const char* pszEntryName) {
    for (const vector_table_entry& e : kDefaultVectors) {
        if (std::strcmp(e.mechInitFunctName, pszEntryName) == 0) {
            return true;
        }
    }
    return false;
}

// dlerror returns null when no error is pending and forgets an error once it has been read, so
// call this straight after the failure it should describe, and once only.
const char* LoaderError() {
    const char* e = dlerror();
    return e != nullptr ? e : "";
}

// ---- configuration image ----------------------------------------------------------

void CloseConfigHandle() {
    if (pTcfgHandle != nullptr) {
        TcfgCloseFile(pTcfgHandle);  // clears pTcfgHandle
        pTcfgHandle = nullptr;
    }
}

// Whether nothing is at the path: a configuration file that is not there
// is not configured. Anything else (a file that cannot be read, a directory
// that cannot be searched, a symbolic link that leads nowhere) may be a
// configuration that exists.
bool NothingAt(const char* pszPath) {
    struct stat info {};
    // lstat examines the link itself, so a dangling symbolic link counts as something that exists.
    // Only ENOENT and ENOTDIR prove absence; EACCES, for example, yields false and makes the
    // caller refuse the file.
    return ::lstat(pszPath, &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Why a configuration file that exists did not open as an image.
std::string WhyNotUsable(const char* pszPath) {
    // Non-blocking, as the image reader opens it: a FIFO cannot stall this.
    const int fd = ::open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // The entry is there (NothingAt), what it leads to is not.
        if (errno == ENOENT) {
            return "it is a symbolic link that leads to nothing";
        }
        return std::string("it cannot be read: ") + std::strerror(errno);
    }
    struct stat info {};
    // The check uses the opened descriptor, so the type and size belong to the very file that was
    // opened, even if the path is replaced meanwhile.
    const bool bRegular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!bRegular)
        return "it is not a regular file";
    if (static_cast<std::uint64_t>(info.st_size) > TCFG_MAX_FILE_BYTES)
        return "it is larger than the " + std::to_string(TCFG_MAX_FILE_BYTES) +
               " bytes a configuration file may hold";
    // Reached by elimination: the file opens, is regular and is within the size limit, yet the
    // image reader did not accept it.
    return "it is damaged: not a whole, valid configuration image";
}

// A configuration file that exists but cannot be used fails the
// configuration, naming the file: falling back to the built-in configuration
// would bring back what the file leaves out.
OM_uint32 RefuseConfigFile(OM_uint32* pMinorStatus, const char* pszPath, OM_uint32 uMinor) {
    const std::string sWhy = "the configuration file cannot be used, " + WhyNotUsable(pszPath) +
                             "; the built-in configuration is not used in its place";
    // The reason goes into the load-status text before failing, because qngss_INT_LibInitialize
    // hands that text to the caller when this step fails.
    qngss_INT_AddLoadStrings(pszPath, sWhy.c_str());
    return fail(pMinorStatus, uMinor, QNGSS_S_FAILURE);
}

// Tries up to three sources in order: the file named by the environment (alternate modes only),
// the configuration file set by the mode initialisation, then the embedded image. It moves on to
// the next source only when nothing exists at the path; a file that exists but does not open ends
// the search with a failure.
OM_uint32 qngss_INT_GetConfig(OM_uint32* pMinorStatus) {
    qngss_init::ProcessState& st = qngss_init::State();
    // The records of an earlier attempt point into the handle that goes now.
    qngss_INT_FreeConfigRecords();
    CloseConfigHandle();
    // The environment is consulted only in the alternate modes. In the ordinary modes alt is null
    // as well, so the "not set" line is recorded there whatever the environment holds.
    const char* alt = st.bUseAltBin ? std::getenv("QNGSS_BIN_FILE") : nullptr;
    if (alt != nullptr) {
        if (tcfg_handle_t h = TcfgOpenFile(alt, TCFG_OPEN_DYNAMIC); h != nullptr) {
            pTcfgHandle = h;
            return ok(pMinorStatus);
        }
        if (!NothingAt(alt)) {
            return RefuseConfigFile(pMinorStatus, alt, codes::kAltBinFailed);
        }
        qngss_INT_AddLoadStatus(0, "Alt bin file failed to open.");
    } else {
        qngss_INT_AddLoadStatus(0, "QNGSS_BIN_FILE not set.");
    }
    qngss_set_minor(pMinorStatus, codes::kAltBinFailed);
    if (st.sConfigFile) {
        const char* pszFile = st.sConfigFile->c_str();
        if (tcfg_handle_t h = TcfgOpenFile(pszFile, TCFG_OPEN_DYNAMIC); h != nullptr) {
            pTcfgHandle = h;
            qngss_INT_AddLoadStatus(0, "qngssconfig.bin used in quengss.");
            return ok(pMinorStatus);
        }
        if (!NothingAt(pszFile)) {
            return RefuseConfigFile(pMinorStatus, pszFile, codes::kConfigFileFailed);
        }
    }
    if (tcfg_handle_t h = qngss_INT_OpenBuiltinConfig(); h != nullptr) {
        pTcfgHandle = h;
        qngss_INT_AddLoadStatus(0, "Embedded configuration used in quengss.");
        return ok(pMinorStatus);
    }
    qngss_INT_AddLoadStatus(0, "Embedded configuration data could not be accessed in quengss.");
    return fail(pMinorStatus, codes::kEmbeddedUnavailable, QNGSS_S_FAILURE);
}

// ---- function tables --------------------------------------------------------------

bool SameText(const char* a, const char* b) {
    // A null never matches, not even another null, so records with missing names are not taken for
    // equal.
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Builds the file name and puts a directory in front of it. With library name "abc" and record
// directory "/opt/m", Linux gets "/opt/m/libabc.so". The record's directory wins over the
// process-wide one; with neither, the bare name is returned, which LoadOne will not open as a
// file.
std::string LibraryPath(const MechInfo_t& m) {
    const std::string name = std::string("lib") + m.pszLibraryName + kLibrarySuffix;
    if (m.fUseDirectoryName && m.pszDirectoryName != nullptr) {
        std::string dir = m.pszDirectoryName;
        if (!dir.empty() && dir.back() != '/') {
            dir += '/';
        }
        return dir + name;
    }
    const qngss_init::ProcessState& st = qngss_init::State();
    // No separator is added here because sMechLibPath already ends in a slash.
    return st.sMechLibPath ? *st.sMechLibPath + name : name;
}

void CloseLibHandle(MechInfo_t& m) {
    if (m.LibHandle != nullptr) {
        // Clearing the handle after dlclose makes repeated calls harmless; LoadOne and
        // qngss_INT_LibTerminate may both reach the same record.
        dlclose(m.LibHandle);
        m.LibHandle = nullptr;
    }
}

// Finds the function table for one record: first from an earlier record, then from the compiled-in
// table or the running program, and last from a library file. Failures are written to the
// load-status text and not returned, so one bad mechanism does not stop the others from loading.
// Records must be processed in ascending order, since the reuse step looks only at lower indexes.
void LoadOne(int index) {
    MechInfo_t& m = pMechInfo[index];
    if (!m.fEnabled || SameText(m.pszMechName, "SPNEGO") || SameText(m.pszMechName, "PROXY")) {
        m.fUseMech = 0;
        return;
    }
    const std::string path = LibraryPath(m);
    for (int k = 0; k < index; ++k) {
        const MechInfo_t& earlier = pMechInfo[k];
        if (earlier.fUseMech && SameText(earlier.pszLibraryName, m.pszLibraryName) &&
            SameText(earlier.pszMechPrefix, m.pszMechPrefix)) {
            // Records that share library and prefix share one table. This record gets no handle of
            // its own, so the copied function pointers depend on the earlier record's library
            // staying open. fUseMech keeps the value it had on entry.
            m.MechFtnTable = earlier.MechFtnTable;
            return;
        }
    }
    // Cleared before any attempt, so each early return below leaves the mechanism unusable; only
    // the last line of the function sets it.
    m.fUseMech = 0;
    const std::string entry = std::string(m.pszMechPrefix) + "_init";
    if (entry.size() >= kMaxEntryName) {
        qngss_INT_AddLoadStrings(entry.c_str(), LoaderError());
        return;
    }
    CloseLibHandle(m);
    // Opens the running program itself, so a mechanism outside the built-in table can still be
    // found if the program exports its init function.
    m.LibHandle = qngss_INT_linux_loadLibrary(nullptr, STATIC_LIBRARY);
    qngss_ftn_table_struct* table = qngss_INT_get_call_vector(m.LibHandle, entry.c_str());
    // A built-in name stops here even though a file of that name might exist. Going on to the file
    // lookup would let a library on disk take the place of a built-in mechanism.
    if (table == nullptr && IsBuiltinEntry(entry.c_str())) {
        CloseLibHandle(m);
        qngss_INT_AddLoadStrings(path.c_str(), "Built-in mechanism not linked in ");
        return;
    }
    if (table == nullptr) {
        // Drops the handle on the program, because the same field is about to hold the handle of
        // the library file.
        CloseLibHandle(m);
        // Only from an absolute directory: a relative one (or the name alone)
        // would load whatever the current directory or the search path holds.
        if (path.empty() || path.front() != '/') {
            qngss_INT_AddLoadStrings(path.c_str(),
                                     "Mechanism library path is not absolute; not loaded ");
            return;
        }
        m.LibHandle = qngss_INT_linux_loadLibrary(path.c_str(), DYNAMIC_LIBRARY);
        if (m.LibHandle == nullptr) {
            qngss_INT_AddLoadStrings(path.c_str(), LoaderError());
            return;
        }
        table = qngss_INT_get_call_vector(m.LibHandle, entry.c_str());
        if (table == nullptr) {
            qngss_INT_AddLoadStrings(path.c_str(), "Missing function table for mechanism ");
            return;
        }
    }
    // The version must match exactly and is checked before the copy, since the assignment below
    // takes the whole structure in this build's layout.
    if (table->gssp_version != QNGSS_FTN_TABLE_VERSION) {
        qngss_INT_AddLoadStrings(path.c_str(), "Unsupported function table version for mechanism ");
        return;
    }
    // The table is copied, but its function pointers still lead into the library's code. LibHandle
    // therefore stays open until qngss_INT_LibTerminate.
    m.MechFtnTable = *table;
    m.fUseMech = 1;
}

// Expects DefaultMech to be -1 on entry and every record to have been through LoadOne. Having no
// usable mechanism is reported before duplicate defaults, and those before an unusable default.
OM_uint32 ChooseDefault(OM_uint32* pMinorStatus) {
    bool anyUsable = false;
    int defaults = 0;
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        const MechInfo_t& m = pMechInfo[i];
        anyUsable = anyUsable || m.fUseMech;
        // The default flag counts only on an enabled record, so a disabled record flagged as
        // default neither wins nor adds to the duplicates.
        if (m.fDefaultMech && m.fEnabled) {
            if (DefaultMech == -1) {
                DefaultMech = static_cast<int>(i);
            }
            ++defaults;
        }
    }
    if (!anyUsable) {
        return fail(pMinorStatus, codes::kNoUsableMech, QNGSS_S_FAILURE);
    }
    if (defaults > 1) {
        return fail(pMinorStatus, codes::kMultipleDefaults, QNGSS_S_FAILURE);
    }
    // With no flagged record, the first enabled one is taken, whether or not it loaded. If record
    // 0 is disabled, 1 is enabled but failed to load and 2 is usable, DefaultMech becomes 1 and
    // the check below fails; 2 is not tried.
    if (defaults == 0) {
        for (OM_uint32 i = 0; i < MechCount; ++i) {
            if (pMechInfo[i].fEnabled) {
                DefaultMech = static_cast<int>(i);
                break;
            }
        }
    }
    const MechInfo_t* def = gssp_internal::mech_at(DefaultMech);
    if (def == nullptr || !def->fUseMech) {
        return fail(pMinorStatus, codes::kDefaultNotUsable, QNGSS_S_FAILURE);
    }
    return ok(pMinorStatus);
}

// The order matters: the image must be open before its records are read, the records must exist
// before their tables are loaded, and ChooseDefault needs the fUseMech results of that loading.
OM_uint32 qngss_INT_LibInitialize(OM_uint32* pMinorStatus, qngss_buffer_t pInfo) {
    if (pInfo != nullptr) {
        pInfo->length = 0;
        pInfo->value = nullptr;
    }
    DefaultMech = -1;
    OM_uint32 major = qngss_INT_GetConfig(pMinorStatus);
    if (major != QNGSS_S_COMPLETE) {
        // The caller learns which file failed, and why.
        qngss_INT_GetLoadStatus(pInfo);
        return major;
    }
    if ((major = read_config_data(pMinorStatus)) != QNGSS_S_COMPLETE) {
        return major;
    }
    OM_uint32 minor = 0;
    // This call signals success with 1, unlike the status codes around it, so it must not be
    // compared with QNGSS_S_COMPLETE.
    if (AlgINIT_InitializeLibrary(&minor) != 1) {
        return fail(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        LoadOne(static_cast<int>(i));
    }
    // Taken before the default is chosen, so the caller sees why mechanisms failed to load even
    // when ChooseDefault then fails.
    qngss_INT_GetLoadStatus(pInfo);
    return ChooseDefault(pMinorStatus);
}

// Appends a mechanism's configure text to the caller's information buffer.
bool AppendInfo(qngss_buffer_t pInfo, const qngss_buffer_desc& text) {
    // The buffer must be null or come from malloc, as the one from qngss_INT_GetLoadStatus does.
    // With length 10 and a text of 5, 16 bytes are requested, the text lands at offset 10, length
    // becomes 15 and the terminator sits at index 15, uncounted. If realloc fails, the old block
    // stays valid and still belongs to the caller.
    auto* grown = static_cast<char*>(std::realloc(pInfo->value, pInfo->length + text.length + 1));
    if (grown == nullptr) {
        return false;
    }
    std::memcpy(grown + pInfo->length, text.value, text.length);
    pInfo->length += text.length;
    grown[pInfo->length] = '\0';
    pInfo->value = grown;
    return true;
}

// Calls each usable mechanism's configure function in record order and appends its text to pInfo.
// It must follow qngss_INT_LibInitialize, which fills both the function tables and the start of
// that text.
OM_uint32 ConfigureMechanisms(OM_uint32* pMinorStatus, OM_uint32 mode, qngss_buffer_t pLibPathBuf,
                              qngss_buffer_t pInfo) {
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        MechInfo_t& m = pMechInfo[i];
        if (!m.fUseMech || m.MechFtnTable.ftn_gssp_configure == nullptr) {
            continue;
        }
        qngss_buffer_desc text{0, nullptr};
        const OM_uint32 major = m.MechFtnTable.ftn_gssp_configure(
            pMinorStatus, mode, pLibPathBuf, pInfo != nullptr ? &text : nullptr);
        // Without pInfo the mechanism is given no place for a text, so this stays empty and
        // AppendInfo is not reached with a null buffer. The text is appended before the result is
        // checked, so a failing mechanism's explanation still reaches the caller.
        if (text.length != 0 && text.value != nullptr) {
            const bool appended = AppendInfo(pInfo, text);
            gssp_release_buffer(nullptr, &text);
            if (!appended) {
                return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
            }
        } else {
            gssp_release_buffer(nullptr, &text);
        }
        if (QNGSS_ERROR(major)) {
            // This one minor code means the mechanism is switched off: it is dropped and the loop
            // goes on. Any other error ends the configuration.
            if (pMinorStatus != nullptr && *pMinorStatus == codes::kMechConfigureDisabled) {
                m.fUseMech = 0;
                continue;
            }
            return major;
        }
    }
    return ok(pMinorStatus);
}

// Collects the OIDs in a local set and publishes it only when complete, so a failure leaves the
// global pointer null. Once the set exists, later calls return at once.
OM_uint32 qngss_INT_indicate_mechs_init(OM_uint32* pMinorStatus) {
    if (pIndicateMechsOidSet != nullptr) {
        return ok(pMinorStatus);
    }
    qngss_OID_set set = nullptr;
    OM_uint32 major = gssp_create_empty_oid_set(pMinorStatus, &set);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        const MechInfo_t& m = pMechInfo[i];
        const pf_gssp_indicate_mechs indicate = m.MechFtnTable.ftn_gssp_indicate_mechs;
        if (!m.fUseMech || indicate == nullptr) {
            continue;
        }
        // Records that share an indicate function would report the same OIDs, so the function is
        // asked once, for the first usable record. If records 0 and 2 share it, 2 is skipped.
        bool seen = false;
        for (OM_uint32 k = 0; k < i && !seen; ++k) {
            seen = pMechInfo[k].fUseMech &&
                   pMechInfo[k].MechFtnTable.ftn_gssp_indicate_mechs == indicate;
        }
        if (seen) {
            continue;
        }
        OM_uint32 minor = 0;
        qngss_OID_set mechs = nullptr;
        // A mechanism that cannot list its OIDs is left out; this is not an error of the
        // configuration.
        if (QNGSS_ERROR(indicate(&minor, &mechs)) || mechs == nullptr) {
            continue;
        }
        for (std::size_t k = 0; mechs->elements != nullptr && k < mechs->count; ++k) {
            const qngss_OID_desc& oid = mechs->elements[k];
            // Keeps only OIDs that map to a configured record, since a mechanism may report more
            // than the configuration knows.
            if (oid.length == 0 || gssp_internal::mech_index_of(&oid) < 0) {
                continue;
            }
            major = gssp_add_oid_set_member(pMinorStatus, &oid, &set);
            if (major != QNGSS_S_COMPLETE) {
                // Leaves the inner loop only. The mechanism's set must still be released below
                // before the error in major is acted on.
                break;
            }
        }
        // The set was made by the mechanism, so its own release function is preferred; the
        // library's function is the fallback.
        if (m.MechFtnTable.ftn_gssp_release_oid_set != nullptr) {
            m.MechFtnTable.ftn_gssp_release_oid_set(&minor, &mechs);
        } else {
            gssp_release_oid_set(&minor, &mechs);
        }
        if (major != QNGSS_S_COMPLETE) {
            gssp_release_oid_set(nullptr, &set);
            return major;
        }
    }
    pIndicateMechsOidSet = set;
    return ok(pMinorStatus);
}

// Claims the state word, picks the mode, then initialises the library, the cache, the mechanisms
// and the OID set in that order. The mutex is held only while the state word is read or changed;
// during the long part, the "configuring" value is what keeps other callers out.
OM_uint32 Configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer, qngss_buffer_t pLibPathBuf,
                    qngss_buffer_t pConfigInfoBuf) {
    qngss_init::ProcessState& st = qngss_init::State();
    try {
        std::lock_guard<std::mutex> lock(st.qngssMutex);
        if (LibraryStatus == QNGSS_LIB_READY) {
            return fail(pMinorStatus, codes::kAlreadyConfigured, QNGSS_S_FAILURE);
        }
        if (LibraryStatus == QNGSS_LIB_CONFIGURING) {
            return fail(pMinorStatus, codes::kConfigInProgress, QNGSS_S_FAILURE);
        }
        LibraryStatus = QNGSS_LIB_CONFIGURING;
    } catch (const std::system_error& e) {
        return fail(pMinorStatus, QNGSS_MINOR_FROM_ERRNO(e.code().value()), QNGSS_S_FAILURE);
    }
    // Created only after this call has claimed the state. Any earlier, a refused second call would
    // reset the state of a finished or running configuration.
    StatusRollback rollback;
    // Each attempt starts from its own mode: nothing of a failed one stays.
    st.bUseAltBin = false;
    st.sMechLibPath.reset();
    st.sConfigFile.reset();
    OM_uint32 major = QNGSS_S_COMPLETE;
    OM_uint32 mode = ClientServer;
    switch (ClientServer) {
        case QNGSS_CLIENT_ALTBIN:
        case QNGSS_TEST_ALTBIN:
            st.bUseAltBin = true;
            // Maps 4 to 1 (client) and 6 to 3 (test), so the choice below and the mechanisms see
            // only the plain mode.
            mode = ClientServer - 3;
            [[fallthrough]];
        case QNGSS_CLIENT:
        case QNGSS_TEST:
            major = mode == QNGSS_CLIENT ? qngss_INT_ClientModeInit(pMinorStatus, pLibPathBuf)
                                         : qngss_INT_TestModeInit(pMinorStatus, pLibPathBuf);
            break;
        case QNGSS_SERVER_ALTBIN:
            st.bUseAltBin = true;
            [[fallthrough]];
        case QNGSS_SERVER:
            return fail(pMinorStatus, codes::kServerModeRefused, QNGSS_S_FAILURE);
        default:
            return fail(pMinorStatus, codes::kBadMode, QNGSS_S_FAILURE);
    }
    // GSS-API errors occupy the bits above the low 16, so purely informational results pass here.
    // The later steps demand exactly QNGSS_S_COMPLETE.
    if (major >= 0x00010000u) {
        return major;
    }
    // The old contents are overwritten and not released, so the caller must not pass a buffer that
    // still owns memory. Calls refused above leave the buffer untouched.
    if (pConfigInfoBuf != nullptr) {
        pConfigInfoBuf->length = 0;
        pConfigInfoBuf->value = nullptr;
    }
    if ((major = qngss_INT_LibInitialize(pMinorStatus, pConfigInfoBuf)) != QNGSS_S_COMPLETE) {
        return major;
    }
    // The key that protects secrets in memory is made on the first
    // encryption (gssp_encrypt_buffer).
    gssp_destroy_cache(st.pCache);
    // Cleared before the new cache is created, so a failed creation does not leave a pointer to
    // the one just destroyed.
    st.pCache = nullptr;
    if ((major = gssp_create_cache(pMinorStatus, qngss_INT_constructor, qngss_INT_destructor,
                                   &st.pCache)) != QNGSS_S_COMPLETE) {
        return major;
    }
    if ((major = ConfigureMechanisms(pMinorStatus, mode, pLibPathBuf, pConfigInfoBuf)) !=
        QNGSS_S_COMPLETE) {
        return major;
    }
    // Must follow ConfigureMechanisms, which may clear fUseMech; otherwise the set would list
    // mechanisms that have just been switched off.
    if ((major = qngss_INT_indicate_mechs_init(pMinorStatus)) != QNGSS_S_COMPLETE) {
        return major;
    }
    {
        // Published last, because readers take no lock and rely on everything above being in place
        // once the library is ready.
        std::lock_guard<std::mutex> lock(st.qngssMutex);
        LibraryStatus = QNGSS_LIB_READY;
    }
    rollback.bDone = true;
    return ok(pMinorStatus);
}

}  // namespace

namespace qngss_init {

// A function-local static is built on first use, in a thread-safe way, so it also works when
// called during another file's static initialisation.
ProcessState& State() {
    static ProcessState s_state;
    return s_state;
}

// Takes no lock, so no other thread may be using the library. qngss_INT_LibTerminate must run
// before CloseConfigHandle, because the records point into the configuration image.
void ResetForTests() {
    ProcessState& st = State();
    gssp_destroy_cache(st.pCache);
    st.pCache = nullptr;
    gssp_release_oid_set(nullptr, &pIndicateMechsOidSet);
    qngss_INT_LibTerminate();
    CloseConfigHandle();
    DefaultMech = -1;
    LibraryStatus = QNGSS_LIB_NOT_CONFIGURED;
    st.bUseAltBin = false;
    st.sLoadStatus.clear();
    st.uLoadCapacity = 0;
    if (st.hooks.pSelf != nullptr) {
        dlclose(st.hooks.pSelf);
    }
    st.hooks = HostHooks{};
    st.bHooksInjected = false;
    for (std::size_t i = 0; i < kVectorCount; ++i) {
        vector_table[i] = kDefaultVectors[i];
    }
}

void InjectHooksForTests(const HostHooks& hooks) {
    // Replaces the whole structure, pSelf included. ResetForTests passes a non-null pSelf to
    // dlclose, so it must be a handle obtained from dlopen.
    State().hooks = hooks;
    State().bHooksInjected = true;
}

// A null pfInit makes the mechanism look as if it were not linked in. An unknown or null name
// changes nothing and returns false.
bool SetVectorEntryForTests(const char* pszName, pf_qngss_init pfInit) {
    for (vector_table_entry& e : vector_table) {
        if (SameText(e.mechInitFunctName, pszName)) {
            e.initFunct = pfInit;
            return true;
        }
    }
    return false;
}

}  // namespace qngss_init

extern "C" {

OM_uint32 qngss_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer,
                          qngss_buffer_t pLibPathBuf, qngss_buffer_t pConfigInfoBuf) {
    // Keeps C++ exceptions, such as a failed string allocation, from crossing the C interface;
    // they come back as the out-of-memory code.
    try {
        return Configure(pMinorStatus, ClientServer, pLibPathBuf, pConfigInfoBuf);
    } catch (...) {
        std::lock_guard<std::mutex> lock(qngss_init::State().qngssMutex);
        LibraryStatus = QNGSS_LIB_NOT_CONFIGURED;
        return fail(pMinorStatus, codes::kNoMemory, QNGSS_S_FAILURE);
    }
}

// Does not tear anything down: both paths fail, and the code only tells whether the library was
// ready.
OM_uint32 qngss_terminate(OM_uint32* pMinorStatus) {
    if (LibraryStatus == QNGSS_LIB_READY) {
        return fail(pMinorStatus, codes::kUnavailable, QNGSS_S_UNAVAILABLE);
    }
    return fail(pMinorStatus, codes::kNotReady, QNGSS_S_FAILURE);
}

void qngss_INT_LibTerminate(void) {
    // The handles live inside the records, so they must be closed before the records are freed.
    for (OM_uint32 i = 0; pMechInfo != nullptr && i < MechCount; ++i) {
        CloseLibHandle(pMechInfo[i]);
    }
    qngss_INT_FreeConfigRecords();
    qngss_init::ProcessState& st = qngss_init::State();
    st.sMechLibPath.reset();
    st.sConfigFile.reset();
}

const char* qngss_INT_GetMechLibPath(void) {
    const auto& p = qngss_init::State().sMechLibPath;
    // The pointer refers to the stored string and becomes invalid when the next configuration
    // attempt or qngss_INT_LibTerminate resets it.
    return p ? p->c_str() : nullptr;
}

const char* qngss_INT_GetConfigFilePath(void) {
    const auto& p = qngss_init::State().sConfigFile;
    return p ? p->c_str() : nullptr;
}

void qngss_INT_AddLoadStatus(int, const char* pszMessage) {
    qngss_INT_AddLoadStrings(nullptr, pszMessage);
}

// Adds one line, "path: message" or just the message when there is no path. It swallows exceptions
// because it is called from C-linkage code and on failure paths, where losing a log line is better
// than losing the real error.
void qngss_INT_AddLoadStrings(const char* pszPath, const char* pszMessage) {
    try {
        std::string entry;
        if (pszPath != nullptr) {
            entry = std::string(pszPath) + ": ";
        }
        if (pszMessage != nullptr) {
            entry += pszMessage;
        }
        entry += '\n';
        qngss_init::ProcessState& st = qngss_init::State();
        const std::size_t need = st.sLoadStatus.size() + entry.size();
        // The capacity is tracked separately from the string's own. From 0, a need of 12 gives
        // 12/500+1 = 1 step, so 500. A need of exactly 500 then gives 0/500+1 = 1 step, so 1000,
        // while a need of 1200 gives 700/500+1 = 2 steps, so 1500.
        if (need >= st.uLoadCapacity) {
            // Grows by whole steps of 500 bytes, enough to hold the entry
            // strictly below the capacity.
            const std::size_t steps = (need - st.uLoadCapacity) / kLoadStatusStep + 1;
            st.sLoadStatus.reserve(st.uLoadCapacity + steps * kLoadStatusStep);
            st.uLoadCapacity += steps * kLoadStatusStep;
        }
        st.sLoadStatus += entry;
    } catch (...) {
        // An entry that does not fit is dropped.
    }
}

void qngss_INT_GetLoadStatus(qngss_buffer_t pBuffer) {
    qngss_init::ProcessState& st = qngss_init::State();
    if (pBuffer != nullptr) {
        const std::string& text = st.sLoadStatus;
        // Allocated with malloc so that AppendInfo can grow it with realloc. An empty text still
        // yields a non-null one-byte block with length 0. If the allocation fails, the text is
        // discarded all the same.
        auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) {
            std::memcpy(copy, text.data(), text.size());
            copy[text.size()] = '\0';
            pBuffer->value = copy;
            pBuffer->length = text.size();
        } else {
            pBuffer->value = nullptr;
            pBuffer->length = 0;
        }
    }
    st.sLoadStatus.clear();
    st.uLoadCapacity = 0;
}

void qngss_INT_LogConfigIssue(OM_uint32 Code) {
    const std::string line = std::string("ConfigureWarning: ") + qngsserrtostr(Code);
    qngss_INT_AddLoadStrings(nullptr, line.c_str());
}

void qngss_INT_LogConfigFilenameIssue(const char* pszFirst, const char* pszSecond) {
    const std::string line =
        std::string(pszFirst != nullptr ? pszFirst : "") + (pszSecond != nullptr ? pszSecond : "");
    qngss_INT_AddLoadStrings(nullptr, line.c_str());
}

// Looks in the compiled-in table first and asks the loader only for names that are not in it. The
// returned table belongs to the mechanism; LoadOne copies it and does not free it.
qngss_ftn_table_struct* qngss_INT_get_call_vector(void* LibHandle, const char* pszEntryName) {
    if (pszEntryName == nullptr) {
        return nullptr;
    }
    for (const vector_table_entry& e : vector_table) {
        if (std::strcmp(e.mechInitFunctName, pszEntryName) == 0) {
            // A matching name ends the search even when its function is empty, so dlsym is never
            // asked for a name in the table.
            return e.initFunct != nullptr ? e.initFunct() : nullptr;
        }
    }
    if (LibHandle == nullptr) {
        return nullptr;
    }
    auto init = reinterpret_cast<pf_qngss_init>(dlsym(LibHandle, pszEntryName));
    return init != nullptr ? init() : nullptr;
}

void* qngss_INT_linux_loadLibrary(const char* pszPath, int Flags) {
    switch (Flags) {
        case STATIC_LIBRARY:
            // A null path yields a handle for the main program and the libraries loaded with it;
            // pszPath is ignored here.
            return dlopen(nullptr, RTLD_LAZY);
        case DYNAMIC_LIBRARY:
            if (pszPath == nullptr) {
                return nullptr;
            }
#if defined(__APPLE__)
            // macOS makes symbols global unless told otherwise, while Linux keeps them local by
            // default, so both branches keep a mechanism's symbols private. RTLD_NOW makes an
            // unresolved symbol fail here, where LoadOne can record it, and not at the first call.
            return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
#else
            return dlopen(pszPath, RTLD_NOW);
#endif
        default:
            return nullptr;
    }
}

}  // extern "C"
