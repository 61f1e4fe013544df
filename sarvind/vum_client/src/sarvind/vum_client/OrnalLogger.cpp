/*
 * Passes the Tolm libraries' log texts on to LUMOLogging, each level that is logged putting the
 * prefix built once in the constructor before the text.
 */
#include "OrnalLogger.h"

#include "lumo_logging/LUMOLogging.h"

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

// Facility "HttpExecutor" gives the prefix "VUM:HttpExecutor: ".
OrnalLogger::OrnalLogger(const std::string& facility) : mPrefix("VUM:" + facility + ": ") {}

// Empty, so a caller that does not ask isTrace first still logs nothing.
void OrnalLogger::trace(const std::string&) {}

void OrnalLogger::debug(const std::string&) {}

void OrnalLogger::info(const std::string& text) { LUMOLogging::LogInfo(LUMOLogEntry(mPrefix) << text); }

void OrnalLogger::warning(const std::string& text) { LUMOLogging::LogWarning(LUMOLogEntry(mPrefix) << text); }

void OrnalLogger::error(const std::string& text) { LUMOLogging::LogError(LUMOLogEntry(mPrefix) << text); }

void OrnalLogger::system(const std::string& text) { LUMOLogging::LogVerbose(LUMOLogEntry(mPrefix) << text); }

std::shared_ptr<tolmutil::ILogger> OrnalLogger::getSubFacilityLogger(const std::string& name) const {
    return std::make_shared<OrnalLogger>(name);
}

// The caller owns the logger, which shares no state with others made here.
std::unique_ptr<tolmutil::ILogger> OrnalLoggerFactory::createLogger(const std::string& facility) {
    return std::make_unique<OrnalLogger>(facility);
}

}  // namespace vum_client
}  // namespace sarvind
