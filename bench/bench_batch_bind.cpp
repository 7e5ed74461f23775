// Binding a batch: 100,000 host rows of 10 values (BIGINT, INTEGER, FLOAT,
// short texts, a byte string, a NULL every tenth row, a DECIMAL typed value)
// validated into typed values with their column descriptions, then cut into
// segments by their encoded size.
//
// Counters: ns_per_value (wall time per bound value, in nanoseconds),
// allocs_per_value (heap allocations per value, counted by this program's
// operator new).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "quendralsql/QuendralRowsBatch.h"
#include "quendralsql/QuendralRowsBatchSegments.h"

using namespace quendralsql;
namespace sql = platform::sql;

namespace {

constexpr std::size_t kRows = 100000;
constexpr std::size_t kColumns = 10;

const std::vector<std::vector<sql::Value>>& hostRows() {
    static const std::vector<std::vector<sql::Value>> s_a = [] {
        std::vector<std::vector<sql::Value>> a;
        a.reserve(kRows);
        const sql::Bytes aby(std::vector<std::uint8_t>(16, 0xAB));
        const auto decimal =
            std::make_shared<const QuendralValue>(ParseQuendralValueDecimal("12.50"));
        for (std::size_t i = 0; i < kRows; ++i) {
            a.push_back(
                {sql::Value(static_cast<std::int64_t>(i)), sql::Value(static_cast<std::int32_t>(i)),
                 sql::Value(static_cast<double>(i) / 3), sql::Value("name-" + std::to_string(i)),
                 sql::Value("a fixed text of some length"), sql::Value(aby),
                 i % 10 == 0 ? sql::Value() : sql::Value(std::int64_t{7}),
                 sql::Value(sql::TypedPtr(decimal)), sql::Value(std::string(i % 50, 'x')),
                 sql::Value(static_cast<std::int16_t>(i % 1000))});
        }
        return a;
    }();
    return s_a;
}

void BM_ValidateBatch(benchmark::State& state) {
    const auto& aRows = hostRows();
    BindContext ctx;
    std::uint64_t uValues = 0;
    std::uint64_t uAllocations = 0;
    double dNanoseconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
        auto r = validateBatchValues(ctx, aRows);
        if (!r) {
            state.SkipWithError("validation failed");
            break;
        }
        auto aBoundaries = calculateBatchSegmentSizes({}, r->aRows, 1000000, false);
        benchmark::DoNotOptimize(aBoundaries);
        uAllocations += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
        dNanoseconds +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        uValues += kRows * kColumns;
        state.PauseTiming();
        r = fail(Error("freed outside the timing"));
        state.ResumeTiming();
    }
    state.counters["ns_per_value"] = dNanoseconds / static_cast<double>(uValues ? uValues : 1);
    state.counters["allocs_per_value"] =
        static_cast<double>(uAllocations) / static_cast<double>(uValues ? uValues : 1);
}

}  // namespace

BENCHMARK(BM_ValidateBatch)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
