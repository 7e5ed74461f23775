// What the test database's stored-value rules cost: the same 100,000 rows of a mixed table
// (INTEGER, SMALLINT, BYTEINT, BIGINT, FLOAT, DECIMAL(18,2), NUMBER(12,3), VARCHAR(40),
// CHAR(8), DATE, TIMESTAMP(0)) as a plain batch INSERT and as a BulkFill load, through the host
// interface into two quendral-testdb programs: one that decides every value by its column's
// rules (the default), one that stores the values as they come ("value_checks": false: no
// checks, nothing rounded or cut). Each iteration runs both operations on both programs, the
// programs in turns, so that the load of the machine falls on both alike.
//
// Counters, each the median over the iterations of the iteration's ratio, with the rules over
// without them (the aim: at most 1.10): batch_ratio and load_ratio of the wall time;
// batch_cpu_ratio and load_cpu_ratio of the CPU time of both processes (this one and the
// server), which the load of the machine disturbs less; batch_server_cpu_ratio and
// load_server_cpu_ratio of the server program's alone. And the mean wall times in ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LoadRows.h"
#include "e2e/testdb_process.h"

namespace {

using loadrows::kPassword;
using loadrows::kUser;
using loadrows::params;
using testsupport::HostBindBuffer;
using testsupport::HostSession;
using testsupport::HostValue;

constexpr std::uint32_t kRows = 100000;
constexpr const char* kColumns =
    "(k INTEGER, s SMALLINT, y BYTEINT, b BIGINT, f FLOAT, d DECIMAL(18,2), n NUMBER(12,3), "
    "v VARCHAR(40), c CHAR(8), dt DATE, ts TIMESTAMP(0))";
constexpr const char* kMarkers = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::vector<std::uint8_t> mixedRows() {
    HostBindBuffer b;
    for (std::uint32_t k = 1; k <= kRows; ++k) {
        const auto n = static_cast<std::int32_t>(k);
        const std::string sDay = std::to_string(10 + k % 18);
        b.row({HostValue::integer(n), HostValue::integer(n % 30000 - 15000),
               HostValue::integer(n % 200 - 100),
               HostValue::bigint(std::int64_t{k} * 1000003 - 50000000000),
               HostValue::floating(k / 8.0),
               HostValue::counted('M', std::to_string(k * 37) + "." + std::to_string(k % 90 + 10)),
               HostValue::counted('M', std::to_string(k % 999999) + ".125"),
               HostValue::text("row-" + std::to_string(k * 7919u)),
               HostValue::text("c" + std::to_string(k % 1000)),
               HostValue::counted('U', "2024-02-" + sDay),
               HostValue::counted('X', "2024-03-" + sDay + " 10:11:12")});
    }
    return b.bytes();
}

// The CPU seconds (user and system) of a process so far.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string sStat;
    std::getline(in, sStat);
    // the fields after the command name, which is in parentheses
    std::istringstream fields(sStat.substr(sStat.rfind(')') + 2));
    std::string sField;
    unsigned long long uUser = 0;
    unsigned long long uSystem = 0;
    for (int i = 3; fields >> sField; ++i) {
        if (i == 14) {
            uUser = std::stoull(sField);
        } else if (i == 15) {
            uSystem = std::stoull(sField);
            break;
        }
    }
    return static_cast<double>(uUser + uSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

struct Cost {
    double dWall = 0;
    double dServerCpu = 0;
    double dCpu = 0;  // this process's and the server's
};

double median(std::vector<double> a) {
    std::sort(a.begin(), a.end());
    return a.empty() ? 0 : a[a.size() / 2];
}

// One program, a session to it and its two tables.
class Target {
public:
    explicit Target(bool bRules)
        : m_sConfig("/tmp/bench_stored_values_" + std::to_string(getpid()) +
                    (bRules ? "_rules" : "_plain") + ".json") {
        std::ofstream(m_sConfig) << (bRules ? "{}" : R"({"value_checks": false})");
        m_pServer = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{
            "--user", std::string(kUser) + ":" + kPassword, "--config", m_sConfig});
        if (m_pServer->dbsPort() != 0) {
            m_pSession = std::make_unique<HostSession>(params(m_pServer->dbsPort()));
        }
    }
    ~Target() {
        m_pSession.reset();
        m_pServer.reset();
        std::remove(m_sConfig.c_str());
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    std::string error() const {
        if (!m_pSession) {
            return "quendral-testdb did not start";
        }
        return m_pSession->connected() ? std::string() : "connect: " + m_pSession->error();
    }

    // Both tables made again, empty; an error text, empty on success.
    std::string setUp() {
        for (const char* s : {"DROP TABLE batch_rows", "DROP TABLE load_rows"}) {
            (void)m_pSession->run(s);
        }
        for (const char* s : {"batch_rows", "load_rows"}) {
            const auto out = m_pSession->run(std::string("CREATE TABLE ") + s + " " + kColumns);
            if (!out.sError.empty()) {
                return out.sError;
            }
        }
        return {};
    }

    // One execution of the text with the rows; its error text in *psError.
    Cost run(const std::string& sText, const std::vector<std::uint8_t>& aby, std::string* psError) {
        const double dServerCpu = processCpuSeconds(m_pServer->pid());
        const double dOwnCpu = ownCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = m_pSession->run(sText, aby);
        const auto t1 = std::chrono::steady_clock::now();
        Cost c;
        c.dWall = std::chrono::duration<double>(t1 - t0).count();
        c.dServerCpu = processCpuSeconds(m_pServer->pid()) - dServerCpu;
        c.dCpu = c.dServerCpu + ownCpuSeconds() - dOwnCpu;
        if (!out.sError.empty()) {
            *psError = sText + ": " + out.sError;
        } else if (out.uActivityCount != kRows) {
            *psError = sText + ": " + std::to_string(out.uActivityCount) + " rows reported";
        }
        return c;
    }

private:
    std::string m_sConfig;
    std::unique_ptr<e2e::ServerProcess> m_pServer;
    std::unique_ptr<HostSession> m_pSession;
};

void BM_StoredValueRules(benchmark::State& state) {
    Target rules(true);
    Target plain(false);
    for (const Target* p : {&rules, &plain}) {
        if (!p->error().empty()) {
            state.SkipWithError(p->error().c_str());
            return;
        }
    }
    const std::vector<std::uint8_t> aby = mixedRows();
    const std::string sBatch = std::string("INSERT INTO batch_rows VALUES ") + kMarkers;
    const std::string sLoad =
        std::string(
            "{fn quendral_require_bulkfill}{fn quendral_sessions(4)}INSERT INTO load_rows "
            "VALUES ") +
        kMarkers;
    // per operation, per iteration: the costs with the rules [0] and without [1]
    std::vector<std::array<Cost, 2>> aBatch;
    std::vector<std::array<Cost, 2>> aLoad;
    std::string sError;
    for (auto _ : state) {
        std::array<Cost, 2> batch;
        std::array<Cost, 2> load;
        // the programs in turns, each first in every other iteration
        for (int i = 0; i < 2 && sError.empty(); ++i) {
            const int nWhich = (static_cast<int>(aBatch.size()) + i) % 2;
            Target& t = nWhich == 0 ? rules : plain;
            sError = t.setUp();
            if (sError.empty()) {
                batch[static_cast<std::size_t>(nWhich)] = t.run(sBatch, aby, &sError);
            }
            if (sError.empty()) {
                load[static_cast<std::size_t>(nWhich)] = t.run(sLoad, aby, &sError);
            }
        }
        if (!sError.empty()) {
            state.SkipWithError(sError.c_str());
            break;
        }
        // the iteration's time is the rules' program's
        state.SetIterationTime(batch[0].dWall + load[0].dWall);
        aBatch.push_back(batch);
        aLoad.push_back(load);
    }
    if (aBatch.empty()) {
        return;
    }
    const auto ratios = [](const std::vector<std::array<Cost, 2>>& a, double Cost::*pd) {
        std::vector<double> aRatio;
        for (const auto& c : a) {
            aRatio.push_back(c[0].*pd / c[1].*pd);
        }
        return median(aRatio);
    };
    const auto meanMs = [](const std::vector<std::array<Cost, 2>>& a, std::size_t k) {
        double d = 0;
        for (const auto& c : a) {
            d += c[k].dWall;
        }
        return d * 1e3 / static_cast<double>(a.size());
    };
    state.counters["batch_ratio"] = ratios(aBatch, &Cost::dWall);
    state.counters["load_ratio"] = ratios(aLoad, &Cost::dWall);
    state.counters["batch_cpu_ratio"] = ratios(aBatch, &Cost::dCpu);
    state.counters["load_cpu_ratio"] = ratios(aLoad, &Cost::dCpu);
    state.counters["batch_server_cpu_ratio"] = ratios(aBatch, &Cost::dServerCpu);
    state.counters["load_server_cpu_ratio"] = ratios(aLoad, &Cost::dServerCpu);
    state.counters["batch_ms"] = meanMs(aBatch, 0);
    state.counters["batch_unchecked_ms"] = meanMs(aBatch, 1);
    state.counters["load_ms"] = meanMs(aLoad, 0);
    state.counters["load_unchecked_ms"] = meanMs(aLoad, 1);
}
BENCHMARK(BM_StoredValueRules)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
