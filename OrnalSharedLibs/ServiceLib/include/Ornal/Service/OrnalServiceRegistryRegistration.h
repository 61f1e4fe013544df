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
// not kept: before registering, the registry is asked for its list of
// entries (or, when others' entries make it unreadable, for those of each
// service's name), and those that hold exactly what this registration
// writes for that service (name, port, description, versions, privileges,
// categories, and no member of anyone else's, such as another host's
// address) and are not kept are removed. Any other entry stays: it may be
// another program's. That removal has a time limit of its own
// (CLEAN_UP_TIME); what it leaves, or cannot reach, waits for the next
// one, and never keeps the services from being registered, except after a
// registration that failed: then only a removal that ran lets the next one
// be made (mayRegisterAfter).
//
// No lock of its own: the owner (the token service front) serialises the
// calls from start-up, its retry thread and the registry monitor.
// removeEntriesLeftBehind uses no member and may run outside that
// serialisation.

#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"
#include "Ornal/MicroServiceInfo.h"
#include "Ornal/Service/ServiceRegistrationHelper.h"

#include <Poco/Timespan.h>

#include <set>
#include <string>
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
    // How a removal of the entries left behind ended.
    enum class CleanUp {
        Done,       // none of the services' own unkept entries is left
        OutOfTime,  // the time limit came first: the rest waits for the next one
        Failed,     // no look-up answered, or a look-up or removal failed in time
    };
    // The time one removal of entries left behind may take in all.
    static const Poco::Timespan CLEAN_UP_TIME;

    // Registers the descriptions in order (stopping at the first refusal),
    // writes the assigned ids into them and into the data cache, and keeps
    // the accepted ones. First removes the entries left behind
    // (removeUnkeptEntries; when it fails or runs out of time, logged, the
    // registration goes ahead all the same, unless mayRegisterAfter says
    // no: then false, with nothing registered). False without a data cache, for
    // an empty list, when a kept registration of these services cannot be
    // removed, when one is refused, or when the data cache does not take an
    // id.
    bool registerServicesImpl(std::vector<MicroServiceInfo>& services);
    // The same for the data cache's services; without a data cache set, the
    // one registered in the service locator under ServiceRecordCacheIf.
    bool registerServicesImpl();
    // registerServicesImpl without the removal of entries left behind, for
    // an owner that runs it itself (removeEntriesLeftBehind) before, outside
    // its lock, and asks mayRegisterAfter with its result.
    bool registerListedServices(std::vector<MicroServiceInfo>& services);
    // Whether the services may be registered after a removal of entries left
    // behind that ended with cleanUp: always after one that ran (Done,
    // OutOfTime); after a Failed one only while no registration has failed
    // since the last one that ran. A failed registration may have been
    // stored with its answer lost, and against a registry whose look-ups
    // fail each further one would leave one more entry that nothing can
    // remove. So a clean-up that cannot run never keeps the first
    // registration, nor one after answered ones, from being made.
    bool mayRegisterAfter(CleanUp cleanUp);

    // The ids of the kept registrations.
    std::set<std::string> keptIds() const;
    // removeEntriesLeftBehind with the kept ids and CLEAN_UP_TIME.
    CleanUp removeUnkeptEntries(const std::vector<MicroServiceInfo>& services) const;
    // Looks the registry's whole list up (one exchange, whatever the number
    // of names) and removes, in the list's order, the entries that this
    // registration wrote for one of the services (exactly its members, id
    // and URI aside) and whose id is not in keptIds: a registration whose
    // answer was lost, or one of an earlier run. When the whole list cannot
    // be read (others' entries past the answer limit, an error, an answer
    // that is no list), each service's name is looked up instead, then its
    // entries removed, name after name. Every exchange runs on one
    // session and ends within limit of the call, so the call returns within
    // about limit; an entry not removed by then is left for the next call,
    // which begins with the entries this one did not reach.
    // With shared given, no exchange lasts past its end either (Failed when
    // it cuts one before limit).
    static CleanUp removeEntriesLeftBehind(const std::vector<MicroServiceInfo>& services,
                                           const std::set<std::string>& keptIds,
                                           const Poco::Timespan& limit = CLEAN_UP_TIME,
                                           const ServiceRegistryTimeLimit* shared = nullptr);

private:
    // A data cache (else logged) and a list that is not empty.
    bool canRegister(const std::vector<MicroServiceInfo>& services) const;
    // Removes the kept registrations of services (same name and port) that
    // are about to be registered again; false when a removal failed.
    bool replaceKept(const std::vector<MicroServiceInfo>& services);

    JSONDataCache::ServiceRecordCacheIf* m_dataCache = nullptr;
    // A registration failed (its entry may be stored) and no removal of
    // entries left behind has run since.
    bool m_unansweredSinceCleanUp = false;
};

}  // namespace Service
}  // namespace Ornal

#endif
