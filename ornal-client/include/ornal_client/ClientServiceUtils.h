#ifndef ORNAL_CLIENT_CLIENTSERVICEUTILS_H
#define ORNAL_CLIENT_CLIENTSERVICEUTILS_H

// Building the process's Tolm client infrastructure and each client's share
// of it. Any thread may call.

#include "ornal_client/ClientServiceBase.h"
#include "ornal_client/HollenExport.h"
#include "tolm/TolmClientServices.h"

#include <memory>
#include <string>

namespace ornal_client {

class HOLLEN_EXPORT ClientServiceUtils {
public:
    // The process-wide base, built from the configuration file when it is
    // not (or no longer) initialised; otherwise as it is, whatever the path.
    // Counts one user (see ClientServiceBase::Stop). Never empty; errors of
    // building a member (a thread that cannot start) are thrown.
    static std::shared_ptr<ClientServiceBase> CreateClientServiceBase(const std::string& configurationFile);

    // A new bundle for one client over the base's service registry, logger
    // factory and element registry; serviceName is not used.
    static std::shared_ptr<tolm::TolmClientServices> CreateClientServices(const ClientServiceBase& base,
                                                                          const std::string& serviceName,
                                                                          const std::string& clientName);
};

// Creates the access object T (derived from tolm::TolmClient) over the
// bundle; nothing starts.
template <typename T>
std::shared_ptr<T> CreateClient(std::shared_ptr<tolm::TolmClientServices> clientServices) {
    return std::shared_ptr<T>(new T(std::move(clientServices)));
}

}  // namespace ornal_client

#endif
