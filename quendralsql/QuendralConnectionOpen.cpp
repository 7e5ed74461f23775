#include "quendralsql/QuendralConnectionOpen.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/TcpConnection.h"
#include "quendralsql/CallBudget.h"
#include "quendralsql/ClientAttributes.h"
#include "quendralsql/ConcurrentConnect.h"
#include "quendralsql/Config.h"
#include "quendralsql/CopDiscovery.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/Log.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/StartupState.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

constexpr std::string_view kEncryptedPasswordMarker = "ENCRYPTED_PASSWORD(";

// ---- small helpers ---------------------------------------------------------------------

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

Status exchangeFailed(const ExchangeResult& ex) {
    if (ex.err)
        return fail(*ex.err);
    return ok();
}

// The service host name: `host`, or for KRB5 and QNNEGO the name of the
// socket's remote address when the reverse lookup finds one.
std::string serviceHostName(const quendralConnection& con) {
    const ConParams& p = *con.m_params;
    std::string sHost = p.M_sHostName;
    if ((equalFoldASCII(p.M_sLogMech, "KRB5") || equalFoldASCII(p.M_sLogMech, "QNNEGO")) &&
        con.m_socket) {
        const std::string sAddress = con.m_socket->remoteAddress().m_sHost;
        const auto tStart = std::chrono::steady_clock::now();
        auto names = platform::lookupAddr(sAddress);
        if (con.hasTimingLog()) {
            std::string sOutcome;
            if (names) {
                std::string sList = "[";
                for (std::size_t i = 0; i < names->size(); ++i)
                    sList += (i ? " " : "") + (*names)[i];
                sOutcome = formatText("%v address(es) %v", names->size(), sList + "]");
            } else {
                sOutcome = formatText("error %v", names.error().m_sText);
            }
            timingLog(formatText("Reverse lookup for %v took %v and returned %v", sAddress,
                                 formatElapsed(tStart), sOutcome));
        }
        if (names && !names->empty()) {
            std::string sName = names->front();
            while (!sName.empty() && sName.back() == '.')
                sName.pop_back();
            sHost = sName;
        }
    }
    QSQL_DEBUG(&con, "Using hostname %v", sHost);
    return sHost;
}

// Walks the reply of an Assign or SSO message: a Failure or Error parcel ends
// the logon, the last SSO Response parcel gives the next token.
Result<Bytes> ssoResponseOf(quendralConnection& con, ByteView reply) {
    auto aViews = getParcelHeadersFromMessage(reply, con.errorOrigin());
    if (!aViews)
        return fail(aViews.error());
    std::optional<ByteView> lastSSO;
    for (std::size_t i = 0; i < aViews->size(); ++i) {
        const ByteView view = (*aViews)[i];
        const std::uint16_t uFlavor = cookedParcelFlavor(view);
        QSQL_DEBUG(&con, "Parcel %v of %v %v %v", i + 1, aViews->size(), flavorName(uFlavor),
                   uFlavor);
        if (uFlavor == PCLFAILURE || uFlavor == PCLERROR)
            return fail(con.makeDatabaseError(view));
        if (uFlavor == PCLSSORESP)
            lastSSO = view;
    }
    if (!lastSSO) {
        return fail(con.makeDriverError(
            std::nullopt,
            "The Quendral Database did not provide the expected SSO Response parcel"));
    }
    return readSSOResponseToken(*lastSSO, con.errorOrigin());
}

Result<Bytes> ssoExchange(quendralConnection& con, const platform::ContextPtr& ctx,
                          std::uint8_t uKind, std::span<const Bytes> aParcels) {
    const Bytes message = makeMessage(con, kClassRequest, uKind, 0, aParcels);
    ExchangeResult ex =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, false, false);
    if (auto st = exchangeFailed(ex); !st)
        return fail(st.error());
    if (uKind == kKindAssign) {
        if (auto st = parseAssignResponse(con, ex.reply); !st)
            return fail(st.error());
    }
    return ssoResponseOf(con, ex.reply);
}

}  // namespace

// ---- services ------------------------------------------------------------------------------

namespace {

// What the browser logon slot holds until the library's start-up installs the real
// flow (BrowserAuth.cpp); only a program that links the driver without that start-up
// ever reaches it.
Status browserLogonStandIn(quendralConnection& con) {
    return fail(con.makeDriverError(std::nullopt,
                                    "The BROWSER logon mechanism is not available in this build"));
}

Result<std::string> passwordDecryptorStandIn(quendralConnection& con, std::string_view, bool) {
    return fail(con.makeDriverError(std::nullopt, "Encrypted Password is not valid: %v",
                                    "no decryption is available in this build"));
}

Status sessionCommandExecutorStandIn(quendralConnection& con, const platform::ContextPtr&,
                                     std::string_view sCommand) {
    return fail(
        con.makeDriverError(std::nullopt, "Session commands are not available: %v", sCommand));
}

}  // namespace

ServiceSlot<BrowserLogon>& browserLogonService() {
    static ServiceSlot<BrowserLogon> s_slot(&browserLogonStandIn);
    return s_slot;
}
ServiceSlot<PasswordDecryptor>& passwordDecryptorService() {
    static ServiceSlot<PasswordDecryptor> s_slot(&passwordDecryptorStandIn);
    return s_slot;
}
ServiceSlot<SessionCommandExecutor>& sessionCommandExecutorService() {
    static ServiceSlot<SessionCommandExecutor> s_slot(&sessionCommandExecutorStandIn);
    return s_slot;
}

BrowserLogon setBrowserLogon(BrowserLogon f) {
    return browserLogonService().exchange(std::move(f));
}
PasswordDecryptor setPasswordDecryptor(PasswordDecryptor f) {
    return passwordDecryptorService().exchange(std::move(f));
}
SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor f) {
    return sessionCommandExecutorService().exchange(std::move(f));
}

Status runBrowserLogon(quendralConnection& con) {
    return browserLogonService().current()(con);
}

Result<std::string> decryptPassword(quendralConnection& con, std::string_view sText,
                                    bool bWholeText) {
    if (sText.find(kEncryptedPasswordMarker) == std::string_view::npos)
        return std::string(sText);
    return passwordDecryptorService().current()(con, sText, bWholeText);
}

Status runSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                         std::string_view sCommand) {
    return sessionCommandExecutorService().current()(con, ctx, sCommand);
}

// ---- texts -------------------------------------------------------------------------------

namespace {
// The text between two quote characters, each quote inside it doubled.
void appendQuoted(SecretText& out, std::string_view s, char q) {
    out.reserve(out.size() + s.size() + 2 +
                static_cast<std::size_t>(std::count(s.begin(), s.end(), q)));
    out.push_back(q);
    for (char c : s) {
        out.push_back(c);
        if (c == q)
            out.push_back(q);
    }
    out.push_back(q);
}
}  // namespace

std::string doubleQuote(std::string_view s) {
    return quotedSecret(s).str();
}

std::string singleQuote(std::string_view s) {
    SecretText out;
    appendQuoted(out, s, '\'');
    return out.str();
}

SecretText quotedSecret(std::string_view s) {
    SecretText out;
    appendQuoted(out, s, '"');
    return out;
}

SecretText composeCredString(bool bGeneratedCredentials, std::string_view sUser,
                             std::string_view sPassword, std::string_view sAccount) {
    if (bGeneratedCredentials) {
        sUser = {};
        sPassword = {};
    }
    SecretText s;
    if (!sUser.empty())
        appendQuoted(s, sUser, '"');
    if (!sPassword.empty() || !sAccount.empty())
        s.push_back(',');
    if (!sPassword.empty())
        appendQuoted(s, sPassword, '"');
    if (!sAccount.empty()) {
        s.push_back(',');
        appendQuoted(s, sAccount, '\'');
    }
    return s;
}

std::string databaseCommandText(std::string_view sDatabase, bool bAnsiMode) {
    std::string s = "DATABASE " + doubleQuote(sDatabase);
    if (bAnsiMode)
        s += " ; COMMIT";
    return s;
}

// ---- message pieces ----------------------------------------------------------------------------

Result<Bytes> makeSSORequestParcel(std::uint8_t uStep, ByteView token) {
    if (token.size() > 0xFFFF) {
        return fail(formatError(std::nullopt,
                                "Logon token of %v bytes does not fit the SSO Request parcel",
                                token.size()));
    }
    Bytes head{0x00, uStep};
    appendU16(head, static_cast<std::uint16_t>(token.size()));
    return makeParcel(PCLSSOREQ, {ByteView(head), token});
}

Result<Bytes> readSSOResponseToken(ByteView parcel, const ErrorOrigin& origin) {
    auto body = parcelBody(parcel, origin);
    if (!body)
        return fail(body.error());
    ParcelCursor cur(*body);
    cur.skipInt();
    const std::uint16_t uLength = cur.consumeShort();
    const ByteView token = cur.consumeBytes(uLength);
    if (!cur.ok()) {
        return fail(makeDriverError(origin, std::nullopt,
                                    "The Quendral Database provided a malformed SSO Response "
                                    "parcel of %v bytes",
                                    body->size()));
    }
    return Bytes(token.begin(), token.end());
}

Bytes sessionOptionsBody(std::string_view sTMode, std::uint8_t uCheckWorkloadSupport) {
    // QUEN mode goes over the wire as 'T'; the others as their first letter.
    std::uint8_t byMode = sTMode == "QUEN" ? 'T' : sTMode.empty() ? 'D' : sTMode.front();
    return Bytes{byMode, 'N',  'N',
                 'D',    'E',  static_cast<std::uint8_t>(uCheckWorkloadSupport >= 1 ? '1' : 0),
                 0x00,   0x00, 0x01,
                 0x00};
}

Bytes connectParcelBody(std::string_view sPartition, std::uint32_t uLogonSequenceNumber,
                        std::uint16_t uConnectFunction) {
    Bytes aby = fixedWidthBytes(sPartition, kMaxPartitionBytes, ' ');
    appendU32(aby, uLogonSequenceNumber);
    appendU16(aby, uConnectFunction);
    appendU16(aby, 0);
    return aby;
}

std::string clientDataText(std::string_view sHost, std::uint64_t uProcessID,
                           std::string_view sOSUser, std::string_view sProgram) {
    return limitWidthUTF8(sHost, 30) + " " + format10Uint64(uProcessID) + " " +
           limitWidthUTF8(sOSUser, 20) + " " + limitWidthUTF8(sProgram, 32) + " 01 LSS";
}

Bytes makeConnectMessage(quendralConnection& con, std::string_view sCredentials) {
    const ConParams& p = *con.m_params;
    const config& cfg = *con.m_config;
    const std::uint8_t uSupport = cfg.M_uClientAttributesParcelSupport;

    std::vector<Bytes> aParcels;
    aParcels.push_back(
        makeParcel(PCLLOGON, {ByteView(reinterpret_cast<const std::uint8_t*>(sCredentials.data()),
                                       sCredentials.size())}));
    const Bytes sessOpt = sessionOptionsBody(p.M_sTMode, cfg.M_uCheckWorkloadSupport);
    aParcels.push_back(makeParcel(PCLSESSOPT, {ByteView(sessOpt)}));
    const Bytes connect =
        connectParcelBody(p.M_sPartition, p.M_uLogonSequenceNumber, p.M_uConnectFunction);
    aParcels.push_back(makeParcel(PCLCONNECT, {ByteView(connect)}));
    if (uSupport <= 1) {
        const std::string sData =
            clientDataText(p.M_sHostName, static_cast<std::uint64_t>(::getpid()), getOSUserName(),
                           con.getOSProgramBaseName());
        aParcels.push_back(makeParcel(
            PCLDATA,
            {ByteView(reinterpret_cast<const std::uint8_t*>(sData.data()), sData.size())}));
    }
    if (uSupport >= 1)
        aParcels.push_back(composeClientAttributesParcel(con));
    Bytes message = makeMessage(con, kClassRequest, kKindConnect, kNextRequestNumber, aParcels);
    // The logon parcel holds the credential text.
    platform::wipeBytes(aParcels.front().data(), aParcels.front().size());
    return message;
}

// ---- doGssCall
// -------------------------------------------------------------------------------------

GssCallResult doGssCall(quendralConnection& con, const std::optional<Bytes>& inputToken) {
    if (inputToken)
        QSQL_DEBUG_HEX(&con, *inputToken, "doGssCall input token:");
    else
        QSQL_DEBUG(&con, "doGssCall input token is nil");

    auto shim = securityShim();
    Bytes inputCopy;
    qngss_buffer_desc in{0, nullptr};
    if (inputToken) {
        inputCopy = *inputToken;
        in.length = inputCopy.size();
        in.value = inputCopy.empty() ? nullptr : inputCopy.data();
    }
    qngss_buffer_desc out{0, nullptr};
    std::uint32_t uMinor = 0;
    const std::uint32_t uMajor =
        shim->call(&con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor, &in, &out);

    GssCallResult result;
    if (uMajor == 0) {
        result.bComplete = true;
        QSQL_DEBUG(&con, "gss_call SUCCESS - Complete");
    } else if (uMajor == kShimContinueNeeded) {
        QSQL_DEBUG(&con, "gss_call SUCCESS - Continue needed");
    } else {
        if (out.value != nullptr) {
            std::uint32_t uIgnored = 0;
            shim->releaseBuffer(&uIgnored, &out);
        }
        result.err = con.makeSecurityError("gss_call", uMajor, uMinor);
        return result;
    }
    QSQL_DEBUG(&con, "doGssCall outputBuffer.length=%v", out.length);
    auto token = takeShimOutput(con, *shim, out);
    if (!token) {
        result.err = token.error();
        return result;
    }
    result.token = std::move(*token);
    if (result.token.empty())
        QSQL_DEBUG(&con, "doGssCall output token is zero bytes");
    else
        QSQL_DEBUG_HEX(&con, result.token, "doGssCall output token:");
    return result;
}

// ---- logon token exchange -----------------------------------------------------------------

namespace {

Status shimStep(quendralConnection& con, std::string_view sCall, std::uint32_t uMajor,
                std::uint32_t uMinor) {
    if (uMajor != 0)
        return fail(con.makeSecurityError(sCall, uMajor, uMinor));
    QSQL_DEBUG(&con, "%v SUCCESS", sCall);
    return ok();
}

// The mechanisms the client and the database have in common, only logged.
Status logCommonMechanisms(quendralConnection& con, SecurityShim& shim) {
    std::uint8_t* pList = nullptr;
    std::uint32_t uListLength = 0;
    std::uint32_t uMinor = 0;
    const std::uint32_t uMajor =
        shim.getAvailableMechs(&con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor,
                               &pList, &uListLength, kMechanismItemLength);
    std::unique_ptr<std::uint8_t, FreeDeleter> list(pList);
    if (uMajor != 0)
        return fail(con.makeSecurityError("gss_get_available_mechs", uMajor, uMinor));
    QSQL_DEBUG(&con, "gss_get_available_mechs SUCCESS uMechDataLength=%v", uListLength);
    if (list)
        QSQL_DEBUG_HEX(&con, ByteView(list.get(), uListLength), "abyMechData:");
    return ok();
}

// Mechanisms that cannot work without credentials fail before any token is
// made or sent.
Status checkCredentials(quendralConnection& con, std::string_view sPassword,
                        std::string_view sLogData) {
    const ConParams& p = *con.m_params;
    const bool bMissing = p.M_sUserName.empty() || sPassword.empty();
    if (equalFoldASCII(p.M_sLogMech, "QN2") && bMissing) {
        return fail(con.makeDriverErrorCode(std::nullopt, kErrQN2NeedsCredentials,
                                            "QN2 logon mechanism requires username and password"));
    }
    if (equalFoldASCII(p.M_sLogMech, "LDAP") && bMissing && sLogData.empty()) {
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrLDAPNeedsCredentials,
            "LDAP logon mechanism requires username and password, or logdata"));
    }
    return ok();
}

// Everything the shim needs before the first token: the mechanism name (8
// bytes), the logon data and the credential character set, the gateway's
// negotiation level, then the service host with the quoted user and
// password. Returns the decrypted password the Connect message needs.
Result<LogonOutcome> prepareShim(quendralConnection& con, SecurityShim& shim) {
    const ConParams& p = *con.m_params;
    const auto uLogMask = static_cast<std::uint32_t>(con.logMask());
    std::uint32_t uMinor = 0;

    if (auto st = logCommonMechanisms(con, shim); !st)
        return fail(st.error());

    const Bytes abyMech = fixedWidthBytes(p.M_sLogMech, kMechanismNameWidth, ' ');
    const std::string sLogMech(abyMech.begin(), abyMech.end());
    QSQL_DEBUG(&con, "sLogMech = [%v] len = %v", sLogMech, sLogMech.size());

    // The logon data, with an encrypted password inside it decrypted.
    auto logData = decryptPassword(con, p.M_sLogData, false);
    if (!logData)
        return fail(logData.error());
    const SecretText sLogData(std::move(*logData));

    std::uint32_t uMajor =
        shim.setUserMechInfo(&con.m_pSecurity, uLogMask, &uMinor, sLogMech.c_str(),
                             reinterpret_cast<const std::uint8_t*>(sLogData.str().c_str()),
                             static_cast<std::uint32_t>(sLogData.str().size()));
    if (auto st = shimStep(con, "gss_set_user_mech_info", uMajor, uMinor); !st)
        return fail(st.error());
    uMajor = shim.setMechCharSet(&con.m_pSecurity, &uMinor, kCharsetCodeCredentialsUTF8);
    if (auto st = shimStep(con, "gss_set_mech_char_set", uMajor, uMinor); !st)
        return fail(st.error());
    uMajor = shim.setGtwNegoMechLevel(&con.m_pSecurity, con.m_gtwConfig->M_uNegoMech);
    if (auto st = shimStep(con, "gss_set_gtw_negomech_level", uMajor, 0); !st)
        return fail(st.error());

    const std::string sServiceHost = serviceHostName(con);
    const std::string sUser = p.M_sUserName.empty() ? std::string() : doubleQuote(p.M_sUserName);
    auto password = decryptPassword(con, p.M_sPassword, true);
    if (!password)
        return fail(password.error());
    LogonOutcome outcome{SecretText(std::move(*password))};
    const SecretText sQuotedPassword =
        outcome.sPassword.empty() ? SecretText() : quotedSecret(outcome.sPassword.view());
    if (auto st = checkCredentials(con, outcome.sPassword, sLogData.str()); !st)
        return fail(st.error());

    std::uint32_t uMaxTokenSize = 0;
    uMajor = shim.init(&con.m_pSecurity, uLogMask, &uMinor, &uMaxTokenSize, sServiceHost.c_str(),
                       static_cast<std::uint32_t>(sUser.size()), sUser.c_str(),
                       static_cast<std::uint32_t>(sQuotedPassword.str().size()),
                       sQuotedPassword.str().c_str());
    if (auto st = shimStep(con, "gss_init", uMajor, uMinor); !st)
        return fail(st.error());
    QSQL_DEBUG(&con, "gss_gen_cred_from_logon returned %v",
               shim.genCredFromLogon(&con.m_pSecurity));
    return outcome;
}

// The database's answer to the token that completed the mechanism. What every
// mechanism's peer sends there is an empty token; any other is the mechanism's to
// judge, and one it takes leaves it complete with nothing more to send.
Status readLastToken(quendralConnection& con, const Bytes& token) {
    if (token.empty())
        return ok();
    GssCallResult last = doGssCall(con, token);
    if (last.err)
        return fail(*last.err);
    if (!last.bComplete || !last.token.empty()) {
        const std::string sAnswer =
            last.bComplete ? formatText("answered it with a token of %v bytes", last.token.size())
                           : std::string("asked for more");
        return fail(con.makeDriverError(std::nullopt,
                                        "The Quendral Database sent a logon token of %v bytes "
                                        "after the logon mechanism was complete, and the "
                                        "mechanism %v",
                                        token.size(), sAnswer));
    }
    return ok();
}

// The token rounds: the first token goes with the Assign message, then one
// SSO message per token until the mechanism is complete, and the database's
// answer to its last token is read too; the mechanism actually used is logged
// at the end.
Status exchangeTokens(quendralConnection& con, SecurityShim& shim,
                      const platform::ContextPtr& ctx) {
    GssCallResult step = doGssCall(con, std::nullopt);
    if (step.err)
        return fail(*step.err);
    Result<Bytes> assignParcel = makeSSORequestParcel(0, step.token);
    if (!assignParcel)
        return fail(
            con.makeDriverError(assignParcel.error(), "Failure building %v message", "Assign"));
    const Bytes aAssign[] = {makeParcel(PCLASSIGN, {ByteView(Bytes(32, 0))}), *assignParcel};
    Result<Bytes> response = ssoExchange(con, ctx, kKindAssign, aAssign);
    if (!response)
        return fail(response.error());

    // The database's token the mechanism has not read yet.
    std::optional<Bytes> unread = std::move(*response);
    std::uint8_t uStep = 0;
    while (!step.bComplete) {
        step = doGssCall(con, unread);
        unread.reset();
        if (step.err)
            return fail(*step.err);
        if (step.token.empty())
            break;
        uStep = static_cast<std::uint8_t>(uStep + 2);
        Result<Bytes> ssoParcel = makeSSORequestParcel(uStep, step.token);
        if (!ssoParcel)
            return fail(
                con.makeDriverError(ssoParcel.error(), "Failure building %v message", "SSO"));
        const Bytes aSSO[] = {*ssoParcel};
        Result<Bytes> next = ssoExchange(con, ctx, kKindSSO, aSSO);
        if (!next)
            return fail(next.error());
        unread = std::move(*next);
    }
    if (unread) {
        if (auto st = readLastToken(con, *unread); !st)
            return st;
    }

    qngss_buffer_desc name{0, nullptr};
    std::uint32_t uMinor = 0;
    const std::uint32_t uMajor = shim.getActualMechName(
        &con.m_pSecurity, static_cast<std::uint32_t>(con.logMask()), &uMinor, &name);
    if (auto st = shimStep(con, "gss_get_actual_mech_name", uMajor, uMinor); !st)
        return st;
    auto abyName = takeShimOutput(con, shim, name);
    if (!abyName)
        return fail(abyName.error());
    QSQL_DEBUG_HEX(&con, *abyName, "abyMechName:");
    return ok();
}

}  // namespace

Result<LogonOutcome> logonTokenExchange(quendralConnection& con, const platform::ContextPtr& ctx) {
    TraceScope trace(con.logMask(), "logonTokenExchange");
    trace.enter("%v", &con);
    auto shim = securityShim();
    auto outcome = prepareShim(con, *shim);
    if (!outcome)
        return outcome;
    if (auto st = exchangeTokens(con, *shim, ctx); !st)
        return fail(st.error());
    return outcome;
}

// ---- Connect ------------------------------------------------------------------------------------

Status connectSession(quendralConnection& con, const platform::ContextPtr& ctx,
                      std::string_view sPassword) {
    TraceScope trace(con.logMask(), "connectSession");
    trace.enter("%v", &con);
    const ConParams& p = *con.m_params;
    const std::uint32_t uGenerated = securityShim()->genCredFromLogon(&con.m_pSecurity);
    const bool bGenerated = uGenerated > 0;
    const SecretText sCredentials =
        composeCredString(bGenerated, p.M_sUserName, sPassword, p.M_sAccount);
    if (con.hasDebugLog()) {
        // The credential text with the password masked: no secret in the log.
        const SecretText sMasked = composeCredString(
            bGenerated, p.M_sUserName, sPassword.empty() ? "" : "******", p.M_sAccount);
        debugLog(
            formatText("gss_gen_cred_from_logon returned %v, bGeneratedCredentials=%v, "
                       "sCredentials=%v",
                       uGenerated, bGenerated, sMasked.str()));
    }

    Bytes message = makeConnectMessage(con, sCredentials.str());
    ExchangeResult ex =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, false, false);
    OPENSSL_cleanse(message.data(), message.size());
    if (ex.err)
        return fail(*ex.err);
    if (auto st = processMessageSuccessOrError(con, ex.reply, true); !st)
        return st;

    con.m_uLogonSequenceNumber = p.M_uLogonSequenceNumber;
    auto aViews = getParcelHeadersFromMessage(ex.reply, con.errorOrigin());
    if (!aViews)
        return fail(aViews.error());
    for (ByteView view : *aViews) {
        const std::uint16_t uFlavor = cookedParcelFlavor(view);
        Status st = ok();
        if (uFlavor == PCLLSN)
            st = processLSNParcel(con, view);
        else if (uFlavor == PCLSECURITYPOLICY)
            st = processSecurityPolicyParcel(con, view);
        if (!st)
            return st;
    }
    con.m_bLoggedOn = true;
    return ok();
}

// ---- the open sequence
// -------------------------------------------------------------------------------

namespace {

// The security library's version call configures it once per
// process; the configuration text it hands out is not used.
Status securityLibraryVersion(quendralConnection& con) {
    auto shim = securityShim();
    qngss_version_desc version{};
    qngss_buffer_desc info{0, nullptr};
    std::uint32_t uMinor = 0;
    std::uint32_t uMajor = 0;
    {
        std::lock_guard lock(g_mutexGssInit);
        uMajor = shim->inquireVersion(static_cast<std::uint32_t>(con.logMask()), &uMinor, &version,
                                      &info);
    }
    if (uMajor != 0) {
        // What the library says of its configuration (the file it could not use, say) is
        // the cause.
        std::string sInfo(static_cast<const char*>(info.value),
                          info.value != nullptr ? info.length : 0);
        while (!sInfo.empty() && sInfo.back() == '\n')
            sInfo.pop_back();
        std::uint32_t uIgnored = 0;
        shim->releaseBuffer(&uIgnored, &info);
        return fail(con.makeSecurityError("do_gss_inquire_version_v2", uMajor, uMinor,
                                          sInfo.empty() ? MaybeError() : Error(sInfo)));
    }
    QSQL_DEBUG(&con, "do_gss_inquire_version_v2 SUCCESS %v %v %v %v",
               unsigned{version.MajorRelease}, unsigned{version.MinorRelease},
               unsigned{version.MaintenanceRelease}, unsigned{version.EmergencyRelease});
    return releaseShimOutput(con, *shim, info);
}

// The failure of a logon step whose wait the logon's context ended: the interrupt
// error (530 cancelled, 531 time-out; no Abort is sent during a logon), the step's
// failure its cause. A step that ended with the interrupt error itself keeps it.
Error logonInterrupted(const quendralConnection& con, const platform::ContextPtr& ctx,
                       const Error& err) {
    if (isInterruption(err))
        return err;
    if (MaybeError interrupted = con.makeInterruptError(logonEnded(ctx), false, err))
        return *interrupted;
    return err;
}

// Cancels the logon context when the open sequence returns.
struct ContextGuard {
    platform::ContextPtr ctx;
    platform::CancelFunc cancel;
    ~ContextGuard() {
        if (cancel)
            cancel();
    }
};

// While the open sequence runs: its errors say the session was being opened.
class InOpenSequence {
public:
    explicit InOpenSequence(quendralConnection& con) : m_con(con) {
        m_con.m_bInOpenSequence = true;
    }
    ~InOpenSequence() { m_con.m_bInOpenSequence = false; }
    InOpenSequence(const InOpenSequence&) = delete;
    InOpenSequence& operator=(const InOpenSequence&) = delete;

private:
    quendralConnection& m_con;
};

// A request of the open sequence on the logged-on session: under the logon's context
// (final: see openSteps), and under its own request time-out where that ends first. No
// Abort follows a wait either ended: the session is given up, its socket closed, and the
// request fails with the interrupt error, the failed wait its cause.
Status runOpeningCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                         std::string_view sCommand) {
    Status st = runSessionCommand(con, ctx, sCommand);
    if (!st)
        return fail(logonInterrupted(con, ctx, st.error()));
    return st;
}

Status openSteps(quendralConnection& con, std::shared_ptr<quendralConnection>& keep,
                 const platform::ContextPtr& parent, OpenResult& result) {
    const ConParams& p = *con.m_params;
    if (MaybeError err = checkHostGiven(p))
        return fail(*err);

    if (equalFoldASCII(p.M_sLogMech, "BROWSER")) {
        if (auto st = runBrowserLogon(con); !st)
            return st;
    }
    // The open's one budget, from here to its last request: logon_timeout (from now: the
    // browser's wait for its user is not counted) and the cancel of the request the session
    // is opened for. It is final: no wait of the open outlives it or sends an Abort.
    ContextGuard bounded;
    bounded.ctx = parent ? parent : platform::Context::background();
    if (con.m_params->M_uLogonTimeout > 0)
        std::tie(bounded.ctx, bounded.cancel) = platform::Context::withTimeout(
            bounded.ctx, std::chrono::seconds(con.m_params->M_uLogonTimeout));
    ContextGuard logon;
    std::tie(logon.ctx, logon.cancel) = withFinalEnd(bounded.ctx);
    const InOpenSequence inOpenSequence(con);

    // The security library's configuration (read once per process) and each name lookup
    // run to their end; the budget is looked at after each, and no lookup begins once it is
    // spent.
    auto budgetSpent = [&]() -> std::optional<Error> {
        const std::optional<std::string> ended = logon.ctx->errNow();
        if (!ended)
            return std::nullopt;
        return con.makeInterruptError(ended, false);
    };
    if (auto st = securityLibraryVersion(con); !st)
        return st;
    if (auto spent = budgetSpent())
        return fail(*spent);
    QSQL_DEBUG(&con, "con.m_params=%v", con.m_params->String());

    auto aPairs = discoverCops(con, logon.ctx);
    if (!aPairs)
        return fail(aPairs.error());
    if (auto spent = budgetSpent())
        return fail(*spent);

    if (auto st = connectToHost(con, logon.ctx, *aPairs); !st)
        return st;

    // From here on every failure closes the socket; one the logon's context ended (its
    // time-out, a cancel of the request the session is opened for) is its interrupt error.
    auto failAfterConnect = [&](const Error& err) -> Status {
        releaseSession(con, true);
        return fail(logonInterrupted(con, logon.ctx, err));
    };
    if (auto st = configMessageHandshake(con, con.m_socket.get(), logon.ctx); !st)
        return failAfterConnect(st.error());

    if (equalFoldASCII(con.m_params->M_sLogMech, "NONE"))
        return ok();

    auto outcome = logonTokenExchange(con, logon.ctx);
    if (!outcome)
        return failAfterConnect(outcome.error());
    const SecretText sPassword(std::move(outcome->sPassword));
    if (auto st = connectSession(con, logon.ctx, sPassword.str()); !st)
        return failAfterConnect(st.error());

    if (!con.m_params->M_sDatabase.empty()) {
        const std::string sCommand =
            databaseCommandText(con.m_params->M_sDatabase, con.isAnsiMode());
        if (auto st = runOpeningCommand(con, logon.ctx, sCommand); !st) {
            // The logged-on session goes back with the error; its socket is
            // closed, its shim state stays for Close to release.
            releaseSession(con, false);
            result.con = keep;
            return st;
        }
    }
    return ok();
}

}  // namespace

OpenResult newQuendralConnection(std::shared_ptr<ConParams> params,
                                 const platform::ContextPtr& parent) {
    auto con = std::make_shared<quendralConnection>(std::move(params));
    con->m_config = std::make_shared<config>();
    con->m_gtwConfig = std::make_shared<gtwConfig>();

    TraceScope trace(con->logMask(), "newQuendralConnection");
    trace.enter("%v", con.get());

    OpenResult result;
    if (auto st = openSteps(*con, con, parent, result); !st) {
        result.err = st.error();
        if (!result.con)
            releaseSession(*con, true);
        return result;
    }
    result.con = std::move(con);
    return result;
}

Result<std::shared_ptr<quendralConnection>> openSessionWithParameters(
    const platform::SecretMap& mapParams, const platform::ContextPtr& parent) {
    const SecretText sJSON(encodeConParamsJSON(mapParams));
    Result<ConParams> params = ParseConParams(sJSON.str());
    if (!params)
        return fail(params.error());
    OpenResult opened =
        newQuendralConnection(std::make_shared<ConParams>(std::move(*params)), parent);
    if (opened.err)
        return fail(*opened.err);
    return opened.con;
}

}  // namespace quendralsql
