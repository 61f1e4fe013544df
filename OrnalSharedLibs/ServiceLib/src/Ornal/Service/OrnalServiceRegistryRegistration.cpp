#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Logging/Log.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/Clock.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace Ornal {
namespace Service {

bool OrnalServiceRegistryRegistration::getServiceListImpl(std::vector<MicroServiceInfo>& out) const {
    if (m_dataCache == nullptr) {
        ORNAL_LOG_ERROR("No JSONDataCache available");
        return false;
    }
    std::vector<Poco::SharedPtr<DBData::Service>> records;
    if (!m_dataCache->selectServices(records)) {
        ORNAL_LOG_ERROR("Selection of services failed.");
        return false;
    }
    out.reserve(out.size() + records.size());
    for (const Poco::SharedPtr<DBData::Service>& record : records) {
        MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), record->getName(), record->getPort(),
                              record->getDescription());
        info.getAttributeContainer().setValue(Data::XObjectBase::KEY_ID,
                                              Data::AttributeValueStringable<Poco::UUID>(record->getId().get()));
        info.setPrivileges(MicroServiceInfo::TextArray(record->getPrivileges()));
        info.setServiceCategories(MicroServiceInfo::TextArray(record->getServiceCategories()));
        info.setVersions(MicroServiceInfo::TextArray(record->getVersions()));
        out.push_back(std::move(info));
    }
    return true;
}

// A few exchanges with a registry that answers in milliseconds; short enough
// that a start or a stop does not wait long for a registry full of entries
// or slow to remove them.
const Poco::Timespan OrnalServiceRegistryRegistration::CLEAN_UP_TIME(3, 0);

namespace {

// The members a registration of the service writes, as the registry reads
// them: its JSON form, written and parsed again.
Poco::JSON::Object::Ptr WrittenMembers(const MicroServiceInfo& service) {
    const Poco::JSON::Object::Ptr json = service.toJSON(0);
    if (json.isNull()) {
        return json;
    }
    std::ostringstream text;
    json->stringify(text, 0);
    return Poco::JSON::Parser().parse(text.str()).extract<Poco::JSON::Object::Ptr>();
}

std::string ValueText(const Poco::Dynamic::Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text, 0);
    return text.str();
}

// True when the entry carries what a registration wrote: every member of
// written with the same value, except the id and URI that the registry
// assigns, whatever else it holds.
bool CarriesWhatWasWritten(const Poco::JSON::Object& entry, const Poco::JSON::Object& written) {
    for (const auto& member : written) {
        if (member.first == Data::XObjectBase::KEY_ID || member.first == Data::XObjectBase::KEY_URI) {
            continue;
        }
        if (!entry.has(member.first) || ValueText(entry.get(member.first)) != ValueText(member.second)) {
            return false;
        }
    }
    return true;
}

// The same, and no member besides. A member of its own (another host's
// address, say) shows an entry that someone else wrote, or one to which the
// registry added members.
bool HoldsWhatWasWritten(const Poco::JSON::Object& entry, const Poco::JSON::Object& written) {
    for (const auto& member : entry) {
        if (!written.has(member.first)) {
            return false;
        }
    }
    return CarriesWhatWasWritten(entry, written);
}

}  // namespace

OrnalServiceRegistryRegistration::CleanUp OrnalServiceRegistryRegistration::removeEntriesLeftBehind(
    const std::vector<MicroServiceInfo>& services, const std::set<std::string>& keptIds,
    const Poco::Timespan& limit, const ServiceRegistryTimeLimit* shared, LookedUp* lookedUp) {
    LookedUp seen;
    if (lookedUp == nullptr) {
        lookedUp = &seen;
    }
    // Own unkept entries found and not removed yet, per name: a name is
    // cleared once it was read and none of them is left.
    std::map<std::string, int> pending;
    const auto cleared = [&] {
        for (const std::string& name : lookedUp->namesRead) {
            if (pending[name] == 0) {
                lookedUp->namesCleared.insert(name);
            }
        }
    };
    Poco::Clock end;
    end += limit.totalMicroseconds();
    const auto timeLeft = [&end] { return end - Poco::Clock() > 0; };
    const auto stopped = [&](bool firstLookUp) {
        if (firstLookUp || timeLeft()) {
            return CleanUp::Failed;
        }
        ORNAL_LOG_WARNING("Removal of earlier registrations at ServiceRegistry ran out of time; "
                          "the rest is removed the next time");
        return CleanUp::OutOfTime;
    };
    ServiceRegistrySession session;
    session.setKeepAlive(true);
    session.setKeepAliveTimeout(Poco::Timespan(30, 0));
    session.limitTo(end);
    if (shared != nullptr) {
        session.follow(*shared);
    }
    // What a registration writes for each service (one program may offer a
    // name on two ports).
    std::vector<Poco::JSON::Object::Ptr> written;
    for (const MicroServiceInfo& service : services) {
        Poco::JSON::Object::Ptr members = WrittenMembers(service);
        if (!members.isNull()) {
            written.push_back(std::move(members));
        }
    }
    if (written.empty()) {
        return CleanUp::Done;
    }
    if (!timeLeft()) {
        return stopped(false);
    }
    // Removes what entries holds of ours that is not kept; Done, or how the
    // removal stopped.
    const auto removeOurs = [&](const std::vector<Poco::JSON::Object::Ptr>& entries) {
        std::vector<std::unique_ptr<MicroServiceInfo>> unkept;
        for (const Poco::JSON::Object::Ptr& entry : entries) {
            if (entry.isNull()) {
                continue;
            }
            const std::unique_ptr<MicroServiceInfo> info(MicroServiceInfo::FromJson(entry));
            if (!info || !info->hasValue(Data::XObjectBase::KEY_ID) || !info->hasValue(Data::XObjectBase::KEY_NAME)) {
                continue;
            }
            lookedUp->idsListed.insert(info->getIdString());
            const bool ours = std::any_of(written.begin(), written.end(), [&](const Poco::JSON::Object::Ptr& members) {
                return HoldsWhatWasWritten(*entry, *members);
            });
            if (ours && keptIds.count(info->getIdString()) == 0) {
                ++pending[info->getName()];
            } else if (!ours && keptIds.count(info->getIdString()) == 0 &&
                       std::any_of(written.begin(), written.end(), [&](const Poco::JSON::Object::Ptr& members) {
                           return CarriesWhatWasWritten(*entry, *members);
                       })) {
                // What was written and members besides: another host's
                // offer, or one of ours to which the registry added members
                // of its own. Never removed; the caller decides what it
                // means for a registration whose id it never learnt.
                lookedUp->namesWithLookAlikes.insert(info->getName());
            }
        }
        for (const Poco::JSON::Object::Ptr& entry : entries) {
            if (entry.isNull()) {
                continue;
            }
            const bool ours = std::any_of(written.begin(), written.end(), [&](const Poco::JSON::Object::Ptr& members) {
                return HoldsWhatWasWritten(*entry, *members);
            });
            if (!ours) {
                continue;
            }
            const std::unique_ptr<MicroServiceInfo> info(MicroServiceInfo::FromJson(entry));
            if (!info || !info->hasValue(Data::XObjectBase::KEY_ID) || keptIds.count(info->getIdString()) != 0) {
                continue;
            }
            if (!timeLeft()) {
                return stopped(false);
            }
            ORNAL_LOG_INFO("Removing registration " << info->getIdString() << " of service " << info->getName()
                                                    << " that is not kept");
            if (!unregisterServicePriv(session, *info)) {
                // The look-up answered and showed the entry, which the next
                // clean-up removes; its name is not cleared meanwhile, so
                // that nothing counts it as gone.
                return timeLeft() ? CleanUp::Partial : stopped(false);
            }
            --pending[info->getName()];
            if (session.needsReconnect()) {
                session.reset();
            }
        }
        return CleanUp::Done;
    };
    // One look-up of the whole list, not one per name: against a slow
    // registry the look-ups of names with nothing left to remove would take
    // all the time, and the entries of the names looked up last would stay
    // for good. Each removal is then one step that the next clean-up does
    // not repeat.
    ORNAL_LOG_DEBUG("Lookup full service list on ServiceRegistry");
    std::vector<Poco::JSON::Object::Ptr> found;
    // An answer that holds no list is a look-up that could not be read,
    // never "nothing left": this look-up decides what is deleted.
    if (readServiceEntriesPriv(session, std::string(), found, true)) {
        if (session.needsReconnect()) {
            session.reset();
        }
        for (const MicroServiceInfo& service : services) {
            if (service.hasValue(Data::XObjectBase::KEY_NAME)) {
                lookedUp->namesRead.insert(service.getName());
            }
        }
        const CleanUp removed = removeOurs(found);
        cleared();
        return removed;
    }
    // The whole list holds every other program's entries too: one that is
    // large, or many, or one the list cannot carry, must not keep ours from
    // being cleaned up. The names of our own services are asked for then,
    // one after the other; what others registered under other names is
    // never read.
    ORNAL_LOG_WARNING("Lookup of the service list on ServiceRegistry failed; looking up the services by name");
    if (!timeLeft()) {
        return stopped(true);
    }
    session.reset();
    std::set<std::string> names;
    // A name whose look-up fails is passed over, never waited for: another
    // program's entry under it may keep its answer past the limit for good.
    bool anyAnswered = false;
    bool complete = true;
    for (const MicroServiceInfo& service : services) {
        if (!service.hasValue(Data::XObjectBase::KEY_NAME) || !names.insert(service.getName()).second) {
            continue;
        }
        if (!timeLeft()) {
            if (complete) {
                return stopped(false);
            }
            return anyAnswered ? CleanUp::Partial : CleanUp::Failed;
        }
        std::vector<Poco::JSON::Object::Ptr> named;
        if (!readServiceEntriesPriv(session, service.getName(), named, true)) {
            ORNAL_LOG_ERROR("Lookup of service " << service.getName() << " on ServiceRegistry failed");
            // What the failed answer left on the connection is not read.
            session.reset();
            complete = false;
            continue;
        }
        anyAnswered = true;
        lookedUp->namesRead.insert(service.getName());
        if (session.needsReconnect()) {
            session.reset();
        }
        const CleanUp removed = removeOurs(named);
        cleared();
        if (removed == CleanUp::OutOfTime && !complete) {
            return CleanUp::Partial;
        }
        if (removed != CleanUp::Done) {
            return removed;
        }
    }
    if (complete) {
        return CleanUp::Done;
    }
    return anyAnswered ? CleanUp::Partial : stopped(true);
}

}  // namespace Service
}  // namespace Ornal
