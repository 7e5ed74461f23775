// QNNEGO's function table, its one-time configuration with the negotiable
// mechanism list, its status texts and display_status, and the small slots
// that need no context.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gssp2qnnego/nego_internal.h"
#include "qngss/cfg_tree_codes.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_status_text.h"

using qngss::mech::ErrorText;

// The QNNEGO words (codes 1000-1069) and their texts.
constexpr qngss::mech::MinorText kTexts[] = {
    {qnnego::kMinorSuccess, "Successful"},
    {qnnego::kMinorContinue,
     "Continue needed. Application needs to call this API again with a new input token."},
    {qnnego::kMinorForeignStatus, "The status code passed doesn't belong to QNNEGO mechanism."},
    ErrorText(1010, "The requested API function has not been implemented."),
    ErrorText(1011, "QNNEGO internal failure."),
    ErrorText(1012, "The QNNEGO security mechanism encountered a bad mechanism OID."),
    ErrorText(1013, "The QNNEGO security mechanism does not support the NameType requested."),
    ErrorText(1014, "The input is NULL or invalid"),
    ErrorText(1015, "Memory could not be accessed."),
    ErrorText(1016, "QNNEGO malloc failed."),
    ErrorText(1017, "QNNEGO calloc failed."),
    ErrorText(1018, "qngss buffer descriptor (qngss_buffer_desc) passed to the API is NULL."),
    ErrorText(1020, "QNNEGO credentials not found."),
    ErrorText(1021, "Bad Cred Usage value."),
    ErrorText(1022, "A name is required but was passed as NULL."),
    ErrorText(1023, "Invalid QNNEGO context passed."),
    ErrorText(1024, "Invalid QNNEGO Negotiation Context passed."),
    ErrorText(1025, "The security context was used before it was ready."),
    ErrorText(1026, "Input token passed to wrap/unwrap or get_mic/verify_mic is NULL."),
    ErrorText(1030,
              "The QNNEGO security mechanism could not find any mechanisms available for "
              "negotiation."),
    ErrorText(1031, "Unable to initialize the list of available negotiated mechanisms."),
    ErrorText(1032, "The list of mechanisms available for negotiation is empty."),
    ErrorText(1033, "Unable to make a copy of the list of available negotiated mechanisms."),
    ErrorText(1034, "Unable to obtain the Negotiation Log."),
    ErrorText(1035, "The NegMech token type is not recognized."),
    ErrorText(1036, "An INIT Token can only be generated as the first Client token.  "),
    ErrorText(1037, "QNNEGO fails because the state to be changed to is invalid."),
    ErrorText(1038, "Invalid reason for the state change."),
    ErrorText(1039, "The NegState value is invalid."),
    ErrorText(1040, "The QNNEGO security mechanism does not support the NegState indicated."),
    ErrorText(1041,
              "Error occurred when neg state is shown completed but no mechanism was selected."),
    ErrorText(1042, "Error when trying to decode the mechanism OID of the selected mechanism."),
    ErrorText(1043, "Selected mechanism from context token not found."),
    ErrorText(1044, "Error while trying to access an unavailable mechanism."),
    ErrorText(1050, "There were no mechanisms found for encoding the context token."),
    ErrorText(1051, "Unable to decode NegMech ASN.1 sequence."),
    ErrorText(1052, "The Authentication ID was not supplied."),
    ErrorText(1053, "The QNNEGO security mechanism was not able to decode an initial token."),
    ErrorText(1054, "The QNNEGO security mechanism was not able to decode a response token."),
    ErrorText(1055,
              "The peer rejected the QNNEGO negotiation: it accepts none of the mechanisms "
              "offered."),
    ErrorText(1060, "Syntax error in the user's principal name (mechdata)."),
    ErrorText(1061, "Message header-trailer is not proper."),
    ErrorText(1062, "Error during MIC calculation"),
    ErrorText(1063, "The user's principal name contains multiple authcid properties."),
    ErrorText(1064, "The user's principal name contains multiple user properties."),
    ErrorText(1065, "The user's principal name contains multiple profile properties."),
    ErrorText(1066, "The user's principal name contains an unknown property."),
    ErrorText(1067, "Service requested by API is not supported"),
    ErrorText(1068, "Invalid request is made after context is established."),
    ErrorText(1069, "Invalid name encoding."),
};

// Resolves QNNEGO's own words through kTexts. QNNEGO_configure uses it for the word
// InitNegMechList returns, while minors left by the gssp_ calls go to qngsserrtostr, because the
// two number spaces have separate text tables.
extern "C" const char* qnnegoerrtostr(OM_uint32 status) {
    return qngss::mech::TextOf(kTexts, status);
}

// Status numbers of the protection layer and the logon parser and the QNNEGO words of the same
// meaning.
constexpr qngss::mech::StatusMinor kFromStatus[] = {
    {0, 0x230003E8u},  {1, 0xE30003F8u},  {2, 0xE3000402u},  {3, 0xE3000425u}, {4, 0xE30003FAu},
    {5, 0xE3000426u},  {6, 0xE30003F7u},  {7, 0xE30003F6u},  {8, 0xE3000424u}, {9, 0xE3000427u},
    {14, 0xE3000428u}, {15, 0xE3000429u}, {16, 0xE300042Au},
};

// Translates a logon parser status through kFromStatus, so that a parse failure surfaces as a
// QNNEGO minor. Status 16, for example, finds the pair {16, 0xE300042A}, which is
// kMinorPrincipalSyntax, code 0x42A = 1066.
extern "C" OM_uint32 QNNEGO_INT_mapper_func(int status) {
    return qngss::mech::MinorOfStatus(kFromStatus, status);
}

extern "C" {
// SetAuthInfo hands this variable to qnat_parse_logon_f, so it must point at a mapper with the
// qnnego_mapper_f signature before the first context is created.
qnnego_mapper_f QNNEGO_INT_mapper = QNNEGO_INT_mapper_func;
}

namespace qnnego {

namespace {

// Appends a configure message to the caller's information text. False when
// the text cannot grow.
bool AppendInfo(qngss_buffer_t pInfo, const std::string& text) {
    // No buffer means the caller did not ask for text. That counts as success, so Disable still
    // answers with its own code instead of the out-of-memory one.
    if (pInfo == nullptr)
        return true;
    // The buffer's value must be null or a block from the malloc family, since realloc takes it
    // over. The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated: the caller's text then stays intact and owned by pInfo.
    auto* grown = static_cast<char*>(std::realloc(pInfo->value, pInfo->length + text.size()));
    if (grown == nullptr)
        return false;
    // The new text goes right behind the old and no terminator is added; readers must go by
    // length. With 10 bytes present and 50 to add, the block grows to 60, bytes 10 to 59 are
    // written and length becomes 60.
    std::memcpy(grown + pInfo->length, text.data(), text.size());
    pInfo->value = grown;
    pInfo->length += text.size();
    return true;
}

// Disables QNNEGO with a message naming the failing call and the text of the
// status it left.
OM_uint32 Disable(OM_uint32* pMinor, qngss_buffer_t pInfo, const char* pszFormat,
                  const char* pszStatusText) {
    // The format must hold exactly one %s, which receives the status text. snprintf cuts the
    // message at 511 characters and terminates it, so a long status text shortens the message but
    // cannot overrun the array.
    char sz[512];
    std::snprintf(sz, sizeof sz, pszFormat, pszStatusText);
    // If the message cannot be stored, the caller sees kMinorMalloc instead of the disabled code;
    // the major is a failure either way.
    if (!AppendInfo(pInfo, sz))
        return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
    return Answer(pMinor, qngss_codes::kMechConfigureDisabled, QNGSS_S_FAILURE);
}

// Reads the four properties that ordering and negotiation rely on. The chain stops at the first
// failing call and leaves the later fields of m unread, so on false the caller has to drop m as a
// whole. The minor status is not passed on.
bool ReadProperties(const qngss_OID_desc* pOid, ConfiguredMech& m) {
    OM_uint32 minor = 0;
    return gssp_inquire_one_mech_property_boolean(&minor, pOid, QNNEGO_PROP_AUTHENTICATION,
                                                  &m.m_uAuthentication) == QNGSS_S_COMPLETE &&
           gssp_inquire_one_mech_property_boolean(&minor, pOid, QNNEGO_PROP_AUTHORIZATION,
                                                  &m.m_uAuthorization) == QNGSS_S_COMPLETE &&
           gssp_inquire_one_mech_property_int(&minor, pOid, QNNEGO_PROP_RANK, &m.m_nRank) ==
               QNGSS_S_COMPLETE &&
           gssp_inquire_one_mech_property_boolean(&minor, pOid, QNNEGO_PROP_SINGLE_SIGN_ON,
                                                  &m.m_uSingleSignOn) == QNGSS_S_COMPLETE;
}

}  // namespace

// Sorts authenticating mechanisms to the front and, within both groups, lower ranks first. The
// order decides the negotiation: SelectMechanism considers just the first entry still Available.
// Example as (authentication, rank): (0,10) (1,30) (1,20) becomes (1,30) (1,20) (0,10) after the
// first pass and (1,20) (1,30) (0,10) after the second; the third changes nothing.
void OrderNegMechList(std::vector<ConfiguredMech>& list) {
    const std::size_t n = list.size();
    // An exchange sort driven by a predicate on an earlier and a later entry. The bound is written
    // i + 1 < n because n - 1 would wrap around for an empty list. The sort is not stable: entries
    // of equal rank can end up in a different order from the configured one.
    auto pass = [&](auto swapWhen) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (std::size_t k = i + 1; k < n; ++k) {
                if (swapWhen(list[i], list[k]))
                    std::swap(list[i], list[k]);
            }
        }
    };
    // This pass must come first. The two rank passes compare entries of the same group only, so
    // they sort inside each group and keep the split made here.
    pass([](const ConfiguredMech& a, const ConfiguredMech& b) {
        return b.m_uAuthentication != 0 && a.m_uAuthentication == 0;
    });
    pass([](const ConfiguredMech& a, const ConfiguredMech& b) {
        return a.m_uAuthentication != 0 && b.m_uAuthentication != 0 && b.m_nRank < a.m_nRank;
    });
    pass([](const ConfiguredMech& a, const ConfiguredMech& b) {
        return a.m_uAuthentication == 0 && b.m_uAuthentication == 0 && b.m_nRank < a.m_nRank;
    });
}

// Builds the negotiable list from QNNEGO's own configuration record and returns a QNNEGO minor
// word, not a major status. Entries that cannot be used are skipped without an error; the call
// fails when nothing usable remains or memory runs out.
OM_uint32 InitNegMechList(std::vector<ConfiguredMech>& out) {
    out.clear();
    const Settings& s = settings();
    // The own record is found by s.m_nMechIndex, so QNNEGO_configure has to set that index before
    // it calls here. A negative index is ruled out before the cast to unsigned, which would turn
    // it into a huge number.
    const MechInfo_t* self = (s.m_nMechIndex >= 0 && pMechInfo != nullptr &&
                              static_cast<OM_uint32>(s.m_nMechIndex) < MechCount)
                                 ? &pMechInfo[s.m_nMechIndex]
                                 : nullptr;
    if (self == nullptr || self->NegotiatedMechCount == 0 || self->pNegMechInfo == nullptr)
        return kMinorNoMechs;
    // Counts enabled entries to get an upper bound for the list; the filters below can only lower
    // the number. Reserving that much inside the try block means the push_back further down never
    // has to grow the vector outside it.
    std::size_t enabled = 0;
    for (OM_uint32 i = 0; i < self->NegotiatedMechCount; ++i)
        enabled += self->pNegMechInfo[i].fEnabled != 0 ? 1 : 0;
    if (enabled == 0)
        return kMinorNoMechs;
    try {
        out.reserve(enabled);
    } catch (const std::bad_alloc&) {
        return kMinorListGrow;
    }
    // A failed lookup of PROXY is not an error. The pointer is then null, which switches off the
    // comparison that keeps PROXY out of the list.
    OM_uint32 minor = 0;
    qngss_OID pProxy = nullptr;
    if (gssp_mechstr_to_oid(&minor, "PROXY", &pProxy) != QNGSS_S_COMPLETE)
        pProxy = nullptr;
    for (OM_uint32 i = 0; i < self->NegotiatedMechCount; ++i) {
        const NegMechInfo_t& e = self->pNegMechInfo[i];
        if (e.fEnabled == 0 || e.pNegotiatedMech == nullptr || e.pNegotiatedMech[0] == '\0')
            continue;
        qngss_OID pOid = nullptr;
        // An entry whose OID string cannot be resolved is passed over, so one unknown mechanism in
        // the configuration does not disable the others.
        if (gssp_mechoidstr_to_oid(&minor, e.pNegotiatedMech, &pOid) != QNGSS_S_COMPLETE ||
            pOid == nullptr)
            continue;
        int index = -1;
        if (gssp_oid_to_mechindex(&minor, pOid, &index) != QNGSS_S_COMPLETE || index < 0)
            continue;
        // The lengths are compared first, so memcmp reads no further than both OIDs reach.
        if (pProxy != nullptr && pOid->length == pProxy->length &&
            std::memcmp(pOid->elements, pProxy->elements, pOid->length) == 0)
            continue;
        // Leaves out mechanisms that are switched off, and QNNEGO itself: as its own candidate it
        // would start a negotiation inside the negotiation.
        if (pMechInfo[index].fUseMech == 0 || index == s.m_nMechIndex)
            continue;
        ConfiguredMech m;
        m.m_pOid = pOid;
        m.m_nMechIndex = index;
        // A mechanism with unreadable properties is dropped instead of getting defaults, since a
        // guessed rank or authentication flag would change its place in the order.
        if (!ReadProperties(pOid, m))
            continue;
        out.push_back(m);
    }
    // Enabled entries may all have been filtered out above. That gives the same answer as having
    // none configured, and QNNEGO_configure then disables the mechanism.
    if (out.empty())
        return kMinorNoMechs;
    OrderNegMechList(out);
    return kMinorSuccess;
}

// Maps a slot to its framework record, or to null when the index is negative, beyond MechCount or
// there is no table. Callers have to test for null; the release and credential loops skip such a
// slot, and RunContextSteps rejects its mechanism.
MechInfo_t* MechOf(const MechSlot& slot) {
    if (slot.m_nMechIndex < 0 || pMechInfo == nullptr ||
        static_cast<OM_uint32>(slot.m_nMechIndex) >= MechCount)
        return nullptr;
    return &pMechInfo[slot.m_nMechIndex];
}

// The descriptor borrows the bytes of m_abyMechOid and owns nothing. It is valid until that vector
// is changed or destroyed and must not be handed to a releasing call. The const_cast is there
// because the descriptor type has a non-const pointer; callees are expected not to write through
// it.
qngss_OID_desc OidOf(const NegMech& mech) {
    return qngss_OID_desc{static_cast<OM_uint32>(mech.m_abyMechOid.size()),
                          const_cast<std::uint8_t*>(mech.m_abyMechOid.data())};
}

}  // namespace qnnego

using namespace qnnego;

extern "C" {

QNGSS_DEFINE_INIT(QNNEGO_OPERATIONS, QNNEGO)

// Runs once, under the framework's configuration lock, in configuration order.
OM_uint32 QNNEGO_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/,
                           qngss_buffer_t /*pLibPathBuf*/, qngss_buffer_t pConfigInfoBuf) {
    // Fills the shared settings step by step, each step using the earlier ones: the OID gives the
    // index, the index lets InitNegMechList find the own record, and the name type sets come last.
    // The first failure ends the run through Disable, leaving the later fields as they were.
    Settings& s = settings();
    OM_uint32 minor = 0;
    if (gssp_mechstr_to_oid(&minor, "QNNEGO", &s.m_pOid) != QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure:  Error when calling gssp_mechstr_to_oid(%s) Mechanism "
                       "Disabled",
                       qngsserrtostr(minor));
    }
    // A negative index is treated as a failure even if the call reports success, because
    // InitNegMechList and the context code use the index to find table records.
    if (gssp_oid_to_mechindex(&minor, s.m_pOid, &s.m_nMechIndex) != QNGSS_S_COMPLETE ||
        s.m_nMechIndex < 0) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling functiom gssp_oid_to_mechindex(%s) "
                       "Mechanism Disabled",
                       qngsserrtostr(minor));
    }
    // Releases a set the settings may still hold before the pointer is filled anew; the same is
    // done for the three name type sets below.
    gssp_release_oid_set(nullptr, &s.m_pOidSet);
    if (gssp_create_empty_oid_set(&minor, &s.m_pOidSet) != QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling gssp_create_empty_oid_set(%s) "
                       "Mechanism Disabled",
                       qngsserrtostr(minor));
    }
    if (gssp_add_oid_set_member(&minor, s.m_pOid, &s.m_pOidSet) != QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling gssp_add_oid_set_member(%s) "
                       "Mechanism Disabled",
                       qngsserrtostr(minor));
    }
    // The result is a QNNEGO word, so the message takes its text from qnnegoerrtostr and not, like
    // the other steps, from qngsserrtostr.
    minor = InitNegMechList(s.m_aList);
    if (minor != kMinorSuccess) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling QNNEGO_INT_InitNegMechList(%s) "
                       "Mechanism Disabled",
                       qnnegoerrtostr(minor));
    }
    gssp_release_oid_set(nullptr, &s.m_pPreferredCredNameTypes);
    gssp_release_oid_set(nullptr, &s.m_pSupportedCredNameTypes);
    gssp_release_oid_set(nullptr, &s.m_pSupportedAllNameTypes);
    OM_uint32 major =
        qngss::mech::OidSetOf(&minor, {GSS_C_NT_QNAT_MECHDATA_UTF8}, &s.m_pPreferredCredNameTypes);
    // The second set is built only if the first succeeded, so major and minor still describe the
    // first failure when they are tested below.
    if (major == QNGSS_S_COMPLETE) {
        major = qngss::mech::MechdataNameTypeSet(&minor, {}, &s.m_pSupportedCredNameTypes);
    }
    if (major != QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling gssp_add_oid_set_member(%s) "
                       "Mechanism Disabled",
                       qngsserrtostr(minor));
    }
    // The full set starts as a copy, so adding the host-based service type leaves the credential
    // set unchanged. QNNEGO_acquire_cred tests names against the credential set, while
    // QNNEGO_inquire_names_for_mech reports the full one.
    if (gssp_duplicate_oid_set(&minor, s.m_pSupportedCredNameTypes, &s.m_pSupportedAllNameTypes) !=
        QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling gssp_duplicate_oid_set(%s) Mechanism "
                       "Disabled",
                       qngsserrtostr(minor));
    }
    if (gssp_add_oid_set_member(&minor, GSS_C_NT_HOSTBASED_SERVICE, &s.m_pSupportedAllNameTypes) !=
        QNGSS_S_COMPLETE) {
        return Disable(pMinorStatus, pConfigInfoBuf,
                       "QNNEGO_configure: Error when calling gssp_add_oid_set_member(%s) "
                       "Mechanism Disabled",
                       qngsserrtostr(minor));
    }
    return Done(pMinorStatus);
}

OM_uint32 QNNEGO_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                qngss_OID pMechType, OM_uint32* pMessageContext,
                                qngss_buffer_t pStatusString) {
    if (pMechType == nullptr)
        return Answer(pMinorStatus, kMinorSuccess,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    // The own OID is looked up anew on each call and not read from settings(), so this function
    // does not depend on a completed QNNEGO_configure run.
    qngss_OID own = nullptr;
    OM_uint32 minor = 0;
    if (gssp_mechstr_to_oid(&minor, "QNNEGO", &own) != QNGSS_S_COMPLETE || own == nullptr)
        return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
    // The OID need only begin with QNNEGO's; a word outside the facility or without a text is
    // refused before the buffer is looked at.
    static constexpr qngss::mech::StatusTextAnswers kAnswers{
        .aTexts = kTexts,
        .eOidMatch = qngss::mech::OidMatch::kStartsWith,
        .eForeignFirst = qngss::mech::ForeignFirst::kAll,
        .uSuccess = kMinorSuccess,
        .uOtherMech = kMinorBadMechOid,
        .uForeign = kMinorForeignStatus,
        .uNoBuffer = kMinorNullBuffer,
        .uNoMemory = kMinorMalloc,
    };
    return qngss::mech::DisplayStatus(kAnswers, pMinorStatus, StatusValue, StatusType, pMechType,
                                      own, pMessageContext, pStatusString);
}

OM_uint32 QNNEGO_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID /*pMechanism*/,
                                        qngss_OID_set* ppNameTypes) {
    if (ppNameTypes == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    OM_uint32 minor = 0;
    // The caller gets a duplicate, so releasing it does not disturb the set that stays in the
    // settings.
    const OM_uint32 major =
        gssp_duplicate_oid_set(&minor, settings().m_pSupportedAllNameTypes, ppNameTypes);
    if (major != QNGSS_S_COMPLETE)
        return Answer(pMinorStatus, minor, major);
    return Done(pMinorStatus);
}

OM_uint32 QNNEGO_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    if (ppMechSet == nullptr)
        return Answer(pMinorStatus, kMinorInaccessible, QNGSS_S_CALL_INACCESSIBLE_WRITE);
    OM_uint32 minor = 0;
    // Reports QNNEGO's own OID as a new one-member set. The mechanisms it can negotiate are not
    // listed here.
    const OM_uint32 major = qngss::mech::OidSetOf(&minor, {settings().m_pOid}, ppMechSet);
    if (major != QNGSS_S_COMPLETE)
        return Answer(pMinorStatus, minor, major);
    return Done(pMinorStatus);
}

OM_uint32 QNNEGO_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID, qngss_buffer_t,
                                   qngss_qop_t*) {
    // The parameters are unnamed because no quality-of-protection names are offered: the answer is
    // the same for any input, and the output is not written.
    return qngss::mech::NotOffered(pMinorStatus, kMinorNotImplemented);
}

OM_uint32 QNNEGO_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID, qngss_qop_t,
                                   qngss_buffer_t) {
    return qngss::mech::NotOffered(pMinorStatus, kMinorNotImplemented);
}

OM_uint32 QNNEGO_get_client_domain_username(OM_uint32* pMinorStatus) {
    // Has no user name to deliver and no parameter to deliver it in; it just reports success.
    return Done(pMinorStatus);
}

}  // extern "C"
