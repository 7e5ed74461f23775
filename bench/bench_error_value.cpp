// Error values as the driver makes them on a failure: a driver error with a
// code and a cause, made eight calls deep, then
//  - dropped unread, as a bulk job drops the errors it expects (only the
//    return addresses are taken);
//  - its code read and dropped (the code comes from the head; no stack is
//    named);
//  - read whole, as when it reaches the host (its stack lines written from
//    the symbol tables, which the first iteration reads).
#include <benchmark/benchmark.h>

#include <string>

#include "quendralsql/ErrorUtil.h"

using namespace quendralsql;

namespace {

const ErrorOrigin kOrigin{7, "QN2"};

__attribute__((noinline)) Error makeAt(int nDepth) {
    if (nDepth > 0) {
        Error e = makeAt(nDepth - 1);
        benchmark::DoNotOptimize(&e);
        return e;
    }
    return makeDriverErrorCode(kOrigin, Error("connect to 127.0.0.1:1: Connection refused"),
                               kErrLostConnection, kMsgLostConnection);
}

void BM_ErrorMadeAndDropped(benchmark::State& state) {
    for (auto _ : state) {
        Error e = makeAt(8);
        benchmark::DoNotOptimize(&e);
    }
}
BENCHMARK(BM_ErrorMadeAndDropped);

void BM_ErrorCodeRead(benchmark::State& state) {
    for (auto _ : state) {
        const Error e = makeAt(8);
        if (getErrorCode(e) != kErrLostConnection)
            state.SkipWithError("wrong code");
    }
}
BENCHMARK(BM_ErrorCodeRead);

void BM_ErrorTextWritten(benchmark::State& state) {
    std::size_t uBytes = 0;
    for (auto _ : state) {
        const Error e = makeAt(8);
        uBytes += e.text().size();
    }
    state.counters["text_bytes"] =
        static_cast<double>(uBytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ErrorTextWritten);

}  // namespace

BENCHMARK_MAIN();
