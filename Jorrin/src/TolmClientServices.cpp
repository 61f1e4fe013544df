/*
 * Bundles the shared services that a client is built with, and defines the constant texts for
 * version, logging facilities and registry modes. The constructor creates one logger named after
 * the client if it is given a logger factory; the other services are stored as passed, without
 * null checks.
 */
#include "tolm/TolmClientServices.h"
#include "tolm/TolmServiceRegistry.h"

#include <stdexcept>

namespace tolm {

TolmClientServices::TolmClientServices(const std::string& clientName, std::shared_ptr<IServiceRegistry> serviceRegistry,
                                       std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                                       std::shared_ptr<ElementRegistry> elementRegistry,
                                       std::shared_ptr<const ClientSettings> clientSettings,
                                       std::shared_ptr<tolmutil::IValueDictionary> valueDictionary)
    : m_clientName(clientName),
      m_serviceRegistry(std::move(serviceRegistry)),
      m_logger(loggerFactory ? std::shared_ptr<tolmutil::ILogger>(loggerFactory->createLogger(clientName)) : nullptr),
      m_elementRegistry(std::move(elementRegistry)),
      m_clientSettings(std::move(clientSettings)),
      m_valueDictionary(std::move(valueDictionary)) {}

TolmClientServices::~TolmClientServices() = default;

// Throws when the client was built without a logger factory, so a caller never gets a reference to
// nothing.
tolmutil::ILogger& TolmClientServices::getLogger() const {
    if (!m_logger) {
        throw std::runtime_error("unique logger pointer is nullptr");
    }
    return *m_logger;
}

const std::string& JorrinVersion::getVersion() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::string version = "R3.21.0";
    return version;
}

const std::string JorrinLoggingClassifier::FACILITY_JORRIN = "Jorrin";
const std::string JorrinLoggingClassifier::SUB_FACILITY_HIGH = "HighLevel";
const std::string JorrinLoggingClassifier::SUB_FACILITY_LOW = "LowLevel";
const std::string JorrinLoggingClassifier::SUB_FACILITY_SERVICE_REGISTRY = "ServiceRegistry";
const std::string JorrinLoggingClassifier::SUB_FACILITY_WEB_SOCKET_MANAGER = "WebSocketManager";

// str2mode compares its input with these three texts exactly, including case, so changing one
// changes which input selects that mode.
const std::string TolmServiceRegistry::STR_MODE_STATIC_ONLY = "static";
const std::string TolmServiceRegistry::STR_MODE_DYNAMIC_ONLY = "dynamic";
const std::string TolmServiceRegistry::STR_MODE_STATIC_BEFORE_DYNAMIC = "staticBeforeDynamic";

}  // namespace tolm
