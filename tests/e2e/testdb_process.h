// The quendral-testdb program run as its own process for end-to-end tests, with its first
// output line ("listening dbs=N https=M") read.
#ifndef TESTS_E2E_TESTDB_PROCESS_H
#define TESTS_E2E_TESTDB_PROCESS_H

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "e2e/child_process.h"

namespace e2e {

inline const std::string kProgram = std::string(QSQL_BINARY_DIR) + "/testdb/quendral-testdb";

// The entries of the program's journal file (--journal), in the order received.
inline std::vector<nlohmann::json> journalEntries(const std::string& sPath) {
    std::vector<nlohmann::json> a;
    std::ifstream in(sPath);
    for (std::string sLine; std::getline(in, sLine);) {
        auto j = nlohmann::json::parse(sLine, nullptr, false);
        if (!j.is_discarded())
            a.push_back(std::move(j));
    }
    return a;
}

// A rule that has the server hold back the reply to a Start whose text holds sTextContains
// for nMs; bAbortable: an Abort of the request ends the hold (3110).
inline nlohmann::json heldReply(const std::string& sTextContains, int nMs, bool bAbortable) {
    return {{"action", "delay"},
            {"delay_ms", nMs},
            {"abortable", bAbortable},
            {"kind", "Start"},
            {"text_contains", sTextContains}};
}

class ServerProcess {
public:
    // The program with these arguments; aEnv adds "NAME=value" entries to its environment.
    explicit ServerProcess(std::vector<std::string> aArgs,
                           const std::vector<std::string>& aEnv = {})
        : m_child(withProgram(std::move(aArgs)), aEnv) {
        readPorts();
    }
    // The same with the arguments where the caller keeps them (see ChildProcess).
    static std::unique_ptr<ServerProcess> withArgumentsKept(std::span<const char* const> apszArgs) {
        return std::unique_ptr<ServerProcess>(new ServerProcess(Kept{}, apszArgs));
    }

    unsigned dbsPort() const { return m_uDbsPort; }
    unsigned httpsPort() const { return m_uHttpsPort; }
    pid_t pid() const { return m_child.pid(); }

    // SIGTERM, then the exit status.
    int stop() { return m_child.stop(); }

private:
    struct Kept {};
    ServerProcess(Kept, std::span<const char* const> apszArgs)
        : m_child(withProgram(apszArgs), {}) {
        readPorts();
    }

    static std::vector<std::string> withProgram(std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), kProgram);
        return aArgs;
    }
    static std::vector<const char*> withProgram(std::span<const char* const> apszArgs) {
        std::vector<const char*> apsz{kProgram.c_str()};
        apsz.insert(apsz.end(), apszArgs.begin(), apszArgs.end());
        return apsz;
    }

    void readPorts() {
        const std::string sLine = m_child.readLine(std::chrono::seconds(30));
        unsigned uDbs = 0;
        unsigned uHttps = 0;
        if (std::sscanf(sLine.c_str(), "listening dbs=%u https=%u", &uDbs, &uHttps) == 2) {
            m_uDbsPort = uDbs;
            m_uHttpsPort = uHttps;
        }
    }

    ChildProcess m_child;
    unsigned m_uDbsPort = 0;
    unsigned m_uHttpsPort = 0;
};

}  // namespace e2e

#endif  // TESTS_E2E_TESTDB_PROCESS_H
