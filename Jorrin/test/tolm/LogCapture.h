#ifndef TOLM_TEST_LOGCAPTURE_H
#define TOLM_TEST_LOGCAPTURE_H

// A logger factory for tests: every logger it makes writes into one shared
// record of (facility, level, text), from any thread, at a fixed threshold.
// It can hold the thread that writes a given line until the test lets it go
// (a seam for the moment that line stands for), and it notes on which
// thread each of its loggers was destroyed (its owner with it).

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerFactory.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {
namespace test {

struct LogLine {
    std::string facility;
    tolmutil::ILogger::LogLevel level;
    std::string text;
};

class LogCapture : public tolmutil::LoggerFactory {
public:
    explicit LogCapture(tolmutil::ILogger::LogLevel threshold = tolmutil::ILogger::Trace) : m_state(std::make_shared<State>()) {
        m_state->threshold = threshold;
    }

    std::unique_ptr<tolmutil::ILogger> createLogger(const std::string& facility) override {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->facilities.push_back(facility);
        }
        return std::make_unique<Capturing>(m_state, facility);
    }

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->lines;
    }
    std::vector<std::string> facilities() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->facilities;
    }
    // Whether a line holding text arrives within the limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, limit, [&] {
            for (const auto& line : m_state->lines) {
                if (line.text.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    bool has(tolmutil::ILogger::LogLevel level, const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->lines.clear();
    }

    // The next thread that writes a line holding text waits there until
    // release().
    void holdAt(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->holdText = text;
        m_state->held = false;
    }
    // Whether a thread is held within the limit.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, limit, [&] { return m_state->held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->holdText.clear();
        m_state->held = false;
        m_state->changed.notify_all();
    }
    // The name of the thread on which the first logger of the facility was
    // destroyed, once that has happened within the limit; empty otherwise.
    std::string waitDestroyedOn(const std::string& facility,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        std::string thread;
        m_state->changed.wait_for(lock, limit, [&] {
            for (const auto& destroyed : m_state->destroyed) {
                if (destroyed.first == facility) {
                    thread = destroyed.second;
                    return true;
                }
            }
            return false;
        });
        return thread;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LogLine> lines;
        std::vector<std::string> facilities;
        tolmutil::ILogger::LogLevel threshold = tolmutil::ILogger::Trace;
        std::string holdText;
        bool held = false;
        // (facility, name of the destroying thread)
        std::vector<std::pair<std::string, std::string>> destroyed;
    };

    class Capturing : public tolmutil::Logger {
    public:
        Capturing(std::shared_ptr<State> state, const std::string& facility)
            : Logger(state->threshold, facility, ""), m_state(std::move(state)) {}
        ~Capturing() override {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->destroyed.emplace_back(m_facility, name);
            m_state->changed.notify_all();
        }
        void trace(const std::string& text) override { add(Trace, text); }
        void debug(const std::string& text) override { add(Debug, text); }
        void info(const std::string& text) override { add(Info, text); }
        void warning(const std::string& text) override { add(Warning, text); }
        void error(const std::string& text) override { add(Error, text); }
        void system(const std::string& text) override { add(System, text); }
        std::shared_ptr<tolmutil::ILogger> getSubFacilityLogger(const std::string& sub) const override {
            return std::make_shared<Capturing>(m_state, m_facility + "." + sub);
        }

    private:
        void add(LogLevel level, const std::string& text) {
            std::unique_lock<std::mutex> lock(m_state->mutex);
            m_state->lines.push_back({m_facility, level, text});
            m_state->changed.notify_all();
            if (!m_state->holdText.empty() && !m_state->held && text.find(m_state->holdText) != std::string::npos) {
                m_state->held = true;
                m_state->changed.notify_all();
                m_state->changed.wait(lock, [&] { return !m_state->held; });
            }
        }
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
};

// Installs a capture as the process-wide default factory for one scope.
class DefaultLogCapture {
public:
    DefaultLogCapture() : capture(std::make_shared<LogCapture>()) {
        m_previous = tolmutil::LoggerFactory::getDefaultLoggerFactory();
        tolmutil::LoggerFactory::setDefaultLoggerFactory(capture);
    }
    ~DefaultLogCapture() { tolmutil::LoggerFactory::setDefaultLoggerFactory(m_previous); }
    std::shared_ptr<LogCapture> capture;

private:
    std::shared_ptr<tolmutil::LoggerFactory> m_previous;
};

}  // namespace test
}  // namespace tolm

#endif
