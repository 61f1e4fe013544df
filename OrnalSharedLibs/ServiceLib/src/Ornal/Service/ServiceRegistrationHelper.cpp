/*
 * Keeps a list of the services this object has registered and takes them out of the registry
 * again. An entry joins the list once the registry accepts it and leaves it once a removal
 * succeeds, or when its id is forgotten. A failed removal keeps its entry, so a later call can try
 * again.
 */
#include "Ornal/Service/ServiceRegistrationHelper.h"

#include "Logging/Log.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"

#include <exception>

namespace Ornal {
namespace Service {

bool ServiceRegistrationHelper::registerService(Data::ServiceBase& service) {
    try {
        MicroServiceInfo info(service);
        if (ServiceRegistryAbstraction::registerService(info)) {
            // Kept before the service is told, so that a registration the
            // registry holds is never lost.
            m_registeredServices.push_back(info);
            service.updateServiceId(info.getId());
            return true;
        }
    } catch (const std::exception& e) {
        ORNAL_LOG_ERROR("registerService: caught exception: " << e.what() << " failed.");
    }
    // Reached after a plain refusal as well as after an exception, which has then logged its own
    // error above.
    ORNAL_LOG_ERROR("Registration of service "
                    << (service.hasValue(Data::XObjectBase::KEY_NAME) ? service.getName() : std::string())
                    << " failed.");
    return false;
}

void ServiceRegistrationHelper::unregisterService(const std::string& name, unsigned short port) {
    for (auto it = m_registeredServices.begin(); it != m_registeredServices.end(); ++it) {
        if (it->getName() == name && it->getPort() == static_cast<int>(port)) {
            if (ServiceRegistryAbstraction::unregisterService(*it, m_timeLimit)) {
                m_registeredServices.erase(it);
            }
            // Ends at the first match, removed or not, so one call handles one entry and the
            // iterator is not used after the erase.
            return;
        }
    }
}

void ServiceRegistrationHelper::unregisterServices() {
    for (auto it = m_registeredServices.begin(); it != m_registeredServices.end();) {
        if (ServiceRegistryAbstraction::unregisterService(*it, m_timeLimit)) {
            it = m_registeredServices.erase(it);
        } else {
            // A failure does not stop the loop: the entry stays and the next one is tried.
            ++it;
        }
    }
}

// Changes the list alone and sends the registry nothing.
void ServiceRegistrationHelper::forgetRegistration(const std::string& id) {
    for (auto it = m_registeredServices.begin(); it != m_registeredServices.end();) {
        if (it->hasValue(Data::XObjectBase::KEY_ID) && it->getIdString() == id) {
            it = m_registeredServices.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Service
}  // namespace Ornal
