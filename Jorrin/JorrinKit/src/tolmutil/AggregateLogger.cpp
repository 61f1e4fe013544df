/*
 * Combines several loggers into one and defines a boot-metrics logger whose operations do nothing.
 * AggregateLogger passes each text to its loggers in the order they were given, and a level counts
 * as enabled when at least one of them enables it. Sub-facility loggers are asked of each member
 * and wrapped in a new aggregate, whose constructor drops the empty results.
 */
#include "tolmutil/AggregateLogger.h"

#include "tolmutil/BMetricsLogger.h"

namespace tolmutil {

// Empty pointers are left out: a boot-metrics logger, for one, has no
// sub-facility loggers, and an aggregate over its sub-facility must not call
// through the empty result.
AggregateLogger::AggregateLogger(const std::vector<std::shared_ptr<ILogger>>& loggers)
{
    m_loggers.reserve(loggers.size());
    for (const auto& logger : loggers) {
        if (logger) {
            m_loggers.push_back(logger);
        }
    }
}

// The text goes to each logger without a level check here, so filtering is left to the logger
// itself. If one logger answers isDebug with false and the next with true, debug still reaches
// both.
void AggregateLogger::trace(const std::string& text) { for (const auto& l : m_loggers) l->trace(text); }
void AggregateLogger::debug(const std::string& text) { for (const auto& l : m_loggers) l->debug(text); }
void AggregateLogger::info(const std::string& text) { for (const auto& l : m_loggers) l->info(text); }
void AggregateLogger::warning(const std::string& text) { for (const auto& l : m_loggers) l->warning(text); }
void AggregateLogger::error(const std::string& text) { for (const auto& l : m_loggers) l->error(text); }
void AggregateLogger::system(const std::string& text) { for (const auto& l : m_loggers) l->system(text); }

namespace {
// query is a pointer to an ILogger member function, called through the virtual table, so each
// logger answers with its own override. The loop stops at the first true, and an aggregate without
// loggers reports each level as disabled.
template <typename Query>
bool anyOf(const std::vector<std::shared_ptr<ILogger>>& loggers, Query query)
{
    for (const auto& logger : loggers) {
        if (((*logger).*query)()) {
            return true;
        }
    }
    return false;
}
}  // namespace

bool AggregateLogger::isTrace() const { return anyOf(m_loggers, &ILogger::isTrace); }
bool AggregateLogger::isDebug() const { return anyOf(m_loggers, &ILogger::isDebug); }
bool AggregateLogger::isInfo() const { return anyOf(m_loggers, &ILogger::isInfo); }
bool AggregateLogger::isWarning() const { return anyOf(m_loggers, &ILogger::isWarning); }
bool AggregateLogger::isError() const { return anyOf(m_loggers, &ILogger::isError); }
bool AggregateLogger::isSystem() const { return anyOf(m_loggers, &ILogger::isSystem); }

std::shared_ptr<ILogger> AggregateLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    std::vector<std::shared_ptr<ILogger>> subLoggers;
    subLoggers.reserve(m_loggers.size());
    for (const auto& logger : m_loggers) {
        // This may push an empty pointer; the constructor called below filters it out, so the new
        // aggregate can hold fewer loggers than this one.
        subLoggers.push_back(logger->getSubFacilityLogger(subFacility));
    }
    return std::make_shared<AggregateLogger>(subLoggers);
}

BMetricsLogger::BMetricsLogger(LogLevel level, const std::string& facility, const std::string& subFacility)
    : Logger(level, facility, subFacility)
{
}

BMetricsLogger::BMetricsLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility,
                               const std::string& subFacility)
    : Logger(std::move(configuration), facility, subFacility)
{
}

void BMetricsLogger::trace(const std::string&) {}
void BMetricsLogger::debug(const std::string&) {}
void BMetricsLogger::info(const std::string&) {}
void BMetricsLogger::warning(const std::string&) {}
void BMetricsLogger::error(const std::string&) {}
void BMetricsLogger::system(const std::string&) {}

// Callers must test the result before use, as the aggregate's constructor does.
std::shared_ptr<ILogger> BMetricsLogger::getSubFacilityLogger(const std::string&) const { return nullptr; }

void BMetricsLogger::logRawBootmarker(const std::string&) {}

}  // namespace tolmutil
