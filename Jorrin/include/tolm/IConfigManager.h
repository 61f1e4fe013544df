#ifndef TOLM_ICONFIGMANAGER_H
#define TOLM_ICONFIGMANAGER_H

// Per-service connection settings: where a service's server is, its base
// path, the separator after a service or resource name and the WebSocket
// watchdog's timing. Implementations are filled during set-up and only read
// afterwards, from any thread; they take no lock.

#include "tolm/JorrinExport.h"

#include <chrono>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT IConfigManager {
public:
    struct ServiceConfiguration {
        std::string serviceName;
        // Scheme, host and port of the service's server.
        std::string serverBaseUri;
        // Path prefix of every request target, with its own trailing "/".
        std::string serverBasePath;
        // "/" or empty.
        std::string separatorAfterResource;
        std::chrono::milliseconds watchdogPingInterval{0};
        std::chrono::milliseconds watchdogPongTimeout{0};
        bool logOnInfoLevel = false;
    };

    virtual ~IConfigManager();
    virtual std::string getServerBaseUri(const std::string& serviceName) const = 0;
    virtual std::string getServerBasePath(const std::string& serviceName) const = 0;
    virtual std::string getSeparatorAfterResource(const std::string& serviceName) const = 0;
    virtual bool isServiceConfigurationKnown(const std::string& serviceName) const = 0;
    virtual std::chrono::milliseconds getWatchdogPingInterval(const std::string& serviceName) const = 0;
    virtual std::chrono::milliseconds getWatchdogPongTimeout(const std::string& serviceName) const = 0;
    // By default assembled from the operations above, logOnInfoLevel false.
    virtual ServiceConfiguration getServiceConfiguration(const std::string& serviceName) const;
    // Every server base URI the configuration names (the origins it sends
    // clients to), in no particular order; by default none. The registry
    // client lets the registry send it to these hosts too.
    virtual std::vector<std::string> getConfiguredServerBaseUris() const;
};

}  // namespace tolm

#endif
