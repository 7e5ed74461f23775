// Fetching 1M rows of (INTEGER, BIGINT, VARCHAR(32), TIMESTAMP(0)) through the
// host interface (goCreateRows, goFetchRow, goFreePointer) from a replay
// server on loopback, beside a plain recv of the same reply bytes.
//
// Set-up (not timed): quendral-testdb (trust mode) fills a table; one whole
// session through a recording proxy captures every reply message. A child
// process then serves the recording: for each message the driver sends it
// answers with the next recorded reply, without looking at it, so the server
// costs nothing. The same child serves the SELECT's reply bytes on a second
// port for the recv baseline.
//
// BM_FetchRows counters: ns_per_row, recv_ns_per_row, ratio (fetch rate / recv
// rate, in the same run), host_ns_per_row (the host's own part of a fetch: a row's C-heap
// block allocated, filled and freed, and the row read), peak_rss_mb (peak
// resident set of this process while fetching), start_rss_mb (the resident
// set the fetching starts from; start_anon_mb of it is heap and stacks, the
// rest the program's and libraries' pages), fetch_growth_mb (the peak less
// the start). The set-up's memory (the recording, the recorded sessions) is
// released and handed back to the system before the peak is reset, so the
// peak shows the fetching.
//
// The replayed session logs on in trust mode, which the recording needs (a
// QN2 logon cannot be replayed). BM_QN2LogonFetchRows fetches the same rows
// as a program does: a fresh process (this program again, with
// --qn2-fetch-child PORT) logs on with a user name and password (QN2) to
// quendral-testdb and fetches every row. Counters: peak_rss_mb (the peak
// resident set of that whole process), start_rss_mb (its resident set before
// the logon), ns_per_row (the server's reading of the rows included).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <quendralsql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostFetch.h"
#include "ProcessMemory.h"
#include "SessionReplay.h"
#include "e2e/child_process.h"
#include "e2e/testdb_process.h"
#include "gssp2qn2/qn2_mech.h"

namespace {

constexpr std::uint64_t kRows = 1000000;
constexpr const char* kSelect = "SELECT i, l, s, t FROM fetch_rows";
constexpr const char* kQn2ChildFlag = "--qn2-fetch-child";
constexpr const char* kPassword = "Fetch-Rows-3";
// How a session logs on: the replayed one in trust mode, a program's with its
// user name and password (a QN2 logon).
const std::string kTrustLogon = "\"logmech\":\"NONE\",\"user\":\"bench\"";
const std::string kQn2Logon = std::string("\"user\":\"bench\",\"password\":\"") + kPassword + "\"";
using Message = std::vector<std::uint8_t>;

// The security library refers to its mechanisms weakly; a statically linked
// program must refer to the ones it logs on with.
[[maybe_unused]] qngss_ftn_table_struct* (*volatile const g_pfQn2Init)(void) = &QN2_init;

using namespace benchreplay;

// The SELECT's replies: its first reply and the Continue replies, up to the
// last reply of the session (the Logoff's).
struct SelectReplies {
    std::size_t uFirst = 0;
    std::size_t uEnd = 0;
};

std::string params(unsigned uPort, const std::string& sLogon) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"logon_timeout\":\"60\"," + sLogon + "}";
}

std::uint64_t bigEndian(const std::uint8_t* p, int nBytes) {
    std::uint64_t u = 0;
    for (int i = 0; i < nBytes; ++i)
        u = (u << 8) | p[i];
    return u;
}

// Whether the row buffer holds the whole row, as the host reads it: an
// INTEGER item, a BIGINT item, a counted VARCHAR text and a counted
// TIMESTAMP text, then the terminator, nothing beyond. Every row of every
// pass is read, so the fetch is not measured on rows it left unencoded.
bool wholeRow(const std::uint8_t* p, std::int32_t nBytes) {
    const std::size_t uEnd = static_cast<std::size_t>(nBytes);
    std::size_t u = 0;
    if (uEnd < 5 + 9 + 9 || p[0] != 'I' || p[5] != 'L' || p[14] != 'S')
        return false;
    const std::int64_t nI = static_cast<std::int32_t>(bigEndian(p + 1, 4));
    const std::int64_t nL = static_cast<std::int64_t>(bigEndian(p + 6, 8));
    if (nL != nI * 1000003)
        return false;
    u = 15;
    const std::uint64_t uText = bigEndian(p + u, 8);
    u += 8;
    if (uText > uEnd - u || std::memcmp(p + u, "name-", 5) != 0)
        return false;
    u += uText;
    if (uEnd - u < 9 || p[u] != 'X')
        return false;
    const std::uint64_t uStamp = bigEndian(p + u + 1, 8);
    u += 9;
    if (uStamp != 19 || uEnd - u != uStamp + 1 || p[uEnd - 1] != 'Z')
        return false;
    return std::memcmp(p + u, "2024-01-31 12:34:56", 19) == 0;
}

// The host side of one session: the SELECT's rows fetched, each checked
// whole, and freed; returns the number of rows.
std::uint64_t fetchSession(unsigned uPort, bool bPrepare, const std::string& sLogon = kTrustLogon) {
    const std::string sParams = params(uPort, sLogon);
    char* pcError = nullptr;
    std::uint64_t uCon = 0;
    goCreateConnection(0, const_cast<char*>("bench"), const_cast<char*>(sParams.c_str()), &pcError,
                       &uCon);
    if (pcError) {
        std::fprintf(stderr, "connect: %s\n", pcError);
        std::exit(1);
    }
    auto run = [&](const char* sText) {
        std::uint64_t uRows = 0;
        char z = 'Z';
        goCreateRows(0, uCon, const_cast<char*>(sText), 1, &z, &pcError, &uRows);
        if (pcError) {
            std::fprintf(stderr, "%s: %s\n", sText, pcError);
            std::exit(1);
        }
        return uRows;
    };
    if (bPrepare) {
        goCloseRows(0,
                    run("CREATE TABLE fetch_rows (i INTEGER, l BIGINT, s VARCHAR(32), "
                        "t TIMESTAMP(0))"),
                    &pcError);
        goCloseRows(0,
                    run("INSERT INTO fetch_rows WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL "
                        "SELECT k + 1 FROM c WHERE k < 1000000) SELECT k, k * 1000003, "
                        "'name-' || k, '2024-01-31 12:34:56' FROM c"),
                    &pcError);
    }
    const std::uint64_t uRows = run(kSelect);
    const std::uint64_t n =
        fetchEveryRow(uRows, [](const std::uint8_t* pRow, std::int32_t nBytes, std::uint64_t uRow) {
            if (!wholeRow(pRow, nBytes)) {
                std::fprintf(stderr, "fetch: row %llu is not (I, L, S, X) Z\n",
                             static_cast<unsigned long long>(uRow));
                std::exit(1);
            }
        });
    goCloseRows(0, uRows, &pcError);
    goCloseConnection(0, uCon, nullptr);
    return n;
}

// ---- the replay child ---------------------------------------------------------------------

struct Replay {
    pid_t pid = 0;
    unsigned uSessionPort = 0;
    unsigned uRawPort = 0;
    std::uint64_t uSelectBytes = 0;
};

[[noreturn]] void serveReplay(int sessionFd, int rawFd, const Recording& rec,
                              SelectReplies select) {
    std::thread raw([&] {
        for (;;) {
            const int fd = ::accept(rawFd, nullptr, nullptr);
            for (std::size_t i = select.uFirst; i < select.uEnd; ++i)
                writeFull(fd, rec.aReplies[i].data(), rec.aReplies[i].size());
            ::close(fd);
        }
    });
    serveRecording(sessionFd, rec);
}

bool g_bReplayStarted = false;

Replay& replay() {
    static Replay s_replay = [] {
        g_bReplayStarted = true;
        Replay r;
        e2e::ServerProcess server({"--trust"});
        Recording rec;
        unsigned uProxyPort = 0;
        const int proxyFd = listenLoopback(uProxyPort);
        // The table is filled in a session of its own; the recorded session
        // only reads it.
        std::thread prep([&] {
            Recording unused;
            recordSession(proxyFd, server.dbsPort(), {}, unused);
        });
        if (fetchSession(uProxyPort, true) != kRows)
            std::abort();
        prep.join();
        std::thread recorder([&] { recordSession(proxyFd, server.dbsPort(), kSelect, rec); });
        if (fetchSession(uProxyPort, false) != kRows)
            std::abort();
        recorder.join();
        ::close(proxyFd);
        server.stop();
        const SelectReplies select{rec.uMarkedFirst,
                                   rec.aReplies.empty() ? 0 : rec.aReplies.size() - 1};
        for (std::size_t i = select.uFirst; i < select.uEnd; ++i)
            r.uSelectBytes += rec.aReplies[i].size();
        const int sessionFd = listenLoopback(r.uSessionPort);
        const int rawFd = listenLoopback(r.uRawPort);
        r.pid = ::fork();
        if (r.pid == 0)
            serveReplay(sessionFd, rawFd, rec, select);
        ::close(sessionFd);
        ::close(rawFd);
        return r;
    }();
    return s_replay;
}

double recvNsPerRow(const Replay& r) {
    const int fd = connectLoopback(r.uRawPort);
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t uGot = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (uGot < r.uSelectBytes) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        uGot += static_cast<std::uint64_t>(n);
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
    ::close(fd);
    return ns.count() / static_cast<double>(kRows);
}

// What the host's own part of a fetch costs per row, without the driver: the
// C-heap block a row comes in (allocated, filled, freed) and the reading of
// the row as fetchSession reads it. No fetch through the exported functions
// can be cheaper than this plus the receiving of the rows' bytes.
double hostNsPerRow() {
    static const std::vector<std::uint8_t> s_row = [] {
        std::vector<std::uint8_t> a;
        const auto put = [&](std::uint64_t u, int nBytes) {
            for (int i = nBytes - 1; i >= 0; --i)
                a.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
        };
        const std::string sName = "name-500000";
        const std::string sStamp = "2024-01-31 12:34:56";
        a.push_back('I');
        put(500000, 4);
        a.push_back('L');
        put(500000ull * 1000003, 8);
        a.push_back('S');
        put(sName.size(), 8);
        a.insert(a.end(), sName.begin(), sName.end());
        a.push_back('X');
        put(sStamp.size(), 8);
        a.insert(a.end(), sStamp.begin(), sStamp.end());
        a.push_back('Z');
        return a;
    }();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRows; ++i) {
        auto* p = static_cast<std::uint8_t*>(std::malloc(s_row.size()));
        std::memcpy(p, s_row.data(), s_row.size());
        benchmark::DoNotOptimize(p);
        if (!wholeRow(p, static_cast<std::int32_t>(s_row.size())))
            std::abort();
        std::free(p);
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
    return ns.count() / static_cast<double>(kRows);
}

void BM_FetchRows(benchmark::State& state) {
    const Replay& r = replay();
    double dFetchNs = 0;
    double dRecvNs = 0;
    double dHostNs = 0;
    std::uint64_t uIterations = 0;
    ::malloc_trim(0);
    resetPeakRss();
    const double dStartRss = rssMb();
    const double dStartAnon = statusMb("RssAnon:");
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (fetchSession(r.uSessionPort, false) != kRows)
            state.SkipWithError("the replayed session did not deliver every row");
        dFetchNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                        .count() /
                    static_cast<double>(kRows);
        state.PauseTiming();
        dRecvNs += recvNsPerRow(r);
        dHostNs += hostNsPerRow();
        state.ResumeTiming();
        ++uIterations;
    }
    const double dPeak = peakRssMb();
    state.counters["ns_per_row"] = dFetchNs / static_cast<double>(uIterations);
    state.counters["recv_ns_per_row"] = dRecvNs / static_cast<double>(uIterations);
    state.counters["ratio"] = dRecvNs / dFetchNs;  // fetch rate / recv rate
    state.counters["host_ns_per_row"] = dHostNs / static_cast<double>(uIterations);
    state.counters["peak_rss_mb"] = dPeak;
    state.counters["start_rss_mb"] = dStartRss;
    state.counters["start_anon_mb"] = dStartAnon;
    state.counters["fetch_growth_mb"] = dPeak - dStartRss;
    state.counters["reply_mb"] = static_cast<double>(r.uSelectBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FetchRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The child of BM_QN2LogonFetchRows: one session of a fresh process.
int runQn2FetchChild(const char* szPort) {
    const double dStart = rssMb();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t uRows =
        fetchSession(static_cast<unsigned>(std::atoi(szPort)), false, kQn2Logon);
    const double dNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    std::printf("figures %.3f %.3f %llu %.3f\n", dStart, peakRssMb(),
                static_cast<unsigned long long>(uRows), dNs / static_cast<double>(kRows));
    return uRows == kRows ? 0 : 1;
}

void BM_QN2LogonFetchRows(benchmark::State& state) {
    e2e::ServerProcess server({"--user", std::string("bench:") + kPassword});
    if (server.dbsPort() == 0) {
        state.SkipWithError("quendral-testdb did not start");
        return;
    }
    if (fetchSession(server.dbsPort(), true, kQn2Logon) != kRows) {
        state.SkipWithError("the table was not filled");
        return;
    }
    double dStart = 0;
    double dPeak = 0;
    double dNs = 0;
    double n = 0;
    for (auto _ : state) {
        std::string sOutput;
        const int rc =
            e2e::runProgram({"/proc/self/exe", kQn2ChildFlag, std::to_string(server.dbsPort())}, {},
                            &sOutput, std::chrono::seconds(300));
        double dChildStart = 0;
        double dChildPeak = 0;
        unsigned long long uRows = 0;
        double dChildNs = 0;
        const std::size_t uAt = sOutput.find("figures ");
        if (rc != 0 || uAt == std::string::npos ||
            std::sscanf(sOutput.c_str() + uAt, "figures %lf %lf %llu %lf", &dChildStart,
                        &dChildPeak, &uRows, &dChildNs) != 4) {
            std::fprintf(stderr, "QN2 fetch child (exit %d): %s\n", rc, sOutput.c_str());
            state.SkipWithError("the QN2 fetch child failed");
            return;
        }
        dStart += dChildStart;
        dPeak = std::max(dPeak, dChildPeak);
        dNs += dChildNs;
        ++n;
    }
    state.counters["peak_rss_mb"] = dPeak;
    state.counters["start_rss_mb"] = dStart / n;
    state.counters["ns_per_row"] = dNs / n;
}
BENCHMARK(BM_QN2LogonFetchRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kQn2ChildFlag) == 0)
        return runQn2FetchChild(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_bReplayStarted && replay().pid > 0) {
        ::kill(replay().pid, SIGTERM);
        ::waitpid(replay().pid, nullptr, 0);
    }
    benchmark::Shutdown();
    return 0;
}
