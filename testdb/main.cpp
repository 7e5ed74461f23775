// quendral-testdb [--dbs-port N] [--https-port N] [--tls-cert FILE --tls-key FILE]
//                 [--user NAME:PASSWORD]... [--trust] [--config FILE] [--journal FILE]
//                 [--jwt-key FILE] [--ldap-form one-token|two-token|legacy]
//
// Serves until SIGTERM (or SIGINT). The first line on standard output is
// "listening dbs=PORT https=PORT".
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "testdb/LogonMechanisms.h"
#include "testdb/Server.h"

namespace {

int usage(const std::string& sError) {
    std::fprintf(stderr,
                 "quendral-testdb: %s\nusage: quendral-testdb [--dbs-port N] [--https-port N] "
                 "[--tls-cert FILE --tls-key FILE] [--user NAME:PASSWORD]... [--trust] "
                 "[--config FILE] [--journal FILE] [--jwt-key FILE] "
                 "[--ldap-form one-token|two-token|legacy]\n",
                 sError.c_str());
    return 2;
}

bool parsePort(const std::string& s, std::uint16_t& uPort) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long n = std::stoul(s);
    if (n > 65535) {
        return false;
    }
    uPort = static_cast<std::uint16_t>(n);
    return true;
}

int run(int argc, char** argv) {
    testdb::ServerOptions options;
    // the program's journal is its --journal file; nothing reads one in memory
    options.m_bJournalInMemory = false;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        auto value = [&](std::string& sOut) {
            if (i + 1 >= argc) {
                return false;
            }
            sOut = argv[++i];
            return true;
        };
        std::string sValue;
        if (sArg == "--trust") {
            options.m_bTrust = true;
        } else if (sArg == "--dbs-port" || sArg == "--https-port") {
            std::uint16_t uPort = 0;
            if (!value(sValue) || !parsePort(sValue, uPort)) {
                return usage(sArg + " needs a port number");
            }
            (sArg == "--dbs-port" ? options.m_uDbsPort : options.m_uHttpsPort) = uPort;
        } else if (sArg == "--tls-cert") {
            if (!value(options.m_sTlsCert)) {
                return usage("--tls-cert needs a file");
            }
        } else if (sArg == "--tls-key") {
            if (!value(options.m_sTlsKey)) {
                return usage("--tls-key needs a file");
            }
        } else if (sArg == "--journal") {
            if (!value(options.m_sJournalPath)) {
                return usage("--journal needs a file");
            }
        } else if (sArg == "--user") {
            const std::size_t uColon = value(sValue) ? sValue.find(':') : std::string::npos;
            if (uColon == std::string::npos || uColon == 0) {
                return usage("--user needs NAME:PASSWORD");
            }
            options.m_mapUsers[sValue.substr(0, uColon)] = sValue.substr(uColon + 1);
        } else if (sArg == "--jwt-key") {
            if (!value(sValue)) {
                return usage("--jwt-key needs a file");
            }
            std::ifstream f(sValue, std::ios::binary);
            if (f) {
                options.m_abyJwtKey.assign(std::istreambuf_iterator<char>(f),
                                           std::istreambuf_iterator<char>());
            }
            if (options.m_abyJwtKey.empty()) {
                return usage("cannot read a key from " + sValue);
            }
        } else if (sArg == "--ldap-form") {
            if (!value(sValue)) {
                return usage("--ldap-form needs one-token, two-token or legacy");
            }
            if (sValue == "one-token") {
                options.m_uLdapCapabilities = 0x1D;
            } else if (sValue == "two-token") {
                options.m_uLdapCapabilities = 0x15;
            } else if (sValue == "legacy") {
                options.m_uLdapCapabilities = 0;
            } else {
                return usage("--ldap-form needs one-token, two-token or legacy");
            }
        } else if (sArg == "--config") {
            if (!value(sValue)) {
                return usage("--config needs a file");
            }
            std::ifstream f(sValue);
            if (!f) {
                return usage("cannot read " + sValue);
            }
            const nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
            if (j.is_discarded()) {
                return usage(sValue + " is not valid JSON");
            }
            if (auto r = testdb::applySettingsJson(options.m_settings, j); !r) {
                return usage(sValue + ": " + r.error());
            }
        } else {
            return usage("unknown argument " + sArg);
        }
    }
    if (options.m_sTlsCert.empty() != options.m_sTlsKey.empty()) {
        return usage("--tls-cert and --tls-key go together");
    }
    // Logons run over the server's list of mechanisms, directly or negotiated.
    options.m_acceptorFactory = testdb::logonAcceptorFactory(testdb::logonMechanisms(options),
                                                             options.m_settings.m_mapMechPolicy);

    // Each connection has a thread of its own; left to itself the allocator gives many of
    // them an arena, each holding freed memory of its own, and the server's memory then
    // grows with the number of connections that ever ran at once. A few arenas serve it.
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 4);
    // Large blocks (values, messages, responses) are mapped for themselves and go back to the
    // system when freed; left to itself the allocator raises this bound to the largest block
    // freed so far, and keeps such blocks in its arenas from then on.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

    // SIGTERM and SIGINT are taken by sigwait below; block them before any thread starts
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    testdb::Server server(std::move(options));
    if (auto r = server.start(); !r) {
        std::fprintf(stderr, "quendral-testdb: %s\n", r.error().c_str());
        return 1;
    }
    std::printf("listening dbs=%u https=%u\n", static_cast<unsigned>(server.dbsPort()),
                static_cast<unsigned>(server.httpsPort()));
    std::fflush(stdout);
    int nSignal = 0;
    sigwait(&set, &nSignal);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quendral-testdb: %s\n", e.what());
        return 1;
    }
}
