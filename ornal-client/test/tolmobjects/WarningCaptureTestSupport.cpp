/*
 * Collects the warnings logged through the default logger factory in one list that tests can read.
 * A static initializer installs the factory during start-up; each logger it makes passes its
 * facility and warning text to the single capture and drops the other levels. The list lasts for
 * the whole process, so a test that checks only its own warnings needs Clear first.
 */
#include "WarningCapture.h"

#include "tolmutil/ILogger.h"

namespace tolmobjects_test {
namespace {

class CapturingLogger : public tolmutil::ILogger {
public:
    explicit CapturingLogger(std::string facility) : m_facility(std::move(facility)) {}
    void trace(const std::string&) override {}
    void debug(const std::string&) override {}
    void info(const std::string&) override {}
    void warning(const std::string& text) override { WarningCapture::Instance().Add(m_facility, text); }
    void error(const std::string&) override {}
    void system(const std::string&) override {}
    bool isTrace() const override { return false; }
    bool isDebug() const override { return false; }
    bool isInfo() const override { return false; }
    bool isWarning() const override { return true; }
    bool isError() const override { return true; }
    bool isSystem() const override { return true; }
    // The sub-logger records under the given name alone, without this logger's facility in front.
    std::shared_ptr<tolmutil::ILogger> getSubFacilityLogger(const std::string& name) const override {
        return std::make_shared<CapturingLogger>(name);
    }

private:
    std::string m_facility;
};

class CapturingFactory : public tolmutil::LoggerFactory {
public:
    std::unique_ptr<tolmutil::ILogger> createLogger(const std::string& facility) override {
        return std::make_unique<CapturingLogger>(facility);
    }
};

[[maybe_unused]] const bool installed = [] {
    tolmutil::LoggerFactory::setDefaultLoggerFactory(std::make_shared<CapturingFactory>());
    return true;
}();

}  // namespace

WarningCapture& WarningCapture::Instance() {
    static WarningCapture capture;
    return capture;
}

void WarningCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_warnings.clear();
}

std::vector<Warning> WarningCapture::Warnings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_warnings;
}

std::vector<std::string> WarningCapture::Texts() const {
    std::vector<std::string> texts;
    // Warnings() locks and returns a copy, so the loop runs unlocked; holding the non-recursive
    // mutex here would deadlock.
    for (const auto& warning : Warnings()) {
        // "a.cpp:12 no id" becomes "no id"; a text without a blank is kept whole.
        const auto blank = warning.text.find(' ');
        texts.push_back(blank == std::string::npos ? warning.text : warning.text.substr(blank + 1));
    }
    return texts;
}

void WarningCapture::Add(const std::string& facility, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_warnings.push_back({facility, text});
}

}  // namespace tolmobjects_test
