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
// service's name; an answer that holds no list is unreadable, never an
// empty list), and those that hold exactly what this registration
// writes for that service (name, port, description, versions, privileges,
// categories, and no member of anyone else's, such as another host's
// address) and are not kept are removed. Any other entry stays: it may be
// another program's. That removal has a time limit of its own
// (CLEAN_UP_TIME); what it leaves, or cannot reach, waits for the next
// one, and never keeps the services from being registered for long. A kept
// registration whose removal fails stays kept and its service is not
// registered again meanwhile; the others are. After a registration whose
// effect is unknown (its entry may be stored with the answer lost; a
// refused one stored nothing and holds nothing) the next one is held
// (mayRegisterAfter) until a removal reaches
// every name, or goes ahead once in the held spell when the removal did
// what it could (each name whose look-up answered cleared), or when the
// spell has lasted HELD_SPELL_TIME. So a registry that never answers a
// look-up of one name holds the services back for one attempt at most, and
// against one that also loses every answer what is left under that name
// grows by at most one entry per spell, never by one per attempt.
//
// No lock of its own: the owner (the token service front) serialises the
// calls from start-up, its retry thread and the registry monitor.
// removeEntriesLeftBehind uses no member and may run outside that
// serialisation.

#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"
#include "Ornal/MicroServiceInfo.h"
#include "Ornal/Service/ServiceRegistrationHelper.h"

#include <Poco/Clock.h>
#include <Poco/Timespan.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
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
        Partial,    // the look-up of some name failed: what the others answered
                    // was removed (or the time limit came first)
        Failed,     // no look-up answered, or a removal failed in time
    };
    // The time one removal of entries left behind may take in all.
    static const Poco::Timespan CLEAN_UP_TIME;
    // The longest a registration is held after a failed one when no removal
    // of entries left behind lets it go ahead: a registry may fail every
    // look-up for hours and still take registrations.
    static const Poco::Timespan HELD_SPELL_TIME;

    // Registers the descriptions in order (stopping at the first failure),
    // writes the assigned ids into them and into the data cache, and keeps
    // the accepted ones; a description whose service has a kept registration
    // that cannot be removed is not registered again but takes that one's id.
    // First removes the entries left behind
    // (removeUnkeptEntries; when it fails or runs out of time, logged, the
    // registration goes ahead all the same, unless mayRegisterAfter says
    // no: then false, with nothing registered). False without a data cache, for
    // an empty list, when one is refused or unanswered, or when the data
    // cache does not take an id.
    bool registerServicesImpl(std::vector<MicroServiceInfo>& services);
    // The same for the data cache's services; without a data cache set, the
    // one registered in the service locator under ServiceRecordCacheIf.
    bool registerServicesImpl();
    // registerServicesImpl without the removal of entries left behind, for
    // an owner that runs it itself (removeEntriesLeftBehind) before, outside
    // its lock, and asks mayRegisterAfter with its result.
    bool registerListedServices(std::vector<MicroServiceInfo>& services);
    // Whether the services may be registered after a removal of entries left
    // behind that ended with cleanUp. Whatever cleanUp, while no
    // registration of unknown effect has come since the last complete one or
    // since a removal that left none of the services' own entries (Done): the
    // first registration, and one after answered or refused ones, is never
    // held back. After one whose effect is unknown (its entry may be stored
    // with its answer lost, and each further one could leave one more that
    // no look-up finds) a held spell begins; within it:
    //  - Done ends the spell: yes;
    //  - Partial (every name that answered was cleared) or OutOfTime (a
    //    registry whose removals hang may have removed nothing): yes, once a
    //    spell;
    //  - otherwise no, until the spell has lasted HELD_SPELL_TIME: then yes
    //    once, and a new spell begins.
    // So a registration is held at most HELD_SPELL_TIME, and under a name
    // whose look-up never answers each spell adds at most one entry besides
    // the one of the failure that began it. A go-ahead whose registration is
    // refused leaves the spell as it was. Logged when it holds or goes ahead.
    bool mayRegisterAfter(CleanUp cleanUp);
    // The spell's time (HELD_SPELL_TIME by default); for tests.
    void setHeldSpellTime(const Poco::Timespan& time) { m_heldSpellTime = time; }
    // The clock the spell is timed on (Poco::Clock's by default); for tests
    // that move it themselves.
    void setClock(std::function<Poco::Clock()> now) { m_now = std::move(now); }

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
    };
    static CleanUp removeEntriesLeftBehind(const std::vector<MicroServiceInfo>& services,
                                           const std::set<std::string>& keptIds,
                                           const Poco::Timespan& limit = CLEAN_UP_TIME,
                                           const ServiceRegistryTimeLimit* shared = nullptr,
                                           LookedUp* lookedUp = nullptr);

private:
    // A data cache (else logged) and a list that is not empty.
    bool canRegister(const std::vector<MicroServiceInfo>& services) const;
    // Removes the kept registrations of the service (same name and port),
    // which is about to be registered again; the one still kept when a
    // removal failed, else null.
    const MicroServiceInfo* replaceKept(const MicroServiceInfo& service);
    // After a registration: a complete one ends a held spell, a refused one
    // puts a spell back as it was before its go-ahead, one of unknown effect
    // begins a spell unless one is under way.
    void holdAfterRegistration(bool complete, bool refused);

    JSONDataCache::ServiceRecordCacheIf* m_dataCache = nullptr;
    // A held spell: a registration failed (its entry may be stored), and
    // neither a removal of entries left behind that reached every name nor a
    // complete registration has come since.
    bool m_held = false;
    // When the spell began, and whether a registration went ahead in it;
    // both as before the last go-ahead.
    std::function<Poco::Clock()> m_now = [] { return Poco::Clock(); };
    Poco::Clock m_heldSince;
    bool m_wentAheadInSpell = false;
    Poco::Clock m_heldSinceBeforeGoAhead;
    bool m_wentAheadBeforeGoAhead = false;
    Poco::Timespan m_heldSpellTime = HELD_SPELL_TIME;
};

}  // namespace Service
}  // namespace Ornal

#endif
