/*
 * Translates the driver's C++ security calls into quensso C calls, adapting pointer types,
 * constness and length types on the way. The adapter keeps no data: the security state lives
 * behind the ppState pointer each caller passes in, and major codes come back unchanged, with the
 * minor code written through puMinor where the call has one. Three methods do more than forward:
 * init checks lengths first, getAvailableMechs settles who owns the returned list, and statusText
 * turns a shim buffer into a std::string. installQuenssoShim puts an instance into the
 * process-wide slot, from which securityShim() then serves it.
 */
#include "quendralsql/QuenssoShimAdapter.h"

#include <climits>

#include "qngss/quensso.h"

namespace quendralsql {

namespace {

// The shim takes C texts and byte buffers through non-const pointers but
// never writes through them.
char* mutableText(const char* psz) {
    // Casting const away is sound only while the shim just reads: a write through this pointer
    // into a string literal or other const object would be undefined behaviour.
    return const_cast<char*>(psz);
}

}  // namespace

std::uint32_t QuenssoShimAdapter::inquireVersion(std::uint32_t uLogMask, std::uint32_t* puMinor,
                                                 qngss_version_desc* pVersion,
                                                 qngss_buffer_desc* pInfo) {
    return do_gss_inquire_version_v2(uLogMask, puMinor, pVersion, pInfo);
}

std::uint32_t QuenssoShimAdapter::releaseBuffer(std::uint32_t* puMinor,
                                                qngss_buffer_desc* pBuffer) {
    return do_gss_release_buffer(puMinor, pBuffer);
}

std::uint32_t QuenssoShimAdapter::appendCommonMechsList(security_struct** ppState,
                                                        std::uint32_t uLogMask,
                                                        std::uint32_t* puMinor,
                                                        const std::uint8_t* pParcel) {
    // No length goes along with pParcel, so the shim has only the parcel's own bytes to tell it
    // where the parcel ends.
    return gss_append_common_mechs_list(ppState, uLogMask, puMinor,
                                        const_cast<std::uint8_t*>(pParcel));
}

std::uint32_t QuenssoShimAdapter::getAvailableMechs(security_struct** ppState,
                                                    std::uint32_t uLogMask, std::uint32_t* puMinor,
                                                    std::uint8_t** ppList,
                                                    std::uint32_t* puListLength,
                                                    std::uint32_t uItemLength) {
    // The C function stores through a void**, and a std::uint8_t** does not convert to that, so a
    // local takes the list first. Starting at null means the caller gets null if the shim stores
    // nothing.
    void* pList = nullptr;
    const std::uint32_t uMajor =
        gss_get_available_mechs(ppState, uLogMask, puMinor, &pList, puListLength, uItemLength);
    // With ppList given, the list passes to the caller whatever the major code says. With ppList
    // null nobody else could reach the list, so it is freed here with the shim's own gss_free; the
    // length is still reported through puListLength.
    if (ppList != nullptr)
        *ppList = static_cast<std::uint8_t*>(pList);
    else
        gss_free(pList);
    return uMajor;
}

std::uint32_t QuenssoShimAdapter::setUserMechInfo(security_struct** ppState, std::uint32_t uLogMask,
                                                  std::uint32_t* puMinor, const char* pMechName8,
                                                  const std::uint8_t* pLogonData,
                                                  std::uint32_t uLogonDataLength) {
    // Two casts are needed because reinterpret_cast may not drop const: const_cast does that
    // first, then the bytes are viewed as char. The length travels separately, so the data needs
    // no terminator.
    return gss_set_user_mech_info(ppState, uLogMask, puMinor, mutableText(pMechName8),
                                  reinterpret_cast<char*>(const_cast<std::uint8_t*>(pLogonData)),
                                  uLogonDataLength);
}

std::uint32_t QuenssoShimAdapter::setMechCharSet(security_struct** ppState, std::uint32_t* puMinor,
                                                 std::uint8_t uCharsetCode) {
    return gss_set_mech_char_set(ppState, puMinor, uCharsetCode);
}

// There is no minor code for this call, so the returned value is all a caller has to report.
std::uint32_t QuenssoShimAdapter::setGtwNegoMechLevel(security_struct** ppState,
                                                      std::uint32_t uLevel) {
    return gss_set_gtw_negomech_level(ppState, uLevel);
}

// Lengths are checked before the shim is touched, so an oversized one returns QUENSSO_BADPARM_FAIL
// with *ppState, *puMinor and *puMaxTokenSize left as they were.
std::uint32_t QuenssoShimAdapter::init(security_struct** ppState, std::uint32_t uLogMask,
                                       std::uint32_t* puMinor, std::uint32_t* puMaxTokenSize,
                                       const char* pszHost, std::uint32_t uUserLength,
                                       const char* pszUser, std::uint32_t uPasswordLength,
                                       const char* pszPassword) {
    // The shim counts in int; longer texts cannot be a user name or password.
    if (uUserLength > INT_MAX || uPasswordLength > INT_MAX)
        return QUENSSO_BADPARM_FAIL;
    // The casts cannot change a value after the check above: 2147483647 still fits a 32-bit int,
    // while 2147483648 would have turned negative. The nullptr and 0 arguments are fixed because
    // the SecurityShim interface has no parameters for them.
    return gss_init(ppState, uLogMask, puMinor, puMaxTokenSize, nullptr, mutableText(pszHost),
                    static_cast<int>(uUserLength), mutableText(pszUser),
                    static_cast<int>(uPasswordLength), mutableText(pszPassword), 0, nullptr);
}

std::uint32_t QuenssoShimAdapter::genCredFromLogon(security_struct** ppState) {
    return gss_gen_cred_from_logon(ppState);
}

std::uint32_t QuenssoShimAdapter::call(security_struct** ppState, std::uint32_t uLogMask,
                                       std::uint32_t* puMinor, qngss_buffer_desc* pInputToken,
                                       qngss_buffer_desc* pOutputToken) {
    return gss_call(ppState, uLogMask, puMinor, pInputToken, pOutputToken);
}

std::uint32_t QuenssoShimAdapter::getActualMechName(security_struct** ppState,
                                                    std::uint32_t uLogMask, std::uint32_t* puMinor,
                                                    qngss_buffer_desc* pName) {
    return gss_get_actual_mech_name(ppState, uLogMask, puMinor, pName);
}

std::uint32_t QuenssoShimAdapter::wrap(security_struct** ppState, std::uint32_t* puMinor,
                                       int nConfidentialityRequested, std::uint32_t uQOP,
                                       qngss_buffer_desc* pInput, int* pnConfidentialityApplied,
                                       qngss_buffer_desc* pOutput) {
    return quensso_gss_wrap(ppState, puMinor, nConfidentialityRequested, uQOP, pInput,
                            pnConfidentialityApplied, pOutput);
}

// The output order differs from wrap: here pOutput comes before pnConfidentialityApplied, there it
// comes after.
std::uint32_t QuenssoShimAdapter::unwrap(security_struct** ppState, std::uint32_t* puMinor,
                                         qngss_buffer_desc* pInput, qngss_buffer_desc* pOutput,
                                         int* pnConfidentialityApplied,
                                         std::uint32_t* puQOPApplied) {
    return quensso_gss_unwrap(ppState, puMinor, pInput, pOutput, pnConfidentialityApplied,
                              puQOPApplied);
}

std::uint32_t QuenssoShimAdapter::term(security_struct** ppState, std::uint32_t uLogMask,
                                       std::uint32_t* puMinor) {
    return gss_term(ppState, uLogMask, puMinor);
}

std::string QuenssoShimAdapter::statusText(security_struct* pState, std::uint32_t uMajor,
                                           std::uint32_t uMinor) {
    // An empty descriptor to begin with, so a shim that succeeds without filling it in leads to an
    // empty string. Because pState is a by-value parameter, &pState below points to a local copy
    // and the caller's own pointer cannot be changed.
    qngss_buffer_desc text{0, nullptr};
    if (gss_status_text(&pState, uMajor, uMinor, &text) != 0)
        return {};
    // The text is copied by length, without relying on a terminator, and must be copied before the
    // release below takes the buffer away. A null value forces the count to 0, so no byte is read
    // through it.
    std::string s(static_cast<const char*>(text.value), text.value != nullptr ? text.length : 0);
    std::uint32_t uIgnored = 0;
    // The outcome of the release is ignored, since the text is already copied and this method can
    // only return a string.
    do_gss_release_buffer(&uIgnored, &text);
    return s;
}

std::shared_ptr<SecurityShim> installQuenssoShim() {
    auto shim = std::make_shared<QuenssoShimAdapter>();
    // The slot gets its own shared reference, so the installed shim lives on even if the caller
    // drops the returned pointer.
    setSecurityShim(shim);
    return shim;
}

}  // namespace quendralsql
