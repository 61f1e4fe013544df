/*
 * Starts the process-wide log capture for the life of one object and answers questions about the
 * recorded lines. The object keeps no lines of its own: each query takes a fresh
 * capture::Snapshot(), so it sees what was logged up to that call.
 */
#include "support/LogTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

namespace test_support {

namespace capture = ara::log::capture;

LogRecorder::LogRecorder() {
    lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
    capture::Start();
}

LogRecorder::~LogRecorder() {
    capture::Stop();
}

std::vector<capture::Line> LogRecorder::Lines() const {
    return capture::Snapshot();
}

std::vector<std::string> LogRecorder::Texts(ara::log::LogLevel level) const {
    std::vector<std::string> texts;
    for (const auto& line : capture::Snapshot()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Compares the whole text, so a part of a line does not match.
bool LogRecorder::Has(ara::log::LogLevel level, const std::string& text) const {
    for (const auto& line : capture::Snapshot()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

int LogRecorder::Count(const std::string& text) const {
    int count = 0;
    for (const auto& line : capture::Snapshot()) {
        count += line.text == text ? 1 : 0;
    }
    return count;
}

}  // namespace test_support
