#include "Logging/Log.h"

#include "Global/OEMLogOutputChannel.h"
#include "Logging/CompoundLogChannel.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Mutex.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <iomanip>

namespace Logging {

namespace {

// Process-wide state of the framework logging. Configuration is serialised
// by m_configMutex; SetLogger and SetLogLevel are set-up calls and take no
// lock, as the level itself lives in the Poco logger.
struct LogState {
    Poco::AutoPtr<Poco::Logger> m_logger;
    std::atomic<int> m_rememberedLevel{Poco::Message::PRIO_INFORMATION};
    Poco::AutoPtr<CompoundLogChannel> m_compound;
    bool m_configured = false;
    Poco::FastMutex m_configMutex;
};

LogState& state() {
    static LogState* instance = new LogState;  // outlives every static logger user
    return *instance;
}

struct LevelInfo {
    const char* name;
    const char* tag;
};

constexpr LevelInfo kLevels[] = {
    {"Fatal", "Fatal: "},     {"Critical", "Critical: "}, {"Error", "Error: "}, {"Warning", "Warning: "},
    {"Notice", "Notice: "},   {"Information", "Info: "},  {"Debug", "Debug: "}, {"Trace", "Trace: "},
};

const LevelInfo* levelInfo(int priority) {
    if (priority < Poco::Message::PRIO_FATAL || priority > Poco::Message::PRIO_TRACE) {
        return nullptr;
    }
    return &kLevels[priority - 1];
}

std::string componentText(std::string const& component) {
    return component.empty() ? std::string("unknown") : component;
}

}  // namespace

Poco::Logger& Log::Logger() {
    LogState& s = state();
    return s.m_logger ? *s.m_logger : Poco::Logger::root();
}

int Log::GetLogLevel() {
    return Logger().getLevel();
}

bool Log::IsLogLevelActive(Poco::Message::Priority priority) {
    return static_cast<int>(priority) <= Logger().getLevel();
}

void Log::SetLogger(Poco::AutoPtr<Poco::Logger>& logger, bool /*useRememberedLevel*/) {
    LogState& s = state();
    s.m_logger = logger;
    Logger().setLevel(s.m_rememberedLevel.load());
}

void Log::SetLogLevel(Poco::Message::Priority priority, std::string const& component) {
    Logger().setLevel(static_cast<int>(priority));
    state().m_rememberedLevel = static_cast<int>(priority);
    ORNAL_LOG_FATAL("Log level changed to: " << logLevelToString(priority)
                                             << " - component: " << componentText(component));
}

void Log::ConfigureLogging(std::string const& component) {
    LogState& s = state();
    Poco::FastMutex::ScopedLock lock(s.m_configMutex);
    if (!s.m_configured) {
        s.m_compound = new CompoundLogChannel;
        s.m_compound->addChannel(new OEMLogOutputChannel);
        Poco::Logger::root().setChannel(s.m_compound.get());
        Poco::Logger::root().setLevel(s.m_rememberedLevel.load());
        s.m_configured = true;
    }
    ORNAL_LOG_FATAL("Current log level after configuration: "
                    << logLevelToString(static_cast<Poco::Message::Priority>(GetLogLevel()))
                    << " - component: " << componentText(component));
}

Poco::AutoPtr<CompoundLogChannel> Log::GetCompoundLogChannel() {
    ConfigureLogging(std::string());
    LogState& s = state();
    Poco::FastMutex::ScopedLock lock(s.m_configMutex);
    return s.m_compound;
}

std::string Log::logLevelToString(Poco::Message::Priority priority) {
    const LevelInfo* info = levelInfo(static_cast<int>(priority));
    return info != nullptr ? info->name : "unknown";
}

const char* Log::logLevelTag(Poco::Message::Priority priority) {
    const LevelInfo* info = levelInfo(static_cast<int>(priority));
    return info != nullptr ? info->tag : "";
}

std::string Log::getComponentIdent_SR() { return "service-registry"; }
std::string Log::getComponentIdent_CS() { return "car-service"; }
std::string Log::getComponentIdent_MockService() { return "mock-service"; }
std::string Log::getComponentIdent_HmiSimu() { return "hmi-simu"; }
std::string Log::getComponentIdent_SystemServiceProv() { return "system-service-provider"; }

LogStream::LogStream(Poco::Logger& logger, Poco::Message::Priority priority) : Poco::LogStream(logger, priority) {}

LogStream& LogStream::addDefaultOutput(char const* /*file*/, int /*line*/) {
    std::string time;
    getTimeStampString(time);
    *this << time << ' ';
    if (Poco::Thread* thread = Poco::Thread::current()) {
        *this << "tid:" << std::setw(4) << std::setfill(' ') << thread->id() << ' ';
    }
    return *this;
}

void getTimeStampString(std::string& text) {
    text = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%H:%M:%S.%i");
}

}  // namespace Logging
