// What the files of the shim share (C++ only): its log lines, the guard of its C interface, the
// buffer, name and record helpers, and the steps each file offers the others.
//
// The shim writes its own log lines ("QUENSSO-" and printf formats) and keeps its own guard: the
// security library links no part of the driver.
#ifndef QUENSSO_QUENSSO_INTERNAL_H
#define QUENSSO_QUENSSO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>

#include "qngss/gsspapi.h"
#include "qngss/qngss_api.h"
#include "qngss/quensso.h"

namespace quensso {

// ---- log lines ---------------------------------------------------------------------------

inline constexpr OM_uint32 kLogTrace = 1u;  // bit 0 of the driver's log mask
inline constexpr OM_uint32 kLogDebug = 2u;  // bit 1

inline bool hasDebugLog(OM_uint32 uLogMask) {
    return (uLogMask & kLogDebug) != 0u;
}

// "%s.%03d [tid %ld] QUENSSO-%s %s:%d " and the message, written with one call, then standard
// output is flushed.
__attribute__((format(printf, 4, 5))) void logMsg(const char* pszLevel, const char* pszFile,
                                                  int nLine, const char* pszFormat, ...);

// DEBUG: an OID's length, bytes and dotted form under a title.
void printOid(OM_uint32 uLogMask, const char* pszTitle, const qngss_OID_desc* pOid);

// DEBUG: a line with the configured name of a mechanism as its "%.*s".
void logMechName(OM_uint32 uLogMask, const char* pszFormat, qngss_OID pMech);

// DEBUG: the bytes as " %02x" each on one line of standard output.
void printHexBytes(std::span<const std::uint8_t> aby);

}  // namespace quensso

#define QUENSSO_LOG_IF_(uBit, pszLevel, uLogMask, ...)                         \
    do {                                                                       \
        if (((uLogMask) & (uBit)) != 0u)                                       \
            ::quensso::logMsg(pszLevel, __FILE_NAME__, __LINE__, __VA_ARGS__); \
    } while (0)
#define QUENSSO_TRACE(uLogMask, ...) \
    QUENSSO_LOG_IF_(::quensso::kLogTrace, "TRACE", uLogMask, __VA_ARGS__)
#define QUENSSO_DEBUG(uLogMask, ...) \
    QUENSSO_LOG_IF_(::quensso::kLogDebug, "DEBUG", uLogMask, __VA_ARGS__)

namespace quensso {

// ---- the C interface -----------------------------------------------------------------------

// Runs the body of an entry point: an allocation failure inside becomes QUENSSO_MEM_FAIL and
// anything else unexpected QUENSSO_BADPARM_FAIL; nothing is thrown across the C interface.
template <class F>
OM_uint32 guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QUENSSO_MEM_FAIL;
    } catch (...) {
        return QUENSSO_BADPARM_FAIL;
    }
}

// ---- buffers, names and records ------------------------------------------------------------

// Frees a buffer and empties it.
void releaseBuffer(qngss_buffer_desc& buffer);
// Overwrites a buffer that held a secret, then frees and empties it.
void wipeAndRelease(qngss_buffer_desc& buffer);

// Mechanism names travel in 8-byte fields, blank-padded, without a NUL.
void blankName(char* pcName8);
bool isBlankName(const char* pcName8);
// The length of an 8-byte name: up to its first blank (or NUL).
std::size_t mechNameLength(const char* pcName8);
// Whether the 8-byte name begins with the prefix, ASCII case ignored.
bool startsNoCase(const char* pcName8, const char* pszPrefix);

std::uint16_t readBigEndian16(const std::uint8_t* pby);
std::uint32_t readBigEndian32(const std::uint8_t* pby);
std::uint16_t readHost16(const std::uint8_t* pby);
std::uint32_t readHost32(const std::uint8_t* pby);

// A typed property record as the library hands it out, in machine byte order: u16 id, u16
// record length, u32 type, 32-bit value.
inline constexpr std::size_t kPropertyRecordMin = 12;
inline constexpr std::size_t kPropertyValueAt = 8;

// Property ids that mark a mechanism as a side's default and default negotiating mechanism.
inline constexpr std::uint16_t kPropDefaultMechanism = 16;
inline constexpr std::uint16_t kPropDefaultNegotiatingMechanism = 112;

// Calls onRecord(id, record) for each typed property record of the buffer in order; a record
// that is too short or runs past the buffer ends the walk.
void forEachPropertyRecord(
    std::span<const std::uint8_t> abyRecords,
    const std::function<void(std::uint16_t uId, std::span<const std::uint8_t> abyRecord)>&
        onRecord);

// ---- the structure (quenssoState.cpp) ------------------------------------------------------

// The structure behind the driver's reference, or NULL.
security_struct* stateOf(security_struct** ppState);

// Creates the structure when *ppState is NULL; with bCreateMechSets also its mechanism sets.
OM_uint32 security_struct_init(OM_uint32 uLogMask, OM_uint32* puMinor, security_struct** ppState,
                               bool bCreateMechSets);

// Releases the exchange's handles and resets the per-exchange fields; without bReconnect it also
// forgets the user's choice and wipes the logon data.
OM_uint32 security_struct_clean(security_struct* pState, bool bReconnect);

// Releases the mechanism sets and forgets every mechanism that pointed into them.
OM_uint32 releaseMechSets(security_struct* pState);

// Readies the structure for an exchange: a structure that ran one is cleaned for reconnecting,
// else a fresh one takes over what the configuration exchange and the set calls recorded.
OM_uint32 prepareForExchange(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor);

// ---- mechanisms (quenssoMechs.cpp) ---------------------------------------------------------

// The typed property records of one mechanism, read into the structure of its properties.
OM_uint32 get_mech_properties(OM_uint32 uLogMask, OM_uint32* puMinor, qngss_OID pMech,
                              mech_properties_struct* pProperties);

// The configured name of a mechanism, or the failing inquiry's status.
OM_uint32 mechName(OM_uint32* puMinor, qngss_OID pMech, std::string& sName);

// The element of the set whose configured name equals the 8-byte name, ASCII case ignored;
// *ppMech stays NULL when none does.
OM_uint32 get_oid_from_set_by_mechname(OM_uint32* puMinor, qngss_OID_set pSet, const char* pcName8,
                                       qngss_OID* ppMech);

// Whether the mechanism takes names of the name type.
OM_uint32 test_name_for_mech(OM_uint32* puMinor, qngss_OID pMech, qngss_OID pNameType,
                             int* pnPresent);

// Records one AuthMech parcel of the configuration reply.
OM_uint32 appendCommonMech(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                           const std::uint8_t* pbyParcel);

// The available-mechanism list: one item per usable mechanism, in a new block.
OM_uint32 availableMechs(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                         void** ppList, OM_uint32* puListLength, OM_uint32 uItemLength);

// Whether some local mechanism can negotiate.
OM_uint32 negotiationSupport(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                             OM_uint32* puSupported);

// ---- the logon (quenssoLogon.cpp, quenssoExchange.cpp) -------------------------------------

// gss_init after its argument checks: the mechanism, the credential and the target name.
OM_uint32 initExchange(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                       const char* pszHost, std::span<const std::uint8_t> abyUserName,
                       std::span<const std::uint8_t> abyPassword);

// One context step of the logon token exchange.
OM_uint32 exchangeStep(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                       qngss_buffer_t pInputToken, qngss_buffer_t pOutputToken);

}  // namespace quensso

#endif  // QUENSSO_QUENSSO_INTERNAL_H
