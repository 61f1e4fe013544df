/*
 * Passes log messages on to the LUMO logging facade with the facility name in front. Every level
 * goes through compose, which also replaces a quoted response body with its size. The factory and
 * getSubFacilityLogger both hand out further loggers of this same kind.
 */
#include "ornal_client/OrnalLogger.h"
#include "ornal_client/OrnalLoggerFactory.h"

#include "lumo_logging/LUMOLogging.h"

namespace ornal_client {

namespace {

// The leads after which the Tolm client's REST access quotes a received body.
const char* const kBodyLeads[] = {"received response: ", "Received response: "};

}  // namespace

OrnalLogger::OrnalLogger(const std::string& facility) : m_prefix(facility + ": ") {}

OrnalLogger::~OrnalLogger() = default;

// With facility "Jorrin", the text "received response: {"a":1}" becomes "Jorrin: received
// response: (7 bytes)". Everything after the lead counts as body, and text without a lead stays
// whole.
std::string OrnalLogger::compose(const std::string& text) const {
    for (const char* lead : kBodyLeads) {
        const auto at = text.find(lead);
        if (at != std::string::npos) {
            const auto bodyStart = at + std::char_traits<char>::length(lead);
            return m_prefix + text.substr(0, bodyStart) + "(" + std::to_string(text.size() - bodyStart) + " bytes)";
        }
    }
    return m_prefix + text;
}

void OrnalLogger::trace(const std::string& text) { lumo_logging::LUMOLogging::LogVerbose(compose(text)); }

void OrnalLogger::debug(const std::string& text) { lumo_logging::LUMOLogging::LogDebug(compose(text)); }

void OrnalLogger::info(const std::string& text) { lumo_logging::LUMOLogging::LogInfo(compose(text)); }

void OrnalLogger::warning(const std::string& text) { lumo_logging::LUMOLogging::LogWarning(compose(text)); }

void OrnalLogger::error(const std::string& text) { lumo_logging::LUMOLogging::LogError(compose(text)); }

// Shares the verbose level with trace, so the two cannot be told apart in the log.
void OrnalLogger::system(const std::string& text) { lumo_logging::LUMOLogging::LogVerbose(compose(text)); }

// The new prefix is the given name alone; this logger's own facility is not put before it.
std::shared_ptr<tolmutil::ILogger> OrnalLogger::getSubFacilityLogger(const std::string& name) const {
    return std::make_shared<OrnalLogger>(name);
}

OrnalLoggerFactory::~OrnalLoggerFactory() = default;

std::unique_ptr<tolmutil::ILogger> OrnalLoggerFactory::createLogger(const std::string& facility) {
    return std::make_unique<OrnalLogger>(facility);
}

}  // namespace ornal_client
