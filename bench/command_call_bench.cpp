// Whole calls through the run time: dispatch, task, argument reading, blocking hand-over, reply.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/command_task.hpp"
#include "app/cpu_relax.hpp"
#include "app/dispatch.hpp"

namespace {

using namespace qv::app;
using Clock = std::chrono::steady_clock;

// Counts replies down and wakes the caller when the last of a batch has arrived.
struct Countdown {
    std::atomic<int> left{0};
};

class CountdownSink : public ReplySink {
  public:
    explicit CountdownSink(Countdown& countdown) : countdown_(countdown) {}
    void deliver(CommandReply) override {
        if (countdown_.left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            countdown_.left.notify_all();
    }

  private:
    Countdown& countdown_;
};

// The latency figures spin for the reply so that they time the run time, not the waking of the
// benchmark's own thread (the program's caller is the shell's event loop, woken its own way).
void spin_until_done(Countdown& countdown) {
    while (countdown.left.load(std::memory_order_acquire) != 0) qv::app::cpu_relax();
}

void wait_all(Countdown& countdown) {
    for (int left = countdown.left.load(std::memory_order_acquire); left != 0;
         left = countdown.left.load(std::memory_order_acquire)) {
        countdown.left.wait(left, std::memory_order_acquire);
    }
}

// Shared by every benchmark thread and never destroyed, like the program's own run time.
Runtime& runtime() {
    static Runtime* rt = new Runtime();
    return *rt;
}

const CommandTable& table() {
    static const CommandTable t({
        command_row("noop", keys(), [] {}),
        command_row("echo_path", keys(string_key("path")), [](std::string path) { return path; }),
    });
    return t;
}

CommandCall make_call(const char* name, Countdown& countdown) {
    CommandCall call{name, {}, ReplyHandle(std::make_unique<CountdownSink>(countdown))};
    if (name[0] == 'e') call.args = Json{{"path", "C:\\Users\\Public"}};
    return call;
}

// One call at a time, each timed from dispatch to reply.
void one_call_at_a_time(benchmark::State& state, const char* name) {
    std::vector<double> micros;
    micros.reserve(1 << 20);
    Countdown countdown;
    for (auto _ : state) {
        countdown.left.store(1);
        const auto start = Clock::now();
        answer_command_call(make_call(name, countdown), table(), runtime());
        spin_until_done(countdown);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_CallNoOp(benchmark::State& state) {
    one_call_at_a_time(state, "noop");
}
BENCHMARK(BM_CallNoOp)->UseRealTime();

void BM_CallWithTextArgument(benchmark::State& state) {
    one_call_at_a_time(state, "echo_path");
}
BENCHMARK(BM_CallWithTextArgument)->UseRealTime();

// Several threads firing batches of calls at once; items_per_second is calls answered per second.
void BM_CallsFromManyThreads(benchmark::State& state) {
    constexpr int kBatch = 64;
    Countdown countdown;
    for (auto _ : state) {
        countdown.left.store(kBatch);
        for (int i = 0; i < kBatch; ++i)
            answer_command_call(make_call("noop", countdown), table(), runtime());
        wait_all(countdown);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CallsFromManyThreads)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
