// Reading a 100 MB CSV file through the driver's CSV file reader (every
// record turned into a bind row of VARCHAR values, in segments as a batch
// import takes them), beside a plain memchr line split of the same file in
// the same run.
//
// Set-up (not timed): the file is written into a fresh temporary folder
// (TMPDIR, else /tmp) and removed with its folder when the program ends.
// Its records mix numbers, short and long texts, quoted fields with
// separators and doubled quotes inside, NULLs and CRLF line ends.
//
// Counters: reader_mb_s and memchr_mb_s (MB = 10^6 bytes, time measured per
// pass), ratio (reader rate / memchr rate), records (per pass).
// BM_CsvReader measures the reader as a batch import uses it (records into
// bind rows); BM_CsvRecords the record parser alone over the same file, to
// show which part costs what.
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

#include "quendralsql/FileImporterCSV.h"

namespace {

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;
using Clock = std::chrono::steady_clock;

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

// Records through the driver's reader, segment by segment as a batch import
// takes them (the segment budget of the default message limit).
std::uint64_t readerRecords(const std::string& sPath) {
    auto r = quendralsql::newFileImporter(sPath, quendralsql::kFileTypeImportCSV, ",", "\"");
    if (!r || !*r)
        std::abort();
    std::uint64_t uRecords = 0;
    for (;;) {
        quendralsql::FileImportSegment seg = (*r)->getBatchSegment(2097000, false);
        if (seg.err)
            std::abort();
        if (seg.aaBatchRecords.empty())
            break;
        uRecords += seg.aaBatchRecords.size();
        benchmark::DoNotOptimize(seg.aaBatchRecords.back().data());
    }
    (void)(*r)->close();
    return uRecords;
}

// The file read through the record parser alone (no bind rows).
class FileSource final : public quendralsql::CsvByteSource {
public:
    explicit FileSource(const std::string& sPath)
        : m_fd(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0)
            std::abort();
    }
    ~FileSource() override { ::close(m_fd); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    quendralsql::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const ssize_t n = ::read(m_fd, buf.data(), buf.size());
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }

private:
    int m_fd;
};

std::uint64_t parsedRecords(const std::string& sPath) {
    FileSource source(sPath);
    quendralsql::CsvRecordReader reader(source, sPath, ",", "\"");
    std::uint64_t uRecords = 0;
    for (;;) {
        quendralsql::CsvSegment seg = reader.getBatchSegment(2097000, false);
        if (seg.err)
            std::abort();
        if (seg.aRecords.empty())
            break;
        uRecords += seg.aRecords.size();
        benchmark::DoNotOptimize(seg.aRecords.back().aFields.data());
    }
    return uRecords;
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
    for (auto _ : state) {
        auto t0 = Clock::now();
        uRecords = fnRead(file.path());
        dReaderSeconds += seconds(t0);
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
}

void BM_CsvReader(benchmark::State& state) {
    compareWithMemchr(state, readerRecords);
}
BENCHMARK(BM_CsvReader)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvRecords(benchmark::State& state) {
    compareWithMemchr(state, parsedRecords);
}
BENCHMARK(BM_CsvRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    csvFile();  // written before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
