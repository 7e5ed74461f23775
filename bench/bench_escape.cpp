// The escape translation's scanner against memchr over the same bytes:
//  - plain SQL (strings, comments, line ends, no escape clauses) of 1 MB and
//    16 MB;
//  - 100,000 {fn ...} clauses;
//  - 10 MB dense with {d '...'} clauses;
//  - plain SQL of 1 MB and of 10 MB in one run, with the ratio of their
//    times (about 10 when the scan is linear).
// Each benchmark times both sides per iteration and reports them in MB/s
// with the ratio memchr / scan as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "quendralsql/Config.h"
#include "quendralsql/NativeSQL.h"
#include "quendralsql/QuendralConnection.h"

namespace {

using namespace quendralsql;
using Clock = std::chrono::steady_clock;

std::string repeatTo(std::string_view sUnit, std::size_t nBytes) {
    std::string s;
    s.reserve(nBytes + sUnit.size());
    while (s.size() < nBytes)
        s += sUnit;
    return s;
}

std::string plainSQL(std::size_t nBytes) {
    return repeatTo(
        "SELECT c.customer_id, c.name, o.total /* order total */ FROM customers c\r\n"
        "  JOIN orders o ON o.customer_id = c.customer_id -- current orders only\n"
        "  WHERE c.region = 'north-east' AND o.status <> 'it''s cancelled' AND o.total > 100;\n",
        nBytes);
}

struct Session {
    Session() : con(std::make_shared<ConParams>()) { con.m_config = std::make_shared<config>(); }
    quendralConnection con;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The time of one translation of the text.
Clock::duration translateOnce(Session& s, const std::string& sText) {
    const auto t0 = Clock::now();
    NativeSQLFields rows = nativeSQLDefaults(s.con);
    auto st = toNativeSQL(s.con, sText, rows);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(rows.m_sNativeSQL.data());
    if (!st)
        std::abort();
    return t1 - t0;
}

Clock::duration memchrOnce(const std::string& sText) {
    const auto t0 = Clock::now();
    const void* p = std::memchr(sText.data(), '\x01', sText.size());
    benchmark::DoNotOptimize(p);
    return Clock::now() - t0;
}

void runAgainstMemchr(benchmark::State& state, const std::string& sText) {
    Session s;
    Clock::duration dScan{}, dMemchr{};
    for (auto _ : state) {
        dScan += translateOnce(s, sText);
        dMemchr += memchrOnce(sText);
    }
    const double dMB =
        static_cast<double>(sText.size()) / 1e6 * static_cast<double>(state.iterations());
    state.counters["scan_MBps"] = dMB / seconds(dScan);
    state.counters["memchr_MBps"] = dMB / seconds(dMemchr);
    state.counters["memchr_over_scan"] = seconds(dScan) / seconds(dMemchr);
    state.SetBytesProcessed(static_cast<std::int64_t>(sText.size()) * state.iterations());
}

void BM_PlainSQL_1MB(benchmark::State& state) {
    static const std::string s = plainSQL(1 << 20);
    runAgainstMemchr(state, s);
}
void BM_PlainSQL_16MB(benchmark::State& state) {
    static const std::string s = plainSQL(16 << 20);
    runAgainstMemchr(state, s);
}
void BM_FunctionClauses_100k(benchmark::State& state) {
    static const std::string s = [] {
        std::string t;
        for (int i = 0; i < 100000; ++i)
            t += (i % 2) ? "{fn UCASE(name)}, " : "{fn TIMESTAMPADD(SQL_TSI_DAY, 2, d)}, ";
        return t + "1";
    }();
    runAgainstMemchr(state, s);
}
void BM_DateClauses_10MB(benchmark::State& state) {
    static const std::string s = repeatTo("{d '2024-01-31'},", 10'000'000) + "1";
    runAgainstMemchr(state, s);
}

// 1 MB and 10 MB of the same plain SQL: the larger should take about 10x.
void BM_PlainSQL_Linear_1MB_vs_10MB(benchmark::State& state) {
    static const std::string s1 = plainSQL(1'000'000);
    static const std::string s10 = plainSQL(10'000'000);
    Session s;
    Clock::duration d1{}, d10{};
    for (auto _ : state) {
        d1 += translateOnce(s, s1);
        d10 += translateOnce(s, s10);
    }
    state.counters["time_10x_over_1x"] = seconds(d10) / seconds(d1) *
                                         static_cast<double>(s1.size()) /
                                         static_cast<double>(s10.size()) * 10.0;
    state.counters["scan_1MB_MBps"] = static_cast<double>(s1.size()) / 1e6 *
                                      static_cast<double>(state.iterations()) / seconds(d1);
    state.counters["scan_10MB_MBps"] = static_cast<double>(s10.size()) / 1e6 *
                                       static_cast<double>(state.iterations()) / seconds(d10);
}

BENCHMARK(BM_PlainSQL_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSQL_16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionClauses_100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DateClauses_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSQL_Linear_1MB_vs_10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
