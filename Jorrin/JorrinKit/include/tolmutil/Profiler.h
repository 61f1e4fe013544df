#ifndef TOLMUTIL_PROFILER_H
#define TOLMUTIL_PROFILER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Scoped: its enumerators share names with the logger classes.
enum class ProfilingTarget : std::int32_t {
    AggregateLogger = 0,
    FileLogger = 1,
    SystemLogger = 2,
    BrintLogger = 3,
    TolvarLogger = 4,
    ConsoleLogger = 5,
    LogTaskExecutor = 6,
};

// One profile per process: timings of stretches of work and recorded
// numbers per target, and a report of them on the standard output. Any
// thread may record; recording stops with dumpProfile() until reset().
class TOLMUTIL_EXPORT Profiler {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    // Measures from its construction to its destruction (wall clock) and
    // then hands itself to the profiler.
    class TOLMUTIL_EXPORT Timing {
    public:
        explicit Timing(ProfilingTarget target);
        Timing(const Timing& other);
        Timing& operator=(const Timing&) = delete;
        ~Timing();

        std::chrono::nanoseconds elapsed() const;

        ProfilingTarget m_target;
        TimePoint m_start;
        TimePoint m_end;
        bool m_stopped;
    };

    class TOLMUTIL_EXPORT NumericalTrace {
    public:
        NumericalTrace(ProfilingTarget target, std::int64_t value);

        ProfilingTarget m_target;
        std::int64_t m_value;
    };

    static void addTiming(const Timing& timing);
    static void addNumericalTrace(const NumericalTrace& trace);

    static std::size_t count(ProfilingTarget target);
    static std::chrono::nanoseconds totalTimeElapsed(ProfilingTarget target);
    static std::chrono::nanoseconds average(ProfilingTarget target);
    static std::chrono::nanoseconds maxDuration(ProfilingTarget target);
    // The largest duration when the target has no timings.
    static std::chrono::nanoseconds minDuration(ProfilingTarget target);
    // The smallest 64-bit value when the target has no traces.
    static std::int64_t maxNumericalTrace(ProfilingTarget target);

    // Truncated microseconds; 0 for a negative duration (a clock set back).
    static std::uint64_t durationToElapsedMicroseconds(const std::chrono::nanoseconds& duration);
    static std::uint64_t totalTimeElapsedMicroseconds(ProfilingTarget target);
    static std::uint64_t averageMicroseconds(ProfilingTarget target);
    static std::uint64_t maxMicroseconds(ProfilingTarget target);
    static std::uint64_t minMicroseconds(ProfilingTarget target);

    // Clears everything and records again.
    static void reset();
    // Stops recording and writes the report through a console logger.
    static void dumpProfile();

private:
    // Guards both vectors.
    static std::mutex m_mutex;
    static std::vector<Timing> m_timings;
    static std::vector<NumericalTrace> m_traces;
    // Read and written outside the lock.
    static std::atomic<bool> m_isProfiling;
};

}  // namespace tolmutil

#endif
