#ifndef ORNAL_SERVICE_ORNALSERVICEREGISTRYREGISTRATION_H
#define ORNAL_SERVICE_ORNALSERVICEREGISTRYREGISTRATION_H

// The services of the JSON data cache as the local service registry is to
// hold them, and the removal of the entries that registrations of them left
// there (an answer lost, an earlier run). What to register or remove, and
// when, is RegistrationDecision's; the owner runs the exchanges.
//
// No lock of its own: setCache and getServiceListImpl are called by the
// owner's start; removeEntriesLeftBehind uses no member and may run on any
// thread.

#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"
#include "Ornal/MicroServiceInfo.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/Timespan.h>

#include <set>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

class OrnalServiceRegistryRegistration {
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
        Partial,    // the look-up of some name failed: what the others answered
                    // was removed (or the time limit came first)
        Failed,     // no look-up answered, or a removal failed in time
    };
    // The time one removal of entries left behind may take in all.
    static const Poco::Timespan CLEAN_UP_TIME;
    // Looks the registry's whole list up (one exchange, whatever the number
    // of names) and removes, in the list's order, the entries that this
    // registration wrote for one of the services (exactly its members, id
    // and URI aside) and whose id is not in keptIds: a registration whose
    // answer was lost, or one of an earlier run. When the whole list cannot
    // be read (others' entries past the answer limit, an error, an answer
    // that is no list), each service's name is looked up instead, then its
    // entries removed, name after name; a name whose look-up fails is passed
    // over (Partial, or Failed when none answered). Every exchange runs on one
    // session and ends within limit of the call, so the call returns within
    // about limit; an entry not removed by then is left for the next call,
    // which begins with the entries this one did not reach.
    // With shared given, no exchange lasts past its end either (Failed when
    // it cuts one before limit). With lookedUp given, it receives what was
    // read: the names whose list was read, those of them whose own unkept
    // entries were all removed, and the ids listed under them.
    struct LookedUp {
        std::set<std::string> namesRead;
        std::set<std::string> namesCleared;
        std::set<std::string> idsListed;
        // Names read under which an unkept entry holds what was written and
        // members besides.
        std::set<std::string> namesWithLookAlikes;
    };
    static CleanUp removeEntriesLeftBehind(const std::vector<MicroServiceInfo>& services,
                                           const std::set<std::string>& keptIds,
                                           const Poco::Timespan& limit = CLEAN_UP_TIME,
                                           const ServiceRegistryTimeLimit* shared = nullptr,
                                           LookedUp* lookedUp = nullptr);

private:
    JSONDataCache::ServiceRecordCacheIf* m_dataCache = nullptr;
};

}  // namespace Service
}  // namespace Ornal

#endif
