// quensso: the driver-facing shim of the security-services library, its C interface.
//
// One security_struct per database connection carries everything the logon needs: the
// mechanisms of this library (local_mechs), those the database offered in its AuthMech parcels
// (common_mechs), the defaults both sides named, the user's choice and logon data, and after
// gss_init the credential, target name and security context of the exchange. The driver owns
// the reference and hands its address to every call; the shim creates, replaces and frees the
// structure behind it.
//
// The entry points keep the argument names the driver's side of the interface uses; the work
// is done in the shim's other files (quenssoInternal.h). Nothing is thrown across this
// interface: allocation failures inside are answered with QUENSSO_MEM_FAIL, anything else
// unexpected with QUENSSO_BADPARM_FAIL.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qngss/qngss_api.h"
#include "qngss/qngss_init.h"
#include "qngss/qngss_status_text.h"
#include "quensso/quenssoInternal.h"

using quensso::guarded;
using quensso::stateOf;

extern "C" {

// Texts for the shim's own result codes. gss_status_text does not draw on them: it builds its
// answer from what the library says about a major and minor status.
const char QUENSSO_MEM_FAIL_T[] = "[quensso]Cannot acquire memory on behalf of the caller.";
const char QUENSSO_BADPARM_FAIL_T[] = "[quensso]There is a problem with parameter(s).";
const char QUENSSO_SECPKGMATCH_FAIL_T[] =
    "[quensso]Cannot find a compatible logon mechanism between client and Gateway.";
const char QUENSSO_MECHUNAVAILABLE_T[] =
    "[quensso]User-specified logon mechanism is not available.";
const char QUENSSO_CHARSETNOTSUPP_T[] =
    "[quensso]Desired character set is not supported by the logon mechanism.";

// Process-wide, not per connection: configureOnce sets it to 1 after a configuration that
// succeeded or was already in place, and then skips the library call. A failed attempt leaves it
// as it was, so the next call tries again.
int g_isQNGSSInitialized = 0;

}  // extern "C"

namespace {

// Logon data must fit the 16-bit length fields the database reads.
constexpr OM_uint32 kMaxLogonData = 65536;

// An item of the available-mechanism list holds the 8-byte name and the two flag bytes at least.
constexpr OM_uint32 kMinItemLength = QUENSSO_MECH_NAME_LEN + 2;

// Configures the library the first time in the process; a configuration text is handed to the
// caller through pInfoOut (when given) or released.
OM_uint32 configureOnce(OM_uint32 uLogMask, OM_uint32* puMinor, qngss_buffer_t pInfoOut) {
    QUENSSO_TRACE(uLogMask, "> enter gss_configure_library_v2 g_isQNGSSInitialized=%d",
                  g_isQNGSSInitialized);
    OM_uint32 uMajor = 0;
    // Once the flag is set the function returns 0 and touches neither *puMinor nor *pInfoOut, so a
    // caller must not expect a configuration text from a later call.
    if (g_isQNGSSInitialized == 0) {
        qngss_buffer_desc info{0, nullptr};
        QUENSSO_DEBUG(uLogMask, "Calling qngss_configure with client_server=%d",
                      static_cast<int>(QNGSS_CLIENT));
        // puMinor is dereferenced below, so it must not be null; do_gss_inquire_version_v2
        // substitutes a local variable when the driver passes none.
        uMajor = qngss_configure(puMinor, QNGSS_CLIENT, nullptr, &info);
        QUENSSO_DEBUG(uLogMask, "qngss_configure returned maj_stat=%d (0x%X) min_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor, static_cast<int>(*puMinor), *puMinor);
        // Another part of the process (a server side in the same process, for one) may have
        // configured the library first: it is configured all the same, so go on with that
        // configuration.
        if (uMajor != 0 && *puMinor == QNGSS_MIN_ALREADY_INITIALIZED) {
            uMajor = 0;
            *puMinor = 0;
        }
        // Covers both a fresh configuration and the already-initialized case, whose major was just
        // reset to 0.
        if (uMajor == 0) {
            g_isQNGSSInitialized = 1;
        }
        // The text is passed on whether or not configuration succeeded, so it can explain a
        // failure. The assignment moves ownership of the buffer: from here on the caller has to
        // release it.
        if (info.value != nullptr && info.length > 0 && pInfoOut != nullptr) {
            *pInfoOut = info;
        } else if (info.value != nullptr) {
            // A separate minor is used so that releasing the text cannot overwrite the
            // configuration's own minor status in *puMinor.
            OM_uint32 uIgnored = 0;
            qngss_release_buffer(&uIgnored, &info);
        }
    }
    QUENSSO_TRACE(uLogMask,
                  "< leave gss_configure_library_v2 maj_stat=%d (0x%X) g_isQNGSSInitialized=%d",
                  static_cast<int>(uMajor), uMajor, g_isQNGSSInitialized);
    return uMajor;
}

// The user's logon data: a private copy, the previous one wiped.
OM_uint32 recordUserChoice(security_struct* pState, OM_uint32 uLogMask, const char* pcMechName8,
                           const char* pcLogonData, OM_uint32 uLogonDataLength) {
    // The mechanism pointer goes together with the name it belonged to; kept, it would still refer
    // to the earlier choice after the name has changed.
    pState->userlgn_mech = nullptr;
    // Everything recorded earlier is cleared before the new arguments are checked, so a refused
    // call does not bring the previous choice back. A null name leaves the field blank, meaning no
    // mechanism was named.
    quensso::blankName(pState->userlgn_mech_name);
    quensso::wipeAndRelease(pState->userlgn_data);
    if (pcMechName8 != nullptr) {
        // Copies exactly QUENSSO_MECH_NAME_LEN (8) bytes without looking for a terminator, so the
        // caller must supply a full, blank-padded field such as "KRB5" followed by four spaces.
        // The stored name has no terminator either, which is why it is printed with a precision.
        std::memcpy(pState->userlgn_mech_name, pcMechName8, QUENSSO_MECH_NAME_LEN);
    }
    // The largest accepted length is 65535 (0xFFFF); 65536 would need a 17th bit and is refused. A
    // null pointer is fine with length 0, which means no logon data.
    if (uLogonDataLength >= kMaxLogonData || (uLogonDataLength > 0 && pcLogonData == nullptr)) {
        return QUENSSO_BADPARM_FAIL;
    }
    // Length 0 skips the allocation: malloc(0) may return null, which would be mistaken for a
    // memory failure.
    if (uLogonDataLength > 0) {
        void* pCopy = std::malloc(uLogonDataLength);
        if (pCopy == nullptr) {
            return QUENSSO_MEM_FAIL;
        }
        std::memcpy(pCopy, pcLogonData, uLogonDataLength);
        // The structure now owns the copy, so the driver may reuse or free its own buffer as soon
        // as the call returns. The next recorded choice wipes and releases it.
        pState->userlgn_data = qngss_buffer_desc{uLogonDataLength, pCopy};
    }
    // Logs the length of the logon data and not its bytes, since they can contain a password.
    QUENSSO_DEBUG(uLogMask,
                  "gss_set_user_mech_info: userlgn_mech_name = [%.*s], userlgn_data.length = %d",
                  QUENSSO_MECH_NAME_LEN, pState->userlgn_mech_name,
                  static_cast<int>(pState->userlgn_data.length));
    return 0;
}

// The user name and the password as byte spans, or false when a length is negative or a text
// is missing.
bool credentialBytes(int nUserNameLength, const char* pcUserName, int nPasswordLength,
                     const char* pcPassword, std::span<const std::uint8_t>* pabyUserName,
                     std::span<const std::uint8_t>* pabyPassword) {
    // The sign has to be tested before the casts below: a length of -1 converted to size_t would
    // become the largest possible span. Length 0 with a null pointer passes and gives an empty
    // span. On false the output spans are left untouched.
    if (nUserNameLength < 0 || nPasswordLength < 0 ||
        (nUserNameLength > 0 && pcUserName == nullptr) ||
        (nPasswordLength > 0 && pcPassword == nullptr)) {
        return false;
    }
    *pabyUserName = {reinterpret_cast<const std::uint8_t*>(pcUserName),
                     static_cast<std::size_t>(nUserNameLength)};
    *pabyPassword = {reinterpret_cast<const std::uint8_t*>(pcPassword),
                     static_cast<std::size_t>(nPasswordLength)};
    // The spans are views of the caller's text, not copies, so they are valid no longer than the
    // driver's own buffers.
    return true;
}

}  // namespace

extern "C" {

// ---- configuration and the mechanism lists ------------------------------------------------

OM_uint32 do_gss_inquire_version_v2(OM_uint32 uLog, OM_uint32* min_stat, qngss_version_t version,
                                    qngss_buffer_t errmsg_p) {
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        OM_uint32* puMinor = min_stat != nullptr ? min_stat : &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter do_gss_inquire_version_v2");
        // Configuration comes before the version query and its failure is returned as it is, with
        // the version left unwritten. This makes the call the one through which the driver gets
        // the library configured, errmsg_p receiving the configuration text.
        OM_uint32 uMajor = configureOnce(uLog, puMinor, errmsg_p);
        if (uMajor == 0) {
            uMajor = qngss_inquire_version(puMinor, version);
        }
        QUENSSO_TRACE(uLog, "< leave do_gss_inquire_version_v2 maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

// Takes one parcel per call and adds to the set kept in the structure. The handle may still hold
// null, since appendCommonMech initializes the structure behind it first. A parcel of another
// flavor is accepted with 0 and ignored, so the driver need not filter. The buffer must hold at
// least the parcel's flavor and length fields, because the length is read from the parcel itself.
OM_uint32 gss_append_common_mechs_list(security_struct** handle_temp, OM_uint32 uLog,
                                       OM_uint32* reason, void* authrespbuf) {
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        OM_uint32* puMinor = reason != nullptr ? reason : &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter gss_append_common_mechs_list");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (authrespbuf != nullptr && handle_temp != nullptr) {
            uMajor = quensso::appendCommonMech(handle_temp, uLog, puMinor,
                                               static_cast<const std::uint8_t*>(authrespbuf));
        }
        QUENSSO_TRACE(uLog, "< leave gss_append_common_mechs_list maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

// The list is an array of fixed-size items without a terminator: with alm_item_len 12 and three
// mechanisms, *alm_str_len is 36 and items start at 0, 12 and 24, bytes 10 and 11 of each being
// zero. The driver frees the list with gss_free.
OM_uint32 gss_get_available_mechs(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                                  void** alm_str, OM_uint32* alm_str_len, OM_uint32 alm_item_len) {
    return guarded([&]() -> OM_uint32 {
        OM_uint32 uLocalMinor = 0;
        OM_uint32* puMinor = reason != nullptr ? reason : &uLocalMinor;
        QUENSSO_TRACE(uLog, "> enter gss_get_available_mechs");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        // The handle itself must be given but may hold null; availableMechs then lists the
        // library's own mechanisms. The outputs are cleared before the work starts, so after a
        // later failure the driver finds a null list of length 0.
        if (handle_temp != nullptr && alm_str != nullptr && alm_str_len != nullptr &&
            alm_item_len >= kMinItemLength) {
            *alm_str = nullptr;
            *alm_str_len = 0;
            uMajor = quensso::availableMechs(handle_temp, uLog, puMinor, alm_str, alm_str_len,
                                             alm_item_len);
        }
        QUENSSO_TRACE(uLog, "< leave gss_get_available_mechs maj_stat=%d (0x%X)",
                      static_cast<int>(uMajor), uMajor);
        return uMajor;
    });
}

// Needs an existing structure and, unlike gss_append_common_mechs_list, does not create one.
OM_uint32 gss_set_user_mech_info(security_struct** handle_temp, OM_uint32 uLog,
                                 OM_uint32* /*reason*/, char* userlgn_mech_name,
                                 char* userlgn_data_ptr, OM_uint32 userlgn_data_len) {
    return guarded([&]() -> OM_uint32 {
        security_struct* pState = stateOf(handle_temp);
        if (pState == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        return recordUserChoice(pState, uLog, userlgn_mech_name, userlgn_data_ptr,
                                userlgn_data_len);
    });
}

OM_uint32 gss_set_mech_char_set(security_struct** handle_temp, OM_uint32* /*reason*/,
                                unsigned char mech_char_set) {
    security_struct* pState = stateOf(handle_temp);
    if (pState == nullptr) {
        return QUENSSO_BADPARM_FAIL;
    }
    // Translates the driver's one-byte code into the name type under which the logon data is
    // described to the library. An unknown code returns an error and leaves the earlier setting in
    // force.
    switch (mech_char_set) {
        case QUENSSO_CHARSET_DEFAULT:
            pState->desired_char_set = GSS_C_NT_QNAT_MECHDATA;
            return 0;
        case QUENSSO_CHARSET_UTF16:
            pState->desired_char_set = GSS_C_NT_QNAT_MECHDATA_UTF16;
            return 0;
        case QUENSSO_CHARSET_UTF8:
            pState->desired_char_set = GSS_C_NT_QNAT_MECHDATA_UTF8;
            return 0;
        default:
            return QUENSSO_CHARSETNOTSUPP;
    }
}

// The level is kept as given; nothing is interpreted or checked at this point.
OM_uint32 gss_set_gtw_negomech_level(security_struct** handle_temp, OM_uint32 gtw_negomech_level) {
    security_struct* pState = stateOf(handle_temp);
    if (pState == nullptr) {
        return QUENSSO_BADPARM_FAIL;
    }
    pState->gtw_negomech_level = gtw_negomech_level;
    return 0;
}

OM_uint32 gss_set_desired_services(security_struct** handle_temp, OM_uint32 uLog,
                                   OM_uint32* /*reason*/, OM_uint32 desired_services_mask) {
    security_struct* pState = stateOf(handle_temp);
    if (pState == nullptr) {
        return QUENSSO_BADPARM_FAIL;
    }
    QUENSSO_DEBUG(uLog, "gss_set_desired_services");
    pState->desired_services_mask = desired_services_mask;
    return 0;
}

// A missing structure is not refused here: negotiationSupport receives the null pointer and
// handles that case itself.
OM_uint32 gss_get_negomech_support(security_struct** handle_temp, OM_uint32 uLog,
                                   OM_uint32* min_stat, OM_uint32* client_negomech_support) {
    return guarded([&]() -> OM_uint32 {
        if (client_negomech_support == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        OM_uint32 uLocalMinor = 0;
        return quensso::negotiationSupport(stateOf(handle_temp), uLog,
                                           min_stat != nullptr ? min_stat : &uLocalMinor,
                                           client_negomech_support);
    });
}

// Counterpart of the calloc in availableMechs and the malloc in gss_status_text. Null is allowed.
// Buffers allocated by the library go to do_gss_release_buffer instead.
void gss_free(void* mem) {
    std::free(mem);
}

// ---- logon token exchange and message protection ------------------------------------------

OM_uint32 gss_init(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                   OM_uint32* /*max_token_size*/, char** /*package_enum*/, char* QNPid,
                   int usernamel, char* username, int passwordl, char* password, int /*domainl*/,
                   char* /*domain*/) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_init");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (reason != nullptr) {
            *reason = 0;
        }
        std::span<const std::uint8_t> abyUserName;
        std::span<const std::uint8_t> abyPassword;
        // Here reason is mandatory, whereas the list calls fall back on a local minor. The tests
        // run left to right, and any one failing leaves the preset QUENSSO_BADPARM_FAIL in uMajor.
        if (reason != nullptr && stateOf(handle_temp) != nullptr &&
            credentialBytes(usernamel, username, passwordl, password, &abyUserName, &abyPassword)) {
            // Passes the address of the driver's reference rather than the structure, so the
            // structure behind it can be exchanged; a pointer taken before this call should not be
            // used after it.
            uMajor =
                quensso::initExchange(handle_temp, uLog, reason, QNPid, abyUserName, abyPassword);
        }
        QUENSSO_TRACE(uLog, "< leave gss_init maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

// Returns a property of the mechanism, not a status: 0 means either that the flag is off or that
// there is no structure.
OM_uint32 gss_gen_cred_from_logon(security_struct** handle_temp) {
    security_struct* pState = stateOf(handle_temp);
    return pState != nullptr ? pState->mech_properties.generate_cred_from_logon : 0;
}

OM_uint32 gss_call(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason,
                   qngss_buffer_t in, qngss_buffer_t out) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_call");
        OM_uint32 uMajor = QUENSSO_BADPARM_FAIL;
        if (reason != nullptr) {
            *reason = 0;
        }
        // The input buffer is not tested and reaches exchangeStep as the driver gave it, null
        // included; the output buffer is required.
        if (reason != nullptr && stateOf(handle_temp) != nullptr && out != nullptr) {
            uMajor = quensso::exchangeStep(*handle_temp, uLog, reason, in, out);
        }
        QUENSSO_TRACE(uLog, "< leave gss_call maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

OM_uint32 gss_status_text(security_struct** handle_temp, OM_uint32 major, OM_uint32 minor,
                          qngss_buffer_t text) {
    return guarded([&]() -> OM_uint32 {
        if (text == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        *text = qngss_buffer_desc{0, nullptr};
        const security_struct* pState = handle_temp != nullptr ? *handle_temp : nullptr;
        qngss_OID pMech = nullptr;
        if (pState != nullptr) {
            // Minor codes have meaning only within a mechanism, so the library must be told which
            // one. The mechanism actually in use is preferred, and before that is known the
            // desired one serves.
            pMech = pState->actual_mech != nullptr ? pState->actual_mech : pState->desired_mech;
        }
        std::string sText;
        // Adds the library's message for one status code, with "; " between two messages. A code
        // the library cannot describe adds nothing and is no error. The text is copied into sText
        // before its buffer is released.
        auto append = [&](OM_uint32 uStatus, int nType, qngss_OID pMechType) {
            qngss_buffer_desc part{0, nullptr};
            OM_uint32 uIgnored = 0;
            OM_uint32 uContext = 0;
            if (qngss_display_status(&uIgnored, uStatus, nType, pMechType, &uContext, &part) ==
                    0 &&
                part.value != nullptr && part.length > 0) {
                sText += sText.empty() ? "" : "; ";
                sText.append(static_cast<const char*>(part.value), part.length);
            }
            qngss_release_buffer(&uIgnored, &part);
        };
        // GSS-API keeps calling and routine errors in the upper 16 bits of a major status, so
        // smaller values carry no error to look up: 0x000D0000 (general failure) is described,
        // 0x00000001 is not.
        if (major >= 0x00010000u) {
            append(major, QNGSS_C_GSS_CODE, nullptr);
        }
        if (minor != 0) {
            append(minor, QNGSS_C_MECH_CODE, pMech);
        }
        // No message is still success: the driver gets 0 and the empty buffer set at the start.
        if (sText.empty()) {
            return 0;
        }
        // The extra byte is for the terminator, which the reported length leaves out: a
        // 20-character text takes 21 bytes and has length 20. Being malloc memory, it is to be
        // freed with gss_free.
        void* pCopy = std::malloc(sText.size() + 1);
        if (pCopy == nullptr) {
            return QUENSSO_MEM_FAIL;
        }
        std::memcpy(pCopy, sText.c_str(), sText.size() + 1);
        *text = qngss_buffer_desc{sText.size(), pCopy};
        return 0;
    });
}

OM_uint32 gss_get_actual_mech_name(security_struct** handle_temp, OM_uint32 /*uLog*/,
                                   OM_uint32* reason, qngss_buffer_t mechname_found) {
    return guarded([&]() -> OM_uint32 {
        security_struct* pState = stateOf(handle_temp);
        if (pState == nullptr || mechname_found == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        OM_uint32 uLocalMinor = 0;
        // Names the mechanism recorded as actual_mech, with no fallback to the desired one as in
        // gss_status_text.
        return qngss_inquire_mech_strings(reason != nullptr ? reason : &uLocalMinor,
                                          pState->actual_mech, mechname_found, nullptr);
    });
}

OM_uint32 quensso_gss_wrap(security_struct** handle_temp, OM_uint32* min_stat, int conf_req_flag,
                           qngss_qop_t qop_req, qngss_buffer_t buffer_in, int* conf_state,
                           qngss_buffer_t buffer_out) {
    return guarded([&]() -> OM_uint32 {
        security_struct* pState = stateOf(handle_temp);
        if (pState == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        // The shim adds only the connection's security context; the other arguments, min_stat
        // included, go to the library unchanged, and its result comes back as it is.
        return qngss_wrap(min_stat, pState->context_hdl, conf_req_flag, qop_req, buffer_in,
                          conf_state, buffer_out);
    });
}

OM_uint32 quensso_gss_unwrap(security_struct** handle_temp, OM_uint32* min_stat,
                             qngss_buffer_t buffer_in, qngss_buffer_t buffer_out, int* conf_state,
                             qngss_qop_t* qop_state) {
    return guarded([&]() -> OM_uint32 {
        security_struct* pState = stateOf(handle_temp);
        if (pState == nullptr) {
            return QUENSSO_BADPARM_FAIL;
        }
        // Mirror of quensso_gss_wrap, using the same context; conf_state and qop_state are filled
        // by the library.
        return qngss_unwrap(min_stat, pState->context_hdl, buffer_in, buffer_out, conf_state,
                            qop_state);
    });
}

OM_uint32 do_gss_release_buffer(OM_uint32* reason, qngss_buffer_t buffer) {
    return qngss_release_buffer(reason, buffer);
}

OM_uint32 gss_term(security_struct** handle_temp, OM_uint32 uLog, OM_uint32* reason) {
    return guarded([&]() -> OM_uint32 {
        QUENSSO_TRACE(uLog, "> enter gss_term");
        // A null reason is refused before anything is freed, so the structure is still there and
        // the driver can call again.
        if (reason == nullptr || handle_temp == nullptr) {
            QUENSSO_TRACE(uLog, "< leave gss_term maj_stat=%d (0x%X)",
                          static_cast<int>(QUENSSO_BADPARM_FAIL), QUENSSO_BADPARM_FAIL);
            return QUENSSO_BADPARM_FAIL;
        }
        *reason = 0;
        OM_uint32 uMajor = 0;
        // A handle holding null counts as success. As the reference is set to null after freeing,
        // calling gss_term a second time does nothing.
        security_struct* pState = *handle_temp;
        if (pState != nullptr) {
            // The structure owns its sets whether or not gss_init prepared it.
            uMajor = quensso::releaseMechSets(pState);
            // The order matters: the sets and the contents are reached through the structure, so
            // its own memory goes last. A failure reported by releaseMechSets does not stop the
            // cleanup; it is returned once everything has been freed, so an error here does not
            // mean the structure still exists.
            quensso::security_struct_clean(pState, false);
            QUENSSO_DEBUG(uLog, "gss_term freeing %p", static_cast<void*>(pState));
            std::free(pState);
            *handle_temp = nullptr;
        }
        QUENSSO_TRACE(uLog, "< leave gss_term maj_stat=%d (0x%X)", static_cast<int>(uMajor),
                      uMajor);
        return uMajor;
    });
}

}  // extern "C"
