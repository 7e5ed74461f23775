// LDAP's function table, its one-time configuration, status texts, the
// protection-status mapper and the small services (names, mechanisms, QOPs).
#include "gssp2ldap/ldap_internal.h"
#include "qnat/qnat.h"
#include "qngss/gsspapi.h"
#include "qngss/qngss_cache.h"

using namespace ldap;

// The LDAP words (codes 500-565) and their texts.
constexpr qngss::mech::MinorText kTexts[] = {
    {0x230001F4u, "Successful"},
    {0xE30001F5u, "Out of virtual memory."},
    {0xE30001F6u, "Required pointer to qngss_buffer_desc passed as NULL."},
    {0xE30001F7u, "Buffer lengths do not match during session establishment"},
    {0xE30001F8u, "Library/Method version do not match"},
    {0xE30001F9u, "Encryption Key is invalid"},
    {0xE30001FAu, "Illegal sequence number during session establishment"},
    {0xE30001FBu, "Failure during key generation"},
    {0xE30001FCu, "Failure during key computation"},
    {0xE30001FDu, "Error during Encryption/Decryption"},
    {0xE30001FEu, "Service requested by API is not supported"},
    {0xE30001FFu, "Encryption modes do not match"},
    {0xE3000200u, "Only zero offset is supported currently"},
    {0xE3000201u, "Message header-trailor is not proper"},
    {0xE3000202u, "Error while generating DH Paramaters"},
    {0xE3000203u, "Error while setting DH Paramaters"},
    {0xE3000204u, "Error during MIC calculation"},
    {0xE3000205u, "A name is required but was passed as NULL."},
    {0xE3000206u, "Required credential pointer passed as NULL."},
    {0xE3000207u, "The credential is defective."},
    {0xE3000208u, "A required token argument was passed as NULL."},
    {0xE3000209u, "The state of the security context is not valid."},
    {0xE300020Au, "Syntax error in the user's principal name (mechdata)."},
    {0xE300020Bu, "The user's principal name contains multiple authcid properties."},
    {0xE300020Cu, "The user's principal name contains multiple password properties."},
    {0xE300020Du, "The user's principal name contains multiple realm properties."},
    {0xE300020Eu, "The user's principal name contains multiple authzid properties."},
    {0xE300020Fu, "The user's principal name contains multiple mech properties."},
    {0xE3000210u, "The user's principal name contains multiple user properties."},
    {0xE3000211u, "The user's principal name contains multiple profile properties."},
    {0xE3000212u, "The user's principal name contains an unknown property."},
    {0xE3000213u, "The user's principal name does not contain an authcid."},
    {0xE3000214u, "The user's principal name does not contain a password"},
    {0xE3000215u, "An LDAP failure has occurred."},
    {0xE3000216u, "The user's identity in the directory is not knowable."},
    {0xE3000217u, "The user's GUID could not be read from the directory."},
    {0xE3000218u, "The user's GUID could not be transformed into an AuditTrailId."},
    {0xE3000219u, "A profile property must be included in the user's principal name (mechdata)."},
    {0xE300021Au, "A user property must be included in the user's principal name (mechdata)."},
    {0xE300021Bu, "The user is not authorized to use the requested profile."},
    {0xE300021Cu, "The user is not authorized to assume the specified Quendral user's identity."},
    {0xE300021Du, "The user properties buffer is too small."},
    {0xE300021Eu, "The security context is NULL."},
    {0xE300021Fu, "The directory user is not authorized to access the database."},
    {0xE3000220u, "The LdapClientDeref property contains an illegal value."},
    {0xE3000221u, "The LdapClientReferrals property contains an illegal value."},
    {0xE3000222u, "The LdapClientTlsReqCert property contains an illegal value."},
    {0xE3000223u, "The LdapClientTlsCRLCheck property contains an illegal value."},
    {0xE3000224u, "An IdentitySearch-based canonicalization failed."},
    {0xE3000225u, "The security context was used before it was ready."},
    {0xE3000226u, "Token different from expected one."},
    {0xE3000227u, "The input is NULL or invalid"},
    {0xE3000228u, "Memory could not be accessed."},
    {0xA3000229u, "The status code passed doesn't belong to LDAP mechanism."},
    {0xA300022Au, "QNGSS config file: System FQDN is missing."},
    {0xE300022Bu, "Invalid number of QOPs (Quality of Protection) are returned."},
    {0xE300022Cu, "Legacy QOP (Quality of Protection) is disabled."},
    {0xE300022Du, "A sequence error was detected in the context token exchange."},
    {0xE300022Eu, "An argument was not valid."},
    {0xE300022Fu, "Invalid request is made after context is established."},
    {0xE3000230u, "Invalid name encoding."},
    {0xE3000231u, "There are no valid service passwords in the password file."},
    {0xE3000232u, "Error in the acquired cache entry."},
    {0xE3000233u, "No matching canonicalizations available."},
    {0xE3000235u, "The encrypted service password uses a non-FIPS compliant algorithm."},
};

// Looks the word up in kTexts, whose keys are whole words and not bare codes: 500 is 0x1F4 and
// appears as 0x230001F4, while 0xA3000229 and 0xA300022A differ in the top byte from the 0xE3
// words around them. The codes are not contiguous either, since 0xE3000234 has no row. The texts
// are string literals, so a caller must not free what it gets from the table.
extern "C" const char* ldapv3_errtostr(OM_uint32 code) {
    return qngss::mech::TextOf(kTexts, code);
}

// QN2 codes and the LDAP codes of the same meaning.
constexpr qngss::mech::MinorMinor kFromQn2[] = {
    {QN2_MIN_SUCCESS, LDAP_MIN_SUCCESS},
    {QN2_MIN_CONTINUE, LDAP_MIN_SUCCESS},
    {QN2_MIN_BUFFER_LENGTHS, LDAP_MIN_BUFFER_LENGTHS},
    {QN2_MIN_VERSION_MISMATCH, LDAP_MIN_VERSION_MISMATCH},
    {QN2_MIN_BAD_KEY, LDAP_MIN_BAD_KEY},
    {QN2_MIN_BAD_SEQUENCE, LDAP_MIN_BAD_SEQUENCE},
    {QN2_MIN_KEY_GENERATION, LDAP_MIN_KEY_GENERATION},
    {QN2_MIN_KEY_COMPUTATION, LDAP_MIN_KEY_COMPUTATION},
    {QN2_MIN_NOT_SUPPORTED, LDAP_MIN_NOT_SUPPORTED},
    {QN2_MIN_BAD_HEADER, LDAP_MIN_BAD_HEADER},
    {QN2_MIN_NULL_BUFFER, LDAP_MIN_NULL_BUFFER},
    {QN2_MIN_UNEXPECTED_TOKEN, LDAP_MIN_UNEXPECTED_TOKEN},
    {QN2_MIN_NO_MEMORY, LDAP_MIN_NO_MEMORY},
    {QN2_MIN_INACCESSIBLE, LDAP_MIN_INACCESSIBLE},
    {QN2_MIN_BAD_CONTEXT, LDAP_MIN_NO_CONTEXT},
    {QN2_MIN_MIC, LDAP_MIN_MIC},
    {QN2_MIN_CRYPT, LDAP_MIN_CRYPT},
    {QN2_MIN_DH_GENERATE, LDAP_MIN_DH_GENERATE},
    {QN2_MIN_DH_SET, LDAP_MIN_DH_SET},
    {QN2_MIN_NOT_READY, LDAP_MIN_NOT_READY},
    {QN2_MIN_BAD_INPUT, LDAP_MIN_BAD_INPUT},
    {QN2_MIN_QOP_COUNT, LDAP_MIN_QOP_COUNT},
    {QN2_MIN_LEGACY_QOP_DISABLED, LDAP_MIN_LEGACY_QOP_DISABLED},
    {QN2_MIN_BAD_ARGUMENT, LDAP_MIN_BAD_ARGUMENT},
    {QN2_MIN_AFTER_ESTABLISHED, LDAP_MIN_AFTER_ESTABLISHED},
    {QN2_MIN_BAD_STATE, LDAP_MIN_BAD_STATE},
};

// Translates through kFromQn2, which is not one to one: QN2_MIN_SUCCESS and QN2_MIN_CONTINUE both
// become LDAP_MIN_SUCCESS, so the continue state has to travel in the major status. The argument
// has to be a QN2 word. The initiator therefore uses this for results of QN2 helpers and passes on
// the minors of gssp_ calls as they are.
OM_uint32 ldap::FromQn2Minor(OM_uint32 minor) {
    return qngss::mech::FromQn2(kFromQn2, minor);
}

// Status numbers of the protection layer and the logon parser and the LDAP words of the same
// meaning: the parser's syntax and duplicate-property numbers 8-16 are the words 0xE300020A on.
constexpr qngss::mech::StatusMinor kFromStatus[] = {
    {0, LDAP_MIN_SUCCESS},      {1, LDAP_MIN_NO_MEMORY},   {2, LDAP_MIN_UNEXPECTED_TOKEN},
    {3, LDAP_MIN_BAD_HEADER},   {4, LDAP_MIN_NULL_BUFFER}, {5, LDAP_MIN_MIC},
    {6, LDAP_MIN_INACCESSIBLE}, {7, LDAP_MIN_BAD_INPUT},   {8, 0xE300020Au},
    {9, 0xE300020Bu},           {10, 0xE300020Cu},         {11, 0xE300020Du},
    {12, 0xE300020Eu},          {13, 0xE300020Fu},         {14, 0xE3000210u},
    {15, 0xE3000211u},          {16, 0xE3000212u},         {17, 0xE3000217u},
    {18, 0xE3000218u},          {19, 0xE300021Fu},         {20, 0xE3000219u},
    {21, 0xE300021Bu},          {22, 0xE300021Au},         {23, 0xE300021Cu},
    {24, 0xE300021Du},          {27, 0xE300022Eu},
};

// The result has to come from the table and not from an offset. Numbers 8 to 16 do run in step, so
// 9 gives 0xE300020B, but after them the order breaks: 19 gives 0xE300021F while 20 gives
// 0xE3000219. Numbers 25 and 26 have no row.
extern "C" OM_uint32 ldapv3_INT_mapper_func(int status) {
    return qngss::mech::MinorOfStatus(kFromStatus, status);
}

extern "C" {
// ldapv3_init_sec_context calls the mapper through this variable when it refuses a token header.
// It is initialised statically, so it is usable before ldapv3_configure has run. It is not const,
// and storing another function here changes the minor words reported there.
ldapv3_mapper_f ldapv3_INT_mapper = ldapv3_INT_mapper_func;
}

namespace ldap {

// Reports the present state of the context, so the legs of the logon call it after they have
// changed uFlags. A new context shows confidentiality and integrity, the server's keys add
// PROT_READY, and the user properties add TRANS. Either output pointer may be null.
void SetRetArgs(const LdapSecCtx& ctx, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
    if (pTimeRec != nullptr) {
        *pTimeRec = 0xFFFFFFFFu;
    }
    // The lifetime has been written by now, so a caller that leaves out the flags still receives
    // it.
    if (pRetFlags == nullptr) {
        return;
    }
    // Internal bits and API bits are separate sets, so uFlags cannot be handed out directly. A bit
    // without a row here stays internal, as kPeerConf does.
    constexpr struct {
        std::uint32_t uFlag;
        OM_uint32 uRet;
    } kMap[] = {{kDeleg, QNGSS_C_DELEG_FLAG},          {kConf, QNGSS_C_CONF_FLAG},
                {kInteg, QNGSS_C_INTEG_FLAG},          {kMutual, QNGSS_C_MUTUAL_FLAG},
                {kProtReady, QNGSS_C_PROT_READY_FLAG}, {kTrans, QNGSS_C_TRANS_FLAG},
                {kReplay, QNGSS_C_REPLAY_FLAG},        {kSequence, QNGSS_C_SEQUENCE_FLAG}};
    // Collected in a local starting from zero, so the caller's old value is replaced and not
    // merged with the new bits.
    OM_uint32 flags = 0;
    for (const auto& m : kMap) {
        if ((ctx.uFlags & m.uFlag) != 0) {
            flags |= m.uRet;
        }
    }
    *pRetFlags = flags;
}

}  // namespace ldap

extern "C" {

QNGSS_DEFINE_INIT(LDAPV3_OPERATIONS, ldapv3)

// Runs once, under the framework's configuration lock, before any credential
// or context exists.
OM_uint32 ldapv3_configure(OM_uint32* pMinorStatus, OM_uint32 /*Mode*/, qngss_buffer_t /*pVersion*/,
                           qngss_buffer_t /*pInfo*/) {
    // This is a reference to the shared settings, not a copy: what is stored here is what
    // credentials and contexts read later through settings().
    Settings& s = settings();
    // The OID is looked up only while it is still null, so a repeated configuration keeps the
    // pointer that credentials and contexts may already hold. A failed lookup does not end the
    // call; pOid is put back to null and the next configuration tries again.
    if (s.pOid == nullptr) {
        OM_uint32 ignored = 0;
        if (gssp_mechstr_to_oid(&ignored, "ldap", &s.pOid) != QNGSS_S_COMPLETE) {
            s.pOid = nullptr;
        }
    }
    // This is the fixed QOP that TakeQops copies into a context when the server's capabilities
    // announce no QOP parcel. It does not depend on the configured properties, so it is set even
    // if reading them fails below.
    s.algQop =
        AlgQOP{1, ALG_CIPHER_AES, ALG_DIGEST_SHA1, 128, ALG_MODE_OFB, ALG_PADDING_PKCS5, 0, 0};
    gssp_mechprops_t props = nullptr;
    OM_uint32 minor = 0;
    // A call that succeeds without delivering properties counts as a failure too, because props is
    // dereferenced right after this test.
    if (gssp_get_mechprops(&minor, "ldap", &props) != QNGSS_S_COMPLETE || props == nullptr) {
        return Answer(pMinorStatus, minor, QNGSS_S_FAILURE);
    }
    // The three switches are copied by value before props is released; nothing in the settings
    // points into the released block. NewContext reads them for each new context, so a change here
    // leaves existing contexts as they are.
    s.fDelegateCredentials = props->DelegateCredentials;
    s.fReplayDetection = props->ReplayDetection;
    s.fOutOfSequenceDetection = props->OutOfSequenceDetection;
    OM_uint32 ignored = 0;
    gssp_release_mechprops(&ignored, props);
    // The answer goes straight into the settings. A nonzero value makes ldapv3_init_sec_context
    // refuse to start a context, although configuration itself succeeds.
    const OM_uint32 major = gssp_inquire_one_mech_property_boolean(
        &minor, s.pOid, QNGSS_PROP_MECHANISM_IGNORES_QOP, &s.fMechanismIgnoresQop);
    if (major != QNGSS_S_COMPLETE) {
        // Here the major is passed on unchanged with a minor of 0, unlike the failure above, which
        // turns into QNGSS_S_FAILURE and keeps the minor.
        return Answer(pMinorStatus, 0, major);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_display_status(OM_uint32* pMinorStatus, OM_uint32 StatusValue, int StatusType,
                                qngss_OID pMechType, OM_uint32* pMessageContext,
                                qngss_buffer_t pStatusString) {
    // Any OID and status type: the word alone chooses the answer.
    static constexpr qngss::mech::StatusTextAnswers kAnswers{
        .aTexts = kTexts,
        .eOidMatch = qngss::mech::OidMatch::kUnchecked,
        .uSuccess = LDAP_MIN_SUCCESS,
        .uForeign = LDAP_MIN_FOREIGN_STATUS,
        .uNoBuffer = LDAP_MIN_NULL_BUFFER,
        .uNoBufferMajor = QNGSS_S_CALL_INACCESSIBLE_WRITE,
        .uNoMemory = LDAP_MIN_NO_MEMORY,
    };
    // The shared helper does the work, and kAnswers supplies what is particular to LDAP: the same
    // text table that ldapv3_errtostr uses and the words to report for a foreign status, a missing
    // output buffer or lack of memory. The mechanism OIDs are still passed, but kUnchecked makes
    // them irrelevant to the answer.
    return qngss::mech::DisplayStatus(kAnswers, pMinorStatus, StatusValue, StatusType, pMechType,
                                      settings().pOid, pMessageContext, pStatusString);
}

OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* pMinorStatus, qngss_OID pMechanism,
                                        qngss_OID_set* ppNameTypes) {
    // LDAP has no list of its own and gives QN2's name types. QN2's status goes into a local, so
    // that the caller sees the remapped word and QNGSS_S_FAILURE for any result other than
    // complete.
    OM_uint32 minor = 0;
    const OM_uint32 major = QN2_inquire_names_for_mech(&minor, pMechanism, ppNameTypes);
    if (major != QNGSS_S_COMPLETE) {
        return Remapped(pMinorStatus, QNGSS_S_FAILURE, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_indicate_mechs(OM_uint32* pMinorStatus, qngss_OID_set* ppMechSet) {
    // A caller that does not want the set gets success, not an inaccessible-write error.
    if (ppMechSet == nullptr) {
        return Done(pMinorStatus);
    }
    // The set holds just the configured OID, so ldapv3_configure must have run before. The helper
    // receives pMinorStatus directly, and its failure is therefore returned without another
    // answer.
    const OM_uint32 major = qngss::mech::OidSetOf(pMinorStatus, {settings().pOid}, ppMechSet);
    if (major != QNGSS_S_COMPLETE) {
        return major;
    }
    return Done(pMinorStatus);
}

OM_uint32 ldapv3_qop_string_to_int(OM_uint32* pMinorStatus, qngss_OID pMechOid,
                                   qngss_buffer_t pQopString, qngss_qop_t* pQop) {
    // QN2 receives the caller's pMinorStatus, so on an error both status words go back as QN2 gave
    // them. The test is QNGSS_ERROR and not a comparison with QNGSS_S_COMPLETE, so a major that is
    // not an error still ends in Done, which gives the plain success answer.
    const OM_uint32 major = QN2_qop_string_to_int(pMinorStatus, pMechOid, pQopString, pQop);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

OM_uint32 ldapv3_qop_int_to_string(OM_uint32* pMinorStatus, qngss_OID pMechOid, qngss_qop_t Qop,
                                   qngss_buffer_t pQopString) {
    // The reverse of ldapv3_qop_string_to_int, with the same treatment of the status words.
    const OM_uint32 major = QN2_qop_int_to_string(pMinorStatus, pMechOid, Qop, pQopString);
    return QNGSS_ERROR(major) ? major : Done(pMinorStatus);
}

// Only the initiating side of the logon exists here. No argument other than pMinorStatus is read
// or written, so the caller's handles and buffers keep their values. ldapv3_acquire_cred still
// accepts QNGSS_C_ACCEPT, so holding such a credential does not mean that a context can be
// accepted with it.
OM_uint32 ldapv3_accept_sec_context(OM_uint32* pMinorStatus, qngss_ctx_id_t* /*ppContextHandle*/,
                                    qngss_cred_id_t /*pAcceptorCredHandle*/,
                                    qngss_buffer_t /*pInputToken*/,
                                    qngss_channel_bindings_t /*pInputChanBindings*/,
                                    qngss_name_t* /*ppSrcName*/, qngss_OID* /*ppMechType*/,
                                    qngss_buffer_t /*pOutputToken*/, OM_uint32* /*pRetFlags*/,
                                    OM_uint32* /*pTimeRec*/,
                                    qngss_cred_id_t* /*ppDelegatedCredHandle*/) {
    return qngss::mech::NotOffered(pMinorStatus, LDAP_MIN_NOT_SUPPORTED);
}

}  // extern "C"
