// Driver escape functions that answer questions about the driver, the
// session and the database without asking the database: their text takes the
// place of the clause. QUENDRAL_PROVIDE answers a keyword, and five
// REQUEST_SCOPE_ keywords switch a request option instead.
#include <string>
#include <string_view>

#include "platform/Transport.h"
#include "quendralsql/Config.h"
#include "quendralsql/Gateway.h"
#include "quendralsql/NativeSQLDispatch.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"

namespace quendralsql {

namespace {

// The lowercase spelling matches the literal "false" that DEFAULT_CONNECTION gives, so flag
// answers look alike in the text.
std::string truth(bool b) {
    return b ? "true" : "false";
}

// The socket's addresses as host:port (an IPv6 host in brackets); empty
// without a socket.
platform::NetAddress localAddressOf(const quendralConnection& con) {
    return con.m_socket ? con.m_socket->localAddress() : platform::NetAddress{};
}
platform::NetAddress remoteAddressOf(const quendralConnection& con) {
    return con.m_socket ? con.m_socket->remoteAddress() : platform::NetAddress{};
}
std::string addressText(const quendralConnection& con, const platform::NetAddress& addr) {
    return con.m_socket ? addr.toString() : std::string();
}

std::string escAmpCount(EscapeCall& c) {
    return format10Uint16(configOf(c.con()).M_uAMPCount);
}
// As the session will have it once the request goes ahead: a switch earlier in
// the text counts.
std::string escAutocommit(EscapeCall& c) {
    // value_or falls back to the session's flag only when no switch was noted. With the session at
    // true and a switch to false earlier in the text, the answer is false.
    return truth(c.rows().m_sessionSwitches.m_optAutoCommit.value_or(c.con().m_bAutoCommit));
}
std::string escDatabaseVersion(EscapeCall& c) {
    return configOf(c.con()).M_sDatabaseVersion;
}
std::string escDriverVersion(EscapeCall&) {
    return G_sVersionNumber.get();
}
std::string escGetLogLevel(EscapeCall& c) {
    return format10Uint64(c.con().logMask());
}
std::string escProgramName(EscapeCall& c) {
    return c.con().getOSProgramName();
}
std::string escSessionNumber(EscapeCall& c) {
    return format10Uint32(c.con().m_uSessionNumber);
}
std::string escSocketInfo(EscapeCall& c) {
    const quendralConnection& con = c.con();
    // The labels stay even without a socket, when nothing follows local= and remote=. orig is the
    // host name from the connection parameters, not the one finally connected to.
    return "socket orig=" + con.m_params->M_sHostName +
           " local=" + addressText(con, localAddressOf(con)) +
           " remote=" + addressText(con, remoteAddressOf(con)) +
           " connectattempts=" + formatText("%v", con.m_nConnectAttempts);
}
// Only sets a flag and gives no text. Once the whole text is translated,
// resolveLogonSequenceNumber puts the answer in its place: this session's number if nothing else
// is left, otherwise that of the control session of the connected job filed under the remaining
// text.
std::string escLogonSequenceNumber(EscapeCall& c) {
    c.rows().m_bLSN = true;
    return {};
}
// The lookup waits for resolveErrors, because the key to m_mapRequestToErrors is the translated
// text that remains around the clause, which is complete only after the scan.
std::string escGetErrors(EscapeCall& c) {
    c.rows().m_bGetErrors = true;
    return {};
}
// resolveWarnings later replaces the remaining text with the warnings of the live job filed under
// it, or with empty text when there is none.
std::string escGetWarnings(EscapeCall& c) {
    c.rows().m_bGetWarnings = true;
    return {};
}

// ---- QUENDRAL_PROVIDE ------------------------------------------------------------------------

// The keyword's answer and what it reaches (EscapeReach): the entry of
// QUENDRAL_PROVIDE leaves that to its keywords.
struct ProvideKeyword {
    // Compared with the upper-cased argument, so an entry must be spelled in capitals to be found.
    std::string_view sKeyword;
    // Must be kSession for an answer that reads the connection: toNativeSQLKept may reuse a
    // translation marked kRequest, and the answer in it would go stale.
    EscapeReach reach;
    // A plain function pointer, so the lambdas in the table can capture nothing and must return
    // std::string exactly.
    std::string (*fn)(EscapeCall&);
};

constexpr EscapeReach kRequest = EscapeReach::kRequest;
constexpr EscapeReach kSession = EscapeReach::kSession;

// clang-format off
constexpr ProvideKeyword kProvideKeywords[] = {
    {"HOST_ID", kSession, [](EscapeCall& c) { return format10Uint16(c.con().m_uHostID); }},
    {"GOVERNED", kSession, [](EscapeCall& c) { return truth(c.con().m_params->M_bGovern); }},
    {"LOCAL_PORT", kSession, [](EscapeCall& c) {
         return c.con().m_socket ? portFromAddr(localAddressOf(c.con())) : std::string(); }},
    {"REMOTE_PORT", kSession, [](EscapeCall& c) {
         return c.con().m_socket ? portFromAddr(remoteAddressOf(c.con())) : std::string(); }},
    {"LOCAL_ADDRESS", kSession, [](EscapeCall& c) {
         return c.con().m_socket ? hostFromAddr(localAddressOf(c.con())) : std::string(); }},
    {"REMOTE_ADDRESS", kSession, [](EscapeCall& c) {
         // The connected host name and the slash come out even without a socket, with nothing
         // after the slash.
         return c.con().m_sConnectedHostName + "/" +
                (c.con().m_socket ? hostFromAddr(remoteAddressOf(c.con())) : std::string()); }},
    {"RNP_ACTIVE", kSession, [](EscapeCall& c) { return truth(c.con().m_bRNPActive); }},
    {"REDRIVE_ACTIVE", kSession, [](EscapeCall& c) { return truth(c.con().m_bRedriveActive); }},
    {"LOB_SUPPORT", kRequest, [](EscapeCall& c) { return truth(c.rows().m_bUseLOB); }},
    {"SIP_SUPPORT", kRequest, [](EscapeCall& c) { return truth(c.rows().m_bWantSIP); }},
    {"CONNECTION_ID", kSession, [](EscapeCall& c) { return c.con().m_sConnectionID; }},
    {"GATEWAY_CONFIG", kSession, [](EscapeCall& c) {
         return gtwConfigToJSON(gtwConfigOf(c.con())); }},
    {"CONFIG_RESPONSE", kSession, [](EscapeCall& c) { return configToJSON(configOf(c.con())); }},
    {"TRANSACTION_MODE", kSession, [](EscapeCall& c) {
         // The explicit std::string fixes the lambda's return type; a bare conditional would
         // return const char* and not convert to the table's pointer type.
         return std::string(c.con().isAnsiMode() ? "ANSI" : "QUEN"); }},
    {"JAVA_CHARSET_NAME", kRequest, [](EscapeCall&) { return std::string("UTF8"); }},
    {"SESSION_CHARSET_NAME", kRequest, [](EscapeCall&) { return std::string("UTF8"); }},
    {"SESSION_CHARSET_CODE", kRequest, [](EscapeCall&) { return std::string("191"); }},
    {"ORIGINAL_HOSTNAME", kSession, [](EscapeCall& c) { return c.con().m_params->M_sHostName; }},
    {"DEFAULT_CONNECTION", kRequest, [](EscapeCall&) { return std::string("false"); }},
    {"USES_CHECK_WORKLOAD", kSession, [](EscapeCall& c) {
         const config& cfg = configOf(c.con());
         // Workload check support alone is not enough. With support at 1, an ungoverned session
         // and fail-fast at 0 the answer is false; either a governed session or fail-fast at 1
         // makes it true.
         return truth(cfg.M_uCheckWorkloadSupport >= 1 &&
                      (c.con().m_params->M_bGovern || cfg.M_uQNWMFailFastSupport >= 1)); }},
    {"REQUEST_SCOPE_SEND_ONLY", kRequest, [](EscapeCall& c) {
         // On an EXPORT partition this flag also lets the scanner pass the trailing binary block
         // on unscanned, so the clause has to stand before that block.
         c.rows().m_bSendOnly = true;
         return std::string(); }},
    {"REQUEST_SCOPE_RECEIVE_ONLY", kRequest, [](EscapeCall& c) {
         c.rows().m_bReceiveOnly = true;
         return std::string(); }},
    {"REQUEST_SCOPE_REFRESH_RSMD", kRequest, [](EscapeCall& c) {
         c.rows().m_byRPO = 'B';
         return std::string(); }},
    {"REQUEST_SCOPE_LOB_SUPPORT_OFF", kRequest, [](EscapeCall& c) {
         // Clauses run in text order, so a LOB_SUPPORT after this one answers false while one
         // before it still gives the earlier value.
         c.rows().m_bUseLOB = false;
         return std::string(); }},
    {"REQUEST_SCOPE_SIP_SUPPORT_OFF", kRequest, [](EscapeCall& c) {
         c.rows().m_bWantSIP = false;
         c.rows().m_bSendSIP = false;
         return std::string(); }},
};
// clang-format on

std::string escProvide(EscapeCall& c) {
    // Makes the keyword case-insensitive; the error message below still shows the argument as
    // written.
    const std::string sKeyword = toUpperUTF8(c.a[0]);
    for (const ProvideKeyword& k : kProvideKeywords)
        if (k.sKeyword == sKeyword) {
            // QUENDRAL_PROVIDE itself is listed as kRequest, so without this call an answer such
            // as LOCAL_PORT would not count as reaching the session.
            noteReach(c, k.reach);
            return k.fn(c);
        }
    c.err = c.con().makeDriverError(
        std::nullopt, "Unrecognized argument %v for escape function QUENDRAL_PROVIDE", c.a[0]);
    return {};
}

// The sequence number, error and warning entries only set request flags, yet are kSession because
// the tail checks then answer from the connection's number, jobs and error map.
constexpr EscapeOutputEntry kInformation[] = {
    {"QUENDRAL_AMP_COUNT", escAmpCount, kSession},
    {"QUENDRAL_AUTOCOMMIT", escAutocommit, kSession},
    {"QUENDRAL_DATABASE_VERSION", escDatabaseVersion, kSession},
    {"QUENDRAL_DRIVER_VERSION", escDriverVersion, kSession},
    {"QUENDRAL_GETLOGLEVEL", escGetLogLevel, kSession},
    {"QUENDRAL_PROGRAM_NAME", escProgramName, kSession},
    {"QUENDRAL_SESSION_NUMBER", escSessionNumber, kSession},
    {"QUENDRAL_SOCKET_INFO", escSocketInfo, kSession},
    {"QUENDRAL_LOGON_SEQUENCE_NUMBER", escLogonSequenceNumber, kSession},
    {"QUENDRAL_GET_ERRORS", escGetErrors, kSession},
    {"QUENDRAL_GET_WARNINGS", escGetWarnings, kSession},
    {"QUENDRAL_PROVIDE", escProvide, kRequest},  // its keywords say what they reach
};

}  // namespace

std::span<const EscapeOutputEntry> informationOutputs() {
    return kInformation;
}

}  // namespace quendralsql
