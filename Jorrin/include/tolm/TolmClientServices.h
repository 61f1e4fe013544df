#ifndef TOLM_TOLMCLIENTSERVICES_H
#define TOLM_TOLMCLIENTSERVICES_H

// What the client bootstrap hands each client access object: its name and
// logger, the service registry, the element registry, client settings and a
// value dictionary. Immutable after construction; any thread may read it.
// Also the library's version and its public constant texts.

#include "tolm/JorrinExport.h"
#include "tolmutil/ILogger.h"
#include "tolmutil/IValueDictionary.h"
#include "tolmutil/LoggerFactory.h"

#include <map>
#include <memory>
#include <string>

namespace tolm {

class IServiceRegistry;
class ElementRegistry;

class JORRIN_EXPORT TolmClientServices {
public:
    using ClientSettings = std::map<std::string, std::shared_ptr<std::string>>;

    // Without a logger factory the bundle has no logger.
    TolmClientServices(const std::string& clientName, std::shared_ptr<IServiceRegistry> serviceRegistry,
                       std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                       std::shared_ptr<ElementRegistry> elementRegistry,
                       std::shared_ptr<const ClientSettings> clientSettings,
                       std::shared_ptr<tolmutil::IValueDictionary> valueDictionary);
    ~TolmClientServices();

    // Throws std::runtime_error "unique logger pointer is nullptr" without one.
    tolmutil::ILogger& getLogger() const;
    std::shared_ptr<tolmutil::ILogger> getLoggerShared() const { return m_logger; }
    std::shared_ptr<IServiceRegistry> getServiceRegistry() const { return m_serviceRegistry; }
    std::shared_ptr<ElementRegistry> getElementRegistry() const { return m_elementRegistry; }
    std::shared_ptr<const ClientSettings> getClientSettings() const { return m_clientSettings; }
    std::shared_ptr<tolmutil::IValueDictionary> getValueDictionary() const { return m_valueDictionary; }

private:
    // Released in reverse order.
    std::string m_clientName;
    std::shared_ptr<IServiceRegistry> m_serviceRegistry;
    std::shared_ptr<tolmutil::ILogger> m_logger;
    std::shared_ptr<ElementRegistry> m_elementRegistry;
    std::shared_ptr<const ClientSettings> m_clientSettings;
    std::shared_ptr<tolmutil::IValueDictionary> m_valueDictionary;
};

class JORRIN_EXPORT JorrinVersion {
public:
    // "R3.21.0", the same object on every call.
    static const std::string& getVersion();
};

class JORRIN_EXPORT JorrinLoggingClassifier {
public:
    static const std::string FACILITY_JORRIN;
    static const std::string SUB_FACILITY_HIGH;
    static const std::string SUB_FACILITY_LOW;
    static const std::string SUB_FACILITY_SERVICE_REGISTRY;
    static const std::string SUB_FACILITY_WEB_SOCKET_MANAGER;
};

}  // namespace tolm

#endif
