#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"

#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <algorithm>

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
    replaceKept(services);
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

void OrnalServiceRegistryRegistration::replaceKept(const std::vector<MicroServiceInfo>& services) {
    for (auto kept = m_registeredServices.begin(); kept != m_registeredServices.end();) {
        const bool again = std::any_of(services.begin(), services.end(), [&](const MicroServiceInfo& service) {
            return service.getName() == kept->getName() && service.getPort() == kept->getPort();
        });
        if (again && ServiceRegistryAbstraction::unregisterService(*kept)) {
            kept = m_registeredServices.erase(kept);
        } else {
            ++kept;
        }
    }
}

}  // namespace Service
}  // namespace Ornal
