// Throughput of the counting and the writing pass over lists made in code.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "list_maker.h"
#include "map_index.h"
#include "map_list.h"

namespace {

// 16 MiB, the least size of each list: make_list stops only after a whole name and its line end,
// so a list may run slightly over, still far inside the std::int32_t the passes take.
constexpr std::size_t list_size = 16u << 20;

const std::string& list_of(int shortest, int longest, bool crlf) {
    static std::string lists[4];
    // The slot depends on `shortest` and `crlf` alone: 9 with CR LF gives 0 + 1 = 1, 150 with LF
    // gives 2 + 0 = 2. Shapes that differ only in `longest` would share the first one's list.
    std::string& list = lists[(shortest > 50 ? 2 : 0) + (crlf ? 1 : 0)];
    // Filled on first use and then kept, so both passes read the same bytes.
    if (list.empty()) {
        make_list(list, list_size, shortest, longest, crlf);
    }
    return list;
}

// Arguments: shortest and longest name, 1 for CR LF or 0 for LF.
const std::string& list_for(const benchmark::State& state) {
    return list_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                   state.range(2) != 0);
}

void counting_pass(benchmark::State& state) {
    const std::string& list = list_for(state);
    const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
    const auto size = static_cast<std::int32_t>(list.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_map_list(bytes, size));
    }
    // Multiplied in 64 bits: 128 iterations over 16 MiB already reach 2^31.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void writing_pass(benchmark::State& state) {
    const std::string& list = list_for(state);
    const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
    const auto size = static_cast<std::int32_t>(list.size());
    // Counted before the timed loop, because the writing pass takes the count as input.
    const std::int32_t count = scan_map_list(bytes, size);
    std::FILE* index = std::fopen("/dev/null", "wb");
    std::FILE* echo = std::fopen("/dev/null", "wb");
    std::vector<unsigned char> buffers(pass_buffers_size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_map_index(bytes, count, index, size, echo, buffers.data()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    std::fclose(index);
    std::fclose(echo);
}

void list_shapes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"shortest", "longest", "crlf"});
    // Values stand in the order list_for reads them as range(0) to range(2).
    bench->Args({9, 25, 1})->Args({9, 25, 0})->Args({150, 250, 1})->Args({150, 250, 0});
    bench->Unit(benchmark::kMillisecond);
}

BENCHMARK(counting_pass)->Apply(list_shapes);
BENCHMARK(writing_pass)->Apply(list_shapes);

}  // namespace

BENCHMARK_MAIN();
