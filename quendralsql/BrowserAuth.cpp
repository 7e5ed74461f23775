#include "quendralsql/BrowserAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "quendralsql/ConParams.h"
#include "quendralsql/Config.h"
#include "quendralsql/HttpServer.h"
#include "quendralsql/JSONText.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/TrustFiles.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

namespace {

constexpr std::int64_t kErrUserGiven = 552;
constexpr std::int64_t kErrPasswordGiven = 553;
constexpr std::int64_t kErrLogDataGiven = 554;
constexpr std::int64_t kErrNoBrowser = 555;
constexpr std::int64_t kErrNotSupported = 556;
constexpr std::int64_t kErrNotConfigured = 557;
constexpr std::int64_t kErrResponseCode = 558;
constexpr std::int64_t kErrBrowserStart = 564;
constexpr std::int64_t kErrNoCode = 565;
constexpr std::int64_t kErrMetadata = 566;
constexpr std::int64_t kErrToken = 567;
constexpr std::int64_t kErrTokenMissing = 568;

// The code, the verifier and the token travel only over verified TLS: an
// identity-provider URL that is not https is refused before anything is sent
// to it. (The callback to the local listener is plain http on the loopback
// interface and never leaves the host.)
MaybeError notHttpsProblem(std::string_view sWhat, std::string_view sURL) {
    if (isHttpsURL(sURL))
        return std::nullopt;
    return Error(
        formatText("the %v %q is not an https URL: the browser logon speaks to its "
                   "identity provider over verified TLS only",
                   sWhat, sURL));
}

// How secrets show in the DEBUG log: their length only.
std::string notLogged(std::string_view s) {
    return formatText("(%v characters, not logged)", s.size());
}

}  // namespace

// ---- pure pieces -------------------------------------------------------------------

namespace {

// Query-component escaping, appended to any text that takes characters one at a time.
template <class Text>
void appendQueryEscaped(std::string_view s, Text& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 0x80) {
            out.push_back(c);
        } else if (c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
}

}  // namespace

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendQueryEscaped(s, out);
    return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size())
                return std::nullopt;
            const int hi = hexDigitValue(s[i + 1]);
            const int lo = hexDigitValue(s[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string base64UrlEncode(std::span<const std::uint8_t> aby) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((aby.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= aby.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{aby[i]} << 16) | (std::uint32_t{aby[i + 1]} << 8) |
                                std::uint32_t{aby[i + 2]};
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t uRest = aby.size() - i;
    if (uRest > 0) {
        std::uint32_t v = std::uint32_t{aby[i]} << 16;
        if (uRest == 2)
            v |= std::uint32_t{aby[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (uRest == 2)
            out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string codeChallengeS256(std::string_view sCodeVerifier) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(sCodeVerifier.data(), sCodeVerifier.size(), digest.data(), &n, EVP_sha256(),
               nullptr);
    return base64UrlEncode(std::span<const std::uint8_t>(digest.data(), n));
}

std::optional<std::string> discoveryURLOf(std::string_view sIdProURL) {
    while (!sIdProURL.empty() && sIdProURL.back() == '/')
        sIdProURL.remove_suffix(1);
    if (sIdProURL.empty())
        return std::nullopt;
    if (endsWithNoCase(sIdProURL, kDiscoverySuffix))
        return std::string(sIdProURL);
    return std::string(sIdProURL) + std::string(kDiscoverySuffix);
}

std::optional<discoveryRecord> parseDiscoveryDocument(std::string_view sJSON) {
    const auto j = nlohmann::json::parse(sJSON, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    discoveryRecord rec;
    for (const auto& [sKey, value] : j.items()) {
        if (!value.is_string())
            continue;
        if (equalFoldASCII(sKey, "authorization_endpoint"))
            rec.M_sAuthURL = value.get<std::string>();
        else if (equalFoldASCII(sKey, "token_endpoint"))
            rec.M_sTokenURL = value.get<std::string>();
    }
    return rec;
}

std::string authorizationURL(std::string_view sAuthURL, std::string_view sClientID,
                             std::string_view sRedirectURI, std::string_view sCodeChallenge,
                             std::string_view sScope, std::string_view sState) {
    // The endpoint's own query stays; the logon's parameters follow it.
    const char* sJoin = sAuthURL.find('?') == std::string_view::npos         ? "?"
                        : sAuthURL.ends_with('?') || sAuthURL.ends_with('&') ? ""
                                                                             : "&";
    return std::string(sAuthURL) + sJoin + "response_type=code" +
           "&client_id=" + queryEscape(sClientID) + "&redirect_uri=" + queryEscape(sRedirectURI) +
           "&code_challenge=" + queryEscape(sCodeChallenge) + "&code_challenge_method=S256" +
           "&scope=" + queryEscape(sScope) + "&state=" + queryEscape(sState);
}

platform::SecretText tokenRequestForm(std::string_view sClientID, std::string_view sCode,
                                      std::string_view sRedirectURI,
                                      std::string_view sCodeVerifier) {
    // Room for every value escaped in full: the form never moves, so no copy of the code or
    // the verifier is left in storage it gave up.
    static constexpr std::string_view kNames[] = {
        "grant_type=authorization_code&client_id=", "&code=", "&redirect_uri=", "&code_verifier="};
    const std::string_view asValues[] = {sClientID, sCode, sRedirectURI, sCodeVerifier};
    std::size_t uRoom = 0;
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        uRoom += kNames[i].size() + 3 * asValues[i].size();
    platform::SecretText sForm;
    sForm.reserve(uRoom);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        sForm.append(kNames[i]);
        appendQueryEscaped(asValues[i], sForm);
    }
    return sForm;
}

tokenLookup findTokenMember(std::string_view sJSON, std::string_view sMember) {
    // Read with the wiping reader: the token is a secret, and no copy of it may stay behind
    // in freed memory.
    tokenLookup out;
    const auto value = decodeJSON(sJSON);
    if (!value || value->kind != JSONValue::Kind::Object)
        return out;
    out.bParsed = true;
    // Only a text can be a token; a number, object or null is not one.
    if (const JSONValue* pMember = value->find(sMember);
        pMember && pMember->kind == JSONValue::Kind::String)
        out.token.emplace(pMember->s.view());
    return out;
}

CallbackVerdict judgeCallback(const RequestParams& params, std::string_view sExpectedState) {
    auto decoded = [&](const char* sKey) -> std::optional<std::string> {
        auto it = params.find(sKey);
        return it == params.end() ? std::nullopt : queryUnescape(it->second);
    };
    // Without this logon's state nothing else of the callback counts: it was
    // not sent for this logon.
    const std::optional<std::string> state = decoded("state");
    if (!state || *state != sExpectedState)
        return CallbackVerdict::WrongState;
    if (params.contains("error"))
        return CallbackVerdict::ProviderError;
    std::optional<std::string> code = decoded("code");
    const bool bCode = code && !code->empty();
    if (code)
        OPENSSL_cleanse(code->data(), code->size());
    if (!bCode)
        return CallbackVerdict::NoCode;
    return CallbackVerdict::Completed;
}

namespace {

bool isUnreservedURLChar(unsigned char u) {
    return (std::isalnum(u) != 0 && u < 0x80) || u == '-' || u == '.' || u == '_' || u == '~';
}

}  // namespace

std::optional<std::string> encodeBrowserURL(std::string_view sURL) {
    static constexpr std::string_view kScheme = "https://";
    if (!isHttpsURL(sURL) || sURL.size() <= kScheme.size())
        return std::nullopt;
    if (std::any_of(sURL.begin(), sURL.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '`';
        }))
        return std::nullopt;
    std::string out(sURL.substr(0, kScheme.size()));
    std::string_view sRest = sURL.substr(kScheme.size());
    // The host and port: nothing there can be escaped and still name the host.
    const std::size_t uAuthorityEnd = std::min(sRest.find_first_of("/?#"), sRest.size());
    for (char c : sRest.substr(0, uAuthorityEnd)) {
        if (!isUnreservedURLChar(static_cast<unsigned char>(c)) && c != ':' && c != '[' && c != ']')
            return std::nullopt;
        out += c;
    }
    if (uAuthorityEnd == 0)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    sRest.remove_prefix(uAuthorityEnd);
    for (std::size_t i = 0; i < sRest.size(); ++i) {
        const char c = sRest[i];
        const auto u = static_cast<unsigned char>(c);
        const bool bEscape = c == '%' && i + 2 < sRest.size() && hexDigitValue(sRest[i + 1]) >= 0 &&
                             hexDigitValue(sRest[i + 2]) >= 0;
        if (isUnreservedURLChar(u) ||
            std::string_view("/?#&=+:").find(c) != std::string_view::npos || bEscape) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::string redactURLState(std::string_view sURL) {
    const std::size_t q = sURL.find('?');
    if (q == std::string_view::npos)
        return std::string(sURL);
    const std::size_t uQueryEnd = std::min(sURL.find('#', q), sURL.size());
    return std::string(sURL.substr(0, q + 1)) +
           redactQueryParameter(sURL.substr(q + 1, uQueryEnd - q - 1), "state") +
           std::string(sURL.substr(uQueryEnd));
}

Result<PreparedCommand> browserCommand(std::string_view sTemplate, std::string_view sURL) {
    auto cmd = parseCommandLine(sTemplate);
    if (!cmd)
        return fail(cmd.error());
    auto substitute = [&](std::string& sWord) {
        for (std::size_t at = 0; (at = sWord.find(kBrowserPlaceholder, at)) != std::string::npos;
             at += sURL.size())
            sWord.replace(at, kBrowserPlaceholder.size(), sURL);
    };
    substitute(cmd->sProgram);
    for (std::string& sArg : cmd->asArgs)
        substitute(sArg);
    return cmd;
}

std::string commandText(const PreparedCommand& cmd) {
    std::string s = cmd.sProgram;
    for (const std::string& sArg : cmd.asArgs)
        s += " " + sArg;
    return s;
}

// ---- the exchanges -----------------------------------------------------------------

httpRequestResult doHttpRequest(quendralConnection& con, std::string_view sMethod,
                                std::string_view sURL, const HttpHeaderPairs& aasHeaders,
                                std::string_view sSendBody,
                                const std::optional<std::vector<long>>& anRequiredRespCodes,
                                const std::vector<const X509*>& aExtraRoots) {
    TraceScope trace(con.logMask(), "doHttpRequest");
    trace.enter("%v sMethod=%v sURL=%v", &con, sMethod, sURL);
    HttpRequest request;
    request.m_sMethod = std::string(sMethod);
    request.m_sURL = std::string(sURL);
    request.m_aasHeaders.emplace_back("Accept", "*/*");
    request.m_aasHeaders.insert(request.m_aasHeaders.end(), aasHeaders.begin(), aasHeaders.end());
    request.m_sBody.assign(sSendBody);
    HttpClientOptions options;
    options.m_timeout = kIdentityProviderTimeout;
    options.m_uMaxBodyBytes = kIdentityProviderMaxBodyBytes;
    options.m_nMaxRedirects = kIdentityProviderMaxRedirects;
    options.m_bHttpsOnly = true;
    options.m_aExtraRoots = aExtraRoots;
    Result<HttpResponse> response = httpExchange(request, options);

    httpRequestResult out;
    if (!response) {
        out.err = response.error();
        return out;
    }
    out.nRespCode = response->m_nStatus;
    out.sRespMessage = std::move(response->m_sStatusText);
    out.abyRespBody = std::move(response->m_abyBody);
    if (anRequiredRespCodes && std::find(anRequiredRespCodes->begin(), anRequiredRespCodes->end(),
                                         out.nRespCode) == anRequiredRespCodes->end())
        out.err = con.makeDriverErrorCode(std::nullopt, kErrResponseCode,
                                          "Received error response code %v from URL %v",
                                          out.nRespCode, sURL);
    return out;
}

Result<std::shared_ptr<quendralConnection>> makeLogMechNoneConnection(quendralConnection& con) {
    TraceScope trace(con.logMask(), "makeLogMechNoneConnection");
    trace.enter("%v", &con);
    platform::SecretMap mapParams = con.m_params->getDelegatedConParams();
    mapParams["logmech"] = "NONE";
    return openSessionWithParameters(mapParams);
}

namespace {

struct identityProviderSettings {
    std::string sURL;
    std::string sClientID;
    std::string sScope;
};

// Opens the helper session, reads the three gateway fields and closes it.
Result<identityProviderSettings> readIdentityProviderSettings(quendralConnection& con) {
    auto helper = makeLogMechNoneConnection(con);
    if (!helper)
        return fail(helper.error());
    identityProviderSettings idp;
    if (const gtwConfig* pGateway = (*helper)->m_gtwConfig.get()) {
        idp.sURL = pGateway->M_sIdentityProviderURL;
        idp.sClientID = pGateway->M_sIdentityProviderClientID;
        idp.sScope = pGateway->M_sOIDCScope;
    }
    // Only the three fields were wanted: the session goes at once.
    if (auto st = connectionClose(**helper); !st)
        QSQL_DEBUG(&con, "browserAuth: closing the helper session failed: %v", st.error());
    return idp;
}

// The browser command of the parameters (none is an error), once user, password and
// logon data are known to be absent: the token takes their place.
Result<std::string> browserCommandTemplate(quendralConnection& con, const ConParams& params) {
    if (!params.M_sUserName.empty())
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrUserGiven,
            "Do not specify user with the Browser Authentication Mechanism"));
    if (!params.M_sPassword.empty())
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrPasswordGiven,
            "Do not specify password with the Browser Authentication Mechanism"));
    if (!params.M_sLogData.empty())
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrLogDataGiven,
            "Do not specify logdata with the Browser Authentication Mechanism"));
    if (!params.M_sBrowser.empty())
        return params.M_sBrowser;
#if defined(__APPLE__)
    return std::string("open PLACEHOLDER");
#else
    return fail(con.makeDriverErrorCode(
        std::nullopt, kErrNoBrowser,
        "Browser Authentication Mechanism requires browser to be specified for %v", "linux"));
#endif
}

// The provider settings of the database, with the discovery URL they make.
struct identityProvider {
    identityProviderSettings settings;
    std::string sDiscoveryURL;
};

Result<identityProvider> findIdentityProvider(quendralConnection& con) {
    auto idp = readIdentityProviderSettings(con);
    if (!idp)
        return fail(idp.error());
    QSQL_DEBUG(&con, "sIdProURL=%v", idp->sURL);
    QSQL_DEBUG(&con, "sClientID=%v", idp->sClientID);
    if (idp->sURL.empty() || idp->sClientID.empty())
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrNotSupported,
            "Browser Authentication Mechanism not supported by this database"));
    std::optional<std::string> sDiscoveryURL = discoveryURLOf(idp->sURL);
    if (!sDiscoveryURL)
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrNotConfigured,
            "This database has not been configured with Identity Provider information for the "
            "Browser Authentication Mechanism"));
    if (!endsWithNoCase(idp->sURL, kDiscoverySuffix))
        QSQL_DEBUG(&con, "Modified sIdProURL=%v", *sDiscoveryURL);
    return identityProvider{std::move(*idp), std::move(*sDiscoveryURL)};
}

// The provider's two endpoints from its discovery document; the token endpoint is checked
// before the browser starts, so that the user does not sign on for a code that could only
// go out in the clear.
Result<discoveryRecord> discoverEndpoints(quendralConnection& con, std::string_view sURL,
                                          const std::vector<const X509*>& aExtraRoots) {
    if (auto problem = notHttpsProblem("identity provider URL", sURL))
        return fail(con.makeDriverErrorCode(
            problem, kErrMetadata,
            "Failed to obtain metadata from Identity Provider for Browser Authentication"));
    httpRequestResult meta = doHttpRequest(con, "GET", sURL, {}, "", {{200}}, aExtraRoots);
    if (meta.err) {
        QSQL_DEBUG(&con, "browserAuth: discovery request failed: %v", *meta.err);
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrMetadata,
            "Failed to obtain metadata from Identity Provider for Browser Authentication"));
    }
    const std::string sMetadata(meta.abyRespBody.begin(), meta.abyRespBody.end());
    QSQL_DEBUG(&con, "abyJSON=%v", sMetadata);
    std::optional<discoveryRecord> discovery = parseDiscoveryDocument(sMetadata);
    if (!discovery)
        return fail(con.makeDriverError(std::nullopt,
                                        "Failed to parse metadata JSON from Identity Provider"));
    QSQL_DEBUG(&con, "idp.M_sAuthURL=%v", discovery->M_sAuthURL);
    QSQL_DEBUG(&con, "idp.M_sTokenURL=%v", discovery->M_sTokenURL);
    if (auto problem = notHttpsProblem("token endpoint", discovery->M_sTokenURL))
        return fail(con.makeDriverErrorCode(
            problem, kErrToken,
            "Failed to obtain token from Identity Provider for Browser Authentication"));
    return std::move(*discovery);
}

// The PKCE verifier with its challenge, and the state that ties the callback to this logon:
// a callback that another page's redirect sends to the listener carries another state.
struct pkceValues {
    SecretText sCodeVerifier;
    std::string sCodeChallenge;
    std::string sState;
};

Result<pkceValues> makePkceValues(quendralConnection& con) {
    std::array<std::uint8_t, 32> abyRandom{};
    std::array<std::uint8_t, 16> abyState{};
    if (RAND_bytes(abyRandom.data(), static_cast<int>(abyRandom.size())) != 1 ||
        RAND_bytes(abyState.data(), static_cast<int>(abyState.size())) != 1)
        return fail(
            con.makeDriverError(std::nullopt, "Failed to obtain random bytes for Code Verifier"));
    pkceValues pkce{SecretText(base64UrlEncode(abyRandom)), {}, base64UrlEncode(abyState)};
    OPENSSL_cleanse(abyRandom.data(), abyRandom.size());
    pkce.sCodeChallenge = codeChallengeS256(pkce.sCodeVerifier.str());
    QSQL_DEBUG(&con, "sCodeVerifier=%v", notLogged(pkce.sCodeVerifier.str()));
    QSQL_DEBUG(&con, "sCodeChallenge=%v", pkce.sCodeChallenge);
    return pkce;
}

// The listener for the provider's redirect, bounded by the browser time-outs.
Result<std::unique_ptr<HttpServer>> startCallbackServer(quendralConnection& con,
                                                        const ConParams& params,
                                                        const std::string& sState) {
    const std::int64_t nBrowserTimeoutMs = std::int64_t{params.M_uBrowserTimeout} * 1000;
    const std::int64_t nTabTimeoutMs = std::int64_t{params.M_nBrowserTabTimeout} * 1000;
    QSQL_TIMING(&con,
                "Starting HttpServer with Browser Authentication timeout %v ms and browser tab "
                "timeout %v ms",
                nBrowserTimeoutMs, nTabTimeoutMs);
    HttpServerOptions serverOptions;
    serverOptions.m_sExpectedPrefix = std::string(kCallbackPath) + "?";
    serverOptions.m_nBrowserTimeoutInMs = nBrowserTimeoutMs;
    serverOptions.m_nBrowserTabTimeoutInMs = nTabTimeoutMs;
    serverOptions.m_origin = con.errorOrigin();
    serverOptions.m_uLogMask = con.logMask();
    serverOptions.m_judge = [sState](const RequestParams& params) {
        switch (judgeCallback(params, sState)) {
            case CallbackVerdict::Completed:
                return CallbackOutcome::Completed;
            case CallbackVerdict::WrongState:
                return CallbackOutcome::NotThisLogon;
            default:
                return CallbackOutcome::Failed;
        }
    };
    return HttpServer::newHttpServer(std::move(serverOptions));
}

// Runs the browser command on the authorization URL. The URL comes from the identity
// provider: it reaches the command only as an https URL whose every character that a
// shell or a command line could read as more than an address is percent-encoded. The
// state ties the callback to this logon: it stays out of the log and the error texts.
Status launchBrowser(quendralConnection& con, const std::string& sBrowser,
                     const std::string& sAuthURL) {
    QSQL_DEBUG(&con, "(before PLACEHOLDER swap) sBrowser=%v", sBrowser);
    const std::optional<std::string> sURL = encodeBrowserURL(sAuthURL);
    if (!sURL)
        return fail(con.makeDriverErrorCode(
            Error("the authorization URL is not an https URL without spaces, quotes and "
                  "control characters whose host is a plain name or address"),
            kErrBrowserStart, "Cannot start browser command %v", sBrowser));
    auto command = browserCommand(sBrowser, *sURL);
    if (!command)
        return fail(con.makeDriverErrorCode(command.error(), kErrBrowserStart,
                                            "Cannot start browser command %v", sBrowser));
    auto shown = browserCommand(sBrowser, redactURLState(*sURL));
    const std::string sCommand = shown ? commandText(*shown) : sBrowser;
    QSQL_TIMING(&con, "Launching browser %v", sCommand);
    if (auto st = execPreparedCommand(*command); !st)
        return fail(con.makeDriverErrorCode(st.error(), kErrBrowserStart,
                                            "Cannot start browser command %v", sCommand));
    return ok();
}

// The code of the callback, once it carries the state this logon sent and no error. The
// parameters the callback brought are wiped when they go.
Result<SecretText> receiveCode(quendralConnection& con, HttpServer& server,
                               const std::string& sState) {
    auto requestParams = server.waitForRequestParams();
    if (!requestParams)
        return fail(requestParams.error());
    const CallbackVerdict verdict = judgeCallback(*requestParams, sState);
    std::optional<std::string> code;
    if (auto it = requestParams->find("code");
        verdict == CallbackVerdict::Completed && it != requestParams->end())
        code = queryUnescape(it->second);
    SecretText sCode(code.value_or(std::string()));
    if (code)
        OPENSSL_cleanse(code->data(), code->size());
    if (verdict == CallbackVerdict::Completed)
        return sCode;
    MaybeError cause;
    if (verdict == CallbackVerdict::ProviderError)
        cause = Error("the identity provider answered with an error instead of a code");
    else if (verdict == CallbackVerdict::WrongState)
        cause = Error("the callback's state does not match the one this logon sent");
    return fail(con.makeDriverErrorCode(
        cause, kErrNoCode,
        "Did not receive authorization code for Browser Authentication Mechanism"));
}

// What the token request needs besides the code.
struct tokenRequest {
    std::string_view sTokenURL;
    std::string_view sClientID;
    std::string_view sRedirectURI;
    std::string_view sCodeVerifier;
    std::string_view sMember;  // the member of the answer that holds the token
};

// The code and the verifier buy the token at the token endpoint.
Result<SecretText> fetchToken(quendralConnection& con, const tokenRequest& req,
                              const SecretText& sCode,
                              const std::vector<const X509*>& aExtraRoots) {
    const SecretText sForm =
        tokenRequestForm(req.sClientID, sCode.view(), req.sRedirectURI, req.sCodeVerifier);
    QSQL_DEBUG(&con, "sClientID=%v", req.sClientID);
    QSQL_DEBUG(&con, "sCode=%v", notLogged(sCode.str()));
    QSQL_DEBUG(&con, "sRedirectURL=%v", req.sRedirectURI);
    QSQL_DEBUG(&con, "sCodeVerifier=%v", notLogged(req.sCodeVerifier));
    QSQL_DEBUG(&con, "sFormData=%v", notLogged(sForm.str()));

    httpRequestResult tokenResponse = doHttpRequest(
        con, "POST", req.sTokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}},
        sForm.str(), {{200}}, aExtraRoots);
    // A view of the answer's own wiped storage: the token is not copied.
    const std::string_view sTokenBody(
        reinterpret_cast<const char*>(tokenResponse.abyRespBody.data()),
        tokenResponse.abyRespBody.size());
    if (tokenResponse.err) {
        QSQL_DEBUG(&con, "browserAuth: token request failed: %v", *tokenResponse.err);
        return fail(con.makeDriverErrorCode(
            std::nullopt, kErrToken,
            "Failed to obtain token from Identity Provider for Browser Authentication"));
    }
    QSQL_DEBUG(&con, "m_params.M_sOIDCToken=%v", req.sMember);
    QSQL_DEBUG(&con, "abyJSON=%v", notLogged(sTokenBody));
    tokenLookup lookup = findTokenMember(sTokenBody, req.sMember);
    if (!lookup.bParsed)
        return fail(
            con.makeDriverError(std::nullopt, "Failed to parse token JSON from Identity Provider"));
    if (!lookup.token)
        return fail(con.makeDriverErrorCode(std::nullopt, kErrTokenMissing,
                                            "Missing %v in response from Identity Provider %v",
                                            req.sMember, req.sTokenURL));
    QSQL_DEBUG(&con, "sJWT=%v", notLogged(lookup.token->str()));
    return std::move(*lookup.token);
}

// The trust files the provider is verified with, read once and first, under logon_timeout
// counted from the start of the browser logon (the user's wait comes later and is not
// counted): a read the limit ends answers with the time-out (531), why it ended its cause.
Result<TrustPools> readProviderTrust(quendralConnection& con) {
    platform::Deadline deadline;
    if (con.m_params->M_uLogonTimeout > 0)
        deadline = platform::Clock::now() + std::chrono::seconds(con.m_params->M_uLogonTimeout);
    auto trust = readTrustPools(con, deadline);
    if (!trust && deadline && platform::Clock::now() >= *deadline)
        if (MaybeError err = con.makeInterruptError(std::string(platform::kContextDeadlineExceeded),
                                                    false, trust.error()))
            return fail(*err);
    return trust;
}

}  // namespace

Status browserAuth(quendralConnection& con) {
    TraceScope trace(con.logMask(), "browserAuth");
    trace.enter("%v", &con);
    ConParams& params = *con.m_params;

    auto sBrowser = browserCommandTemplate(con, params);
    if (!sBrowser)
        return fail(sBrowser.error());
    // The trust files the provider is verified with, read once and first: a file that
    // cannot be read fails the logon with its own error.
    auto trust = readProviderTrust(con);
    if (!trust)
        return fail(trust.error());
    const std::vector<const X509*> aExtraRoots = trust->certificates();
    auto idp = findIdentityProvider(con);
    if (!idp)
        return fail(idp.error());
    auto discovery = discoverEndpoints(con, idp->sDiscoveryURL, aExtraRoots);
    if (!discovery)
        return fail(discovery.error());
    auto pkce = makePkceValues(con);
    if (!pkce)
        return fail(pkce.error());
    auto server = startCallbackServer(con, params, pkce->sState);
    if (!server)
        return fail(server.error());

    const std::string sRedirectURI =
        "http://localhost:" + (*server)->getLocalPort() + std::string(kCallbackPath);
    QSQL_DEBUG(&con, "sRedirectURL=%v", sRedirectURI);
    const identityProviderSettings& settings = idp->settings;
    QSQL_DEBUG(&con, "con.m_params.M_sOIDCScope=%v conTemp.m_gtwConfig.M_sOIDCScope=%v",
               params.M_sOIDCScope, settings.sScope);
    const std::string sScope = !params.M_sOIDCScope.empty() ? params.M_sOIDCScope
                               : !settings.sScope.empty()   ? settings.sScope
                                                            : std::string("openid");
    QSQL_DEBUG(&con, "sOIDCScope=%v", sScope);
    const std::string sAuthURL =
        authorizationURL(discovery->M_sAuthURL, settings.sClientID, sRedirectURI,
                         pkce->sCodeChallenge, sScope, pkce->sState);
    if (auto st = launchBrowser(con, *sBrowser, sAuthURL); !st)
        return st;
    auto code = receiveCode(con, **server, pkce->sState);
    if (!code)
        return fail(code.error());
    auto token = fetchToken(con,
                            {discovery->M_sTokenURL, settings.sClientID, sRedirectURI,
                             pkce->sCodeVerifier.view(), params.M_sOIDCToken},
                            *code, aExtraRoots);
    if (!token)
        return fail(token.error());

    params.M_sLogMech = "JWT";
    // Built in place, without a temporary copy of the token. Every buffer the token passed
    // through on its way here was wiped when it was released: the HTTP client's and the TLS
    // layer's (HttpClient.h), the answer's body and the JSON reader's.
    platform::wipeString(params.M_sLogData);
    params.M_sLogData.reserve(6 + token->size());
    params.M_sLogData.append("token=").append(token->view());
    con.m_bBrowserAuth = true;
    return ok();
}

void installBrowserLogon() {
    setBrowserLogon(&browserAuth);
}

}  // namespace quendralsql
