#include "tolmutil/NullLogger.h"

#include <memory>
#include <utility>

namespace tolmutil {

// Holds a null factory from library load on; no deliverable replaces it.
std::shared_ptr<LoggerFactory> LoggerFactory::defaultLoggerFactory = std::make_shared<NullLoggerFactory>();

LoggerFactory::~LoggerFactory() = default;

// Connection threads read the default (the watchdog's and the receive
// buffer's loggers) while the application may set it: every access is
// atomic.
std::shared_ptr<LoggerFactory> LoggerFactory::getDefaultLoggerFactory()
{
    std::shared_ptr<LoggerFactory> current = std::atomic_load(&defaultLoggerFactory);
    if (!current) {
        auto fresh = std::shared_ptr<LoggerFactory>(std::make_shared<NullLoggerFactory>());
        // Another thread's new default wins; current then holds it.
        if (std::atomic_compare_exchange_strong(&defaultLoggerFactory, &current, fresh)) {
            current = fresh;
        }
    }
    return current;
}

void LoggerFactory::setDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory)
{
    std::atomic_store(&defaultLoggerFactory, std::move(factory));
}

namespace {
std::shared_ptr<LoggerConfiguration> emptyConsoleConfiguration()
{
    auto configuration = std::make_shared<LoggerConfiguration>();
    configuration->type = "console";
    return configuration;
}
}  // namespace

NullLogger::NullLogger() : Logger(emptyConsoleConfiguration(), DEFAULT_FACILITY, DEFAULT_SUB_FACILITY) {}

void NullLogger::trace(const std::string&) {}
void NullLogger::debug(const std::string&) {}
void NullLogger::info(const std::string&) {}
void NullLogger::warning(const std::string&) {}
void NullLogger::error(const std::string&) {}
void NullLogger::system(const std::string&) {}

bool NullLogger::isTrace() const { return false; }
bool NullLogger::isDebug() const { return false; }
bool NullLogger::isInfo() const { return false; }

std::shared_ptr<ILogger> NullLogger::getSubFacilityLogger(const std::string&) const
{
    return std::make_shared<NullLogger>();
}

std::unique_ptr<ILogger> NullLoggerFactory::createLogger(const std::string&)
{
    return std::make_unique<NullLogger>();
}

}  // namespace tolmutil
