#include "KelvardTestSupport.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"

namespace kelvard_test {

namespace capture = ara::log::capture;

void LoggedTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("KLVD", lumo_logging::ELUMOLogLevel::kVerbose);
    capture::Start();
}

void LoggedTest::TearDown() {
    capture::Stop();
}

void LoggedTest::ClearLog() {
    capture::Start();
}

std::vector<LogLine> LoggedTest::Lines() {
    std::vector<LogLine> lines;
    for (const auto& line : capture::Snapshot()) {
        lines.push_back(LogLine{line.level, line.text});
    }
    return lines;
}

std::vector<std::string> LoggedTest::Texts(ara::log::LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& line : Lines()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

bool LoggedTest::Logged(ara::log::LogLevel level, const std::string& text) {
    for (const auto& line : Lines()) {
        if (line == LogLine{level, text}) {
            return true;
        }
    }
    return false;
}

int LoggedTest::CountContaining(const std::string& part) {
    int count = 0;
    for (const auto& line : Lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace kelvard_test
