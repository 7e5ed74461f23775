// Instructions per row of each row path, the driver beside libpq: callgrind's
// instruction count (Ir) of the client process alone, marginal between N and
// 2N rows, so that what a run costs once (loading, logons, the request's own
// work) cancels out: Ir per row = (Ir(2N) - Ir(N)) / N.
//
// Every client is ir_client, run under valgrind --tool=callgrind through the
// shared library as a host loads it; every server is a process of its own
// and is not traced:
//   fetch          (INTEGER, BIGINT, VARCHAR(32), TIMESTAMP(0)) through
//                  goFetchRow, served by a replay of a recorded session (see
//                  SessionReplay.h), so that the server does nothing
//   plain SELECT   (INTEGER, BIGINT, VARCHAR(32)) from quendral-testdb (QN2
//                  user, 8 AMPs, 10,000 rows a block), and BulkDrain of the
//                  same rows ({fn quendral_require_bulkdrain}); both again
//                  from a server of 1,000 rows a block (the _1000 paths)
//   batch INSERT   (INTEGER, VARCHAR(24)) as one bind buffer, and BulkFill of
//                  the same rows ({fn quendral_require_bulkfill}, 4 sessions),
//                  also read from a CSV file ({fn quendral_read_csv(FILE)})
//   typed rows     (INTEGER, DECIMAL(12,2), DATE, TIMESTAMP(3), VARCHAR(24)):
//                  the same three loads (host types I M U X S), and the plain
//                  SELECT and BulkDrain of them from the server of 10,000 rows
//                  a block, each beside the same read of the INTEGER and the
//                  VARCHAR column alone (the _base paths)
//   one column     each typed column (DECIMAL(12,2), DECIMAL(38,10), NUMBER,
//                  DATE, TIME(6), TIMESTAMP(3), the WITH TIME ZONE forms,
//                  FLOAT) alone between the INTEGER and the VARCHAR of the
//                  load rows: batch INSERT, BulkFill, SELECT and BulkDrain of
//                  5,000 and 10,000 rows, beside the same of the plain rows
//                  (BM_Column_<column>_<path>, BM_Column_plain_<path>)
//   libpq          against a PostgreSQL started on a temporary folder and a
//                  free port: the fetch rows as one whole result and in
//                  single-row mode, the load rows by COPY FROM STDIN as text;
//                  the typed rows by COPY and as one whole result
//
// Counting starts after the client's logon and stops once the run's work and
// its closes are done, before the process's exit frees its static objects
// (callgrind's client requests; see ir_client.cpp), the same for every path
// and for libpq's. Counters:
// ir_per_row, ir_n and ir_2n (the two runs' counts), rows (N), peak_rss_mb
// (the peak resident set of a run without valgrind: of 2N rows for a fetch,
// of 100,000 rows for a load, of a 100 MB file for a CSV load) and growth_mb (that run's peak after
// the logon less its resident set then). QSQL_IR_PROFILES=DIR keeps each run's callgrind file there
// (for callgrind_annotate). A path whose tools are missing (valgrind; PostgreSQL or libpq for the
// peer) is skipped with an error text that starts with "skipped:", which scripts/bench-table shows
// as such; any other error fails the run.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SessionReplay.h"
#include "e2e/child_process.h"
#include "e2e/testdb_process.h"

namespace {

constexpr std::uint64_t kFetchRows = 100000;
constexpr std::uint64_t kLoadRows = 20000;
constexpr std::uint64_t kLoadRssRows = 100000;
// The rows of a CSV file of the load rows of just over 100 MB.
constexpr std::uint64_t kCsvRssRows = 4400000;
constexpr auto kRunLimit = std::chrono::seconds(600);
constexpr const char* kSkipped = "skipped: ";

const std::string kClient = QSQL_IR_CLIENT;
const std::string kUser = "bench";
const std::string kPassword = "Bench-Pass-23";

// ---- running the client ------------------------------------------------------------------

struct Outcome {
    std::string sError;  // empty: the run succeeded
    std::uint64_t uRows = 0;
    double dPeakRssMb = 0;
    double dGrowthMb = 0;   // the peak after the logon less the resident set then
    std::uint64_t uIr = 0;  // traced runs
};

Outcome parseOutcome(int nStatus, const std::string& sOutput) {
    Outcome out;
    const std::size_t uAt = sOutput.rfind("rows=");
    unsigned long long uRows = 0;
    long nKb = 0;
    long nGrowthKb = 0;
    if (nStatus != 0 || uAt == std::string::npos ||
        std::sscanf(sOutput.c_str() + uAt, "rows=%llu peak_rss_kb=%ld growth_kb=%ld", &uRows, &nKb,
                    &nGrowthKb) != 3) {
        out.sError = "ir_client exited with " + std::to_string(nStatus) + ": " +
                     sOutput.substr(sOutput.size() > 2000 ? sOutput.size() - 2000 : 0);
        return out;
    }
    out.uRows = uRows;
    out.dPeakRssMb = static_cast<double>(nKb) / 1024.0;
    out.dGrowthMb = static_cast<double>(nGrowthKb) / 1024.0;
    return out;
}

Outcome runClient(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), kClient);
    std::string sOutput;
    const int nStatus = e2e::runProgram(aArgs, {}, &sOutput, kRunLimit);
    return parseOutcome(nStatus, sOutput);
}

std::string findOnPath(const std::string& sName) {
    const char* pcPath = std::getenv("PATH");
    std::string sPath = pcPath ? pcPath : "/usr/bin:/bin";
    for (std::size_t u = 0; u <= sPath.size();) {
        const std::size_t uEnd = std::min(sPath.find(':', u), sPath.size());
        const std::string sFile = sPath.substr(u, uEnd - u) + "/" + sName;
        if (uEnd > u && ::access(sFile.c_str(), X_OK) == 0)
            return sFile;
        u = uEnd + 1;
    }
    return {};
}

const std::string& valgrindProgram() {
    static const std::string s_sPath = findOnPath("valgrind");
    return s_sPath;
}

// The file's "totals:" line; its "summary:" line where it has none. (A run
// whose instrumentation was stopped before its exit has a summary of 0 and
// its count in the totals.)
std::uint64_t callgrindTotal(const std::string& sFile) {
    std::ifstream f(sFile);
    std::string sLine;
    std::uint64_t uSummary = 0;
    while (std::getline(f, sLine)) {
        if (sLine.rfind("totals:", 0) == 0)
            return std::strtoull(sLine.c_str() + 7, nullptr, 10);
        if (sLine.rfind("summary:", 0) == 0)
            uSummary = std::strtoull(sLine.c_str() + 8, nullptr, 10);
    }
    return uSummary;
}

// The client under callgrind; sName names its profile.
Outcome traceClient(const std::string& sName, std::vector<std::string> aArgs) {
    const char* pcKeep = std::getenv("QSQL_IR_PROFILES");
    const std::string sFile = pcKeep ? std::string(pcKeep) + "/" + sName + ".callgrind"
                                     : "/tmp/bench_ir_" + std::to_string(::getpid()) + ".callgrind";
    aArgs.insert(aArgs.begin(), {valgrindProgram(), "--tool=callgrind", "-q", "--dump-instr=no",
                                 "--callgrind-out-file=" + sFile, kClient});
    if (QSQL_IR_CALLGRIND)
        aArgs.insert(aArgs.begin() + 1, "--instr-atstart=no");
    std::string sOutput;
    const int nStatus = e2e::runProgram(aArgs, {}, &sOutput, kRunLimit);
    Outcome out = parseOutcome(nStatus, sOutput);
    out.uIr = callgrindTotal(sFile);
    if (!pcKeep)
        std::remove(sFile.c_str());
    if (out.sError.empty() && out.uIr == 0)
        out.sError = "callgrind left no total in " + sFile;
    return out;
}

// ---- one path -----------------------------------------------------------------------------

// How a path runs N rows: fnPrepare (untraced, may be empty) readies the
// server, fnArgs gives the client's arguments.
struct Path {
    std::string sName;
    std::uint64_t uRows = 0;  // N
    std::function<std::string(std::uint64_t)> fnPrepare;
    std::function<std::vector<std::string>(std::uint64_t)> fnArgs;
};

std::string expectRows(const Outcome& out, std::uint64_t uRows) {
    if (!out.sError.empty())
        return out.sError;
    if (out.uRows != uRows)
        return std::to_string(out.uRows) + " rows, not " + std::to_string(uRows);
    return {};
}

// The traced run of n rows, prepared.
Outcome tracedRun(const Path& path, std::uint64_t n) {
    if (path.fnPrepare)
        if (std::string sError = path.fnPrepare(n); !sError.empty())
            return {sError};
    Outcome out = traceClient(path.sName + "_" + std::to_string(n), path.fnArgs(n));
    if (std::string sError = expectRows(out, n); !sError.empty())
        out.sError = sError;
    return out;
}

void skip(benchmark::State& state, const std::string& sWhy) {
    state.SkipWithError((kSkipped + sWhy).c_str());
}

// Measures the path and sets its counters; uRssRows: the rows of the run
// without valgrind that gives the peak resident set.
void measure(benchmark::State& state, const Path& path, std::uint64_t uRssRows) {
    if (valgrindProgram().empty())
        return skip(state, "valgrind is not installed");
    Outcome rss, one, two;
    for (auto _ : state) {
        if (path.fnPrepare)
            rss.sError = path.fnPrepare(uRssRows);
        if (rss.sError.empty()) {
            rss = runClient(path.fnArgs(uRssRows));
            rss.sError = expectRows(rss, uRssRows);
        }
        one = rss.sError.empty() ? tracedRun(path, path.uRows) : rss;
        two = one.sError.empty() ? tracedRun(path, 2 * path.uRows) : one;
    }
    if (!two.sError.empty())
        return state.SkipWithError((path.sName + ": " + two.sError).c_str());
    const double dN = static_cast<double>(path.uRows);
    state.counters["ir_per_row"] =
        (static_cast<double>(two.uIr) - static_cast<double>(one.uIr)) / dN;
    state.counters["ir_n"] = static_cast<double>(one.uIr);
    state.counters["ir_2n"] = static_cast<double>(two.uIr);
    state.counters["rows"] = dN;
    state.counters["peak_rss_mb"] = rss.dPeakRssMb;
    state.counters["growth_mb"] = rss.dGrowthMb;
}

// ---- quendral-testdb ------------------------------------------------------------------------

std::string qn2Params(unsigned uPort) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"" + kUser +
           "\",\"password\":\"" + kPassword + "\"}";
}

// A session without a random logon exchange, which a replay can answer.
std::string trustParams(unsigned uPort) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"logmech\":\"NONE\",\"user\":\"" + kUser +
           "\"}";
}

std::string fillText(const std::string& sTable, const std::string& sValues, std::uint64_t uRows) {
    return "INSERT INTO " + sTable +
           " WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < " +
           std::to_string(uRows) + ") SELECT " + sValues + " FROM c";
}

// A server with its rows made once; sError tells why it is not there.
struct Database {
    std::unique_ptr<e2e::ServerProcess> pServer;
    std::string sParams;
    std::string sError;
};

Database startDatabase(std::vector<std::string> aArgs, bool bTrust,
                       const std::vector<std::string>& aSetUp) {
    Database db;
    db.pServer = std::make_unique<e2e::ServerProcess>(std::move(aArgs));
    if (db.pServer->dbsPort() == 0) {
        db.sError = "quendral-testdb did not start";
        return db;
    }
    db.sParams = bTrust ? trustParams(db.pServer->dbsPort()) : qn2Params(db.pServer->dbsPort());
    std::vector<std::string> aArgsOfExec{"exec", db.sParams};
    aArgsOfExec.insert(aArgsOfExec.end(), aSetUp.begin(), aSetUp.end());
    if (!aSetUp.empty())
        db.sError = runClient(aArgsOfExec).sError;
    return db;
}

Database& fetchDatabase() {
    static Database s_db = startDatabase(
        {"--trust"}, true,
        {"CREATE TABLE fetch_rows (i INTEGER, l BIGINT, s VARCHAR(32), t TIMESTAMP(0))",
         fillText("fetch_rows", "k, k * 1000003, 'name-' || k, '2024-01-31 12:34:56'",
                  2 * kFetchRows)});
    return s_db;
}

// The drain rows on a server that cuts an export into blocks of uBlockRows
// rows.
Database startDrainDatabase(std::uint64_t uBlockRows) {
    const std::string sConfig = std::string(QSQL_BINARY_DIR) + "/bench_ir_drain_" +
                                std::to_string(::getpid()) + "_" + std::to_string(uBlockRows) +
                                ".json";
    std::ofstream(sConfig) << "{\"config\":{\"AMPCount\":8,\"BulkDrainNoSpoolSupport\":0},"
                              "\"drain_block_rows\":"
                           << uBlockRows << "}";
    Database db =
        startDatabase({"--user", kUser + ":" + kPassword, "--config", sConfig}, false,
                      {"CREATE TABLE drain_rows (i INTEGER, l BIGINT, s VARCHAR(32))",
                       fillText("drain_rows", "k, k * 1000003, 'name-' || k", 2 * kFetchRows)});
    std::remove(sConfig.c_str());
    return db;
}

// The servers by their block size, each started by the first path that
// needs it.
Database& drainDatabase(std::uint64_t uBlockRows) {
    static std::map<std::uint64_t, Database> s_aDatabases;
    auto it = s_aDatabases.find(uBlockRows);
    if (it == s_aDatabases.end())
        it = s_aDatabases.emplace(uBlockRows, startDrainDatabase(uBlockRows)).first;
    return it->second;
}

Database& loadDatabase() {
    static Database s_db = startDatabase({"--user", kUser + ":" + kPassword}, false, {});
    return s_db;
}

std::string fetchSelect(std::uint64_t n) {
    return "SELECT i, l, s, t FROM fetch_rows WHERE i <= " + std::to_string(n);
}

std::string drainSelect(std::uint64_t n) {
    return "SELECT i, l, s FROM drain_rows WHERE i <= " + std::to_string(n) + " ORDER BY i";
}

// The typed rows: the INTEGER, a DECIMAL(12,2), a DATE, a TIMESTAMP(3) and the
// VARCHAR of the load rows (see ir_client.cpp).
constexpr const char* kTypedColumns =
    "(a INTEGER, b DECIMAL(12,2), c DATE, d TIMESTAMP(3), e VARCHAR(24))";
constexpr const char* kPgTypedColumns =
    "(a integer, b decimal(12,2), c date, d timestamp(3), e varchar(24))";
constexpr const char* kTypedInsert = "INSERT INTO typed_rows VALUES (?, ?, ?, ?, ?)";

// The typed rows read back: all five columns, or (bBase) the INTEGER and the
// VARCHAR alone.
std::string typedSelect(std::uint64_t n, bool bBase) {
    return std::string("SELECT ") + (bBase ? "a, e" : "a, b, c, d, e") +
           " FROM typed_rows WHERE a <= " + std::to_string(n) + " ORDER BY a";
}

// The fetch of n rows is recorded through a proxy (a run without valgrind:
// it gives the peak resident set too) and then served by a replay child
// while the traced run reads it.
class FetchReplays {
public:
    std::string prepare(std::uint64_t n) {
        Database& db = fetchDatabase();
        if (!db.sError.empty())
            return db.sError;
        if (m_aReplays.contains(n))
            return {};
        unsigned uProxyPort = 0;
        const int proxyFd = benchreplay::listenLoopback(uProxyPort);
        benchreplay::Recording rec;
        std::thread recorder(
            [&] { benchreplay::recordSession(proxyFd, db.pServer->dbsPort(), {}, rec); });
        m_aRecorded[n] = runClient({"fetch", trustParams(uProxyPort), fetchSelect(n)});
        // A client that never connected leaves the recorder waiting in accept.
        ::shutdown(proxyFd, SHUT_RDWR);
        recorder.join();
        ::close(proxyFd);
        if (std::string sError = expectRows(m_aRecorded[n], n); !sError.empty())
            return sError;
        m_aReplays[n] = std::make_unique<benchreplay::ReplayChild>(rec);
        return {};
    }
    unsigned port(std::uint64_t n) const { return m_aReplays.at(n)->port(); }
    void stop() { m_aReplays.clear(); }

private:
    std::map<std::uint64_t, Outcome> m_aRecorded;
    std::map<std::uint64_t, std::unique_ptr<benchreplay::ReplayChild>> m_aReplays;
};

FetchReplays& fetchReplays() {
    static FetchReplays s_replays;
    return s_replays;
}

void BM_Fetch(benchmark::State& state) {
    // Every run, the one for the peak resident set too, reads a replay.
    Path path{"fetch", kFetchRows, [](std::uint64_t n) { return fetchReplays().prepare(n); },
              [](std::uint64_t n) -> std::vector<std::string> {
                  return {"fetch", trustParams(fetchReplays().port(n)), fetchSelect(n)};
              }};
    measure(state, path, 2 * kFetchRows);
}

// The drain rows fetched from the server of uBlockRows rows a block; sPrefix
// picks the path.
void drainPath(benchmark::State& state, const std::string& sName, const std::string& sPrefix,
               std::uint64_t uBlockRows) {
    Path path{sName, kFetchRows,
              [uBlockRows](std::uint64_t) { return drainDatabase(uBlockRows).sError; },
              [sPrefix, uBlockRows](std::uint64_t n) -> std::vector<std::string> {
                  return {"fetch", drainDatabase(uBlockRows).sParams, sPrefix + drainSelect(n)};
              }};
    measure(state, path, 2 * kFetchRows);
}

constexpr const char* kBulkDrainPrefix = "{fn quendral_require_bulkdrain}";

void BM_PlainSelect(benchmark::State& state) {
    drainPath(state, "plain_select", "", 10000);
}

void BM_BulkDrain(benchmark::State& state) {
    drainPath(state, "bulkdrain", kBulkDrainPrefix, 10000);
}

// The same with the test database's default blocks of 1,000 rows, where what
// each block costs weighs ten times as much.
void BM_PlainSelect1000(benchmark::State& state) {
    drainPath(state, "plain_select_1000", "", 1000);
}

void BM_BulkDrain1000(benchmark::State& state) {
    drainPath(state, "bulkdrain_1000", kBulkDrainPrefix, 1000);
}

// The rows of a load: the plain load rows (INTEGER, VARCHAR(24)) or the typed
// rows, by the table they go into.
struct LoadKind {
    std::string sKind;     // ir_client's kind of load rows
    std::string sTable;    // the table they are loaded into
    std::string sColumns;  // its columns
    std::string sInsert;   // the INSERT that loads them
};
const LoadKind kPlainLoad{"plain", "load_rows", "(a INTEGER, b VARCHAR(24))",
                          "INSERT INTO load_rows VALUES (?, ?)"};
const LoadKind kTypedLoad{"typed", "typed_rows", kTypedColumns, kTypedInsert};

std::string bindFile(const LoadKind& kind, std::uint64_t n) {
    return std::string(QSQL_BINARY_DIR) + "/bench_ir_bind_" + kind.sKind + "_" +
           std::to_string(::getpid()) + "_" + std::to_string(n);
}

// The bind buffer of n rows of the kind in its file.
std::string writeBindFile(const LoadKind& kind, std::uint64_t n) {
    if (::access(bindFile(kind, n).c_str(), R_OK) == 0)
        return {};
    return runClient({"bind", bindFile(kind, n), std::to_string(n), kind.sKind}).sError;
}

// An empty table of the kind's rows.
std::string emptyLoadTable(const LoadKind& kind) {
    Database& db = loadDatabase();
    if (!db.sError.empty())
        return db.sError;
    (void)runClient({"exec", db.sParams, "DROP TABLE " + kind.sTable});
    return runClient({"exec", db.sParams, "CREATE TABLE " + kind.sTable + " " + kind.sColumns})
        .sError;
}

void loadPath(benchmark::State& state, const std::string& sName, const std::string& sPrefix,
              const LoadKind& kind, std::uint64_t uRows = kLoadRows,
              std::uint64_t uRssRows = kLoadRssRows) {
    Path path{
        sName, uRows,
        [&kind](std::uint64_t n) {
            if (std::string sError = emptyLoadTable(kind); !sError.empty())
                return sError;
            return writeBindFile(kind, n);
        },
        [sPrefix, &kind](std::uint64_t n) -> std::vector<std::string> {
            return {"load", loadDatabase().sParams, sPrefix + kind.sInsert, bindFile(kind, n)};
        }};
    measure(state, path, uRssRows);
}

std::string csvFile(const LoadKind& kind, std::uint64_t n) {
    return std::string(QSQL_BINARY_DIR) + "/bench_ir_rows_" + kind.sKind + "_" +
           std::to_string(::getpid()) + "_" + std::to_string(n) + ".csv";
}

constexpr const char* kBulkFillPrefix = "{fn quendral_require_bulkfill}{fn quendral_sessions(4)}";

// The rows of the kind from a CSV file.
void csvLoadPath(benchmark::State& state, const std::string& sName, const LoadKind& kind) {
    Path path{sName, kLoadRows,
              [&kind](std::uint64_t n) {
                  if (std::string sError = emptyLoadTable(kind); !sError.empty())
                      return sError;
                  if (::access(csvFile(kind, n).c_str(), R_OK) == 0)
                      return std::string();
                  return runClient({"csv", csvFile(kind, n), std::to_string(n), kind.sKind}).sError;
              },
              [&kind](std::uint64_t n) -> std::vector<std::string> {
                  return {"load-csv", loadDatabase().sParams,
                          kBulkFillPrefix + ("{fn quendral_read_csv(" + csvFile(kind, n) + ")}") +
                              kind.sInsert};
              }};
    measure(state, path, kCsvRssRows);
}

void BM_BatchInsert(benchmark::State& state) {
    loadPath(state, "batch_insert", "", kPlainLoad);
}

void BM_BulkFill(benchmark::State& state) {
    loadPath(state, "bulkfill", kBulkFillPrefix, kPlainLoad);
}

void BM_CsvBulkFill(benchmark::State& state) {
    csvLoadPath(state, "csv_bulkfill", kPlainLoad);
}

void BM_TypedBatchInsert(benchmark::State& state) {
    loadPath(state, "typed_batch_insert", "", kTypedLoad);
}

void BM_TypedBulkFill(benchmark::State& state) {
    loadPath(state, "typed_bulkfill", kBulkFillPrefix, kTypedLoad);
}

void BM_TypedCsvBulkFill(benchmark::State& state) {
    csvLoadPath(state, "typed_csv_bulkfill", kTypedLoad);
}

// The typed rows in the drain server of 10,000 rows a block, loaded once
// through the driver (2N rows).
const std::string& typedFetchTable() {
    static const std::string s_sError = [] {
        Database& db = drainDatabase(10000);
        if (!db.sError.empty())
            return db.sError;
        const std::uint64_t n = 2 * kFetchRows;
        if (std::string sError = writeBindFile(kTypedLoad, n); !sError.empty())
            return sError;
        std::string sError =
            runClient({"exec", db.sParams, "CREATE TABLE typed_rows " + kTypedLoad.sColumns})
                .sError;
        if (sError.empty())
            sError = runClient({"load", db.sParams, kTypedInsert, bindFile(kTypedLoad, n)}).sError;
        std::remove(bindFile(kTypedLoad, n).c_str());
        return sError;
    }();
    return s_sError;
}

void typedReadPath(benchmark::State& state, const std::string& sName, const std::string& sPrefix,
                   bool bBase) {
    Path path{sName, kFetchRows, [](std::uint64_t) { return typedFetchTable(); },
              [sPrefix, bBase](std::uint64_t n) -> std::vector<std::string> {
                  return {"fetch", drainDatabase(10000).sParams, sPrefix + typedSelect(n, bBase)};
              }};
    measure(state, path, 2 * kFetchRows);
}

void BM_TypedSelectBase(benchmark::State& state) {
    typedReadPath(state, "typed_select_base", "", true);
}

void BM_TypedSelect(benchmark::State& state) {
    typedReadPath(state, "typed_select", "", false);
}

void BM_TypedBulkDrainBase(benchmark::State& state) {
    typedReadPath(state, "typed_bulkdrain_base", kBulkDrainPrefix, true);
}

void BM_TypedBulkDrain(benchmark::State& state) {
    typedReadPath(state, "typed_bulkdrain", kBulkDrainPrefix, false);
}

// ---- one typed column at a time -----------------------------------------------------------

// Each typed column alone beside the load rows' INTEGER and VARCHAR(24), so
// that what one column adds shows by itself: its batch INSERT and BulkFill
// against the plain rows', its SELECT and BulkDrain against those of a table
// of the plain rows alone. Marginal between kColumnRows and twice as many.
constexpr std::uint64_t kColumnRows = 5000;

struct ColumnPath {
    const char* sKind;  // ir_client's name of the column
    const char* sType;
};
constexpr ColumnPath kColumnPaths[] = {
    {"decimal", "DECIMAL(12,2)"},
    {"decimal38", "DECIMAL(38,10)"},
    {"number", "NUMBER"},
    {"date", "DATE"},
    {"time", "TIME(6)"},
    {"timestamp", "TIMESTAMP(3)"},
    {"timetz", "TIME(3) WITH TIME ZONE"},
    {"timestamptz", "TIMESTAMP(6) WITH TIME ZONE"},
    {"float", "FLOAT"},
};

// The load rows of the column (the plain rows for none), in a table of their own.
LoadKind columnLoad(const char* sKind, const char* sType) {
    const std::string sTable = std::string("column_") + sKind;
    if (!sType)
        return {sKind, sTable, "(a INTEGER, e VARCHAR(24))", "INSERT INTO " + sTable + " VALUES (?, ?)"};
    return {sKind, sTable, "(a INTEGER, x " + std::string(sType) + ", e VARCHAR(24))",
            "INSERT INTO " + sTable + " VALUES (?, ?, ?)"};
}

// The kinds of the column paths, the plain one first; kept for the whole run
// (the paths refer to them).
const std::vector<LoadKind>& columnLoads() {
    static const std::vector<LoadKind> s_aKinds = [] {
        std::vector<LoadKind> a{columnLoad("plain", nullptr)};
        for (const ColumnPath& c : kColumnPaths)
            a.push_back(columnLoad(c.sKind, c.sType));
        return a;
    }();
    return s_aKinds;
}

// The kind's 2N rows in the drain server of 10,000 rows a block, loaded once
// through the driver.
std::string columnFetchTable(const LoadKind& kind) {
    static std::map<std::string, std::string> s_aErrors;
    if (auto it = s_aErrors.find(kind.sKind); it != s_aErrors.end())
        return it->second;
    Database& db = drainDatabase(10000);
    std::string sError = db.sError;
    const std::uint64_t n = 2 * kColumnRows;
    if (sError.empty())
        sError = writeBindFile(kind, n);
    if (sError.empty())
        sError = runClient({"exec", db.sParams, "CREATE TABLE " + kind.sTable + " " + kind.sColumns})
                     .sError;
    if (sError.empty())
        sError = runClient({"load", db.sParams, kind.sInsert, bindFile(kind, n)}).sError;
    return s_aErrors[kind.sKind] = sError;
}

void columnReadPath(benchmark::State& state, const std::string& sName, const std::string& sPrefix,
                    const LoadKind& kind) {
    const std::string sColumns = kind.sKind == "plain" ? "a, e" : "a, x, e";
    Path path{sName, kColumnRows, [&kind](std::uint64_t) { return columnFetchTable(kind); },
              [sPrefix, sColumns, &kind](std::uint64_t n) -> std::vector<std::string> {
                  return {"fetch", drainDatabase(10000).sParams,
                          sPrefix + "SELECT " + sColumns + " FROM " + kind.sTable +
                              " WHERE a <= " + std::to_string(n) + " ORDER BY a"};
              }};
    measure(state, path, 2 * kColumnRows);
}

// BM_Column_<kind>_<path> for every kind (the plain rows' as BM_Column_plain_...).
void registerColumnPaths() {
    for (const LoadKind& kind : columnLoads()) {
        const std::string sStem = "BM_Column_" + kind.sKind + "_";
        const auto add = [&](const std::string& sPath, auto fn) {
            benchmark::RegisterBenchmark((sStem + sPath).c_str(), fn)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        };
        const std::string sName = "column_" + kind.sKind + "_";
        add("batch_insert", [&kind, sName](benchmark::State& state) {
            loadPath(state, sName + "batch_insert", "", kind, kColumnRows, 2 * kColumnRows);
        });
        add("bulkfill", [&kind, sName](benchmark::State& state) {
            loadPath(state, sName + "bulkfill", kBulkFillPrefix, kind, kColumnRows,
                     2 * kColumnRows);
        });
        add("select", [&kind, sName](benchmark::State& state) {
            columnReadPath(state, sName + "select", "", kind);
        });
        add("bulkdrain", [&kind, sName](benchmark::State& state) {
            columnReadPath(state, sName + "bulkdrain", kBulkDrainPrefix, kind);
        });
    }
}

// ---- PostgreSQL -------------------------------------------------------------------------------

// The newest server programs of the machine's PostgreSQL (QSQL_PG_BINDIR
// names others).
std::string postgresBinDir() {
    if (const char* pc = std::getenv("QSQL_PG_BINDIR"))
        return pc;
    std::string sBest;
    long nBest = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string sDir = e.path().string() + "/bin";
        const long nVersion = std::strtol(e.path().filename().c_str(), nullptr, 10);
        if (nVersion > nBest && ::access((sDir + "/initdb").c_str(), X_OK) == 0) {
            sBest = sDir;
            nBest = nVersion;
        }
    }
    return sBest;
}

unsigned freePort() {
    unsigned uPort = 0;
    ::close(benchreplay::listenLoopback(uPort));
    return uPort;
}

// A PostgreSQL cluster in a temporary folder, on a free loopback port, with
// the fetch rows; removed with the object. PostgreSQL refuses to run as
// root, so there it runs as the postgres account.
class PostgresServer {
public:
    PostgresServer() { m_sError = start(); }
    ~PostgresServer() {
        m_pServer.reset();
        if (!m_sDir.empty())
            std::filesystem::remove_all(m_sDir);
    }

    const std::string& error() const { return m_sError; }
    std::string connInfo() const {
        return "host=127.0.0.1 port=" + std::to_string(m_uPort) + " user=bench dbname=postgres";
    }

private:
    std::string start() {
        if (!QSQL_IR_LIBPQ)
            return kSkipped + std::string("ir_client was built without libpq (no libpq-dev)");
        const std::string sBin = postgresBinDir();
        if (sBin.empty())
            return kSkipped + std::string("no PostgreSQL server programs (postgresql package)");
        std::vector<std::string> aAs;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw || ::access("/usr/bin/setpriv", X_OK) != 0)
                return kSkipped + std::string("running as root without a postgres account");
            aAs = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"};
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
        char sTemplate[] = "/tmp/bench_ir_pg_XXXXXX";
        if (!::mkdtemp(sTemplate))
            return "no temporary folder for PostgreSQL";
        m_sDir = sTemplate;
        if (::geteuid() == 0 && ::chown(m_sDir.c_str(), m_uid, m_gid) != 0)
            return "the temporary folder cannot be handed to postgres";
        const auto as = [&](std::vector<std::string> a) {
            a.insert(a.begin(), aAs.begin(), aAs.end());
            return a;
        };
        std::string sOutput;
        if (e2e::runProgram(as({sBin + "/initdb", "-D", m_sDir + "/data", "-U", "bench",
                                "--auth=trust", "-E", "UTF8", "--no-sync"}),
                            {"LC_ALL=C"}, &sOutput, std::chrono::seconds(120)) != 0)
            return "initdb failed: " + sOutput;
        m_uPort = freePort();
        m_pServer = std::make_unique<e2e::ChildProcess>(
            as({sBin + "/postgres", "-D", m_sDir + "/data", "-p", std::to_string(m_uPort), "-k",
                m_sDir, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"}),
            std::vector<std::string>{"LC_ALL=C"}, true);
        for (int i = 0; i < 120; ++i) {
            const std::string sLine = m_pServer->readLine(std::chrono::seconds(1));
            if (sLine.find("ready to accept connections") != std::string::npos)
                return fill();
        }
        return "PostgreSQL did not start";
    }

    std::string fill() {
        const std::string sRows = std::to_string(2 * kFetchRows);
        std::string sError =
            runClient({"pg-exec", connInfo(),
                       "CREATE TABLE fetch_rows (i integer, l bigint, s varchar(32), "
                       "t timestamp(0))",
                       "INSERT INTO fetch_rows SELECT k, k::bigint * 1000003, 'name-' || k, "
                       "'2024-01-31 12:34:56' FROM generate_series(1, " +
                           sRows + ") k",
                       "CREATE TABLE load_rows (a integer, b varchar(24))",
                       std::string("CREATE TABLE typed_rows ") + kPgTypedColumns,
                       std::string("CREATE TABLE typed_fetch_rows ") + kPgTypedColumns})
                .sError;
        // The typed rows to read, as the driver's server has them.
        if (sError.empty())
            sError = runClient({"pg-copy", connInfo(), "typed_fetch_rows", sRows, "typed"}).sError;
        return sError;
    }

    std::string m_sError;
    std::string m_sDir;
    unsigned m_uPort = 0;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::unique_ptr<e2e::ChildProcess> m_pServer;
};

// Started by the first path that needs it.
std::unique_ptr<PostgresServer> g_pPostgres;

PostgresServer& postgres() {
    if (!g_pPostgres)
        g_pPostgres = std::make_unique<PostgresServer>();
    return *g_pPostgres;
}

// The peer's path, or a skip when PostgreSQL cannot run here.
void postgresPath(benchmark::State& state, Path path, std::uint64_t uRssRows) {
    const std::string& sError = postgres().error();
    if (sError.rfind(kSkipped, 0) == 0)
        return state.SkipWithError(sError.c_str());
    if (!sError.empty())
        return state.SkipWithError(("PostgreSQL: " + sError).c_str());
    measure(state, path, uRssRows);
}

// A fetch of the peer's, by the client's mode.
void postgresFetch(benchmark::State& state, const std::string& sName, const std::string& sMode) {
    postgresPath(state,
                 {sName,
                  kFetchRows,
                  {},
                  [sMode](std::uint64_t n) -> std::vector<std::string> {
                      return {sMode, postgres().connInfo(), fetchSelect(n)};
                  }},
                 2 * kFetchRows);
}

void BM_PgWhole(benchmark::State& state) {
    postgresFetch(state, "pg_whole", "pg-whole");
}

void BM_PgSingleRow(benchmark::State& state) {
    postgresFetch(state, "pg_single_row", "pg-single");
}

// The peer's COPY of the kind's rows into its table.
void postgresCopy(benchmark::State& state, const std::string& sName, const LoadKind& kind) {
    postgresPath(
        state,
        {sName, kLoadRows,
         [&kind](std::uint64_t) {
             return runClient({"pg-exec", postgres().connInfo(), "TRUNCATE " + kind.sTable}).sError;
         },
         [&kind](std::uint64_t n) -> std::vector<std::string> {
             return {"pg-copy", postgres().connInfo(), kind.sTable, std::to_string(n), kind.sKind};
         }},
        kLoadRssRows);
}

void BM_PgCopy(benchmark::State& state) {
    postgresCopy(state, "pg_copy", kPlainLoad);
}

void BM_PgTypedCopy(benchmark::State& state) {
    postgresCopy(state, "pg_typed_copy", kTypedLoad);
}

void BM_PgTypedWhole(benchmark::State& state) {
    postgresPath(state,
                 {"pg_typed_whole",
                  kFetchRows,
                  {},
                  [](std::uint64_t n) -> std::vector<std::string> {
                      return {"pg-whole", postgres().connInfo(),
                              "SELECT a, b, c, d, e FROM typed_fetch_rows WHERE a <= " +
                                  std::to_string(n) + " ORDER BY a"};
                  }},
                 2 * kFetchRows);
}

BENCHMARK(BM_Fetch)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PgWhole)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PgSingleRow)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainSelect)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BulkDrain)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainSelect1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BulkDrain1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BatchInsert)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BulkFill)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CsvBulkFill)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PgCopy)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedBatchInsert)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedBulkFill)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedCsvBulkFill)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PgTypedCopy)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedSelectBase)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedSelect)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedBulkDrainBase)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedBulkDrain)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PgTypedWhole)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    registerColumnPaths();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fetchReplays().stop();
    g_pPostgres.reset();
    for (const LoadKind& kind : columnLoads())
        for (std::uint64_t n : {kColumnRows, 2 * kColumnRows})
            std::remove(bindFile(kind, n).c_str());
    for (const LoadKind* pKind : {&kPlainLoad, &kTypedLoad}) {
        for (std::uint64_t n : {kLoadRows, 2 * kLoadRows, kLoadRssRows})
            std::remove(bindFile(*pKind, n).c_str());
        for (std::uint64_t n : {kLoadRows, 2 * kLoadRows, kCsvRssRows})
            std::remove(csvFile(*pKind, n).c_str());
    }
    return 0;
}
