#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"

#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <algorithm>
#include <set>
#include <string>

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

bool OrnalServiceRegistryRegistration::registerServicesImpl(std::vector<MicroServiceInfo>& services) {
    if (m_dataCache == nullptr) {
        ORNAL_LOG_ERROR("No JSONDataCache available");
        return false;
    }
    if (services.empty()) {
        return false;
    }
    // Whatever an earlier registration of these services left at the
    // registry goes first; if it cannot, registering would add to it.
    if (!replaceKept(services) || !removeUnkeptEntries(services)) {
        ORNAL_LOG_ERROR("Registration of services failed. Earlier registrations could not be removed.");
        return false;
    }
    std::size_t accepted = 0;
    bool complete = ServiceRegistryAbstraction::registerServices(services, &accepted);
    if (!complete) {
        ORNAL_LOG_ERROR("Registration of services failed.");
    }
    // The accepted ones are registered whatever follows: keep them all, so
    // that their removal is not forgotten.
    m_registeredServices.reserve(m_registeredServices.size() + accepted);
    for (std::size_t i = 0; i < accepted; ++i) {
        const MicroServiceInfo& info = services[i];
        m_registeredServices.push_back(info);
        if (!m_dataCache->updateServiceUUID(info.getName(), info.getIdString())) {
            ORNAL_LOG_ERROR("Failed to update id of service '" << info.getName() << "'");
            complete = false;
        }
    }
    return complete;
}

bool OrnalServiceRegistryRegistration::registerServicesImpl() {
    if (m_dataCache == nullptr) {
        // The locator keeps the cache alive.
        m_dataCache = ApplicationServices::getService<JSONDataCache::ServiceRecordCacheIf>().get();
    }
    std::vector<MicroServiceInfo> services;
    if (!getServiceListImpl(services)) {
        return false;
    }
    return registerServicesImpl(services);
}

namespace {

bool SameService(const MicroServiceInfo& one, const MicroServiceInfo& other) {
    return one.getName() == other.getName() && one.getPort() == other.getPort();
}

bool AnySameService(const std::vector<MicroServiceInfo>& services, const MicroServiceInfo& entry) {
    return std::any_of(services.begin(), services.end(),
                       [&](const MicroServiceInfo& service) { return SameService(service, entry); });
}

}  // namespace

bool OrnalServiceRegistryRegistration::replaceKept(const std::vector<MicroServiceInfo>& services) {
    bool removed = true;
    for (auto kept = m_registeredServices.begin(); kept != m_registeredServices.end();) {
        if (!AnySameService(services, *kept)) {
            ++kept;
        } else if (ServiceRegistryAbstraction::unregisterService(*kept)) {
            kept = m_registeredServices.erase(kept);
        } else {
            removed = false;
            ++kept;
        }
    }
    return removed;
}

bool OrnalServiceRegistryRegistration::isKept(const MicroServiceInfo& entry) const {
    const std::string id = entry.getIdString();
    return std::any_of(m_registeredServices.begin(), m_registeredServices.end(), [&](const MicroServiceInfo& kept) {
        return kept.hasValue(Data::XObjectBase::KEY_ID) && kept.getIdString() == id;
    });
}

bool OrnalServiceRegistryRegistration::removeUnkeptEntries(const std::vector<MicroServiceInfo>& services) {
    std::set<std::string> names;
    for (const MicroServiceInfo& service : services) {
        const std::string name = service.getName();
        if (!names.insert(name).second) {
            continue;
        }
        ORNAL_LOG_DEBUG("Lookup services on ServiceRegistry with name: " << name);
        std::vector<MicroServiceInfo> found;
        if (!ServiceRegistryAbstraction::readServiceList(found, name)) {
            ORNAL_LOG_ERROR("Lookup of service '" << name << "' on ServiceRegistry failed");
            return false;
        }
        for (const MicroServiceInfo& entry : found) {
            // Another program's service of the same name lives on another
            // port and stays.
            if (!entry.hasValue(Data::XObjectBase::KEY_ID) || !AnySameService(services, entry) || isKept(entry)) {
                continue;
            }
            ORNAL_LOG_INFO("Removing registration " << entry.getIdString() << " of service " << name
                                                    << " that is not kept");
            if (!ServiceRegistryAbstraction::unregisterService(entry)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace Service
}  // namespace Ornal
