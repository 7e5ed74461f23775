// The browser logon (logmech BROWSER): an OpenID Connect authorization-code
// flow with PKCE (S256) in the user's web browser.
//
//   1. a helper session with logmech NONE, opened through the normal open
//      path, reads the identity provider's URL, client id and scope from the
//      gateway configuration, and is closed again;
//   2. the provider's discovery document names its two endpoints;
//   3. the browser command runs on the authorization URL, and the callback
//      listener (HttpServer.h) receives the code;
//   4. the code and the PKCE verifier buy the token at the token endpoint;
//   5. logmech becomes JWT and logdata "token=" + the token, so the ordinary
//      JWT logon follows, and every further session from these parameters
//      reuses the token.
//
// Safety: the provider is spoken to over verified TLS only (system roots plus
// sslca / sslcapath, host name checked): a discovery URL, token endpoint or
// authorization endpoint that is not https is refused before anything goes
// to it, and so is a redirect to one; every exchange is bounded in time and
// size. The browser command template is split into words before the URL goes
// in as (part of) one word, and only an https URL without spaces, quotes or
// control characters, percent-encoded beyond the characters an address needs,
// is handed to it. The command runs without a shell. Codes, verifiers,
// tokens and form bodies are never logged; the verifier, the form and the
// token are wiped from every buffer that held them before it is released.
// The code is percent-decoded once.
// A random state value goes out with the authorization request and must come
// back with the code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SecretText.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/HttpClient.h"
#include "quendralsql/HttpServer.h"
#include "quendralsql/Util.h"

namespace quendralsql {

class quendralConnection;

inline constexpr std::string_view kCallbackPath = "/openid-callback";
inline constexpr std::string_view kDiscoverySuffix = "/.well-known/openid-configuration";
inline constexpr std::string_view kBrowserPlaceholder = "PLACEHOLDER";
// Each exchange with the identity provider: its time and its largest answer.
inline constexpr std::chrono::milliseconds kIdentityProviderTimeout{60'000};
inline constexpr std::size_t kIdentityProviderMaxBodyBytes = 1024 * 1024;
inline constexpr long kIdentityProviderMaxRedirects = 10;

// ---- pure pieces -------------------------------------------------------------------

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);
// The reverse, applied exactly once: "+" is a space and "%XX" a byte; a "%"
// without two hex digits after it is refused.
std::optional<std::string> queryUnescape(std::string_view s);

// base64url without padding.
std::string base64UrlEncode(std::span<const std::uint8_t> aby);
// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string codeChallengeS256(std::string_view sVerifier);

// The discovery URL of the configured provider URL: trailing "/" removed, the
// discovery suffix appended unless it is already there (any case). None when
// nothing is left of the URL.
std::optional<std::string> discoveryURLOf(std::string_view sIdProURL);

struct discoveryRecord {
    std::string M_sAuthURL;   // "authorization_endpoint"
    std::string M_sTokenURL;  // "token_endpoint"
};
// Members matched without regard to case; a missing or non-text member
// leaves its field empty. None when the text is not a JSON object.
std::optional<discoveryRecord> parseDiscoveryDocument(std::string_view sJSON);

// The parameters in this order: response_type, client_id, redirect_uri,
// code_challenge, code_challenge_method, scope, state.
std::string authorizationURL(std::string_view sAuthURL, std::string_view sClientID,
                             std::string_view sRedirectURI, std::string_view sChallenge,
                             std::string_view sScope, std::string_view sState);
// The form carries the code and the verifier: it is built in its final storage and wiped
// when it goes.
platform::SecretText tokenRequestForm(std::string_view sClientID, std::string_view sCode,
                                      std::string_view sRedirectURI, std::string_view sVerifier);

// The token member of a token response.
struct tokenLookup {
    bool bParsed = false;                       // the body is a JSON object
    std::optional<platform::SecretText> token;  // the member, when it is a JSON string
};
tokenLookup findTokenMember(std::string_view sJSON, std::string_view sMember);

// What the callback's query parameters (as received, still escaped) make of
// the logon: it goes on only with a code, the state it sent and no error.
// The callback page and the logon's own error both come from this verdict.
enum class CallbackVerdict {
    Completed,
    ProviderError,  // an "error" parameter, code or not
    NoCode,         // no code, an empty one or one that does not decode
    WrongState,     // a state missing, undecodable or not the one sent
};
CallbackVerdict judgeCallback(const RequestParams& params, std::string_view sExpectedState);

// The URL as it is handed to the browser command, or none when it may not be:
// "https://" (any case), a host of letters, digits, "-._~", ":" and "[]", and
// no space, quote, backtick or control character anywhere. Every character of
// the rest outside the unreserved ones, "/?#&=+:" and "%" with two hex digits
// is percent-encoded, so that nothing of the address means anything to a
// command line.
std::optional<std::string> encodeBrowserURL(std::string_view sURL);

// The URL with the value of its "state" query parameter replaced by
// "<redacted>", for the log and error texts.
std::string redactURLState(std::string_view sURL);

// The browser command: the template split into words first (blanks outside
// double quotes), then every "PLACEHOLDER" inside each word replaced by the
// URL, so the URL never makes or breaks words.
Result<PreparedCommand> browserCommand(std::string_view sTemplate, std::string_view sURL);
// The command as one line, for the log and error texts.
std::string commandText(const PreparedCommand& cmd);

// ---- the exchanges -----------------------------------------------------------------

struct httpRequestResult {
    long nRespCode = 0;
    std::string sRespMessage;
    platform::WipedBytes abyRespBody;  // may hold the token: wiped when released
    MaybeError err;
};
// One request to the identity provider ("Accept: */*" first, then the given
// headers), through the bounded, verifying client, over https only (also
// every redirect), trusting the system roots and aExtraRoots (the sslca and
// sslcapath certificates, which browserAuth reads once, first). A status not
// among the required codes (when given) is error 558; the answer is still
// returned.
httpRequestResult doHttpRequest(quendralConnection& con, std::string_view sMethod,
                                std::string_view sURL, const HttpHeaderPairs& aasHeaders,
                                std::string_view sSendBody,
                                const std::optional<std::vector<long>>& anRequiredRespCodes,
                                const std::vector<const X509*>& aExtraRoots);

// A session from this one's delegated parameters with logmech NONE, opened
// through the normal open path: connected and configured, never logged on.
Result<std::shared_ptr<quendralConnection>> makeLogMechNoneConnection(quendralConnection& con);

// The whole browser logon; on success logmech, logdata and m_bBrowserAuth
// are rewritten, on failure nothing is.
Status browserAuth(quendralConnection& con);

// Installs browserAuth as the open sequence's browser logon;
// installDriverServices() does this when the library loads. Calling it again
// is harmless.
void installBrowserLogon();

}  // namespace quendralsql
