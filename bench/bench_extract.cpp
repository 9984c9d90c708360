// ExtractEnclosed over what a person may copy: a megabyte of quotes, and a megabyte of closing
// brackets with no opening one. Both must stay linear (the clipboard monitor feeds it).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/links/URLResolve.h"

namespace {

void BM_ExtractEnclosedQuotes(benchmark::State& state) {
    const std::string text(size_t(state.range(0)), '"');
    std::vector<std::string> list;
    for (auto _ : state)
        benchmark::DoNotOptimize(sorrel::ExtractEnclosed(text, '"', '"', &list));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExtractEnclosedQuotes)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ExtractEnclosedClosingOnly(benchmark::State& state) {
    const std::string text(size_t(state.range(0)), ']');
    std::vector<std::string> list;
    for (auto _ : state)
        benchmark::DoNotOptimize(sorrel::ExtractEnclosed(text, '[', ']', &list));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExtractEnclosedClosingOnly)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
