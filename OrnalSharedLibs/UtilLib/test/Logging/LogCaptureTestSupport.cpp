/*
 * Keeps every line that the log channel forwards in one vector behind a mutex, and lets a test
 * read the lines back or wait for one. install() hands out one instance per process, emptied each
 * time; forwardToHost() fills it and wakes waitFor(). Readers work on copies, so other threads may
 * go on logging meanwhile.
 */
#include "Logging/LogCaptureTestSupport.h"

#include "Logging/Log.h"

#include <algorithm>

namespace ornal_test {

std::string HostLine::body() const {
    static const char* const kTags[] = {"Fatal: ", "Critical: ", "Error: ", "Warning: ",
                                        "Notice: ", "Info: ",     "Debug: ", "Trace: "};
    // npos is the largest size_type, so std::min keeps the leftmost tag and an absent tag changes
    // nothing: "12:00:00.000 Error: x Info: y" gives "Error: x Info: y".
    std::string::size_type first = std::string::npos;
    for (const char* tag : kTags) {
        first = std::min(first, text.find(tag));
    }
    return first == std::string::npos ? text : text.substr(first);
}

LogCapture& LogCapture::install() {
    static LogCapture* capture = [] {
        auto* created = new LogCapture;  // lives to the end of the process, as forwarders must
        Logging::Log::ConfigureLogging("test");
        return created;
    }();
    Logging::HostLogForwarder::install(capture);
    capture->m_onForward = nullptr;
    capture->clear();
    return *capture;
}

void LogCapture::forwardToHost(int oemLevel, std::string const& text) {
    // Runs before the mutex is taken, so the hook itself may log or read the capture without
    // locking up.
    if (m_onForward) {
        m_onForward();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(HostLine{oemLevel, text});
    m_changed.notify_all();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::vector<HostLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<HostLine> LogCapture::linesWith(std::string const& fragment) const {
    std::vector<HostLine> found;
    for (const HostLine& line : lines()) {
        if (line.body().find(fragment) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

bool LogCapture::waitFor(std::string const& fragment, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Matches the whole text, prefix included, unlike linesWith(); a line that is already there
    // ends the wait at once.
    return m_changed.wait_for(lock, timeout, [&] {
        for (const HostLine& line : m_lines) {
            if (line.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace ornal_test
