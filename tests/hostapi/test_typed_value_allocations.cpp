// Typed values cost no heap allocation of their own: a batch of rows of
// (INTEGER, NUMBER, DATE, TIMESTAMP, VARCHAR) host items decoded, described
// and written as data parcels takes a few blocks for many values, as many for
// twice the rows as for the rows plus a handful; a row of (INTEGER, DECIMAL,
// DATE, TIMESTAMP, VARCHAR) read from its record into a row buffer takes
// none. This program counts every operator new and every block GMP takes.
#include <gmp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hostapi/HostBuffers.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/QuendralRowsBatchDirect.h"
#include "quendralsql/QuendralRowsDecode.h"
#include "quendralsql/QuendralRowsMetadata.h"

namespace {

std::atomic<std::uint64_t> g_uAllocations{0};

void* counted(std::size_t u) {
    g_uAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(u ? u : 1);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t u) {
    if (void* p = counted(u))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t u) {
    return operator new(u);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

void* gmpAllocate(std::size_t u) {
    return counted(u);
}
void* gmpReallocate(void* p, std::size_t, std::size_t u) {
    g_uAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, u);
}
void gmpFree(void* p, std::size_t) {
    std::free(p);
}

// Counts GMP's blocks too while it lives.
class AllocationCount {
public:
    AllocationCount() {
        mp_get_memory_functions(&m_pfAlloc, &m_pfRealloc, &m_pfFree);
        mp_set_memory_functions(gmpAllocate, gmpReallocate, gmpFree);
    }
    ~AllocationCount() { mp_set_memory_functions(m_pfAlloc, m_pfRealloc, m_pfFree); }
    template <class Fn>
    std::uint64_t of(Fn&& fn) {
        const std::uint64_t uBefore = g_uAllocations.load();
        fn();
        return g_uAllocations.load() - uBefore;
    }

private:
    void* (*m_pfAlloc)(std::size_t) = nullptr;
    void* (*m_pfRealloc)(void*, std::size_t, std::size_t) = nullptr;
    void (*m_pfFree)(void*, std::size_t) = nullptr;
};

void putCounted(std::vector<std::uint8_t>& a, char cLetter, std::string_view s) {
    a.push_back(static_cast<std::uint8_t>(cLetter));
    for (int i = 7; i >= 0; --i)
        a.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s.size()) >> (8 * i)));
    a.insert(a.end(), s.begin(), s.end());
}

// n rows of host items I M U X S, as a host writes them.
std::shared_ptr<const std::vector<std::uint8_t>> typedBindBuffer(std::uint64_t n) {
    std::vector<std::uint8_t> a;
    char ac[32];
    for (std::uint64_t k = 1; k <= n; ++k) {
        a.push_back('I');
        for (int i = 3; i >= 0; --i)
            a.push_back(static_cast<std::uint8_t>(k >> (8 * i)));
        const std::uint64_t u = (k * 1000003 * 7919) % 1000000000000;
        char* p = std::to_chars(ac, ac + 16, u / 100).ptr;
        *p++ = '.';
        *p++ = static_cast<char>('0' + u / 10 % 10);
        *p++ = static_cast<char>('0' + u % 10);
        putCounted(a, 'M', std::string_view(ac, static_cast<std::size_t>(p - ac)));
        putCounted(a, 'U', k % 2 ? "2024-01-31" : "1999-12-01");
        putCounted(a, 'X', k % 3 ? "2024-01-31 12:34:56.789" : "2024-01-31 12:34:56");
        putCounted(a, 'S', "row-" + std::to_string(k % 100000));
        a.push_back('Z');
    }
    a.push_back('Z');
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(a));
}

// Decodes the rows, describes them and writes their data parcels into out,
// as a batch INSERT sends them.
void writeBatch(const std::shared_ptr<const std::vector<std::uint8_t>>& pBuffer,
                std::vector<std::uint8_t>& out) {
    auto rows = hostapi::decodeBindRows(*pBuffer, 0);
    ASSERT_TRUE(rows) << rows.error();
    const platform::sql::Batch batch = platform::sql::makeBatchFromRows(std::move(*rows));
    quendralsql::BindContext ctx;
    ctx.bWantSIP = true;
    const auto aMetadata = quendralsql::directBatchMetadata(ctx, batch);
    ASSERT_TRUE(aMetadata.has_value());
    const quendralsql::DirectRowsSource source(batch, *aMetadata, false, 0, batch.size());
    const std::vector<std::size_t> auLengths = source.parcelLengths();
    std::size_t uAt = 0;
    for (std::size_t i = 0; i < auLengths.size(); ++i) {
        ASSERT_LE(uAt + auLengths[i], out.size());
        source.writeParcel(i, auLengths[i], out.data() + uAt);
        uAt += auLengths[i];
    }
}

}  // namespace

TEST(TypedValueAllocations, BatchRowsTakeBlocksNotAllocationsOfTheirOwn) {
    constexpr std::uint64_t kRows = 4000;
    const auto pRows = typedBindBuffer(kRows);
    const auto pTwice = typedBindBuffer(2 * kRows);
    std::vector<std::uint8_t> out(pTwice->size() * 2);
    AllocationCount count;
    writeBatch(pRows, out);  // the first run's one-time work
    const std::uint64_t uOnce = count.of([&] { writeBatch(pRows, out); });
    const std::uint64_t uTwice = count.of([&] { writeBatch(pTwice, out); });
    // 12,000 more typed values, 4,000 more rows: a block for hundreds of
    // them now and then, and the vectors' doublings.
    EXPECT_LT(uTwice - uOnce, kRows / 50) << uOnce << " then " << uTwice;
}

TEST(TypedValueAllocations, RowsReadIntoTheRowBufferTakeNone) {
    using namespace quendralsql;
    std::vector<columnMetadata> aColumns(5);
    const std::uint16_t auCode[] = {kTypeInteger, kTypeDecimal, kTypeDateInteger, kTypeTimestamp,
                                    kTypeVarchar};
    const std::uint64_t auBytes[] = {4, 8, 4, 23, 24};
    for (std::size_t i = 0; i < aColumns.size(); ++i) {
        aColumns[i].M_uCookedDataType = auCode[i];
        aColumns[i].M_uByteCount = auBytes[i];
        aColumns[i].M_uScale = i == 1 ? 2 : (i == 3 ? 3 : 0);
    }
    const RowDecoder decoder(ErrorOrigin{}, aColumns);
    // One record: 1, -1234567.89, 2024-01-31, a timestamp, "row-7".
    std::vector<std::uint8_t> record = {0x00, 0, 0, 0, 1};
    const std::int64_t nDecimal = -123456789;
    for (int i = 7; i >= 0; --i)
        record.push_back(
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(nDecimal) >> (8 * i)));
    const std::uint32_t uDate = 1240131;
    for (int i = 3; i >= 0; --i)
        record.push_back(static_cast<std::uint8_t>(uDate >> (8 * i)));
    const std::string sStamp = "2024-01-31 12:34:56.789";
    record.insert(record.end(), sStamp.begin(), sStamp.end());
    record.insert(record.end(), {0, 5, 'r', 'o', 'w', '-', '7'});
    const auto pStore = std::make_shared<const std::vector<std::uint8_t>>(record);
    hostapi::BufferWriter w;
    const auto read = [&] {
        w.clear();
        ASSERT_TRUE(hostapi::appendRecordValues(w, decoder, ByteView(*pStore), pStore));
    };
    AllocationCount count;
    read();
    const std::string sRow(reinterpret_cast<const char*>(w.bytes().data()), w.bytes().size());
    EXPECT_NE(sRow.find("-1234567.89"), std::string::npos);
    EXPECT_NE(sRow.find("2024-01-31"), std::string::npos);
    EXPECT_EQ(count.of([&] {
        for (int i = 0; i < 1000; ++i)
            read();
    }),
              0u);
}
