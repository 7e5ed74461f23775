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
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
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

}  // namespace

BENCHMARK_MAIN();
