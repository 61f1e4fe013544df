/*
 * Records log calls as pairs of level and text in a sink that outlives any single logger. The
 * level methods all go through add, which appends under the sink's mutex and wakes the waiters;
 * the static helpers read or wait under the same mutex. A sub-facility logger shares its parent's
 * sink, so one sink gathers the lines of both.
 */
#ifndef TOLMUTIL_TEST_CAPTURINGLOGGER_H
#define TOLMUTIL_TEST_CAPTURINGLOGGER_H

// A logger for tests: keeps every line with its level, from any thread, and
// lets a test wait for a line. Its threshold is fixed at construction.

#include "tolmutil/Logger.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolmutil {
namespace test {

class CapturingLogger : public Logger {
public:
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    struct Sink {
        std::mutex mutex;
        std::condition_variable changed;
        Lines lines;
    };

    // The default argument is evaluated per call, so a logger built without a sink gets one of its
    // own.
    explicit CapturingLogger(LogLevel threshold, std::shared_ptr<Sink> sink = std::make_shared<Sink>())
        : Logger(threshold, "test", ""), m_sink(std::move(sink)) {}

    void trace(const std::string& text) override { add(Trace, text); }
    void debug(const std::string& text) override { add(Debug, text); }
    void info(const std::string& text) override { add(Info, text); }
    void warning(const std::string& text) override { add(Warning, text); }
    void error(const std::string& text) override { add(Error, text); }
    void system(const std::string& text) override { add(System, text); }
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string&) const override {
        return std::make_shared<CapturingLogger>(m_level, m_sink);
    }

    const std::shared_ptr<Sink>& sink() const { return m_sink; }

    // Returns a copy, so the caller can go through it without the lock while other threads keep
    // logging.
    static Lines lines(const std::shared_ptr<Sink>& sink) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->lines;
    }
    static bool waitForLines(const std::shared_ptr<Sink>& sink, size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(sink->mutex);
        // The predicate is tested under the lock before sleeping and after each wake-up, so lines
        // added earlier count; on timeout its last answer is returned.
        return sink->changed.wait_for(lock, limit, [&] { return sink->lines.size() >= count; });
    }

private:
    void add(LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        m_sink->lines.emplace_back(level, text);
        m_sink->changed.notify_all();
    }

    std::shared_ptr<Sink> m_sink;
};

}  // namespace test
}  // namespace tolmutil

#endif
