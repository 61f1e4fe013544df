/*
 * Collects timings and numerical traces per target in static lists and computes count, total,
 * average, minimum and maximum from them. A Timing takes its start time when constructed and adds
 * itself to the list when destroyed, so a scope is measured by the lifetime of a local object. One
 * mutex guards both lists, and an atomic flag decides whether new entries are accepted.
 * dumpProfile() clears that flag before it logs the figures, and reset() empties the lists and
 * sets it again.
 */
#include "tolmutil/Profiler.h"

#include <limits>
#include <memory>

#include "tolmutil/ConsoleLogger.h"
#include "tolmutil/StreamingLogger.h"

namespace tolmutil {

std::mutex Profiler::m_mutex;
std::vector<Profiler::Timing> Profiler::m_timings;
std::vector<Profiler::NumericalTrace> Profiler::m_traces;
// Atomic because the add functions read it before they take m_mutex.
std::atomic<bool> Profiler::m_isProfiling(true);

namespace {
// The system clock may be set back between two calls, so a difference of two such times can be
// negative.
Profiler::TimePoint now()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
}  // namespace

Profiler::Timing::Timing(ProfilingTarget target) : m_target(target), m_start(now()), m_end(), m_stopped(false) {}

Profiler::Timing::Timing(const Timing& other) = default;

Profiler::Timing::~Timing()
{
    // Copies of a finished Timing, such as those held in m_timings, have m_stopped set and do not
    // record themselves again when destroyed.
    if (!m_stopped) {
        m_end = now();
        // Must be set before addTiming() copies this object into the list. Otherwise the stored
        // copy would add itself again on destruction.
        m_stopped = true;
        Profiler::addTiming(*this);
    }
}

std::chrono::nanoseconds Profiler::Timing::elapsed() const { return m_end - m_start; }

Profiler::NumericalTrace::NumericalTrace(ProfilingTarget target, std::int64_t value) : m_target(target), m_value(value)
{
}

void Profiler::addTiming(const Timing& timing)
{
    if (m_isProfiling) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timings.push_back(timing);
    }
}

void Profiler::addNumericalTrace(const NumericalTrace& trace)
{
    if (m_isProfiling) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.push_back(trace);
    }
}

std::size_t Profiler::count(ProfilingTarget target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t result = 0;
    for (const Timing& timing : m_timings) {
        result += timing.m_target == target ? 1 : 0;
    }
    return result;
}

std::chrono::nanoseconds Profiler::totalTimeElapsed(ProfilingTarget target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::chrono::nanoseconds total(0);
    for (const Timing& timing : m_timings) {
        if (timing.m_target == target) {
            total += timing.elapsed();
        }
    }
    return total;
}

std::chrono::nanoseconds Profiler::average(ProfilingTarget target)
{
    const std::chrono::nanoseconds total = totalTimeElapsed(target);
    // Both helpers lock m_mutex themselves, so it must not be held here: std::mutex is not
    // recursive.
    const std::size_t n = count(target);
    // The cast keeps the division signed, so a negative total stays negative. The result is cut to
    // whole nanoseconds: 10 ns over 3 entries gives 3 ns.
    return n == 0 ? std::chrono::nanoseconds(0) : total / static_cast<std::int64_t>(n);
}

std::chrono::nanoseconds Profiler::maxDuration(ProfilingTarget target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::chrono::nanoseconds longest(0);
    // Lets the first matching timing replace the initial zero even when its duration is negative.
    // Without a match the result is zero.
    bool any = false;
    for (const Timing& timing : m_timings) {
        if (timing.m_target == target && (!any || timing.elapsed() > longest)) {
            longest = timing.elapsed();
            any = true;
        }
    }
    return longest;
}

std::chrono::nanoseconds Profiler::minDuration(ProfilingTarget target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays at this maximum when no timing matches the target, so callers can get it back as the
    // result.
    std::chrono::nanoseconds shortest = std::chrono::nanoseconds::max();
    for (const Timing& timing : m_timings) {
        if (timing.m_target == target && timing.elapsed() < shortest) {
            shortest = timing.elapsed();
        }
    }
    return shortest;
}

std::int64_t Profiler::maxNumericalTrace(ProfilingTarget target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned unchanged when the target has no trace.
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const NumericalTrace& trace : m_traces) {
        if (trace.m_target == target && trace.m_value > largest) {
            largest = trace.m_value;
        }
    }
    return largest;
}

std::uint64_t Profiler::durationToElapsedMicroseconds(const std::chrono::nanoseconds& duration)
{
    // Negative durations become 0 instead of wrapping to a huge unsigned number, and fractions are
    // cut off: 1999 ns gives 1.
    return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1000);
}

std::uint64_t Profiler::totalTimeElapsedMicroseconds(ProfilingTarget target)
{
    return durationToElapsedMicroseconds(totalTimeElapsed(target));
}

std::uint64_t Profiler::averageMicroseconds(ProfilingTarget target)
{
    return durationToElapsedMicroseconds(average(target));
}

std::uint64_t Profiler::maxMicroseconds(ProfilingTarget target)
{
    return durationToElapsedMicroseconds(maxDuration(target));
}

std::uint64_t Profiler::minMicroseconds(ProfilingTarget target)
{
    return durationToElapsedMicroseconds(minDuration(target));
}

void Profiler::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timings.clear();
    m_traces.clear();
    m_isProfiling = true;
}

void Profiler::dumpProfile()
{
    // Cleared first so that entries finished during the dump do not change the figures. It stays
    // off afterwards, also on the early return below, until reset() is called.
    m_isProfiling = false;
    auto console = std::make_shared<tolmutil::ConsoleLogger>(ILogger::Trace, "Profiler");
    StreamingLogger logger(console);
    if (!logger.isDebug()) {
        return;
    }
    logger.logDebug() << "MA_LogTaskExecutor";
    logger.logDebug() << "- maxTasksQueued: " << maxNumericalTrace(ProfilingTarget::LogTaskExecutor);
    const std::pair<ProfilingTarget, const char*> targets[] = {
        {ProfilingTarget::AggregateLogger, "AggregateLogger"}, {ProfilingTarget::FileLogger, "FileLogger"},
        {ProfilingTarget::ConsoleLogger, "ConsoleLogger"},     {ProfilingTarget::TolvarLogger, "TolvarLogger"},
        {ProfilingTarget::BrintLogger, "BrintLogger"},         {ProfilingTarget::SystemLogger, "SystemLogger"},
    };
    for (const auto& target : targets) {
        logger.logDebug() << target.second;
        logger.logDebug() << "- count: " << count(target.first) << " entries";
        logger.logDebug() << "- totalTimeElapsedMicroseconds: " << totalTimeElapsedMicroseconds(target.first)
                          << " us";
        logger.logDebug() << "- averageMicroseconds: " << averageMicroseconds(target.first) << " us";
        logger.logDebug() << "- maxMicroseconds: " << maxMicroseconds(target.first) << " us";
        logger.logDebug() << "- minMicroseconds: " << minMicroseconds(target.first) << " us";
    }
}

}  // namespace tolmutil
