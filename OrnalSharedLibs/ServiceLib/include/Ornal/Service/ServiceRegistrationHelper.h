#ifndef ORNAL_SERVICE_SERVICEREGISTRATIONHELPER_H
#define ORNAL_SERVICE_SERVICEREGISTRATIONHELPER_H

// Registers services at the local service registry and keeps the
// descriptions that the registry accepted, with their assigned ids, until
// they are removed again (at shutdown, or before a new registration).
//
// No lock of its own: the owner serialises the calls (the token service
// front does so with its registry mutex).

#include "Ornal/Data/ServiceBase.h"
#include "Ornal/MicroServiceInfo.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <string>
#include <vector>

namespace Ornal {
namespace Service {

class ServiceRegistrationHelper {
public:
    // Registers the service and keeps its description; on success the
    // service takes the assigned id (updateServiceId).
    bool registerService(Data::ServiceBase& service);
    // Removes the first kept description with this name and port from the
    // registry, and on success from the kept list.
    void unregisterService(const std::string& name, unsigned short port);
    // Removes every kept description; those whose removal fails stay kept,
    // in their order.
    void unregisterServices();
    // Forgets the kept description of that id without asking the registry:
    // the registry reported it gone, so there is nothing to remove, and a
    // removal that fails (a registry that does not answer removals) must
    // not keep it, and with it its service's registration, for good.
    void forgetRegistration(const std::string& id);

    const std::vector<MicroServiceInfo>& getRegisteredServices() const { return m_registeredServices; }

    // From now on every exchange with the registry also ends by the limit's
    // end whenever another thread sets it; what it cuts is left (logged) and
    // reported as a failure. The limit outlives this object.
    void followTimeLimit(const ServiceRegistryTimeLimit& limit) { m_timeLimit = &limit; }

protected:
    // Copies of the descriptions the registry accepted and that were not
    // removed since, in registration order.
    std::vector<MicroServiceInfo> m_registeredServices;
    const ServiceRegistryTimeLimit* m_timeLimit = nullptr;
};

}  // namespace Service
}  // namespace Ornal

#endif
