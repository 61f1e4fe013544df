#ifndef FSM_BENCHMARK_BENCHMARKRUNS_H
#define FSM_BENCHMARK_BENCHMARKRUNS_H

// The measured runs behind the benchmark lines: the framework's own and the
// baselines it is compared with, each a function that runs once and returns
// its figures, so that Google Benchmark and the paired comparison share them.

#include <chrono>
#include <cstdint>
#include <vector>

namespace fsm_benchmark {

using Clock = std::chrono::steady_clock;

struct Figures {
    double perSecond = 0.0;   // events delivered per second of wall time
    double p50Micros = 0.0;   // raise-to-delivery latency
    double p99Micros = 0.0;
};

// Percentile of the samples (nanoseconds) in microseconds; reorders them.
double PercentileMicros(std::vector<std::int64_t>& nanos, double fraction);

// The framework: threads raising cross-thread events (each sleeping
// paceMicros between raises when > 0) while this thread dispatches.
Figures ProjectCrossThread(int threads, int perThread, int paceMicros);
// Immediate events without any descriptor, each raised by the handler of
// the one before, so that every event is its own dispatch step.
Figures ProjectImmediateChain(int events);
// Batches of 1000 timers raised in random due order, all already due, then
// delivered by one dispatch step.
Figures ProjectTimed(int batches);

// The floor for cross-thread events: one 8-byte record per event through a
// pipe, the reader doing one poll and one read per record.
Figures PipeFloor(int threads, int perThread, int paceMicros);
// The floor for queued events: a bare binary min-heap of (due time, raise
// order) with a clock reading per raise and an indirect call per delivery,
// in the same two patterns as the framework's runs.
Figures HeapChain(int events);
Figures HeapTimed(int batches);

// Paired runs of every line, project and baseline alternating; prints the
// table of medians and ranges. Returns the process exit code.
int RunComparison(int pairs);

// Delays of the timed runs: the same for framework and heap.
const std::vector<int>& TimedDelays();
constexpr int kTimedBatch = 1000;

}  // namespace fsm_benchmark

#endif
