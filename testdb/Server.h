// quendral-testdb: a small database server for tests. It listens on 127.0.0.1 and ::1 on a
// plain database port and a TLS port with the "GET /gateway" WebSocket upgrade, serves each
// connection on its own thread, runs SQL through SQLite, journals what it receives and can
// be told to misbehave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testdb/Acceptor.h"
#include "testdb/BulkDrain.h"
#include "testdb/BulkLoad.h"
#include "testdb/Journal.h"
#include "testdb/LogonSequence.h"
#include "testdb/Settings.h"

namespace testdb {

class TlsContext;

struct ServerOptions {
    std::uint16_t m_uDbsPort = 0;    // 0 picks a free port
    std::uint16_t m_uHttpsPort = 0;  // 0 picks a free port
    bool m_bHttps = true;
    std::string m_sTlsCert;  // PEM files; both empty: a self-signed certificate
    std::string m_sTlsKey;
    std::map<std::string, std::string> m_mapUsers;  // user name -> password
    // LDAP logons: the capabilities the server answers a client's offer with (its offer
    // masked with them): 0x1D one-token form, 0x15 two-token form, 0 legacy form.
    std::uint32_t m_uLdapCapabilities = 0x1D;
    std::vector<std::uint8_t> m_abyJwtKey;  // JWT logons: the HS256 key; empty refuses them
    bool m_bTrust = false;  // serve requests on sessions that only exchanged the Config message
    Settings m_settings;
    std::string m_sJournalPath;
    // journal().entries() keeps what was received (in-process tests read it); a server that
    // only journals to m_sJournalPath turns it off, so its memory stays bounded
    bool m_bJournalInMemory = true;
    std::string m_sDatabaseFile;  // empty: a fresh database removed at stop()
    AcceptorFactory m_acceptorFactory;
    bool m_bLog = true;  // log lines on standard error
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::expected<void, std::string> start();
    // Closes the listeners and every connection and waits for their threads.
    void stop();

    std::uint16_t dbsPort() const { return m_uDbsPort; }
    std::uint16_t httpsPort() const { return m_uHttpsPort; }
    Journal& journal() { return m_journal; }
    // Connections accepted and not yet ended.
    std::size_t openConnections() const;

    // Misbehaviour rules, replaceable while the server runs; they apply to messages
    // received from then on.
    void setRules(std::vector<Rule> aRules);
    void addRule(Rule rule);
    // Rules matching one received message (fired rules with a count are used up).
    std::vector<Rule> matchRules(int nConnection, int nMessage, std::uint8_t uKind,
                                 const std::string& sText);

    // Settings for a new connection (a copy, so that a running session sees one version).
    Settings settings() const;
    void setSettings(Settings s);

    const ServerOptions& options() const { return m_options; }
    const std::string& databaseFile() const { return m_sDatabaseFile; }
    std::atomic<bool>& stopping() { return m_bStopping; }
    std::uint32_t nextSessionNumber() { return m_uNextSession++; }
    LogonSequences& logonSequences() { return m_logonSequences; }
    LoadRegistry& loads() { return m_loads; }
    DrainRegistry& drains() { return m_drains; }
    void log(int nConnection, const std::string& sLine);

private:
    struct Connection {
        std::thread m_thread;
        int m_fd = -1;
        std::atomic<bool> m_bDone{false};
    };
    void acceptLoop();
    // Joins the threads of the connections that have ended; once none is left open, gives
    // the memory the sessions freed back to the system.
    void reapEndedConnections();
    void serve(Connection& conn, int nConnection, bool bTls);

    ServerOptions m_options;
    Journal m_journal;
    std::unique_ptr<TlsContext> m_pTls;
    std::vector<int> m_aDbsListeners;
    std::vector<int> m_aHttpsListeners;
    std::uint16_t m_uDbsPort = 0;
    std::uint16_t m_uHttpsPort = 0;
    std::string m_sDatabaseFile;
    std::string m_sTempDir;
    std::atomic<bool> m_bStopping{false};
    std::atomic<std::uint32_t> m_uNextSession{1000};
    std::thread m_acceptThread;
    bool m_bStarted = false;
    LogonSequences m_logonSequences;
    LoadRegistry m_loads{m_logonSequences};
    DrainRegistry m_drains;

    mutable std::mutex m_mutex;  // guards the members below
    std::list<Connection> m_listConnections;
    int m_nConnections = 0;
    Settings m_settings;
    std::vector<Rule> m_aRules;
    std::mutex m_mutexLog;
};

}  // namespace testdb
