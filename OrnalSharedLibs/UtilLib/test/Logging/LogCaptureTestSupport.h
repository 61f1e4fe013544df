#ifndef ORNAL_TEST_LOGCAPTURETESTSUPPORT_H
#define ORNAL_TEST_LOGCAPTURETESTSUPPORT_H

// Captures what the framework's log channel hands to the host: a forwarder
// that records every line, installed with logging configured once per test
// process.

#include "Logging/HostLogForwarder.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ornal_test {

struct HostLine {
    int level;
    std::string text;  // the whole line, prefix included
    // The text from the level tag on ("Error: ...").
    std::string body() const;
    bool operator==(const HostLine& other) const { return level == other.level && text == other.text; }
};

inline void PrintTo(const HostLine& line, std::ostream* out) {
    *out << line.level << " '" << line.text << "'";
}

class LogCapture : public Logging::HostLogForwarder {
public:
    // Configures framework logging (once) and installs the capture; clears
    // what earlier tests recorded.
    static LogCapture& install();

    void forwardToHost(int oemLevel, std::string const& text) override;

    // Called inside forwardToHost before the line is recorded, when set.
    std::function<void()> m_onForward;

    void clear();
    std::vector<HostLine> lines() const;
    // The lines whose body contains the fragment.
    std::vector<HostLine> linesWith(std::string const& fragment) const;
    // Waits (generously) until a line containing the fragment has arrived.
    bool waitFor(std::string const& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<HostLine> m_lines;
};

}  // namespace ornal_test

#endif
