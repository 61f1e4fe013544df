#ifndef ORNAL_SERVICE_SERVICEREGISTRYABSTRACTION_H
#define ORNAL_SERVICE_SERVICEREGISTRYABSTRACTION_H

// Registration, removal and look-up of service descriptions at the local
// service registry. Every call opens its own bounded session to the
// registry (Ornal::ServiceRegistrySession, keep-alive on for 30 s) for its
// whole list, runs its exchanges and closes it: calls from several threads do
// not interfere, but a description passed in must not be used by another
// thread during the call. Failures are logged and reported as false. A call
// given a time limit (ServiceRegistryTimeLimit) starts no exchange after its
// end.

#include "Ornal/MicroServiceInfo.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

class ServiceRegistryAbstraction {
public:
    // One registration; the assigned id is written into info.
    static bool registerService(MicroServiceInfo& info);
    // Registers each description in order on one session and stops at the
    // first failure (the rest are not sent). True also for an empty list.
    // When accepted is given it receives the number of descriptions that the
    // registry accepted, each of which holds its assigned id; when refused
    // is given, whether the one that failed was refused with nothing stored
    // (registerServicePriv), false when its effect is unknown.
    static bool registerServices(std::vector<MicroServiceInfo>& infos, std::size_t* accepted = nullptr,
                                 const ServiceRegistryTimeLimit* limit = nullptr, bool* refused = nullptr);
    static bool unregisterService(const MicroServiceInfo& info, const ServiceRegistryTimeLimit* limit = nullptr);
    // Removes each description in order on one session and stops at the
    // first failure. True also for an empty list.
    static bool unregisterServices(const std::vector<MicroServiceInfo>& infos);
    // Appends the registered services, all or (name not empty) those of one
    // name, to out. True when the registry answered 200 with a readable list.
    static bool readServiceList(std::vector<MicroServiceInfo>& out, const std::string& name);
    static bool getServiceList(std::vector<MicroServiceInfo>& out);
    // True when the list was read and out is not empty afterwards.
    static bool findRegisteredService(const std::string& name, std::vector<MicroServiceInfo>& out);
};

}  // namespace Service
}  // namespace Ornal

#endif
