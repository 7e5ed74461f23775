// Minor status codes of configuration, start-up and the parcels (C++ only).
// The texts live in the library's status table; the values are part of the
// library's interface and must not change.
#ifndef QNGSS_CFG_TREE_CODES_H
#define QNGSS_CFG_TREE_CODES_H

#include "qngss/qngss_status.h"

namespace qngss_codes {

// Loader facility.
inline constexpr OM_uint32 kLoaderSuccess = 0x20000001u;
// A separate code from kNoMemory, which reports the same condition for the library facility. Code
// that checks for memory exhaustion across both layers has to compare against both values.
inline constexpr OM_uint32 kLoaderNoMemory = 0xE0000006u;
inline constexpr OM_uint32 kBadInstallType = 0xE000000Du;
inline constexpr OM_uint32 kNoOutputPointer = 0xE000000Eu;
inline constexpr OM_uint32 kInstallDirMissing = 0xE000000Fu;
inline constexpr OM_uint32 kBadVersion = 0xE0000014u;

// Library facility: general.
inline constexpr OM_uint32 kSuccess = 0x21000064u;
// The parcel calls pair this with QNGSS_S_FAILURE when the buffer or array meant for the caller
// cannot be allocated.
inline constexpr OM_uint32 kNoMemory = 0xE1000065u;
inline constexpr OM_uint32 kUnavailable = 0xE1000066u;
// The major status beside it varies. Most parcel calls return it with
// QNGSS_S_CALL_INACCESSIBLE_READ for a null or empty input, but gssp_derqop_to_algqopex returns it
// with QNGSS_S_FAILURE, so neither status can be derived from the other.
inline constexpr OM_uint32 kInvalidArgument = 0xE10000CDu;
// Starts with 0x21 like kSuccess, not with 0xE1 like the codes just above, so code that sorts
// minors by their leading digits groups it with kSuccess.
inline constexpr OM_uint32 kNoHandle = 0x21000128u;

// Configure and start-up.
inline constexpr OM_uint32 kNoLibraryPath = 0xE1000090u;
inline constexpr OM_uint32 kBadMode = 0xE1000091u;
inline constexpr OM_uint32 kNotReady = 0xE1000093u;
inline constexpr OM_uint32 kAlreadyConfigured = 0xE1000094u;
inline constexpr OM_uint32 kConfigInProgress = 0xE1000095u;
inline constexpr OM_uint32 kNoUsableMech = 0xE1000096u;
inline constexpr OM_uint32 kMultipleDefaults = 0xE1000097u;
inline constexpr OM_uint32 kDefaultNotUsable = 0xE1000098u;
inline constexpr OM_uint32 kAltBinFailed = 0xE1000099u;
inline constexpr OM_uint32 kConfigFileFailed = 0xE100009Au;
inline constexpr OM_uint32 kServerModeRefused = 0xE100011Du;
inline constexpr OM_uint32 kEmbeddedUnavailable = 0xE100011Fu;
// The prefix 0xA1 differs from the 0xE1 of its neighbours in the single bit 0x40000000. Keep that
// difference when copying a line to add a code.
inline constexpr OM_uint32 kMechConfigureDisabled = 0xA100012Bu;
inline constexpr OM_uint32 kHookError = 0xE1000100u;
inline constexpr OM_uint32 kSiteFileNewer = 0xA1000101u;

// Configuration tree.
inline constexpr OM_uint32 kNoRoot = 0xE100009Cu;
inline constexpr OM_uint32 kLegalValues = 0xE100009Du;
// The legal-value lists have two codes each, one for the list and one ending in Attrs, with
// consecutive values, such as 0x9E and 0x9F here.
inline constexpr OM_uint32 kLegalAlgName = 0xE100009Eu;
inline constexpr OM_uint32 kLegalAlgNameAttrs = 0xE100009Fu;
inline constexpr OM_uint32 kLegalKeyLength = 0xE10000A0u;
inline constexpr OM_uint32 kLegalKeyLengthAttrs = 0xE10000A1u;
inline constexpr OM_uint32 kLegalMode = 0xE10000A2u;
inline constexpr OM_uint32 kLegalModeAttrs = 0xE10000A3u;
inline constexpr OM_uint32 kLegalPadding = 0xE10000A4u;
inline constexpr OM_uint32 kLegalPaddingAttrs = 0xE10000A5u;
inline constexpr OM_uint32 kLegalMechProps = 0xE10000A6u;
inline constexpr OM_uint32 kLegalMechPropsAttrs = 0xE10000A7u;
// The low part jumps from 0xA7 to 0xE5 here and returns to 0xA8 two lines on. Codes are grouped by
// topic and not by number, so check every group before taking a value as free.
inline constexpr OM_uint32 kLegalKeyLengthP = 0xE10000E5u;
inline constexpr OM_uint32 kLegalKeyLengthPAttrs = 0xE10000E6u;
inline constexpr OM_uint32 kMechanisms = 0xE10000A8u;
inline constexpr OM_uint32 kMechanismElements = 0xE10000A9u;
inline constexpr OM_uint32 kMechName = 0xE10000AAu;
inline constexpr OM_uint32 kMechLibName = 0xE10000ABu;
inline constexpr OM_uint32 kMechPrefix = 0xE10000ACu;
inline constexpr OM_uint32 kMechInterface = 0xE10000ADu;
inline constexpr OM_uint32 kMechOid = 0xE10000AEu;
inline constexpr OM_uint32 kMechProperties = 0xE10000AFu;
inline constexpr OM_uint32 kMechPropertiesAttrs = 0xE10000B0u;
inline constexpr OM_uint32 kMechQop = 0xE10000B1u;
inline constexpr OM_uint32 kMechQopValue = 0xE10000B2u;
inline constexpr OM_uint32 kMechQopData = 0xE10000B3u;
inline constexpr OM_uint32 kGlobalQops = 0xE10000B4u;
inline constexpr OM_uint32 kGlobalQopElements = 0xE10000B5u;
inline constexpr OM_uint32 kGlobalQopValue = 0xE10000B6u;
inline constexpr OM_uint32 kQopNotFound = 0xE10000B7u;
inline constexpr OM_uint32 kGlobalQopAttrs = 0xE10000B8u;
inline constexpr OM_uint32 kQopCipher = 0xE10000B9u;
inline constexpr OM_uint32 kQopKeyLength = 0xE10000BAu;
inline constexpr OM_uint32 kQopMode = 0xE10000BBu;
inline constexpr OM_uint32 kQopPadding = 0xE10000BCu;
inline constexpr OM_uint32 kQopDigest = 0xE10000BDu;
inline constexpr OM_uint32 kQopKeyExchange = 0xE10000E7u;
inline constexpr OM_uint32 kQopKeyLengthP = 0xE10000E8u;
inline constexpr OM_uint32 kRequiredLibPath = 0xA10000D8u;
inline constexpr OM_uint32 kNegotiatedMechValue = 0xA10000FFu;
inline constexpr OM_uint32 kPropertyBufferUndersized = 0xE1000120u;

// Parcels.
inline constexpr OM_uint32 kNoDefaultQop = 0xE10000DCu;
// Means that the default list has entries but the peer's suites support none of them;
// kNoDefaultQop covers a list that is null or empty.
inline constexpr OM_uint32 kDefaultQopUnsupported = 0xE10000DDu;
inline constexpr OM_uint32 kLowQopUnsupported = 0xE10000DEu;
inline constexpr OM_uint32 kMediumQopUnsupported = 0xE10000DFu;
inline constexpr OM_uint32 kHighQopUnsupported = 0xE10000E0u;
// Covers more than malformed octets: gssp_derqop_to_algqopex also returns it when the node cannot
// be serialised or does not hold exactly one QOP.
inline constexpr OM_uint32 kQopParcelDecode = 0xE10000E1u;
inline constexpr OM_uint32 kCipherSuiteDecode = 0xE10000E2u;
inline constexpr OM_uint32 kQopParcelEncode = 0xE10000E3u;
// Recorded when the algorithm table yields no rows, the one input EncodeCipherSuites refuses. The
// local parcel is built once, so later calls report it again.
inline constexpr OM_uint32 kCipherSuiteEncode = 0xE10000E4u;
// The OID was resolved to an index but no mechanism record was found there; returned with
// QNGSS_S_BAD_MECH.
inline constexpr OM_uint32 kMechIndexInvalid = 0xE10000FEu;

// Cache, property sets, credential tokens.
inline constexpr OM_uint32 kNoMechPropertiesIndex = 0xE10000D9u;
inline constexpr OM_uint32 kCacheLock = 0xE1000121u;
inline constexpr OM_uint32 kCacheActiveEntry = 0xE1000122u;
inline constexpr OM_uint32 kCacheNotOwned = 0xE1000123u;
inline constexpr OM_uint32 kCacheUnlock = 0xE1000124u;
inline constexpr OM_uint32 kFederationOff = 0x6100012Cu;
inline constexpr OM_uint32 kGlobalValuesRead = 0xE100012Du;
inline constexpr OM_uint32 kIdpConfigRead = 0xE100012Eu;
inline constexpr OM_uint32 kIdpAttrsRead = 0xE100012Fu;
inline constexpr OM_uint32 kTagNotFound = 0xE10000FBu;
// The credential codes use the prefix 0xE3 instead of 0xE1, so a test for the 0xE1 prefix does not
// match them.
inline constexpr OM_uint32 kCredMemoryInaccessible = 0xE3000110u;
inline constexpr OM_uint32 kCredTokenNull = 0xE3000111u;
inline constexpr OM_uint32 kCredTokenEmpty = 0xE3000112u;
inline constexpr OM_uint32 kCredTokenListEmpty = 0xE3000113u;

}  // namespace qngss_codes

#endif  // QNGSS_CFG_TREE_CODES_H
