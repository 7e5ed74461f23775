// What the largest sslca file the reader takes costs one connect attempt: a
// PEM bundle of distinct certificates just under kMaxTrustFileBytes, read and
// parsed as the certificate check reads it, then made the trust source of one
// verification (the store that verification builds grows with the bundle).
//
// Counters (means over the iterations):
//   certificates   in the bundle
//   read_ms        reading and parsing it (readTrustPools)
//   verify_ms      one verification of a certificate against it
//   exchange_ms    one https exchange (as the browser logon's exchanges with
//                  the identity provider run) with the bundle's certificates
//                  as its extra trust anchors, the server's CA among them
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quendralsql/CertChecker.h"
#include "quendralsql/HttpClient.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/TrustFiles.h"
#include "support/Certificates.h"
#include "support/LoopbackHttp.h"
#include "support/TestParams.h"

using namespace quendralsql;

namespace {

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_TrustFileAtTheLimit(benchmark::State& state) {
    char szDir[] = "/tmp/bench_trust.XXXXXX";
    const std::string sDir = ::mkdtemp(szDir);
    const std::string sFile = sDir + "/bundle.pem";
    certtest::CertSpec caSpec;
    caSpec.sCN = "Bench CA";
    caSpec.bCA = true;
    const certtest::Issued ca = certtest::issue(caSpec, nullptr);
    std::string sBundle = certtest::toPEM(ca.cert.get());
    for (long i = 0;; ++i) {
        certtest::CertSpec spec;
        spec.sCN = "Bench anchor " + std::to_string(i);
        spec.bCA = true;
        spec.nSerial = 100 + i;
        const std::string sPEM = certtest::toPEM(certtest::issue(spec, nullptr).cert.get());
        if (sBundle.size() + sPEM.size() > kMaxTrustFileBytes)
            break;
        sBundle += sPEM;
    }
    certtest::writeFile(sFile, sBundle);
    certtest::CertSpec leafSpec;
    leafSpec.sCN = "bench.test";
    std::vector<platform::X509Ptr> leaf;
    leaf.push_back(std::move(certtest::issue(leafSpec, &ca).cert));
    quendralConnection con(testsupport::TestParams({{"sslca", sFile}}).build());

    double dRead = 0;
    double dVerify = 0;
    std::size_t uCerts = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        auto pools = readTrustPools(con, std::nullopt);
        dRead += msSince(t);
        if (!pools) {
            state.SkipWithError(pools.error().text().c_str());
            break;
        }
        uCerts = pools->poolCA->m_aCerts.size();
        t = std::chrono::steady_clock::now();
        const ServerCertProblems p = getServerCertProblems(&*pools->poolCA, leaf);
        dVerify += msSince(t);
        if (!p.errs.empty()) {
            state.SkipWithError(p.errs.front().text().c_str());
            break;
        }
    }
    const certtest::Issued server =
        certtest::issue({.sCN = "127.0.0.1", .asIP = {"127.0.0.1"}, .nSerial = 99}, &ca);
    const testsupport::StubTls tls{certtest::toPEM(server.cert.get()),
                                   certtest::keyToPEM(server.key.get())};
    testsupport::LoopbackHttp https(
        [](const testsupport::StubRequest&) {
            return testsupport::StubResponse{"200 OK", "ok"};
        },
        &tls);
    double dExchange = 0;
    for (int i = 0; i < static_cast<int>(state.iterations()); ++i) {
        auto pools = readTrustPools(con, std::nullopt);
        HttpRequest request;
        request.m_sURL = https.url("/");
        HttpClientOptions options;
        options.m_aExtraRoots = pools->certificates();
        const auto t = std::chrono::steady_clock::now();
        auto response = httpExchange(request, options);
        dExchange += msSince(t);
        if (!response || response->m_nStatus != kHttpStatusOK) {
            state.SkipWithError(response ? "the exchange was not answered with 200"
                                         : response.error().text().c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["certificates"] = static_cast<double>(uCerts);
    state.counters["read_ms"] = dRead / n;
    state.counters["verify_ms"] = dVerify / n;
    state.counters["exchange_ms"] = dExchange / n;
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
}
BENCHMARK(BM_TrustFileAtTheLimit)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
