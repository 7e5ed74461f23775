// Exporting 1M rows of (INTEGER, BIGINT, VARCHAR(32)) from quendral-testdb
// through the host interface (goCreateRows, goFetchRow, goFreePointer): the
// bulk export over its data sessions beside a plain SELECT of the same rows,
// in the same run, in spool and no-spool mode.
//
// Set-up (not timed): quendral-testdb (a QN2 user, 8 AMPs, 10,000 rows a
// block) fills the table once.
//
// Counters: plain_rows_per_s and drain_rows_per_s (the rate of each path),
// ratio (the export's rate / the plain rate), peak_rss_mb (peak resident set
// of this process while the export is read), start_rss_mb (where it starts)
// and drain_growth_mb (the peak less the start). The export holds at most one
// block per data session, so the growth stays near sessions x block size,
// whatever the number of rows.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <quendralsql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "HostFetch.h"
#include "ProcessMemory.h"
#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"

namespace {

// The sessions log on with QN2, which the linker keeps only when named.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

constexpr std::uint64_t kRows = 1000000;
constexpr const char* kSelect = "SELECT i, l, s FROM drain_rows ORDER BY i";

struct Database {
    std::unique_ptr<e2e::ServerProcess> server;
    std::string sParams;
};

std::string configFile(bool bNoSpool) {
    const std::string sPath = std::string(QSQL_BINARY_DIR) + "/bench_bulkdrain_" +
                              std::to_string(::getpid()) + (bNoSpool ? "_nospool" : "_spool") +
                              ".json";
    std::ofstream(sPath) << "{\"config\":{\"AMPCount\":8,\"BulkDrainNoSpoolSupport\":"
                         << (bNoSpool ? 1 : 0) << "},\"drain_block_rows\":10000}";
    return sPath;
}

std::uint64_t connect(const std::string& sParams) {
    char* pcError = nullptr;
    std::uint64_t uCon = 0;
    goCreateConnection(0, const_cast<char*>("bench"), const_cast<char*>(sParams.c_str()), &pcError,
                       &uCon);
    if (pcError) {
        std::fprintf(stderr, "connect: %s\n", pcError);
        std::exit(1);
    }
    return uCon;
}

std::uint64_t run(std::uint64_t uCon, const std::string& sText) {
    char* pcError = nullptr;
    std::uint64_t uRows = 0;
    char z = 'Z';
    goCreateRows(0, uCon, const_cast<char*>(sText.c_str()), 1, &z, &pcError, &uRows);
    if (pcError) {
        std::fprintf(stderr, "%s: %s\n", sText.c_str(), pcError);
        std::exit(1);
    }
    return uRows;
}

// Every row of the request fetched and freed; the number of rows.
std::uint64_t fetchAll(const std::string& sParams, const std::string& sText) {
    const std::uint64_t uCon = connect(sParams);
    const std::uint64_t uRows = run(uCon, sText);
    const std::uint64_t n =
        fetchEveryRow(uRows, [](const std::uint8_t*, std::int32_t nBytes, std::uint64_t) {
            benchmark::DoNotOptimize(nBytes);
        });
    char* pcError = nullptr;
    goCloseRows(0, uRows, &pcError);
    goCloseConnection(0, uCon, nullptr);
    return n;
}

Database& database(bool bNoSpool) {
    static Database s_aDb[2];
    Database& db = s_aDb[bNoSpool ? 1 : 0];
    if (db.server)
        return db;
    const std::string sConfig = configFile(bNoSpool);
    db.server = std::make_unique<e2e::ServerProcess>(
        std::vector<std::string>{"--user", "bench:Bench-Pass-31", "--config", sConfig});
    std::remove(sConfig.c_str());
    db.sParams = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(db.server->dbsPort()) +
                 "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"bench\","
                 "\"password\":\"Bench-Pass-31\"}";
    const std::uint64_t uCon = connect(db.sParams);
    char* pcError = nullptr;
    goCloseRows(0, run(uCon, "CREATE TABLE drain_rows (i INTEGER, l BIGINT, s VARCHAR(32))"),
                &pcError);
    goCloseRows(0,
                run(uCon,
                    "INSERT INTO drain_rows WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL "
                    "SELECT k + 1 FROM c WHERE k < " +
                        std::to_string(kRows) + ") SELECT k, k * 1000003, 'name-' || k FROM c"),
                &pcError);
    goCloseConnection(0, uCon, nullptr);
    return db;
}

void BM_BulkDrain(benchmark::State& state) {
    const bool bNoSpool = state.range(0) != 0;
    const Database& db = database(bNoSpool);
    double dPlainS = 0;
    double dDrainS = 0;
    double dPeak = 0;
    double dStart = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (fetchAll(db.sParams, kSelect) != kRows)
            state.SkipWithError("the plain SELECT did not deliver every row");
        dPlainS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::malloc_trim(0);
        resetPeakRss();
        dStart = rssMb();
        t0 = std::chrono::steady_clock::now();
        if (fetchAll(db.sParams, std::string("{fn quendral_require_bulkdrain}") + kSelect) != kRows)
            state.SkipWithError("the bulk export did not deliver every row");
        dDrainS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        dPeak = peakRssMb();
    }
    const double dRows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
    state.counters["plain_rows_per_s"] = dRows / dPlainS;
    state.counters["drain_rows_per_s"] = dRows / dDrainS;
    state.counters["ratio"] = dPlainS / dDrainS;  // export rate / plain rate
    state.counters["peak_rss_mb"] = dPeak;
    state.counters["start_rss_mb"] = dStart;
    state.counters["drain_growth_mb"] = dPeak - dStart;
}
BENCHMARK(BM_BulkDrain)
    ->ArgName("no_spool")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
