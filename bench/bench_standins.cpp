// How long a stand-in takes from exec to answering, and back to gone after SIGTERM: tests start one per
// suite or per test, so this must stay well under a second.
#include <benchmark/benchmark.h>

#include "tests/support/StandinProcess.h"

namespace {

void startAndStop(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        sorrel::test::TStandinProcess standin(program, {"--port", "0"});
        benchmark::DoNotOptimize(standin.Port);
        standin.Stop();
    }
}

void BM_WebStandinStartStop(benchmark::State& state) {
    startAndStop(state, SORREL_STANDIN_WEB);
}
BENCHMARK(BM_WebStandinStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServersStandinStartStop(benchmark::State& state) {
    startAndStop(state, SORREL_STANDIN_SERVERS);
}
BENCHMARK(BM_ServersStandinStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
