#include "Logging/Log.h"

#include "Global/OEMLogOutputChannel.h"
#include "Logging/CompoundLogChannel.h"

#include <Poco/Mutex.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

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

// Writes the current UTC time as "%H:%M:%S.%i" (12 characters) to `out`.
std::size_t appendTime(char* out) {
    const Poco::Timestamp::TimeVal micros = Poco::Timestamp().epochMicroseconds();
    const long long millis = micros / 1000;
    const long long seconds = millis / 1000;
    const int fields[] = {static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                          static_cast<int>(seconds % 60)};
    std::size_t used = 0;
    for (int field : fields) {
        out[used++] = static_cast<char>('0' + field / 10);
        out[used++] = static_cast<char>('0' + field % 10);
        out[used++] = ':';
    }
    const int fraction = static_cast<int>(millis % 1000);
    out[used - 1] = '.';
    out[used++] = static_cast<char>('0' + fraction / 100);
    out[used++] = static_cast<char>('0' + fraction / 10 % 10);
    out[used++] = static_cast<char>('0' + fraction % 10);
    return used;
}

// Bumped in a child after fork: a kept message names the parent's process.
std::atomic<unsigned> g_forks{0};

// A message made once per thread (Poco asks the system for the process and
// thread ids whenever it makes one); each line's message is a copy of it
// with its own text. The thread's name is the one it had when it first
// logged.
struct KeptMessage {
    Poco::Message message;
    unsigned forks = 0;
};

struct KeptMessageHolder {
    std::unique_ptr<KeptMessage> kept;
    ~KeptMessageHolder();
};

// Trivially destructible, so still readable while the thread's other
// thread-local objects are destroyed after the holder.
thread_local bool t_keptMessageGone = false;
thread_local KeptMessageHolder t_keptMessage;

KeptMessageHolder::~KeptMessageHolder() {
    t_keptMessageGone = true;
}

// A message with the process and thread ids of the caller and this text.
Poco::Message messageWithText(std::string const& text) {
    if (t_keptMessageGone) {
        Poco::Message late;  // a line logged while the thread ends
        late.setText(text);
        return late;
    }
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (!t_keptMessage.kept || t_keptMessage.kept->forks != forks) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
        t_keptMessage.kept.reset(new KeptMessage{Poco::Message(), forks});
    }
    return Poco::Message(t_keptMessage.kept->message, text);
}

}  // namespace

Poco::Logger& Log::Logger() {
    LogState& s = state();
    if (s.m_logger) {
        return *s.m_logger;
    }
    // Poco looks the root logger up by name under its global mutex on every
    // call; it is the same object for the life of the process. Held here,
    // so that it stays valid for lines logged while Poco shuts its loggers
    // down at exit.
    static Poco::AutoPtr<Poco::Logger>* root = new Poco::AutoPtr<Poco::Logger>(&Poco::Logger::root(), true);
    return **root;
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

LogStream::LogStream(Poco::Logger& logger, Poco::Message::Priority priority)
    : Poco::LogStream(logger, priority, 0), m_lineBuffer(logger, priority) {
    std::ios::rdbuf(&m_lineBuffer);
}

LogStream::~LogStream() {
    m_lineBuffer.finish();
}

LogStream& LogStream::addDefaultOutput(char const* /*file*/, int /*line*/) {
    char prefix[32];
    std::size_t used = appendTime(prefix);
    prefix[used++] = ' ';
    if (Poco::Thread* thread = Poco::Thread::current()) {
        // "tid:" and the id right-aligned in 4 columns, as setw(4) gives it.
        char digits[12];
        std::size_t count = 0;
        const int id = thread->id();  // Poco's ids count up from 1
        for (unsigned rest = id < 0 ? 0u - static_cast<unsigned>(id) : static_cast<unsigned>(id);
             count == 0 || rest != 0; rest /= 10) {
            digits[sizeof digits - 1 - count++] = static_cast<char>('0' + rest % 10);
        }
        if (id < 0) {
            digits[sizeof digits - 1 - count++] = '-';
        }
        std::memcpy(prefix + used, "tid:", 4);
        used += 4;
        for (std::size_t pad = count; pad < 4; ++pad) {
            prefix[used++] = ' ';
        }
        std::memcpy(prefix + used, digits + sizeof digits - count, count);
        used += count;
        prefix[used++] = ' ';
    }
    write(prefix, static_cast<std::streamsize>(used));
    return *this;
}

LogStream::LineBuffer::LineBuffer(Poco::Logger& logger, Poco::Message::Priority priority)
    : m_logger(logger), m_priority(priority) {}

int LogStream::LineBuffer::overflow(int c) {
    if (c != traits_type::eof()) {
        m_text += traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
}

std::streamsize LogStream::LineBuffer::xsputn(char const* text, std::streamsize count) {
    m_text.append(text, static_cast<std::size_t>(count));
    return count;
}

namespace {

bool isLineBreak(char character) {
    return character == '\n' || character == '\r';
}

}  // namespace

void LogStream::LineBuffer::finish() noexcept {
    // Up to the last line break: what follows it was never ended. The line
    // breaks before and after the text are no part of it; those inside it
    // are (the sink writes them escaped), so that one statement is one line
    // whatever text it carries.
    std::size_t end = m_text.size();
    while (end > 0 && !isLineBreak(m_text[end - 1])) {
        --end;
    }
    while (end > 0 && isLineBreak(m_text[end - 1])) {
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && isLineBreak(m_text[begin])) {
        ++begin;
    }
    if (begin == end) {
        m_text.clear();
        return;
    }
    m_text.resize(end);
    m_text.erase(0, begin);
    try {
        Poco::Message message = messageWithText(m_text);
        m_text.clear();
        message.setSource(m_logger.name());
        message.setPriority(m_priority);
        message.setTime(Poco::Timestamp());
        m_logger.log(message);
    } catch (...) {
        // Runs in the stream's destructor: a channel that fails loses the line.
    }
}

void getTimeStampString(std::string& text) {
    char time[16];
    text.assign(time, appendTime(time));
}

}  // namespace Logging
