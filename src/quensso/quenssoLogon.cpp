// The start of a logon (gss_init): the mechanism the user named or the defaults choose, the
// credential name made of the user's name and password (or the logon data, or none for single
// sign-on), the initiator credential and the target name.
#include <openssl/crypto.h>

#include <cstring>

#include "qngss/secret_text.h"
#include "quensso/quenssoInternal.h"

namespace quensso {

namespace {

using ByteSpan = std::span<const std::uint8_t>;
using qngss::SecretText;

// Where the legacy form of a mechanism name differs: "NTLMC", "KRB5C", "QN1".
constexpr std::size_t kLegacyNtlmKrb5At = 4;
// Index 2 is the digit itself, so this name changes in place, while the other two gain a letter
// where their first blank was.
constexpr std::size_t kLegacyQn2At = 2;

// The common mechanisms under the names whose legacy forms older databases offer.
struct CurrentNames {
    // Each pointer stays null when the set has no mechanism of that name; chooseUserMech takes
    // that as the sign to try the legacy form.
    qngss_OID pNtlm = nullptr;
    qngss_OID pKrb5 = nullptr;
    qngss_OID pQn2 = nullptr;
};

OM_uint32 findCurrentNames(qngss_OID_set pSet, OM_uint32* puMinor, CurrentNames& names) {
    // A name that is absent is no error and leaves its pointer null. A failing inquiry skips the
    // remaining lookups, and its status is returned.
    OM_uint32 uMajor = get_oid_from_set_by_mechname(puMinor, pSet, "NTLM    ", &names.pNtlm);
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(puMinor, pSet, "KRB5    ", &names.pKrb5);
    }
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(puMinor, pSet, "QN2     ", &names.pQn2);
    }
    return uMajor;
}

// The mechanism the user named, found among the common mechanisms.
OM_uint32 chooseUserMech(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor) {
    CurrentNames current;
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor = findCurrentNames(pState->common_mechs, &uMinor, current);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    // The legacy rewrite works on this copy, so the name recorded in the structure stays as the
    // user gave it. There is no NUL at the end, hence the explicit length in the log lines.
    char acName8[QUENSSO_MECH_NAME_LEN];
    std::memcpy(acName8, pState->userlgn_mech_name, QUENSSO_MECH_NAME_LEN);
    QUENSSO_DEBUG(uLogMask, "user selected: [%.*s]", QUENSSO_MECH_NAME_LEN, acName8);
    // Older databases offer the legacy forms of these mechanisms.
    if ((startsNoCase(acName8, "NTLM") && current.pNtlm == nullptr) ||
        (startsNoCase(acName8, "KRB5") && current.pKrb5 == nullptr)) {
        // "KRB5    " becomes "KRB5C   " when the common set has no KRB5. The prefix test also
        // matches a name already given as "KRB5C", which this leaves unchanged.
        acName8[kLegacyNtlmKrb5At] = 'C';
    } else if (startsNoCase(acName8, "QN2") && current.pQn2 == nullptr) {
        acName8[kLegacyQn2At] = '1';
    }
    QUENSSO_DEBUG(uLogMask, "quensso final: [%.*s]", QUENSSO_MECH_NAME_LEN, acName8);

    uMajor =
        get_oid_from_set_by_mechname(&uMinor, pState->common_mechs, acName8, &pState->userlgn_mech);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    // The lookup reports an unknown name as success with a null result, so this case needs its own
    // test and its own code.
    if (pState->userlgn_mech == nullptr) {
        return QUENSSO_MECHUNAVAILABLE;
    }
    // At level 0 the Gateway does not negotiate, so a negotiating mechanism is refused here,
    // before any credential is acquired. The properties are read into a local; initExchange fills
    // the ones in the structure later.
    if (pState->gtw_negomech_level == 0) {
        mech_properties_struct properties{};
        uMajor = get_mech_properties(uLogMask, &uMinor, pState->userlgn_mech, &properties);
        if (QNGSS_ERROR(uMajor)) {
            *puMinor = uMinor;
            return uMajor;
        }
        if (properties.negotiation_supported != 0) {
            QUENSSO_DEBUG(uLogMask,
                          "user selected a negotiating mechanism, but negotiation is not "
                          "supported by Gateway.");
            return QUENSSO_SECPKGMATCH_FAIL;
        }
    }
    QUENSSO_DEBUG(uLogMask, "desired_mech = userlgn_mech: [%.*s]", QUENSSO_MECH_NAME_LEN, acName8);
    // Set only after every check has passed, so a refused choice does not become the desired
    // mechanism.
    pState->desired_mech = pState->userlgn_mech;
    return 0;
}

// Legacy single sign-on: the common KRB5, else the common NTLM, as the client's default.
OM_uint32 chooseLegacySingleSignOn(security_struct* pState, OM_uint32 uLogMask,
                                   OM_uint32* puMinor) {
    QUENSSO_DEBUG(uLogMask, "using legacy SSO");
    qngss_OID pFound = nullptr;
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor =
        get_oid_from_set_by_mechname(&uMinor, pState->common_mechs, "KRB5    ", &pFound);
    if (!QNGSS_ERROR(uMajor) && pFound != nullptr) {
        // KRB5 wins when both are common. NTLM is looked up only if the first search succeeded
        // without a match; a failed search goes straight to the error return below.
        QUENSSO_DEBUG(uLogMask, "legacy SSO selected KRB5");
    } else if (!QNGSS_ERROR(uMajor)) {
        uMajor = get_oid_from_set_by_mechname(&uMinor, pState->common_mechs, "NTLM    ", &pFound);
        if (!QNGSS_ERROR(uMajor) && pFound != nullptr) {
            QUENSSO_DEBUG(uLogMask, "legacy SSO selected NTLM");
        }
    }
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    if (pFound == nullptr) {
        return QUENSSO_SECPKGMATCH_FAIL;
    }
    // Fills the client's default rather than desired_mech. findClientDefaults then keeps this
    // value, and the priority table in chooseDefaultMech can still prefer a negotiating mechanism.
    pState->client_default_mech = pFound;
    return 0;
}

// The client's defaults among the local mechanisms, scanned until both are known. The default
// mechanism must be common; *pbNegoCommon tells whether the default negotiating one is.
OM_uint32 findClientDefaults(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                             bool* pbNegoCommon) {
    *pbNegoCommon = false;
    OM_uint32 uMinor = 0;
    // A missing set counts as empty: the loop does not run and the defaults stay as they were.
    const std::size_t uLocal = pState->local_mechs != nullptr ? pState->local_mechs->count : 0;
    for (std::size_t i = 0; i < uLocal; ++i) {
        if (pState->client_default_mech != nullptr && pState->client_default_negomech != nullptr) {
            break;
        }
        qngss_OID pMech = &pState->local_mechs->elements[i];
        mech_properties_struct properties{};
        OM_uint32 uMajor = get_mech_properties(uLogMask, &uMinor, pMech, &properties);
        int nCommon = 0;
        // The first mechanism flagged as default fills the slot and later ones are ignored. If
        // legacy single sign-on has already filled it, a locally flagged default is not
        // considered, nor is it tested against the common mechanisms.
        const bool bDefault =
            properties.DefaultMechanism != 0 && pState->client_default_mech == nullptr;
        const bool bDefaultNego = properties.DefaultNegotiatingMechanism != 0 &&
                                  pState->client_default_negomech == nullptr;
        // Membership matters only for a mechanism about to fill a slot, so the others are spared
        // the call and keep nCommon at 0.
        if (!QNGSS_ERROR(uMajor) && (bDefault || bDefaultNego)) {
            uMajor = qngss_test_oid_set_member(&uMinor, pMech, pState->common_mechs, &nCommon);
        }
        if (QNGSS_ERROR(uMajor)) {
            *puMinor = uMinor;
            return uMajor;
        }
        if (bDefault && nCommon == 0) {
            QUENSSO_DEBUG(uLogMask, "client default mechanism not in common_mechs");
            return QUENSSO_SECPKGMATCH_FAIL;
        }
        if (bDefault) {
            pState->client_default_mech = pMech;
        }
        if (bDefaultNego) {
            // Recorded even when it is not common, so the slot counts as known and the name can be
            // logged; the flag below is what keeps it from being chosen.
            pState->client_default_negomech = pMech;
            *pbNegoCommon = nCommon != 0;
            if (nCommon == 0) {
                QUENSSO_DEBUG(uLogMask, "client default negotiating mechanism not in common_mechs");
            }
        }
    }
    return 0;
}

// No mechanism named by the user: the defaults of the client and of the database choose.
OM_uint32 chooseDefaultMech(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                            bool bNoCredentials) {
    // Legacy single sign-on applies only when there is no user name, no password and no logon
    // data. If neither KRB5 nor NTLM is common, the logon ends here and the defaults below are not
    // consulted.
    if (pState->userlgn_data.length == 0 && bNoCredentials) {
        const OM_uint32 uMajor = chooseLegacySingleSignOn(pState, uLogMask, puMinor);
        if (uMajor != 0) {
            return uMajor;
        }
    }
    bool bNegoCommon = false;
    const OM_uint32 uMajor = findClientDefaults(pState, uLogMask, puMinor, &bNegoCommon);
    if (uMajor != 0) {
        return uMajor;
    }
    logMechName(uLogMask, "client_default_mech_name = [%.*s]", pState->client_default_mech);
    logMechName(uLogMask, "client_default_negomech_name = [%.*s]", pState->client_default_negomech);

    // The order of the rows is the priority, and the first usable row with a mechanism wins. With
    // level 1, a client negotiating default that is not common and no server negotiating default,
    // the third row is taken. At level 0 both negotiating rows drop out.
    const struct {
        bool bUsable;
        qngss_OID pMech;
        const char* pszLine;
    } kChoices[] = {
        {pState->gtw_negomech_level != 0 && bNegoCommon, pState->client_default_negomech,
         "desired_mech = client_default_negomech"},
        {pState->gtw_negomech_level != 0, pState->server_default_negomech,
         "desired_mech = server_default_negomech"},
        {true, pState->client_default_mech, "desired_mech = client_default_mech"},
        {true, pState->server_default_mech, "desired_mech = server_default_mech"},
    };
    for (const auto& choice : kChoices) {
        if (choice.bUsable && choice.pMech != nullptr) {
            QUENSSO_DEBUG(uLogMask, "%s", choice.pszLine);
            pState->desired_mech = choice.pMech;
            return 0;
        }
    }
    QUENSSO_DEBUG(uLogMask, "no default mech found, returning QUENSSO_SECPKGMATCH_FAIL");
    return QUENSSO_SECPKGMATCH_FAIL;
}

// ---- the credential name -------------------------------------------------------------------

// The escape letter of a password byte, or 0 when it is copied as it is.
char escapeOf(std::uint8_t by) {
    // 0 can stand for "no escape" because no escape letter has that value. A line feed, 0x0A,
    // yields 'n' and so ends up as a backslash and an n.
    switch (by) {
        case 0x08:
            return 'b';
        case 0x09:
            return 't';
        case 0x0A:
            return 'n';
        case '/':
            return '/';
        case '@':
            return '@';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

// The direct sign-on name in 8-bit form: ["]user@@password["][ logon data], where a quoted user
// name or password loses its enclosing bytes and the password's control characters, slashes,
// at-signs and backslashes are escaped. *puUserPart receives the length of the part before "@@".
void composeSpn8(ByteSpan abyUser, ByteSpan abyPassword, ByteSpan abyLogonData, SecretText& spn,
                 std::size_t* puUserPart) {
    // The upper bound: both quotes, the separator, the blank, and every password byte doubled by
    // an escape. A 5-byte user and a 4-byte password without logon data reserve 1 + 5 + 2 + 8 + 1
    // + 1 = 18.
    spn.reserve(1 + abyUser.size() + 2 + 2 * abyPassword.size() + 1 + 1 + abyLogonData.size());
    const bool bUserQuoted = !abyUser.empty() && abyUser.front() == '"';
    const bool bPasswordQuoted = !abyPassword.empty() && abyPassword.front() == '"';
    // One pair of quotes encloses the whole name, whichever part was quoted: user "ann" in quotes
    // with password pw gives "ann@@pw" in quotes.
    if (bUserQuoted || bPasswordQuoted) {
        spn.push_back('"');
    }
    if (bUserQuoted) {
        // With one or two bytes there is nothing between the quotes; the test also keeps size() -
        // 2 from wrapping around for a single byte.
        if (abyUser.size() > 2) {
            spn.append(abyUser.data() + 1, abyUser.size() - 2);
        }
    } else {
        spn.append(abyUser.data(), abyUser.size());
    }
    *puUserPart = spn.size();
    // The user part was measured just before the separator, with any opening quote included: a
    // quoted ann counts 4.
    spn.push_back('@');
    spn.push_back('@');
    const std::size_t uFrom = bPasswordQuoted ? 1 : 0;
    // A quoted password stops before its last byte. With a size of 1 or 2 both bounds are 1 and
    // the loop copies nothing.
    const std::size_t uTo = bPasswordQuoted ? (abyPassword.size() > 2 ? abyPassword.size() - 1 : 1)
                                            : abyPassword.size();
    for (std::size_t i = uFrom; i < uTo; ++i) {
        // Only the password is escaped; the user name was copied as it is. Password a@b becomes
        // a\@b, so its at-sign differs from those of the separator.
        const char cEscape = escapeOf(abyPassword[i]);
        if (cEscape != 0) {
            spn.push_back('\\');
            spn.push_back(cEscape);
        } else {
            spn.push_back(static_cast<char>(abyPassword[i]));
        }
    }
    // The closing quote depends on the last byte of either part and is tested apart from the
    // opening one. It comes before the logon data, which therefore stays outside the quotes.
    if ((!abyUser.empty() && abyUser.back() == '"') ||
        (!abyPassword.empty() && abyPassword.back() == '"')) {
        spn.push_back('"');
    }
    if (!abyLogonData.empty()) {
        spn.push_back(' ');
        spn.append(abyLogonData.data(), abyLogonData.size());
    }
}

// The same on 2-byte little-endian units. A quote is the unit 22 00; a trailing odd byte of the
// password is copied as it stands.
void composeSpn16(ByteSpan abyUser, ByteSpan abyPassword, ByteSpan abyLogonData, SecretText& spn,
                  std::size_t* puUserPart) {
    // The same bound counted in bytes: quotes and blank take 2 each, the separator 4, and an
    // escaped password unit grows from 2 bytes to 4.
    spn.reserve(2 + abyUser.size() + 4 + 2 * abyPassword.size() + 2 + 2 + abyLogonData.size());
    // Reads two bytes without a length test, so each use first makes sure that there is at least
    // one whole unit.
    const auto isQuote = [](const std::uint8_t* pbyUnit) {
        return pbyUnit[0] == 0x22 && pbyUnit[1] == 0x00;
    };
    const std::uint8_t abyQuote[] = {0x22, 0x00};
    // The division drops an odd last byte: a 7-byte password has 3 units, and its last byte is
    // dealt with after the loop.
    const std::size_t uUserUnits = abyUser.size() / 2;
    const std::size_t uPasswordUnits = abyPassword.size() / 2;
    const bool bUserQuoted = uUserUnits > 0 && isQuote(abyUser.data());
    const bool bPasswordQuoted = uPasswordUnits > 0 && isQuote(abyPassword.data());
    if (bUserQuoted || bPasswordQuoted) {
        spn.append(abyQuote, sizeof abyQuote);
    }
    if (bUserQuoted) {
        if (uUserUnits > 2) {
            // Skips the first and last unit: a quoted ann is 10 bytes or 5 units, so 6 bytes are
            // copied from offset 2.
            spn.append(abyUser.data() + 2, (uUserUnits - 2) * 2);
        }
    } else {
        spn.append(abyUser.data(), abyUser.size());
    }
    *puUserPart = spn.size();
    const std::uint8_t abySeparator[] = {0x40, 0x00, 0x40, 0x00};
    spn.append(abySeparator, sizeof abySeparator);
    const std::size_t uFrom = bPasswordQuoted ? 1 : 0;
    const std::size_t uTo =
        bPasswordQuoted ? (uPasswordUnits > 2 ? uPasswordUnits - 1 : 1) : uPasswordUnits;
    for (std::size_t i = uFrom; i < uTo; ++i) {
        const std::uint8_t* pbyUnit = abyPassword.data() + 2 * i;
        // Only a unit with a zero high byte can be one of the escaped characters. 2F 00 is a slash
        // and becomes 5C 00 2F 00, while 2F 01 is another character and is copied unchanged.
        const char cEscape = pbyUnit[1] == 0 ? escapeOf(pbyUnit[0]) : 0;
        if (cEscape != 0) {
            const std::uint8_t abyEscaped[] = {0x5C, 0x00, static_cast<std::uint8_t>(cEscape),
                                               0x00};
            spn.append(abyEscaped, sizeof abyEscaped);
        } else {
            spn.append(pbyUnit, 2);
        }
    }
    // Applies to an unquoted password only; for a quoted one the odd byte is left out.
    if (!bPasswordQuoted && (abyPassword.size() % 2) != 0) {
        spn.push_back(static_cast<char>(abyPassword.back()));
    }
    const bool bCloseQuote =
        (uUserUnits > 0 && isQuote(abyUser.data() + 2 * (uUserUnits - 1))) ||
        (uPasswordUnits > 0 && isQuote(abyPassword.data() + 2 * (uPasswordUnits - 1)));
    if (bCloseQuote) {
        spn.append(abyQuote, sizeof abyQuote);
    }
    if (!abyLogonData.empty()) {
        const std::uint8_t abyBlank[] = {0x20, 0x00};
        spn.append(abyBlank, sizeof abyBlank);
        spn.append(abyLogonData.data(), abyLogonData.size());
    }
}

// Only the user part and the lengths reach the log: never the password or the logon data.
void logDirectSignOn(OM_uint32 uLogMask, bool bUtf16, const SecretText& spn, std::size_t uUserPart,
                     std::size_t uPasswordLength, std::size_t uLogonDataLength) {
    // Needed here because printHexBytes tests no mask and would write the user part even with
    // DEBUG off.
    if (!hasDebugLog(uLogMask)) {
        return;
    }
    if (bUtf16) {
        QUENSSO_DEBUG(uLogMask, "direct sign-on (UTF16) spn begin hex bytes");
        // The span ends at the user part. The password follows in the same buffer, so a larger
        // length would print it.
        printHexBytes(ByteSpan(spn.bytes(), uUserPart));
        QUENSSO_DEBUG(uLogMask, "direct sign-on (UTF16) spn end hex bytes");
        QUENSSO_DEBUG(uLogMask,
                      "direct sign-on (UTF16) spn length = %zu, password length = %zu, logon data "
                      "length = %zu",
                      spn.size(), uPasswordLength, uLogonDataLength);
    } else {
        // The precision of "%.*s" does the same job here: it stops the text before "@@", and the
        // rest of the line holds only lengths.
        QUENSSO_DEBUG(uLogMask,
                      "direct sign-on spn = [%.*s@@...] length = %zu, password length = %zu, "
                      "logon data length = %zu",
                      static_cast<int>(uUserPart), reinterpret_cast<const char*>(spn.bytes()),
                      spn.size(), uPasswordLength, uLogonDataLength);
    }
}

// The credential name: the direct sign-on name with a user name and a password, else the logon
// data; false for single sign-on (no name).
bool composeCredentialName(security_struct* pState, OM_uint32 uLogMask, ByteSpan abyUser,
                           ByteSpan abyPassword, SecretText& spn) {
    const bool bUtf16 = pState->desired_char_set == GSS_C_NT_QNAT_MECHDATA_UTF16;
    const ByteSpan abyLogonData(static_cast<const std::uint8_t*>(pState->userlgn_data.value),
                                pState->userlgn_data.length);
    // Both parts are needed for direct sign-on. A user name without a password is not used: the
    // logon data serves as the name, or there is none at all. With both parts present, logon data
    // is appended to the name instead.
    if (!abyUser.empty() && !abyPassword.empty()) {
        std::size_t uUserPart = 0;
        if (bUtf16) {
            composeSpn16(abyUser, abyPassword, abyLogonData, spn, &uUserPart);
        } else {
            composeSpn8(abyUser, abyPassword, abyLogonData, spn, &uUserPart);
        }
        logDirectSignOn(uLogMask, bUtf16, spn, uUserPart, abyPassword.size(), abyLogonData.size());
        return true;
    }
    if (!abyLogonData.empty()) {
        spn.reserve(abyLogonData.size());
        spn.append(abyLogonData.data(), abyLogonData.size());
        QUENSSO_DEBUG(uLogMask, "externally authenticated logon spn = [%zu bytes of logon data]",
                      abyLogonData.size());
        return true;
    }
    return false;
}

// Builds the credential name (or none for single sign-on) and acquires the initiator credential
// for desired_mech.
OM_uint32 acquireCredential(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                            ByteSpan abyUser, ByteSpan abyPassword) {
    SecretText spn;
    qngss_name_t pName = nullptr;
    if (composeCredentialName(pState, uLogMask, abyUser, abyPassword, spn)) {
        // Points into spn without copying, so spn must stay alive and unchanged until the import
        // returns.
        qngss_buffer_desc nameText{spn.size(), spn.bytes()};
        // desired_char_set is the name type and must match the form composed above, 8-bit or
        // 16-bit; composeCredentialName decides by the same field.
        const OM_uint32 uMajor =
            qngss_import_name(&pState->min_stat, &nameText, pState->desired_char_set, &pName);
        if (QNGSS_ERROR(uMajor)) {
            QUENSSO_DEBUG(uLogMask, "qngss_import_name() error maj_stat = 0x%X, min_stat = 0x%X",
                          uMajor, pState->min_stat);
            *puMinor = pState->min_stat;
            return uMajor;
        }
    } else {
        QUENSSO_DEBUG(uLogMask, "single sign-on; desired_name = %p", static_cast<void*>(pName));
    }

    // A set with desired_mech as its one member ties the credential to the mechanism chosen. Each
    // step below runs only if the one before it succeeded, so uMajor keeps the first failure.
    qngss_OID_set pMechs = nullptr;
    OM_uint32 uMajor = qngss_create_empty_oid_set(&pState->min_stat, &pMechs);
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = qngss_add_oid_set_member(&pState->min_stat, pState->desired_mech, &pMechs);
    }
    if (!QNGSS_ERROR(uMajor)) {
        uMajor = qngss_acquire_cred(
            &pState->min_stat, pName, pState->mech_properties.desired_cred_time, pMechs,
            QNGSS_C_INITIATE, &pState->cred_hdl, nullptr, &pState->actual_cred_time);
        if (QNGSS_ERROR(uMajor)) {
            QUENSSO_DEBUG(uLogMask, "qngss_acquire_cred() error maj_stat = 0x%X, min_stat = 0x%X",
                          uMajor, pState->min_stat);
        }
    }
    // Kept before the cleanup, whose calls report into uIgnored; the caller thus gets the minor
    // status of the step that failed.
    const OM_uint32 uFailedMinor = pState->min_stat;
    OM_uint32 uIgnored = 0;
    // The set and the name are released on success as well as on failure. The credential stays in
    // pState->cred_hdl, where exchangeStep picks it up.
    if (pMechs != nullptr) {
        qngss_release_oid_set(&uIgnored, &pMechs);
    }
    if (pName != nullptr) {
        qngss_release_name(&uIgnored, &pName);
    }
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uFailedMinor;
        return uMajor;
    }
    // Returns a plain 0 even if uMajor carries bits that are not errors, because initExchange
    // takes any nonzero result as a failure.
    return 0;
}

// "QUENDRAL/" and the host, for a mechanism that takes host-based service names.
OM_uint32 importTarget(security_struct* pState, OM_uint32 uLogMask, OM_uint32* puMinor,
                       const char* pszHost) {
    // Having no host is no error: the exchange goes on without a target name being imported here.
    if (pszHost == nullptr || pszHost[0] == '\0') {
        return 0;
    }
    int nPresent = 0;
    OM_uint32 uMinor = 0;
    OM_uint32 uMajor =
        test_name_for_mech(&uMinor, pState->desired_mech, GSS_C_NT_HOSTBASED_SERVICE, &nPresent);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    // Likewise a success: a mechanism that does not take this name type gets no target name from
    // here.
    if (nPresent == 0) {
        return 0;
    }
    // Host dbs1 gives "QUENDRAL/dbs1". targetText points at these characters, so the string must
    // not change before the import has returned.
    std::string sTarget = std::string("QUENDRAL/") + pszHost;
    QUENSSO_DEBUG(uLogMask, "target_name = [%.*s]", static_cast<int>(sTarget.size()),
                  sTarget.c_str());
    qngss_buffer_desc targetText{sTarget.size(), sTarget.data()};
    uMajor = qngss_import_name(&pState->min_stat, &targetText, GSS_C_NT_HOSTBASED_SERVICE,
                               &pState->target_name);
    // Wiped after the import has read it and before the status is tested, so both the failing and
    // the successful path are covered.
    OPENSSL_cleanse(sTarget.data(), sTarget.size());
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = pState->min_stat;
        return uMajor;
    }
    return 0;
}

// A user name that is nothing but one quote character is no user name.
ByteSpan withoutLoneQuote(ByteSpan abyUser, bool bUtf16) {
    // In UTF-16 the quote is the two bytes 22 00, hence the two sizes. Two quotes with nothing
    // between them are not caught here and still count as a user name.
    const bool bLoneQuote =
        (!bUtf16 && abyUser.size() == 1 && abyUser[0] == '"') ||
        (bUtf16 && abyUser.size() == 2 && abyUser[0] == 0x22 && abyUser[1] == 0x00);
    return bLoneQuote ? ByteSpan() : abyUser;
}

}  // namespace

OM_uint32 initExchange(security_struct** ppState, OM_uint32 uLogMask, OM_uint32* puMinor,
                       const char* pszHost, ByteSpan abyUserName, ByteSpan abyPassword) {
    // Each stage needs the one before: the structure, then desired_mech, its properties, the name
    // type check, the credential and the target. The first nonzero result ends the logon. The
    // shim's own codes, such as QUENSSO_CHARSETNOTSUPP, are returned without setting *puMinor.
    OM_uint32 uMajor = prepareForExchange(ppState, uLogMask, puMinor);
    if (uMajor != 0) {
        return uMajor;
    }
    // Read only now, because prepareForExchange receives the address of the pointer and may set
    // it.
    security_struct* pState = *ppState;
    // Done before the mechanism is chosen, since an empty user name helps decide whether this is
    // single sign-on.
    const ByteSpan abyUser =
        withoutLoneQuote(abyUserName, pState->desired_char_set == GSS_C_NT_QNAT_MECHDATA_UTF16);

    // A blank name means that the user chose no mechanism. A named one must be usable: if it is
    // not, the logon fails rather than falling back to the defaults.
    if (!isBlankName(pState->userlgn_mech_name)) {
        uMajor = chooseUserMech(pState, uLogMask, puMinor);
    } else {
        uMajor =
            chooseDefaultMech(pState, uLogMask, puMinor, abyUser.empty() && abyPassword.empty());
    }
    if (uMajor != 0) {
        return uMajor;
    }

    OM_uint32 uMinor = 0;
    // Fills the properties that later steps read: the credential lifetime in acquireCredential,
    // the services and context lifetime in exchangeStep.
    uMajor = get_mech_properties(uLogMask, &uMinor, pState->desired_mech, &pState->mech_properties);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    // Must follow the read above, which fills in these services. The mask can only take services
    // away: 0110 with mask 0011 leaves 0010.
    pState->mech_properties.desired_services &= pState->desired_services_mask;

    int nPresent = 0;
    // Checks that the mechanism accepts names in the session's character set while no credential
    // has been acquired yet; acquireCredential imports the name under this same type.
    uMajor = test_name_for_mech(&uMinor, pState->desired_mech, pState->desired_char_set, &nPresent);
    if (QNGSS_ERROR(uMajor)) {
        *puMinor = uMinor;
        return uMajor;
    }
    if (nPresent == 0) {
        return QUENSSO_CHARSETNOTSUPP;
    }

    uMajor = acquireCredential(pState, uLogMask, puMinor, abyUser, abyPassword);
    if (uMajor != 0) {
        return uMajor;
    }
    // If this last stage fails, the credential is already in the structure and is not released
    // here; security_struct_clean releases the exchange's handles.
    return importTarget(pState, uLogMask, puMinor, pszHost);
}

}  // namespace quensso
