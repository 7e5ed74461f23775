// The first connect of a process against the later ones: the CPU time and the
// resident set that the first good QN2 logon and the first refused one (a wrong
// password) cost in a fresh process that loads the shared library as a program
// does, beside the second connect of each kind.
//
// Each iteration runs this program anew as a child (--first-connect-child PORT)
// against one quendral-testdb; the child connects through the exported
// functions, reads every error text it is handed, and prints its figures in
// one line. Only the client's process is measured: the server runs apart.
//
// Counters (means over the iterations):
//   loaded_rss_mb        the child's resident set with the library loaded, before any connect
//   first_growth_mb      the resident set after the first good and the first refused connect,
//                        less loaded_rss_mb
//   peak_growth_mb       the peak resident set over the whole child, less loaded_rss_mb
//   first_cpu_ms, second_cpu_ms                 CPU of the first and second good connect
//   first_failed_cpu_ms, second_failed_cpu_ms   the same for the refused connects
//   cpu_ratio            first_cpu_ms / second_cpu_ms
//   failed_cpu_ratio     first_failed_cpu_ms / second_failed_cpu_ms
#include <benchmark/benchmark.h>
#include <quendralsql.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProcessMemory.h"
#include "e2e/child_process.h"
#include "e2e/testdb_process.h"

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "First-Connect-7";
constexpr const char* kChildFlag = "--first-connect-child";

double cpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string params(const char* szPort, const char* szPassword) {
    return std::string("{\"host\":\"127.0.0.1\",\"dbs_port\":\"") + szPort +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"logon_timeout\":\"30\",\"user\":\"" +
           kUser + "\",\"password\":\"" + szPassword + "\"}";
}

// One connect through the exported functions, closed again when it logged on.
// The CPU it took; false in bOk when the outcome is not the expected one (a
// refused connect must hand back an error text of code 8017 with its stack).
double timedConnect(const std::string& sParams, bool bExpectLogon, bool& bOk) {
    char* pcError = nullptr;
    std::uint64_t uCon = 0;
    const double dStart = cpuMs();
    goCreateConnection(0, const_cast<char*>("bench"), const_cast<char*>(sParams.c_str()), &pcError,
                       &uCon);
    const std::string sError = pcError ? pcError : "";
    const double dCpuMs = cpuMs() - dStart;
    if (pcError)
        goFreePointer(0, pcError);
    if (bExpectLogon) {
        bOk = bOk && sError.empty();
        if (!sError.empty())
            std::fprintf(stderr, "connect: %s\n", sError.c_str());
        else
            goCloseConnection(0, uCon, nullptr);
    } else {
        bOk = bOk && sError.find("[Error 8017]") != std::string::npos &&
              sError.find("\n at ") != std::string::npos;
        if (!bOk)
            std::fprintf(stderr, "refused connect: %s\n", sError.c_str());
    }
    return dCpuMs;
}

// The figures of one fresh process, in the order the child prints them.
struct Figures {
    double dLoaded = 0;
    double dAfterFirst = 0;
    double dPeak = 0;
    double dFirst = 0;  // CPU ms of each connect
    double dFirstFailed = 0;
    double dSecond = 0;
    double dSecondFailed = 0;
};

int runChild(const char* szPort) {
    const std::string sGood = params(szPort, kPassword);
    const std::string sWrong = params(szPort, "not-the-password");
    bool bOk = true;
    Figures f;
    f.dLoaded = rssMb();
    f.dFirst = timedConnect(sGood, true, bOk);
    f.dFirstFailed = timedConnect(sWrong, false, bOk);
    f.dAfterFirst = rssMb();
    f.dSecond = timedConnect(sGood, true, bOk);
    f.dSecondFailed = timedConnect(sWrong, false, bOk);
    f.dPeak = peakRssMb();
    std::printf("figures %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", f.dLoaded, f.dAfterFirst, f.dPeak,
                f.dFirst, f.dFirstFailed, f.dSecond, f.dSecondFailed);
    return bOk ? 0 : 1;
}

bool runOne(unsigned uPort, Figures& f) {
    std::string sOutput;
    const int rc = e2e::runProgram({"/proc/self/exe", kChildFlag, std::to_string(uPort)}, {},
                                   &sOutput, std::chrono::seconds(120));
    const std::size_t uAt = sOutput.find("figures ");
    if (rc != 0 || uAt == std::string::npos ||
        std::sscanf(sOutput.c_str() + uAt, "figures %lf %lf %lf %lf %lf %lf %lf", &f.dLoaded,
                    &f.dAfterFirst, &f.dPeak, &f.dFirst, &f.dFirstFailed, &f.dSecond,
                    &f.dSecondFailed) != 7) {
        std::fprintf(stderr, "first-connect child (exit %d): %s\n", rc, sOutput.c_str());
        return false;
    }
    return true;
}

void BM_FirstConnect(benchmark::State& state) {
    e2e::ServerProcess server({"--user", std::string(kUser) + ":" + kPassword});
    if (server.dbsPort() == 0) {
        state.SkipWithError("quendral-testdb did not start");
        return;
    }
    Figures sum;
    double n = 0;
    for (auto _ : state) {
        Figures f;
        if (!runOne(server.dbsPort(), f)) {
            state.SkipWithError("the first-connect child failed");
            return;
        }
        sum.dLoaded += f.dLoaded;
        sum.dAfterFirst += f.dAfterFirst - f.dLoaded;
        sum.dPeak += f.dPeak - f.dLoaded;
        sum.dFirst += f.dFirst;
        sum.dFirstFailed += f.dFirstFailed;
        sum.dSecond += f.dSecond;
        sum.dSecondFailed += f.dSecondFailed;
        ++n;
    }
    state.counters["loaded_rss_mb"] = sum.dLoaded / n;
    state.counters["first_growth_mb"] = sum.dAfterFirst / n;
    state.counters["peak_growth_mb"] = sum.dPeak / n;
    state.counters["first_cpu_ms"] = sum.dFirst / n;
    state.counters["second_cpu_ms"] = sum.dSecond / n;
    state.counters["first_failed_cpu_ms"] = sum.dFirstFailed / n;
    state.counters["second_failed_cpu_ms"] = sum.dSecondFailed / n;
    state.counters["cpu_ratio"] = sum.dFirst / sum.dSecond;
    state.counters["failed_cpu_ratio"] = sum.dFirstFailed / sum.dSecondFailed;
}
BENCHMARK(BM_FirstConnect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0)
        return runChild(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
