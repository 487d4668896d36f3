// A large folder's answer on its way to the page: the entries turned into JSON, then the text,
// or written as rows from the entries directly.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/command_call.hpp"
#include "care/records.hpp"

namespace {

using qv::app::Json;
using qv::care::DirectoryEntry;

// Builds a made-up folder of `count` entries. Sizes vary as (i * 7919) mod 100003, so i = 3 gives
// 23757, and every tenth entry (i = 0, 10, 20 and so on) is a folder with i mod 7 children, so i =
// 10 gives 3. Names are padded to six digits, as in f000042.bin.
std::vector<DirectoryEntry> folder_of(std::size_t count) {
    std::vector<DirectoryEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& e = entries[i];
        e.name = fmt::format("f{:06}.bin", i);
        e.path = "/tmp/qv-measure-fixture/mnt/many/" + e.name;
        e.size_bytes = (i * 7919) % 100'003;
        e.is_dir = i % 10 == 0;
        if (e.is_dir) e.child_count = static_cast<std::uint32_t>(i % 7);
    }
    return entries;
}

// Times building the JSON value alone, with no text written; DoNotOptimize keeps the unused value
// from being dropped.
void BM_EntriesToJson(benchmark::State& state) {
    const auto entries = folder_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Json value(entries);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EntriesToJson)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EntriesToJsonText(benchmark::State& state) {
    const auto entries = folder_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Uses the same dump settings as CommandReply::json_text: compact, non-ASCII left as it
        // is, and invalid UTF-8 replaced instead of throwing.
        auto text = Json(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EntriesToJsonText)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The rows written straight from the entries, as scan_directory's reply is.
void BM_EntriesWrittenAsRows(benchmark::State& state) {
    const auto entries = folder_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text;
        // The unqualified call finds write_json_rows next to DirectoryEntry by argument-dependent
        // lookup, and each pass writes every row into an empty string.
        write_json_rows(text, entries);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EntriesWrittenAsRows)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
