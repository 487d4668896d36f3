// Name lookup in a command table of the product's size, with allocations counted.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/command_table.hpp"
#include "app/product_commands.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Out of line so the compiler does not pair the inlined free() with operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// The product's own names, from its table: the lookup is measured on what the page asks for.
const std::vector<std::string> product_names = [] {
    std::vector<std::string> names;
    for (const auto& row : qv::app::product_command_rows()) names.push_back(row.name);
    return names;
}();

qv::app::CommandTable make_table() {
    std::vector<qv::app::CommandRow> rows;
    for (const auto& name : product_names)
        rows.push_back({name, [](qv::app::CommandCall&&, qv::app::Runtime&) {}});
    return qv::app::CommandTable(std::move(rows));
}

void run_lookups(benchmark::State& state, const std::vector<std::string>& names) {
    const std::size_t building = allocations.load();
    const auto table = make_table();
    // Shows the counter is live: building the table does allocate.
    state.counters["allocs_to_build_table"] =
        benchmark::Counter(static_cast<double>(allocations.load() - building));
    std::size_t i = 0;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(names[i]));
        if (++i == names.size()) i = 0;
    }
    const std::size_t allocated = allocations.load() - before;
    state.counters["allocs_per_lookup"] = benchmark::Counter(
        static_cast<double>(allocated) / static_cast<double>(state.iterations()));
}

void BM_LookupEveryProductName(benchmark::State& state) {
    run_lookups(state, product_names);
}
BENCHMARK(BM_LookupEveryProductName);

// Unknown names: a near miss of a known length, and lengths no row has.
void BM_LookupUnknownNames(benchmark::State& state) {
    run_lookups(state, {"Flush_dns", "flush_dns ", "flush", "", "get_disk_healthy",
                        "a_name_longer_than_any_command_in_the_table"});
}
BENCHMARK(BM_LookupUnknownNames);

}  // namespace

BENCHMARK_MAIN();
