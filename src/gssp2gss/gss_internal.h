// The Kerberos mechanism's records, its binding to the system GSS-API library
// and the helpers its operations share (C++ only).
//
// The system library speaks the RFC 2744 C bindings, whose buffers, OIDs and
// OID sets have the framework's layouts and whose handles are pointers, so
// the framework's function-table layout doubles as the table of system
// functions: provider entry i holds the system counterpart of slot i.
#ifndef GSSP2GSS_GSS_INTERNAL_H
#define GSSP2GSS_GSS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "gssp2gss/gss_mech.h"
#include "qngss/mech_support.h"
#include "qngss/qngss_cache.h"
#include "qngss/qngss_status.h"

// Context states (the client uses NEW, PARTIAL and COMPLETE).
enum Ctx_Status : std::uint32_t {
    CTX_NEW = 0,
    CTX_SETUP_PARTIAL = 1,
    CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_SERVER_RESPONSE = 2,
    CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_CLIENT_LOGDATA = 3,
    CTX_SETUP_COMPLETE = 4,
};

inline constexpr unsigned char kPeerTypeUnknown = 255;

struct gssp2gss_ctx_id_add_on_desc_struct {
    unsigned char Version;
    unsigned char HostType;
    unsigned char HostMachineType;
    unsigned char PeerType;
    unsigned char PeerMachineType;
    unsigned char ClientOrServer;
    qngss_buffer_desc WrappedSecretKey;  // never filled on the client
    void* pAlgCtx;                       // never set on the client
    Ctx_Status CompletionStatusFlag;
    qngss_buffer_desc UserProperties;
    std::uint32_t PeerCapabilities;
    void* pAuthConfig;
    std::uint32_t bAuthzSupported;
    unsigned char fHaveLogdata;
    // The system library reported the context complete, which for a
    // mutually authenticated context means it accepted the server's AP-REP.
    unsigned char fSystemComplete;
};

// The record behind a context handle; calloc'd, freed by delete.
struct gssp2gss_ctx_id_desc_int_struct {
    gssp2gss_ctx_id_add_on_desc_struct ContextAddOn;
    void* phGssContext;  // system context handle
    void* phGssTarget;   // system target name imported for this context, or null
};
using Gssp2gssCtx = gssp2gss_ctx_id_desc_int_struct;

struct gssp2gss_cred_add_on_desc_struct {
    qngss_OID_set mechanism;
    unsigned char PeerLibraryType;
    unsigned char CredType;
    qngss_buffer_desc ExtLogdata;  // encrypted with the framework's in-memory key
};

// The record behind a credential handle; calloc'd, zeroed before it is freed.
struct gssp2gss_cred_id_int_desc_struct {
    gssp2gss_cred_add_on_desc_struct CredAddOn;
    unsigned char isImported;
    qngss_buffer_desc CredToken;
    void* phGssCredential;  // system credential handle
    void* phGssName;        // system name imported for this credential, or null
};
using Gssp2gssCred = gssp2gss_cred_id_int_desc_struct;

namespace gssp2gss {

// Number of provider entries taken from the system library (0 to 39).
inline constexpr int kProviderEntries = 40;
extern const char* const pszGssp2gssFtnNames[kProviderEntries];

// Process-wide binding, written once by configure and read without locks.
struct Provider {
    qngss_ftn_table_struct table{};  // Gssp2gssFtnTable
    OM_uint32 (*ftn_gss_krb5_ccache_name)(OM_uint32*, const char*, const char**) = nullptr;
    void* ftn_gss_import_cred = nullptr;
    void* hLibrary = nullptr;
    OM_uint32 fKrb5MechanismIgnoresQop = 0;
    gssp_mechprops_t krb5_mechprops = nullptr;
    qngss_OID_set pGssSupportedNameOids = nullptr;
    qngss_OID pKrb5Oid = nullptr;  // the framework's KRB5 OID
};
Provider& provider();
inline const qngss_ftn_table_struct& sys() {
    return provider().table;
}

// Status text of configure: lines "ConfigureWarning: gssp2gss: <text>\n".
void AddStatusLine(const char* pszText);
// Hands the text to the caller (who then owns it) or drops it.
void HandBackStatus(qngss_buffer_t pConfigInfoBuf);
// The text gathered so far (for tests).
std::string StatusText();

// Undoes configure and unloads the library (for tests that configure more
// than once).
void ResetProviderForTests();

using qngss::mech::Answer;
inline constexpr qngss::mech::Success Done{GSSP2GSS_MIN_SUCCESS};
inline OM_uint32 Unavailable(OM_uint32* pMinor) {
    return Answer(pMinor, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE, QNGSS_S_UNAVAILABLE);
}

// Empties a buffer; secure also zeroes its bytes first.
void EmptyBuffer(qngss_buffer_t pBuffer, bool secure = false);

// Releases a buffer the system library made.
void ReleaseSystemBuffer(qngss_buffer_desc& buffer);

// The framework name record behind a name handle.
inline qngss_name_desc* NameRecord(qngss_name_t name) {
    return static_cast<qngss_name_desc*>(name);
}

// Gives a framework name its system name (gss_import_name of its first
// element) unless it has one.
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* pMinor, qngss_name_t pName);

// Wraps a system name into a new framework name that owns it; on success
// *ppName holds the framework name.
OM_uint32 gssp2gss_INT_MakeQngssName(OM_uint32* pMinor, void* pGssName, qngss_name_t* ppName);

// Index of the first element's name type among the given types, or -1.
int gssp2gss_INT_CheckNameType(qngss_name_t pName, const qngss_OID_desc* const* pTypes,
                               int TypeCount);

// Turns the desired name (logon data) into a Kerberos principal name; no
// output name when the principal part is empty.
OM_uint32 gssp2gss_INT_CredPrincipalNameTransform(OM_uint32* pMinor, qngss_name_t pName,
                                                  qngss_name_t* ppOut);
// Turns a host-based service name into a Kerberos principal name.
OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* pMinor, qngss_name_t pName,
                                                     qngss_name_t* ppOut);
// The extra logon data ("user=.. profile=.. ") of the desired name; an
// empty buffer when there is none.
OM_uint32 gssp2gss_INT_GetExtraLogdata(OM_uint32* pMinor, qngss_name_t pName, qngss_buffer_t pOut);

// Frames a system token: header then token; the system buffer is released.
OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* pMinor, unsigned char MsgType,
                                        unsigned char ByteVar, std::uint32_t Capabilities,
                                        qngss_buffer_desc& systemToken, qngss_buffer_t pOutput);

// Frees a context record and everything it owns except the system context.
void FreeContextRecord(Gssp2gssCtx* ctx);

}  // namespace gssp2gss

#endif  // GSSP2GSS_GSS_INTERNAL_H
