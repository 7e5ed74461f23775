// Logging at every level (mask 15) through a Kerberos logon with a ticket from a KDC on
// loopback: the log holds neither the logon data nor any 8-byte window of the session key of
// the system Kerberos context the logon built.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gssp2gss/gss_internal.h"
#include "krb5_realm.h"
#include "log_secrets.h"
#include "qngss/qngss_api.h"
#include "qngss/quensso.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "testdb_process.h"

using namespace quendralsql;
using namespace log_secrets;

namespace {

// The session key of the system Kerberos context behind the session's security context.
Bytes kerberosSessionKey(quendralConnection& con, const std::string& sMech) {
    if (!sMech.starts_with("KRB5") || con.m_pSecurity == nullptr)
        return {};
    const auto* pCtx =
        static_cast<const Gssp2gssCtx*>(qngss_INT_GetRealStruct(con.m_pSecurity->context_hdl));
    if (pCtx == nullptr || pCtx->phGssContext == nullptr)
        return {};
    OM_uint32 uMinor = 0;
    gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
    if (gss_inquire_sec_context_by_oid(&uMinor, static_cast<gss_ctx_id_t>(pCtx->phGssContext),
                                       GSS_C_INQ_SSPI_SESSION_KEY, &set) != GSS_S_COMPLETE ||
        set == GSS_C_NO_BUFFER_SET || set->count == 0)
        return {};
    const auto* p = static_cast<const std::uint8_t*>(set->elements[0].value);
    Bytes key(p, p + set->elements[0].length);
    gss_release_buffer_set(&uMinor, &set);
    return key;
}

TEST(LogonLogSecretsKrb5, LogonDataAndSessionKeyAreNotLogged) {
    ASSERT_TRUE(std::filesystem::exists(e2e::kProgram)) << e2e::kProgram << " is not built";
    installQuenssoShim();
    // The KDC is part of what is tested: a realm that cannot start is a failure.
    e2e::KerberosRealm realm;
    auto started = realm.start("alice", {"QUENDRAL/" + e2e::serviceHost()});
    ASSERT_TRUE(started) << started.error();
    e2e::ServerProcess server({});
    ASSERT_NE(server.dbsPort(), 0u);
    // The principal and realm are no secret (the ticket names them); the logon data behind
    // them is, and goes only wrapped.
    const std::string sLogonData = "user=bob profile=\"Night-Shift-Prof\"";
    const LogonCase c{
        "Kerberos",
        {{"logmech", "KRB5"},
         {"logdata", std::string("alice@") + e2e::KerberosRealm::kRealm + " " + sLogonData},
         {"host", "127.0.0.1"},
         {"dbs_port", std::to_string(server.dbsPort())}},
        "KRB5",
        {sLogonData, "Night-Shift-Prof"}};
    expectNoSecret(c, logOnAndOff(c.mapParams, kerberosSessionKey));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
