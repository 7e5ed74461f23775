// Opening a session: the whole sequence from the parameters to a logged-on
// session, and the messages it exchanges on the way.
//
//   1. browser logon (logmech BROWSER), before anything is connected
//   2. one-time configuration of the security library (version call)
//   3. COP discovery and the concurrent connect
//   4. the Config exchange
//   5. logmech NONE stops here: connected and configured, not logged on
//   6. the logon token exchange: one Assign message, then SSO messages
//      until the mechanism is complete
//   7. the Connect message (credential, session options, connect
//      parameters, client text and client attributes)
//   8. the DATABASE command when a default database is set
//
// logon_timeout covers the whole open: the connect (its dials, TLS handshakes
// and gateway upgrades, each of which connect_timeout also bounds), the Config,
// Assign, SSO and Connect exchanges and the DATABASE command; no wait of the
// open outlives the logon's deadline, not even the bounded wait for the body of
// a reply whose header came. A step the logon's context ended (that time-out,
// or a cancel of the request a session is opened for) fails with the interrupt
// error (530 / 531), the step's failure its cause. Every failure after the
// connect closes the socket; only a failed DATABASE command hands the
// (logged-on, now closed) session back together with its error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Context.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/ServiceSlot.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;

inline constexpr std::uint8_t kCharsetCodeCredentialsUTF8 = 191;
inline constexpr std::size_t kMechanismNameWidth = 8;
inline constexpr std::size_t kMechanismItemLength = 16;

// ---- services of other parts of the driver -------------------------------------------
//
// The browser logon, the decryption of encrypted passwords and the session
// command runner live elsewhere; installDriverServices() (StartupState.h)
// puts them in these slots when the library loads. Each slot's stand-in
// refuses the request with a clear error, so nothing logs on or runs
// half-done without the real service.

// Replaces logmech / logdata of the session's parameters by the JWT ones
// and sets m_bBrowserAuth.
using BrowserLogon = std::function<Status(quendralConnection& con)>;
// A text without "ENCRYPTED_PASSWORD(" comes back unchanged; with the
// whole-text rule the text must be nothing but the encrypted-password string.
using PasswordDecryptor = std::function<Result<std::string>(
    quendralConnection& con, std::string_view sText, bool bWholeText)>;
// Runs one SQL command on a logged-on session under the context (may be null).
using SessionCommandExecutor = std::function<Status(
    quendralConnection& con, const platform::ContextPtr& ctx, std::string_view sCommand)>;

ServiceSlot<BrowserLogon>& browserLogonService();
ServiceSlot<PasswordDecryptor>& passwordDecryptorService();
ServiceSlot<SessionCommandExecutor>& sessionCommandExecutorService();

// Each setter returns the previous service (nullptr when that was the
// stand-in); nullptr puts the stand-in back.
BrowserLogon setBrowserLogon(BrowserLogon f);
PasswordDecryptor setPasswordDecryptor(PasswordDecryptor f);
SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor f);

// Run the installed service (or its stand-in).
Status runBrowserLogon(quendralConnection& con);
Result<std::string> decryptPassword(quendralConnection& con, std::string_view sText,
                                    bool bWholeText);
Status runSessionCommand(quendralConnection& con, const platform::ContextPtr& ctx,
                         std::string_view sCommand);

// ---- texts -------------------------------------------------------------------------

// A double quote, the text with every double quote doubled, a double quote.
std::string doubleQuote(std::string_view s);
// An apostrophe, the text with every apostrophe doubled, an apostrophe.
std::string singleQuote(std::string_view s);
// doubleQuote in wiped storage, for a password.
platform::SecretText quotedSecret(std::string_view s);
// The logon credential: "user","password",'account' with the empty parts
// left out as the protocol wants them (generated credentials drop user and
// password).
platform::SecretText composeCredString(bool bGeneratedCredentials, std::string_view sUser,
                                       std::string_view sPassword, std::string_view sAccount);

// "DATABASE "name"" and, in ANSI mode, " ; COMMIT".
std::string databaseCommandText(std::string_view sDatabase, bool bAnsiMode);

// ---- message pieces --------------------------------------------------------------------

// A PCLSSOREQ parcel: 0x00, the step number, the token length, the token.
// A token longer than 65535 bytes does not fit and is refused.
Result<Bytes> makeSSORequestParcel(std::uint8_t uStep, ByteView token);
// The token of a PCLSSORESP parcel view; a body too short for its token
// length is refused.
Result<Bytes> readSSOResponseToken(ByteView parcel, const ErrorOrigin& origin = {});

// The 10-byte PCLSESSOPT body.
Bytes sessionOptionsBody(std::string_view sTMode, std::uint8_t uCheckWorkloadSupport);
// The 24-byte PCLCONNECT body.
Bytes connectParcelBody(std::string_view sPartition, std::uint32_t uLogonSequenceNumber,
                        std::uint16_t uConnectFunction);
// The PCLDATA client text: host, process id, user, program and " 01 LSS".
std::string clientDataText(std::string_view sHost, std::uint64_t uProcessID,
                           std::string_view sOSUser, std::string_view sProgram);

// The Connect message of the session (the credential text is passed in).
Bytes makeConnectMessage(quendralConnection& con, std::string_view sCredentials);

// ---- the steps ----------------------------------------------------------------------------

struct GssCallResult {
    bool bComplete = false;
    Bytes token;
    MaybeError err;
};
// One context-establishment step of the mechanism through the shim.
GssCallResult doGssCall(quendralConnection& con, const std::optional<Bytes>& inputToken);

// The decrypted password the Connect message's credential needs.
struct LogonOutcome {
    platform::SecretText sPassword;
};
// Shim set-up, credential checks, Assign and SSO exchanges.
Result<LogonOutcome> logonTokenExchange(quendralConnection& con, const platform::ContextPtr& ctx);

// The Connect exchange; on acceptance the session is logged on.
Status connectSession(quendralConnection& con, const platform::ContextPtr& ctx,
                      std::string_view sPassword);

// ---- the sequence -------------------------------------------------------------------------

struct OpenResult {
    std::shared_ptr<quendralConnection> con;  // absent on failure (see above)
    MaybeError err;
};
// parent (none: the background) bounds the logon as logon_timeout does: a cancel of it, or
// its deadline, ends the open (a bulk job opens its sessions under the request it runs for).
OpenResult newQuendralConnection(std::shared_ptr<ConParams> params,
                                 const platform::ContextPtr& parent = nullptr);

// A session of the driver's own (a helper or bulk-job session) opened with
// a parameter map (key -> text): the map is encoded, parsed and opened (under
// parent, as above); the texts holding the parameters (passwords among them)
// are wiped afterwards.
Result<std::shared_ptr<quendralConnection>> openSessionWithParameters(
    const platform::SecretMap& mapParams, const platform::ContextPtr& parent = nullptr);

}  // namespace quendralsql
