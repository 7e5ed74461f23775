// The same 100,000 rows of (INTEGER, VARCHAR(24)) into quendral-testdb
// through the host interface (goCreateRows with one bind buffer of all the
// rows), once as a BulkFill job ({fn quendral_require_bulkfill}: its own
// control and data sessions, rows dealt round robin, BEGIN / END LOADING)
// and once as a plain batch INSERT, in the same iteration, against the same
// server (QN2 logons, no TLS).
//
// Set-up per iteration: the two tables are dropped and made again empty.
// The bind buffer is built once. The benchmark's own time is the BulkFill
// load's (manual time).
//
// Counters: bulkfill_ms and batch_ms (wall time of one execution each),
// speedup (batch time / BulkFill time: above 1 when BulkFill is faster),
// bulkfill_cpu_ns_per_row and batch_cpu_ns_per_row (this process's user and
// system CPU per row: the client's share, the server is a process of its
// own), and rows (the rows each load reported).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LoadRows.h"
#include "e2e/testdb_process.h"

namespace {

using loadrows::bindBuffer;
using loadrows::kPassword;
using loadrows::kUser;
using loadrows::params;

constexpr std::uint32_t kRows = 100000;
constexpr std::uint32_t kSessions = 4;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

struct Timed {
    double dWallSeconds = 0;
    double dCpuSeconds = 0;
    std::uint64_t uRows = 0;
};

// One execution of the text with the rows; its error text in *psError.
Timed timedRun(testsupport::HostSession& h, const std::string& sText,
               const std::vector<std::uint8_t>& aby, std::string* psError) {
    const double dCpu = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = h.run(sText, aby);
    const auto t1 = std::chrono::steady_clock::now();
    Timed t;
    t.dCpuSeconds = cpuSeconds() - dCpu;
    t.dWallSeconds = std::chrono::duration<double>(t1 - t0).count();
    t.uRows = out.uActivityCount;
    if (!out.sError.empty())
        *psError = sText + ": " + out.sError;
    else if (t.uRows != kRows)
        *psError = sText + ": " + std::to_string(t.uRows) + " rows reported";
    return t;
}

// Both tables dropped and made again; an error text, empty on success.
std::string setUp(testsupport::HostSession& h) {
    for (const char* s : {"DROP TABLE bulk_rows", "DROP TABLE batch_rows"})
        (void)h.run(s);
    for (const char* s : {"CREATE TABLE bulk_rows (a INTEGER, b VARCHAR(24))",
                          "CREATE TABLE batch_rows (a INTEGER, b VARCHAR(24))"})
        if (const auto out = h.run(s); !out.sError.empty())
            return out.sError;
    return {};
}

void BM_BulkFillVsBatchInsert(benchmark::State& state) {
    e2e::ServerProcess server({"--user", std::string(kUser) + ":" + kPassword});
    if (server.dbsPort() == 0) {
        state.SkipWithError("quendral-testdb did not start");
        return;
    }
    testsupport::HostSession h(params(server.dbsPort()));
    if (!h.connected()) {
        state.SkipWithError(("connect: " + h.error()).c_str());
        return;
    }
    const std::vector<std::uint8_t> aby = bindBuffer(kRows);
    const std::string sBulk = "{fn quendral_require_bulkfill}{fn quendral_sessions(" +
                              std::to_string(kSessions) + ")}INSERT INTO bulk_rows VALUES (?, ?)";
    const std::string sBatch = "INSERT INTO batch_rows VALUES (?, ?)";
    Timed bulk, batch;
    std::uint64_t uIterations = 0;
    std::string sError;
    for (auto _ : state) {
        sError = setUp(h);
        if (sError.empty()) {
            const Timed b = timedRun(h, sBulk, aby, &sError);
            const Timed p = sError.empty() ? timedRun(h, sBatch, aby, &sError) : Timed{};
            bulk.dWallSeconds += b.dWallSeconds;
            bulk.dCpuSeconds += b.dCpuSeconds;
            batch.dWallSeconds += p.dWallSeconds;
            batch.dCpuSeconds += p.dCpuSeconds;
            bulk.uRows = b.uRows;
            // The iteration's time is the BulkFill load's alone.
            state.SetIterationTime(b.dWallSeconds);
        }
        if (!sError.empty()) {
            state.SkipWithError(sError.c_str());
            break;
        }
        ++uIterations;
    }
    if (uIterations == 0)
        return;
    const double n = static_cast<double>(uIterations);
    const double dRows = static_cast<double>(kRows) * n;
    state.counters["bulkfill_ms"] = bulk.dWallSeconds * 1e3 / n;
    state.counters["batch_ms"] = batch.dWallSeconds * 1e3 / n;
    state.counters["speedup"] = batch.dWallSeconds / bulk.dWallSeconds;
    state.counters["bulkfill_cpu_ns_per_row"] = bulk.dCpuSeconds * 1e9 / dRows;
    state.counters["batch_cpu_ns_per_row"] = batch.dCpuSeconds * 1e9 / dRows;
    state.counters["rows"] = static_cast<double>(bulk.uRows);
}
BENCHMARK(BM_BulkFillVsBatchInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
