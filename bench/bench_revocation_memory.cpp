// The memory a server certificate can make the revocation check hold: two
// certificates, each naming 40 CRL distribution points of its own, every one
// serving a CRL of about 3.5 MB (140,000 entries), checked one after the
// other as two connects would check them. The CRLs are either usable (signed
// by the certificates' issuer: the first one decides) or not (signed by
// another CA: the check consults as many points as it may).
//
// Counters (means over the iterations):
//   peak_growth_mb   the peak resident set during the two checks, less the
//                    resident set before them
//   cache_mb         the CRL cache's size after them (DER bytes)
//   fetched          the CRLs downloaded for them
//
// BM_ConcurrentColdChecks: sixteen checks at once of one certificate whose
// CRL (about 3.5 MB) is not in the cache yet, as sixteen connects started
// together would run them: they share one download.
//   peak_growth_mb   as above;  fetched  the downloads of the CRL
//
// BM_CraftedCRLCost: one download of a CRL made to cost the most memory for
// its size: just under the 4 MiB the check reads, of entries as short as
// DER allows (about 20 bytes each), or with a short extension each.
//   peak_growth_mb   as above;  crl_mb  its size;  cost_per_byte  the ratio
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "ProcessMemory.h"
#include "quendralsql/CRLCache.h"
#include "quendralsql/CertChecker.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "support/Certificates.h"
#include "support/LoopbackHttp.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

constexpr int kPoints = 40;
constexpr long kEntries = 140000;

certtest::CertSpec caSpec(const char* sCN) {
    certtest::CertSpec spec;
    spec.sCN = sCN;
    spec.bCA = true;
    return spec;
}

void BM_RevocationCheckMemory(benchmark::State& state) {
    const bool bUsable = state.range(0) != 0;
    const certtest::Issued root = certtest::issue(caSpec("Bench Root"), nullptr);
    const certtest::Issued other = certtest::issue(caSpec("Bench Other"), nullptr);
    certtest::CrlSpec crlSpec;
    for (long i = 0; i < kEntries; ++i)
        crlSpec.anRevoked.push_back(1000000 + i);
    const std::string sCRL = certtest::crlDER(certtest::makeCRL(bUsable ? root : other, crlSpec));
    testsupport::LoopbackHttp stub(std::map<std::string, std::pair<std::string, std::string>>{});

    double dPeak = 0;
    double dCache = 0;
    double dFetched = 0;
    int nRound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh URLs each round: nothing comes from the cache of an earlier one.
        std::vector<certtest::Issued> aLeaves;
        for (int nCert = 0; nCert < 2; ++nCert) {
            certtest::CertSpec spec;
            spec.sCN = "bench.test";
            spec.nSerial = 10 + nCert;
            for (int i = 0; i < kPoints; ++i) {
                const std::string sPath = "/" + std::to_string(nRound) + "/" +
                                          std::to_string(nCert) + "/" + std::to_string(i) + ".crl";
                stub.setPath(sPath, "200 OK", sCRL);
                (i == 0 ? spec.sCRL : spec.asMoreCRL.emplace_back()) = stub.url(sPath);
            }
            aLeaves.push_back(certtest::issue(spec, &root));
        }
        ++nRound;
        quendralConnection con(
            testsupport::TestParams(
                {{"sslmode", "VERIFY-FULL"}, {"sslocsp", "false"}, {"host", "bench.test"}})
                .build());
        CertPool pool;
        pool.m_aCerts.push_back(certtest::ref(root));
        const int nBefore = stub.requests();
        resetPeakRss();
        const double dBase = rssMb();
        state.ResumeTiming();
        for (const certtest::Issued& leaf : aLeaves) {
            std::vector<platform::X509Ptr> certs;
            certs.push_back(certtest::ref(leaf));
            ServerCertProblems verified = getServerCertProblems(&pool, certs);
            const RevocationResult r =
                checkRevocationStatus(con, {&verified.verifiedChains.at(0)},
                                      platform::Clock::now() + std::chrono::seconds(60));
            benchmark::DoNotOptimize(r.bStatusGood);
        }
        state.PauseTiming();
        dPeak += peakRssMb() - dBase;
        dCache += static_cast<double>(g_crlCache().bytes()) / (1024.0 * 1024.0);
        dFetched += stub.requests() - nBefore;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["peak_growth_mb"] = dPeak / n;
    state.counters["cache_mb"] = dCache / n;
    state.counters["fetched"] = dFetched / n;
}
BENCHMARK(BM_RevocationCheckMemory)
    ->ArgName("usable")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The leaf a round checks: its one CRL distribution point at a fresh URL of
// the stub, serving sCRL.
certtest::Issued leafWithFreshCRL(testsupport::LoopbackHttp& stub, const certtest::Issued& root,
                                  const std::string& sCRL, const std::string& sRound) {
    certtest::CertSpec spec;
    spec.sCN = "bench.test";
    spec.nSerial = 10;
    const std::string sPath = "/" + sRound + ".crl";
    stub.setPath(sPath, "200 OK", sCRL);
    spec.sCRL = stub.url(sPath);
    return certtest::issue(spec, &root);
}

void BM_ConcurrentColdChecks(benchmark::State& state) {
    constexpr int kChecks = 16;
    const certtest::Issued root = certtest::issue(caSpec("Bench Root"), nullptr);
    certtest::CrlSpec crlSpec;
    for (long i = 0; i < kEntries; ++i)
        crlSpec.anRevoked.push_back(1000000 + i);
    const std::string sCRL = certtest::crlDER(certtest::makeCRL(root, crlSpec));
    testsupport::LoopbackHttp stub(std::map<std::string, std::pair<std::string, std::string>>{});
    CertPool pool;
    pool.m_aCerts.push_back(certtest::ref(root));

    double dPeak = 0;
    double dFetched = 0;
    int nRound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const certtest::Issued leaf =
            leafWithFreshCRL(stub, root, sCRL, "concurrent-" + std::to_string(nRound++));
        std::vector<platform::X509Ptr> certs;
        certs.push_back(certtest::ref(leaf));
        const ServerCertProblems verified = getServerCertProblems(&pool, certs);
        const int nBefore = stub.requests();
        std::barrier start(kChecks + 1);
        std::vector<std::thread> aThreads;
        for (int i = 0; i < kChecks; ++i)
            aThreads.emplace_back([&] {
                quendralConnection con(testsupport::TestParams({{"sslmode", "VERIFY-FULL"},
                                                                {"sslocsp", "false"},
                                                                {"host", "bench.test"}})
                                           .build());
                start.arrive_and_wait();
                const RevocationResult r =
                    checkRevocationStatus(con, {&verified.verifiedChains.at(0)},
                                          platform::Clock::now() + std::chrono::seconds(60));
                benchmark::DoNotOptimize(r.bStatusGood);
            });
        malloc_trim(0);
        resetPeakRss();
        const double dBase = rssMb();
        state.ResumeTiming();
        start.arrive_and_wait();
        for (std::thread& t : aThreads)
            t.join();
        state.PauseTiming();
        dPeak += peakRssMb() - dBase;
        dFetched += stub.requests() - nBefore;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["peak_growth_mb"] = dPeak / n;
    state.counters["fetched"] = dFetched / n;
}
BENCHMARK(BM_ConcurrentColdChecks)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CraftedCRLCost(benchmark::State& state) {
    const certtest::Issued root = certtest::issue(caSpec("Bench Root"), nullptr);
    // Entries of one-byte serials: 20 bytes of DER each, or 35 with an
    // extension of a short unknown identifier each (parsed into objects of
    // its own).
    const bool bExtension = state.range(0) != 0;
    const long nEntries = (kMaxRevocationResponseBytes - 4096) / (bExtension ? 35 : 20);
    certtest::CrlSpec crlSpec;
    for (long i = 0; i < nEntries; ++i)
        crlSpec.anRevoked.push_back(1 + i % 100);
    if (bExtension)
        crlSpec.sEntryCriticalOID = "1.2.3";
    const std::string sCRL = certtest::crlDER(certtest::makeCRL(root, crlSpec));
    testsupport::LoopbackHttp stub(std::map<std::string, std::pair<std::string, std::string>>{});

    double dPeak = 0;
    int nRound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string sPath = "/crafted-" + std::to_string(nRound++) + ".crl";
        stub.setPath(sPath, "200 OK", sCRL);
        // What making the CRL freed goes back first, or its reuse would hide the cost.
        malloc_trim(0);
        resetPeakRss();
        const double dBase = rssMb();
        state.ResumeTiming();
        Result<RevocationList> crl = downloadRevocationList(stub.url(sPath));
        if (!crl) {
            state.SkipWithError(crl.error().text().c_str());
            break;
        }
        state.PauseTiming();
        dPeak += peakRssMb() - dBase;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    const double dCrlMb = static_cast<double>(sCRL.size()) / (1024.0 * 1024.0);
    state.counters["peak_growth_mb"] = dPeak / n;
    state.counters["crl_mb"] = dCrlMb;
    state.counters["cost_per_byte"] = dPeak / n / dCrlMb;
}
BENCHMARK(BM_CraftedCRLCost)
    ->ArgName("entry_extension")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
