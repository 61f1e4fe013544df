// Throughput and latency of the state machine framework: immediate, timed
// and cross-thread events through one machine, and the lateness of timers,
// each beside the floor it is measured against (Baselines.cpp).
//
// Built as fsm_benchmark; run it on an optimised build (scripts/run builds
// build/release at -O2). The paired comparison, one line per path with the
// framework's figure, the baseline's and their ratio (medians and ranges
// over N paired runs, default 9):
//
//   build/release/fsm/fsm_benchmark --compare[=N]
//
// Without --compare it is a Google Benchmark program (--benchmark_filter=...).

#include "BenchmarkRuns.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace fsm_benchmark {

namespace {

// A machine whose one state runs a function of the benchmark.
class BenchFsm : public fsm::Fsm {
public:
    BenchFsm() : Fsm("Bench") {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&BenchFsm::FsmStateRunning, "FsmStateRunning");
    }
    void FsmStateRunning(int eventId, int eventInfo) { mOnEvent(eventId, eventInfo); }
    void OnTerminate() override {}
    std::function<void(int, int)> mOnEvent;
};

class StampData : public fsm::FsmEventData {
public:
    explicit StampData(Clock::time_point raised) : mRaised(raised) {}
    Clock::time_point mRaised;
};

std::int64_t NanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// A dispatcher with the cross-thread queue and one machine that counts what
// it receives.
struct CountingRig {
    CountingRig()
        : dispatcher(std::make_shared<fsm::EventDispatcher>("D", true)), machine(std::make_shared<BenchFsm>()) {
        machine->Start(dispatcher);
        machine->mOnEvent = [this](int, int) { ++delivered; };
    }
    ~CountingRig() { machine->StopFsm(); }
    CountingRig(const CountingRig&) = delete;
    CountingRig& operator=(const CountingRig&) = delete;

    // kTimedBatch timers in random due order, all already due, and the one
    // dispatch step that delivers them.
    void TimedBatch(const std::vector<int>& delays) {
        for (int i = 0; i < kTimedBatch; ++i) {
            machine->RaiseTimerEvent(2, i, delays[static_cast<std::size_t>(i)]);
        }
        dispatcher->DispatchStep();
    }

    std::shared_ptr<fsm::EventDispatcher> dispatcher;
    std::shared_ptr<BenchFsm> machine;
    std::int64_t delivered = 0;
};

}  // namespace

double PercentileMicros(std::vector<std::int64_t>& nanos, double fraction) {
    if (nanos.empty()) {
        return 0.0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
    std::nth_element(nanos.begin(), nanos.begin() + static_cast<std::ptrdiff_t>(index), nanos.end());
    return static_cast<double>(nanos[index]) / 1000.0;
}

const std::vector<int>& TimedDelays() {
    static const std::vector<int> delays = [] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> delay(-1000, -1);
        std::vector<int> values(kTimedBatch);
        for (int& value : values) {
            value = delay(random);
        }
        return values;
    }();
    return delays;
}

Figures ProjectImmediateChain(int events) {
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("D", false);
    auto machine = std::make_shared<BenchFsm>();
    machine->Start(dispatcher);
    int delivered = 0;
    machine->mOnEvent = [&](int, int) {
        ++delivered;
        machine->RaiseEvent(1, 0);
    };
    machine->RaiseEvent(1, 0);
    const auto start = Clock::now();
    while (delivered < events) {
        dispatcher->DispatchStep();
    }
    const std::int64_t elapsed = NanosSince(start);
    dispatcher->ClearEvent(machine, 1, true);
    machine->StopFsm();
    Figures figures;
    figures.perSecond = static_cast<double>(delivered) * 1e9 / static_cast<double>(elapsed);
    return figures;
}

Figures ProjectTimed(int batches) {
    CountingRig rig;
    const std::vector<int>& delays = TimedDelays();
    const auto start = Clock::now();
    for (int batch = 0; batch < batches; ++batch) {
        rig.TimedBatch(delays);
    }
    Figures figures;
    figures.perSecond = static_cast<double>(rig.delivered) * 1e9 / static_cast<double>(NanosSince(start));
    return figures;
}

Figures ProjectCrossThread(int threads, int perThread, int paceMicros) {
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("D", true);
    auto machine = std::make_shared<BenchFsm>();
    machine->Start(dispatcher);
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(threads) * static_cast<std::size_t>(perThread));
    std::int64_t delivered = 0;
    machine->mOnEvent = [&](int, int) {
        const auto now = Clock::now();
        auto data = std::move(dispatcher->mCurrentEventData);
        const auto& stamp = static_cast<const StampData&>(*data);
        latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - stamp.mRaised).count());
        ++delivered;
    };
    const std::int64_t target = static_cast<std::int64_t>(threads) * perThread;
    const auto start = Clock::now();
    std::vector<std::thread> raisers;
    for (int t = 0; t < threads; ++t) {
        raisers.emplace_back([&machine, perThread, paceMicros] {
            for (int i = 0; i < perThread; ++i) {
                machine->RaiseAsyncEvent(3, i, std::make_unique<StampData>(Clock::now()));
                if (paceMicros > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(paceMicros));
                }
            }
        });
    }
    while (delivered < target) {
        dispatcher->DispatchStep();
    }
    const std::int64_t elapsed = NanosSince(start);
    for (auto& raiser : raisers) {
        raiser.join();
    }
    machine->StopFsm();
    Figures figures;
    figures.perSecond = static_cast<double>(delivered) * 1e9 / static_cast<double>(elapsed);
    figures.p50Micros = PercentileMicros(latencies, 0.50);
    figures.p99Micros = PercentileMicros(latencies, 0.99);
    return figures;
}

namespace {

// Each event's handler raises the next one, so every event is its own
// dispatch step. Arg 1: with the cross-thread queue (whose pipe makes every
// step one poll with time-out 0), arg 0: without any descriptor.
void BM_ImmediateEventChain(benchmark::State& state) {
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("D", state.range(0) != 0);
    auto machine = std::make_shared<BenchFsm>();
    machine->Start(dispatcher);
    std::int64_t delivered = 0;
    machine->mOnEvent = [&](int, int) {
        ++delivered;
        machine->RaiseEvent(1, 0);
    };
    machine->RaiseEvent(1, 0);
    for (auto _ : state) {
        dispatcher->DispatchStep();
    }
    state.SetItemsProcessed(delivered);
    dispatcher->ClearEvent(machine, 1, true);
    machine->StopFsm();
}
BENCHMARK(BM_ImmediateEventChain)->Arg(0)->Arg(1);

// Events raised in bursts from outside any handler: one step delivers the
// whole burst (one poll per burst).
void BM_ImmediateEventBurst(benchmark::State& state) {
    constexpr int kBurst = 1000;
    CountingRig rig;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            rig.machine->RaiseEvent(1, i);
        }
        rig.dispatcher->DispatchStep();
    }
    state.SetItemsProcessed(rig.delivered);
}
BENCHMARK(BM_ImmediateEventBurst);

// Timers raised in random due order (all already due), then delivered in due
// order: a logarithmic insert and a take-first each.
void BM_TimedEvents(benchmark::State& state) {
    CountingRig rig;
    const std::vector<int>& delays = TimedDelays();
    for (auto _ : state) {
        rig.TimedBatch(delays);
    }
    state.SetItemsProcessed(rig.delivered);
}
BENCHMARK(BM_TimedEvents);

// Threads raising as fast as they can; the benchmark thread dispatches. The
// latency includes the time an event waits behind the ones raised before it.
// Pace > 0: each raising thread sleeps that many microseconds between events,
// so the latency is that of one wake-up.
void CrossThread(benchmark::State& state, int threads, int perThread, int paceMicros) {
    std::int64_t delivered = 0;
    std::vector<double> p50;
    std::vector<double> p99;
    for (auto _ : state) {
        const Figures figures = ProjectCrossThread(threads, perThread, paceMicros);
        delivered += static_cast<std::int64_t>(threads) * perThread;
        p50.push_back(figures.p50Micros);
        p99.push_back(figures.p99Micros);
    }
    state.SetItemsProcessed(delivered);
    std::sort(p50.begin(), p50.end());
    std::sort(p99.begin(), p99.end());
    state.counters["p50_us"] = p50[p50.size() / 2];
    state.counters["p99_us"] = p99[p99.size() / 2];
}

void BM_CrossThreadEvents(benchmark::State& state) {
    CrossThread(state, static_cast<int>(state.range(0)), 20000, 0);
}
BENCHMARK(BM_CrossThreadEvents)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CrossThreadLatencyPaced(benchmark::State& state) {
    CrossThread(state, static_cast<int>(state.range(0)), 2000, 50);
}
BENCHMARK(BM_CrossThreadLatencyPaced)->Arg(1)->Arg(4)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// How late timers arrive: a chain of timers of 1 to 5 ms, each raised when
// the previous one arrived. Negative lateness is early delivery (up to 1 ms
// by design).
void BM_TimerLateness(benchmark::State& state) {
    constexpr int kTimers = 200;
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("D", true);
    auto machine = std::make_shared<BenchFsm>();
    machine->Start(dispatcher);
    std::vector<std::int64_t> lateness;
    Clock::time_point due;
    int count = 0;
    auto arm = [&] {
        const int delay = 1 + count % 5;
        due = Clock::now() + std::chrono::milliseconds(delay);
        machine->RaiseTimerEvent(4, 0, delay);
    };
    machine->mOnEvent = [&](int, int) {
        lateness.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count());
        if (++count % kTimers != 0) {
            arm();
        }
    };
    for (auto _ : state) {
        const int target = count + kTimers;
        arm();
        while (count < target) {
            dispatcher->DispatchStep();
        }
    }
    state.SetItemsProcessed(count);
    std::vector<std::int64_t> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    state.counters["min_us"] = static_cast<double>(sorted.front()) / 1000.0;
    state.counters["p50_us"] = PercentileMicros(lateness, 0.50);
    state.counters["p99_us"] = PercentileMicros(lateness, 0.99);
    state.counters["max_us"] = static_cast<double>(sorted.back()) / 1000.0;
    machine->StopFsm();
}
BENCHMARK(BM_TimerLateness)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsm_benchmark

int main(int argc, char** argv) {
    // Logged as in production, where verbose and debug are off: the
    // framework skips composing those lines.
    lumo_logging::LUMOLogging::InitLogging("BNCH", lumo_logging::ELUMOLogLevel::kWarning);
    for (int arg = 1; arg < argc; ++arg) {
        const std::string option = argv[arg];
        if (option == "--compare" || option.rfind("--compare=", 0) == 0) {
            const int pairs = option.size() > 10 ? std::atoi(option.c_str() + 10) : 9;
            return fsm_benchmark::RunComparison(pairs > 0 ? pairs : 9);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
