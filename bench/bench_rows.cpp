// Decoding result rows: 1M rows of (INTEGER, BIGINT, VARCHAR(32), DECIMAL(18,2),
// TIMESTAMP(0)) from prebuilt reply messages of about 1 MB, beside a plain
// scan that only walks the same parcels and touches every byte.
//
// Counters: per_value (time per decoded value), allocs_per_row (heap
// allocations per row while decoding, counted by this program's operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/WireProtocol.h"

using namespace quendralsql;

namespace {

constexpr std::size_t kRows = 1000000;
constexpr std::size_t kColumns = 5;
// A threshold, not a cap: replies() closes a message after the parcel that reaches it, so a
// message can run over by part of one record.
constexpr std::size_t kMessageBytes = 1 << 20;

// Order, widths and scales must match the bytes record() writes, since the decoder is built from
// this list alone.
std::vector<columnMetadata> benchColumns() {
    const auto col = [](std::uint16_t uCode, std::uint64_t uBytes, std::uint8_t uScale) {
        columnMetadata c;
        // The raw code is the cooked code with its lowest bit set.
        c.M_uRawDataType = static_cast<std::uint16_t>(uCode | 1);
        c.M_uCookedDataType = uCode;
        c.M_uByteCount = uBytes;
        c.M_uScale = uScale;
        return c;
    };
    return {col(kTypeInteger, 4, 0), col(kTypeBigint, 8, 0), col(kTypeVarchar, 32, 0),
            col(kTypeDecimal, 8, 2), col(kTypeTimestamp, 19, 0)};
}

// Fields follow benchColumns() order behind one indicator byte. Row 7 takes 1 + 4 + 8 + (2 + 6 for
// "name-7") + 8 + 19 = 48 bytes; row 10, with its NULL name, takes 42.
Bytes record(std::size_t i) {
    Bytes a;
    // 0x20 is the third bit from the top, matching the third column.
    a.push_back(i % 10 == 0 ? 0x20 : 0x00);  // every tenth VARCHAR is NULL
    appendU32(a, static_cast<std::uint32_t>(i));
    appendU64(a, i * 1000003u);
    const std::string s = i % 10 == 0 ? std::string() : "name-" + std::to_string(i);
    // A NULL name still writes its two length bytes, as zero, so the later fields keep their
    // place.
    appendU16(a, static_cast<std::uint16_t>(s.size()));
    a.insert(a.end(), s.begin(), s.end());
    // The unscaled decimal: with scale 2, row 3 writes 375 for 3.75.
    appendU64(a, i * 125);
    // Its 19 characters must equal the byte count benchColumns() gives the timestamp.
    const std::string sTs = "2024-01-31 12:34:56";
    a.insert(a.end(), sTs.begin(), sTs.end());
    return a;
}

// Reply messages holding the 1M records, each filled to about 1 MB.
const std::vector<SharedBytes>& replies() {
    // Built on the first call and then shared, so both benchmarks walk identical bytes and neither
    // times the building.
    static const std::vector<SharedBytes> s_a = [] {
        std::vector<SharedBytes> a;
        Bytes message(kMessageHeaderLength, 0);
        for (std::size_t i = 0; i < kRows; ++i) {
            const Bytes body = record(i);
            const Bytes parcel = makeParcel(PCLRECORD, {ByteView(body)});
            message.insert(message.end(), parcel.begin(), parcel.end());
            // Testing after the append keeps each parcel whole within one message; the second
            // condition flushes the last, partly filled one.
            if (message.size() >= kMessageBytes || i + 1 == kRows) {
                a.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(message)));
                // The move gave the buffer away, so the next message starts again from a zeroed
                // header.
                message.assign(kMessageHeaderLength, 0);
            }
        }
        return a;
    }();
    return s_a;
}

void BM_DecodeRows(benchmark::State& state) {
    const auto& aReplies = replies();
    const RowDecoder decoder(ErrorOrigin{}, benchColumns());
    // One vector serves all rows, so its own allocation falls outside the counted span.
    std::vector<QuendralValue> aValues(kColumns);
    std::uint64_t uRows = 0;
    std::uint64_t uAllocations = 0;
    for (auto _ : state) {
        // Taking the difference per iteration leaves out allocations made before the loop.
        const std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
        for (const SharedBytes& pMessage : aReplies) {
            ByteView view = ByteView(*pMessage).subspan(kMessageHeaderLength);
            while (!view.empty()) {
                const ByteView body = unchecked::constrainedParcelBody(view);
                if (!decoder.decode(pMessage, body, aValues))
                    state.SkipWithError("decode failed");
                benchmark::DoNotOptimize(aValues.data());
                ++uRows;
                view = unchecked::nextParcel(view);
            }
        }
        uAllocations += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
    }
    // Rate plus invert gives seconds per value. Rows add up over all iterations, as the measured
    // time does: 5 passes make 25 million values, NULLs included.
    state.counters["per_value"] =
        benchmark::Counter(static_cast<double>(uRows * kColumns),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // With no rows decoded the divisor becomes 1, avoiding a division by zero.
    state.counters["allocs_per_row"] =
        static_cast<double>(uAllocations) / static_cast<double>(uRows ? uRows : 1);
}

void BM_PlainScan(benchmark::State& state) {
    const auto& aReplies = replies();
    std::uint64_t uRows = 0;
    for (auto _ : state) {
        std::uint64_t uSum = 0;
        for (const SharedBytes& pMessage : aReplies) {
            ByteView view = ByteView(*pMessage).subspan(kMessageHeaderLength);
            while (!view.empty()) {
                for (std::uint8_t b : unchecked::constrainedParcelBody(view))
                    uSum += b;
                ++uRows;
                view = unchecked::nextParcel(view);
            }
        }
        // Using the sum keeps the compiler from dropping the byte reads.
        benchmark::DoNotOptimize(uSum);
    }
    // Dividing by the same value count as BM_DecodeRows makes the two times directly comparable.
    state.counters["per_value"] =
        benchmark::Counter(static_cast<double>(uRows * kColumns),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
