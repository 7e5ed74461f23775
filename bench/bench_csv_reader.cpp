// Reading a 100 MB CSV file through the driver's CSV file reader, beside a
// plain memchr line split of the same file in the same run.
//
// Set-up (not timed): the file is written into a fresh temporary folder
// (TMPDIR, else /tmp) and removed with its folder when the program ends.
// Its records mix numbers, short and long texts, quoted fields with
// separators and doubled quotes inside, NULLs and CRLF line ends. One pass
// through the reader then checks every value of every record against what
// was written, so the timed passes measure a reader that is known to be
// right on this file.
//
// Each iteration reads the whole file once through the reader and once with
// memchr over 1 MB reads, both from the page cache, each timed on its own.
//   BM_CsvReader      the reader: segments of records as a batch import
//                     takes them (default message budget), every field a
//                     VARCHAR view or NULL, every rule and limit checked;
//   BM_CsvImportRows  the same, and every record made into the bind row of
//                     typed values that the request executor sends;
//   BM_CsvBulkRows    the same, and every segment made into the rows of
//                     arguments that a bulk-load job deals to its sessions.
//
// Counters: reader_mb_s and memchr_mb_s (MB = 10^6 bytes), ratio (reader
// rate / memchr rate), records (per pass), allocs_per_record (heap
// allocations of the timed reader passes per record, counted by this
// program's operator new), avx2_scan (1 when the reader scans with AVX2,
// 0 for SSE2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "quendralsql/FileImporterCSV.h"

namespace {

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;
constexpr std::uint32_t kSegmentBudget = 2097000;  // the default message body limit
using Clock = std::chrono::steady_clock;

// The third field of record k.
const char* noteOf(std::uint64_t k) {
    switch (k % 4) {
        case 0:
            return "a note, with a separator";
        case 1:
            return "she said \"hello\" twice";
        case 2:
            return nullptr;
        default:
            return "a plain note of some forty bytes of text";
    }
}

class CsvFile {
public:
    CsvFile() {
        const char* pcTmp = std::getenv("TMPDIR");
        std::string sTemplate = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qsql-csv-XXXXXX";
        if (!::mkdtemp(sTemplate.data()))
            std::abort();
        m_sDir = sTemplate;
        m_sPath = m_sDir + "/data.csv";
        write();
    }
    ~CsvFile() {
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    const std::string& path() const { return m_sPath; }
    std::uint64_t bytes() const { return m_uBytes; }
    std::uint64_t records() const { return m_uRecords; }

private:
    void write() {
        std::FILE* f = std::fopen(m_sPath.c_str(), "wb");
        if (!f)
            std::abort();
        std::string s = "id,name,note,amount,stamp,code\n";
        for (;;) {
            if (std::fwrite(s.data(), 1, s.size(), f) != s.size())
                std::abort();
            m_uBytes += s.size();
            s.clear();
            for (std::uint64_t k = m_uRecords; k < m_uRecords + 1000; ++k) {
                const std::string sId = std::to_string(k);
                s += sId;
                s += ",customer-";
                s += sId;
                switch (k % 4) {
                    case 0:
                        s += ",\"a note, with a separator\",";
                        break;
                    case 1:
                        s += ",\"she said \"\"hello\"\" twice\",";
                        break;
                    case 2:
                        s += ",,";
                        break;
                    default:
                        s += ",a plain note of some forty bytes of text,";
                        break;
                }
                s += std::to_string(k % 100000);
                s += ".25,2024-01-31 12:34:56,";
                s += k % 10 == 0 ? "" : "XK7";
                s += k % 3 == 0 ? "\r\n" : "\n";
            }
            if (m_uBytes + s.size() > kFileBytes)
                break;
            m_uRecords += 1000;
        }
        if (std::fclose(f) != 0)
            std::abort();
    }

    std::string m_sDir;
    std::string m_sPath;
    std::uint64_t m_uBytes = 0;
    std::uint64_t m_uRecords = 0;
};

CsvFile& csvFile() {
    static CsvFile s_file;
    return s_file;
}

// Lines of the file by memchr over 1 MB reads.
std::uint64_t memchrLines(const std::string& sPath) {
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    std::vector<char> buf(1 << 20);
    std::uint64_t uLines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        const char* p = buf.data();
        const char* pEnd = p + n;
        while (const void* pLf = std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p))) {
            ++uLines;
            p = static_cast<const char*>(pLf) + 1;
        }
    }
    ::close(fd);
    return uLines;
}

// Every segment of the file through the reader, handed to fnSegment; the
// number of records.
template <class F>
std::uint64_t readSegments(const std::string& sPath, F fnSegment) {
    auto r = quendralsql::newFileImporter(sPath, quendralsql::kFileTypeImportCSV, ",", "\"");
    if (!r || !*r)
        std::abort();
    std::uint64_t uRecords = 0;
    for (;;) {
        quendralsql::FileImportSegment seg = (*r)->getBatchSegment(kSegmentBudget, false);
        if (seg.err)
            std::abort();
        if (seg.aaBatchRecords.empty())
            break;
        uRecords += seg.aaBatchRecords.size();
        fnSegment(seg.aaBatchRecords);
    }
    (void)(*r)->close();
    return uRecords;
}

// The untimed check: every value of every record is what was written.
bool readerIsRight(const CsvFile& file) {
    std::uint64_t k = 0;
    bool bRight = true;
    const auto fnCheck = [&](const quendralsql::CsvRecords& records) {
        for (const quendralsql::CsvRecordView rec : records) {
            const std::string sId = std::to_string(k);
            const char* pcNote = noteOf(k);
            const std::string sAmount = std::to_string(k % 100000) + ".25";
            bRight = bRight && rec.size() == 6 && rec.text(0) == sId &&
                     rec.text(1) == "customer-" + sId && rec.isNull(2) == !pcNote &&
                     (!pcNote || rec.text(2) == pcNote) && rec.text(3) == sAmount &&
                     rec.text(4) == "2024-01-31 12:34:56" && rec.isNull(5) == (k % 10 == 0) &&
                     (k % 10 == 0 || rec.text(5) == "XK7");
            ++k;
        }
    };
    return readSegments(file.path(), fnCheck) == file.records() && bRight;
}

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One pass of fnRead and one of the memchr split per iteration, each timed.
template <class F>
void compareWithMemchr(benchmark::State& state, F fnRead) {
    const CsvFile& file = csvFile();
    double dReaderSeconds = 0;
    double dMemchrSeconds = 0;
    std::uint64_t uPasses = 0;
    std::uint64_t uRecords = 0;
    std::uint64_t uAllocations = 0;
    for (auto _ : state) {
        const std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
        auto t0 = Clock::now();
        uRecords = fnRead(file.path());
        dReaderSeconds += seconds(t0);
        uAllocations += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
        state.PauseTiming();
        t0 = Clock::now();
        const std::uint64_t uLines = memchrLines(file.path());
        dMemchrSeconds += seconds(t0);
        state.ResumeTiming();
        if (uRecords != file.records() || uLines != file.records() + 1)
            state.SkipWithError("the reader did not return every record");
        ++uPasses;
    }
    const double dMb = static_cast<double>(file.bytes()) * static_cast<double>(uPasses) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(file.bytes() * uPasses));
    state.counters["reader_mb_s"] = dMb / dReaderSeconds;
    state.counters["memchr_mb_s"] = dMb / dMemchrSeconds;
    state.counters["ratio"] = dMemchrSeconds / dReaderSeconds;
    state.counters["records"] = static_cast<double>(uRecords);
    state.counters["allocs_per_record"] =
        static_cast<double>(uAllocations) / static_cast<double>(uRecords * uPasses);
    // 1: the reader's scan is the AVX2 one (the processor has it), 0: SSE2.
    state.counters["avx2_scan"] = quendralsql::csvScanAvailable(quendralsql::CsvScan::Avx2);
}

void BM_CsvReader(benchmark::State& state) {
    compareWithMemchr(state, [](const std::string& sPath) {
        return readSegments(sPath, [](const quendralsql::CsvRecords& records) {
            benchmark::DoNotOptimize(&records);
        });
    });
}
BENCHMARK(BM_CsvReader)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CsvImportRows(benchmark::State& state) {
    compareWithMemchr(state, [](const std::string& sPath) {
        // As the request executor does: one set of rows for all segments.
        std::vector<std::vector<quendralsql::QuendralValue>> aRows;
        return readSegments(sPath, [&](const quendralsql::CsvRecords& records) {
            quendralsql::csvBindRows(records, aRows);
            benchmark::DoNotOptimize(aRows.data());
        });
    });
}
BENCHMARK(BM_CsvImportRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvBulkRows(benchmark::State& state) {
    compareWithMemchr(state, [](const std::string& sPath) {
        return readSegments(sPath, [](const quendralsql::CsvRecords& records) {
            auto aRows = quendralsql::csvNamedValueRows(records);
            benchmark::DoNotOptimize(aRows.data());
        });
    });
}
BENCHMARK(BM_CsvBulkRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!readerIsRight(csvFile())) {  // written and checked before any timing
        std::fprintf(stderr, "the reader does not read back what was written\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
