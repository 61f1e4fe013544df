#ifndef ORNAL_SERVICE_ORNALSERVICEREGISTRYREGISTRATION_H
#define ORNAL_SERVICE_ORNALSERVICEREGISTRYREGISTRATION_H

// Registers the services of the JSON data cache at the local service
// registry: builds one description per service record, registers them,
// writes each assigned id back into the data cache and keeps the registered
// descriptions (ServiceRegistrationHelper) for their removal.
//
// Every registration the registry accepted is kept, also when a later one
// of the same list fails, so that none is left behind at the registry; a
// list registered again first removes the kept registrations of its
// services, so that retries do not pile them up. A registration whose
// answer was lost (the registry stored it but the answer came too late) is
// not kept: before registering, the registry is asked for the entries of
// each service's name, and those on the service's port that are not kept
// are removed as well.
//
// No lock of its own: the owner (the token service front) serialises the
// calls from start-up, its retry thread and the registry monitor.

#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"
#include "Ornal/MicroServiceInfo.h"
#include "Ornal/Service/ServiceRegistrationHelper.h"

#include <vector>

namespace Ornal {
namespace Service {

class OrnalServiceRegistryRegistration : public ServiceRegistrationHelper {
public:
    // The data cache whose services are registered; not owned.
    void setCache(JSONDataCache::ServiceRecordCacheIf& cache) { m_dataCache = &cache; }
    JSONDataCache::ServiceRecordCacheIf* getCache() const { return m_dataCache; }

    // Appends one description per service of the data cache, in its order:
    // all eight attributes, "id" the record's UUID, "uri" empty. False
    // (logged) without a data cache or without services.
    bool getServiceListImpl(std::vector<MicroServiceInfo>& out) const;
    // Registers the descriptions in order (stopping at the first refusal),
    // writes the assigned ids into them and into the data cache, and keeps
    // the accepted ones. False without a data cache, for an empty list, when
    // the registry's earlier entries of these services cannot be looked up
    // or removed (nothing is sent then), when one is refused, or when the
    // data cache does not take an id.
    bool registerServicesImpl(std::vector<MicroServiceInfo>& services);
    // The same for the data cache's services; without a data cache set, the
    // one registered in the service locator under ServiceRecordCacheIf.
    bool registerServicesImpl();

    // Looks each service's name up at the registry and removes the entries
    // on that service's port that are not kept (a registration whose answer
    // was lost, or one of an earlier run). Stops at the first look-up or
    // removal that fails and returns false.
    bool removeUnkeptEntries(const std::vector<MicroServiceInfo>& services);

private:
    // Removes the kept registrations of services (same name and port) that
    // are about to be registered again; false when a removal failed.
    bool replaceKept(const std::vector<MicroServiceInfo>& services);
    bool isKept(const MicroServiceInfo& entry) const;

    JSONDataCache::ServiceRecordCacheIf* m_dataCache = nullptr;
};

}  // namespace Service
}  // namespace Ornal

#endif
