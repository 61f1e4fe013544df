// The floors the framework is measured against: what the hardware and the
// kernel cost for the same work with nothing of the framework around it.
//
// Cross-thread events: a pipe carrying one 8-byte record (the raise time)
// per event, written by the raising threads, read by one reader that makes
// one poll and one read per record.
// Queued events: a bare binary min-heap ordered by (due time, raise order),
// one clock reading per raise (the due time of an event is taken from the
// clock, as the framework must) and one indirect call per delivery.

#include "BenchmarkRuns.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fsm_benchmark {

namespace {

std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One pending event of the heap loop.
struct HeapEvent {
    Clock::time_point mDueTime;
    std::uint64_t mSequence;
    int mEventId;
    int mEventInfo;
};

struct Later {
    bool operator()(const HeapEvent& left, const HeapEvent& right) const {
        if (left.mDueTime != right.mDueTime) {
            return left.mDueTime > right.mDueTime;
        }
        return left.mSequence > right.mSequence;
    }
};

class HeapLoop;

// Delivery goes through a virtual call, as a state method call would.
class HeapHandler {
public:
    virtual ~HeapHandler() = default;
    virtual void OnEvent(HeapLoop& loop, int eventId, int eventInfo) = 0;
};

class HeapLoop {
public:
    explicit HeapLoop(HeapHandler& handler) : mHandler(handler) { mEvents.reserve(kTimedBatch); }
    void Raise(int eventId, int eventInfo, int milliseconds) {
        mEvents.push_back(HeapEvent{Clock::now() + std::chrono::milliseconds(milliseconds), mSequence++,
                                    eventId, eventInfo});
        std::push_heap(mEvents.begin(), mEvents.end(), Later());
    }
    // Delivers everything queued, earliest first.
    void Drain() {
        while (!mEvents.empty()) {
            std::pop_heap(mEvents.begin(), mEvents.end(), Later());
            const HeapEvent event = mEvents.back();
            mEvents.pop_back();
            mHandler.OnEvent(*this, event.mEventId, event.mEventInfo);
        }
    }

private:
    HeapHandler& mHandler;
    std::vector<HeapEvent> mEvents;
    std::uint64_t mSequence = 0;
};

class ChainHandler : public HeapHandler {
public:
    explicit ChainHandler(int events) : mEvents(events) {}
    void OnEvent(HeapLoop& loop, int eventId, int) override {
        if (++mDelivered < mEvents) {
            loop.Raise(eventId, 0, 0);
        }
    }
    int mEvents;
    int mDelivered = 0;
};

class CountingHandler : public HeapHandler {
public:
    void OnEvent(HeapLoop&, int, int) override { ++mDelivered; }
    std::int64_t mDelivered = 0;
};

Figures Rate(std::int64_t events, Clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    Figures figures;
    figures.perSecond = static_cast<double>(events) * 1e9 / static_cast<double>(elapsed);
    return figures;
}

}  // namespace

Figures PipeFloor(int threads, int perThread, int paceMicros) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    const std::int64_t target = static_cast<std::int64_t>(threads) * perThread;
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(target));
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([writeEnd = ends[1], perThread, paceMicros] {
            for (int i = 0; i < perThread; ++i) {
                const std::int64_t stamp = NowNanos();
                // 8 bytes are below PIPE_BUF: each record arrives whole.
                if (write(writeEnd, &stamp, sizeof(stamp)) != static_cast<ssize_t>(sizeof(stamp))) {
                    std::abort();
                }
                if (paceMicros > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(paceMicros));
                }
            }
        });
    }
    pollfd entry{ends[0], POLLIN, 0};
    for (std::int64_t received = 0; received < target; ++received) {
        std::int64_t stamp = 0;
        if (poll(&entry, 1, -1) != 1 || read(ends[0], &stamp, sizeof(stamp)) != static_cast<ssize_t>(sizeof(stamp))) {
            std::abort();
        }
        latencies.push_back(NowNanos() - stamp);
    }
    Figures figures = Rate(target, start);
    for (auto& writer : writers) {
        writer.join();
    }
    close(ends[0]);
    close(ends[1]);
    figures.p50Micros = PercentileMicros(latencies, 0.50);
    figures.p99Micros = PercentileMicros(latencies, 0.99);
    return figures;
}

Figures HeapChain(int events) {
    ChainHandler handler(events);
    HeapLoop loop(handler);
    const auto start = Clock::now();
    loop.Raise(1, 0, 0);
    loop.Drain();
    return Rate(handler.mDelivered, start);
}

Figures HeapTimed(int batches) {
    CountingHandler handler;
    HeapLoop loop(handler);
    const std::vector<int>& delays = TimedDelays();
    const auto start = Clock::now();
    for (int batch = 0; batch < batches; ++batch) {
        for (int i = 0; i < kTimedBatch; ++i) {
            loop.Raise(2, i, delays[static_cast<std::size_t>(i)]);
        }
        loop.Drain();
    }
    return Rate(handler.mDelivered, start);
}

namespace {

void BM_BaselinePipeFloor(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int pace = static_cast<int>(state.range(1));
    const int perThread = pace > 0 ? 2000 : 20000;
    std::int64_t events = 0;
    Figures last;
    for (auto _ : state) {
        last = PipeFloor(threads, perThread, pace);
        events += static_cast<std::int64_t>(threads) * perThread;
    }
    state.SetItemsProcessed(events);
    state.counters["p50_us"] = last.p50Micros;
    state.counters["p99_us"] = last.p99Micros;
}
BENCHMARK(BM_BaselinePipeFloor)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 50})
    ->Args({4, 50})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BaselineHeapChain(benchmark::State& state) {
    constexpr int kEvents = 100000;
    std::int64_t events = 0;
    for (auto _ : state) {
        HeapChain(kEvents);
        events += kEvents;
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_BaselineHeapChain)->Unit(benchmark::kMillisecond);

void BM_BaselineHeapTimed(benchmark::State& state) {
    std::int64_t events = 0;
    for (auto _ : state) {
        HeapTimed(10);
        events += 10 * kTimedBatch;
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_BaselineHeapTimed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsm_benchmark
