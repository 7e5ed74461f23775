// A throw-away MIT Kerberos realm on loopback for end-to-end tests, run without root:
// everything lives in a temporary directory with its own krb5.conf and kdc.conf, the
// database is made with kdb5_util, principals and keytabs with kadmin.local, and the KDC
// runs in the foreground on a free port until the realm object goes.
//
// start() sets KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME and KRB5_KTNAME in the test's
// own environment (the driver loads the system Kerberos library in this process, and
// child servers inherit them). A realm that cannot be made is an error, never a skip.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "platform/TcpConnection.h"

namespace e2e {

// The host part of the service principal: what the driver finds for 127.0.0.1.
inline std::string serviceHost() {
    auto names = platform::lookupAddr("127.0.0.1");
    std::string s = names && !names->empty() ? names->front() : "127.0.0.1";
    while (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

class KerberosRealm {
public:
    static constexpr const char* kRealm = "QUENDRAL.TEST";

    KerberosRealm() = default;
    ~KerberosRealm() {
        m_pKdc.reset();
        if (!m_sDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_sDir, ec);
        }
    }
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    // Makes the realm with the user principal and one service principal per name given
    // (each with a keytab of its own, see keytab()), starts the KDC and gets the user a
    // ticket-granting ticket from its keytab.
    std::expected<void, std::string> start(const std::string& sUser,
                                           const std::vector<std::string>& aServices) {
        char szDir[] = "/tmp/qsql-krb5-XXXXXX";
        if (mkdtemp(szDir) == nullptr) {
            return std::unexpected("cannot make a temporary directory");
        }
        m_sDir = szDir;
        const int nPort = freePort();
        if (nPort <= 0) {
            return std::unexpected("no free loopback port for the KDC");
        }
        m_nPort = nPort;
        if (auto r = writeProfiles(); !r) {
            return r;
        }
        setenv("KRB5_CONFIG", path("krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", path("kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + path("ccache")).c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + keytab(aServices.empty() ? "" : aServices[0])).c_str(), 1);
        setenv("KRB5RCACHETYPE", "none", 1);

        if (auto r = run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P",
                          "stash-only-test-master"});
            !r) {
            return r;
        }
        std::vector<std::string> aPrincipals = aServices;
        aPrincipals.push_back(sUser);
        for (const auto& p : aPrincipals) {
            if (auto r = admin("addprinc -randkey " + p); !r) {
                return r;
            }
            if (auto r = admin("ktadd -k " + keytab(p) + " " + p); !r) {
                return r;
            }
        }
        m_pKdc = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", kRealm},
            std::vector<std::string>{}, true);
        if (!m_pKdc->started() || !waitForKdc()) {
            std::string sOut;
            m_pKdc->wait(std::chrono::seconds(1), &sOut);
            return std::unexpected("the KDC did not start: " + sOut + kdcLog());
        }
        return kinit(sUser);
    }

    // A ticket-granting ticket for the user in the default credential cache.
    std::expected<void, std::string> kinit(const std::string& sUser) {
        return run({"/usr/bin/kinit", "-k", "-t", keytab(sUser), sUser + "@" + kRealm});
    }

    std::string path(const std::string& sName) const { return m_sDir + "/" + sName; }
    // The keytab that holds the keys of one principal.
    std::string keytab(const std::string& sPrincipal) const {
        std::string s = sPrincipal;
        for (char& c : s) {
            if (c == '/' || c == '@') {
                c = '_';
            }
        }
        return path(s + ".keytab");
    }
    // An empty credential cache (a session without a ticket).
    std::string emptyCache() const { return "FILE:" + path("no-ticket-ccache"); }

private:
    static int freePort() {
        for (int nTry = 0; nTry < 20; ++nTry) {
            const int t = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof a;
            int nPort = 0;
            if (t >= 0 && bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                getsockname(t, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
                nPort = ntohs(a.sin_port);
            }
            if (t >= 0) {
                close(t);
            }
            // The KDC listens on UDP too: the port must be free there as well.
            const int u = socket(AF_INET, SOCK_DGRAM, 0);
            bool bUdp = false;
            if (u >= 0 && nPort > 0) {
                a.sin_port = htons(static_cast<std::uint16_t>(nPort));
                bUdp = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            }
            if (u >= 0) {
                close(u);
            }
            if (bUdp) {
                return nPort;
            }
        }
        return -1;
    }

    std::expected<void, std::string> writeProfiles() {
        const std::string sPort = std::to_string(m_nPort);
        std::ofstream krb5(path("krb5.conf"));
        krb5 << "[libdefaults]\n"
             << "  default_realm = " << kRealm << "\n"
             << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
             << "  dns_canonicalize_hostname = false\n  rdns = false\n"
             << "  udp_preference_limit = 1\n"
             << "[realms]\n  " << kRealm << " = {\n    kdc = 127.0.0.1:" << sPort << "\n  }\n";
        std::ofstream kdc(path("kdc.conf"));
        kdc << "[kdcdefaults]\n"
            << "  kdc_listen = 127.0.0.1:" << sPort << "\n"
            << "  kdc_tcp_listen = 127.0.0.1:" << sPort << "\n"
            << "[realms]\n  " << kRealm << " = {\n"
            << "    database_name = " << path("principal") << "\n"
            << "    key_stash_file = " << path("stash") << "\n"
            << "    acl_file = " << path("kadm5.acl") << "\n"
            << "    max_life = 1h\n"
            << "  }\n"
            << "[logging]\n  kdc = FILE:" << path("kdc.log") << "\n";
        std::ofstream acl(path("kadm5.acl"));
        krb5.close();
        kdc.close();
        acl.close();
        if (!krb5 || !kdc || !acl) {
            return std::unexpected("cannot write the realm's profiles in " + m_sDir);
        }
        return {};
    }

    std::expected<void, std::string> run(const std::vector<std::string>& aArgs) {
        std::string sOut;
        const int nStatus = runProgram(aArgs, {}, &sOut);
        if (nStatus != 0) {
            return std::unexpected(aArgs[0] + " failed (" + std::to_string(nStatus) + "): " + sOut);
        }
        return {};
    }

    std::expected<void, std::string> admin(const std::string& sQuery) {
        return run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", sQuery});
    }

    bool waitForKdc() {
        for (int i = 0; i < 100; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(m_nPort));
            const bool bUp = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (bUp) {
                return true;
            }
            usleep(100 * 1000);
        }
        return false;
    }

    std::string kdcLog() const {
        std::ifstream in(path("kdc.log"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string m_sDir;
    int m_nPort = 0;
    std::unique_ptr<ChildProcess> m_pKdc;
};

}  // namespace e2e
