/*
 * Serves service records from memory, keyed by name, and notes each accepted id change in
 * m_updates. Records are held by shared pointer, so an id set through updateServiceUUID also shows
 * in pointers that add or selectServices returned earlier.
 */
#include "Ornal/Service/ServiceCacheTestSupport.h"

#include <Poco/Exception.h>

namespace ornal_test {

Poco::SharedPtr<Ornal::DBData::Service> ServiceCacheStub::add(const std::string& name, unsigned short port,
                                                              const std::vector<std::string>& privileges,
                                                              const std::vector<std::string>& categories,
                                                              const std::vector<std::string>& versions) {
    Poco::SharedPtr<Ornal::DBData::Service> service(new Ornal::DBData::Service);
    service->setName(name);
    service->generateId();
    service->setDescription("the " + name + " service");
    service->setPort(port);
    service->setPrivileges(privileges);
    service->setServiceCategories(categories);
    service->setVersions(versions);
    // Adding a name again replaces its record; the earlier one lives on only in pointers already
    // handed out.
    m_services[name] = service;
    return service;
}

void ServiceCacheStub::addTokenServices() {
    add("tokenmanagement", 29777, {"token.read"}, {"security"}, {"1.0.0", "1.1.0"});
    add("RefreshTokenManagement", 29777, {"token.admin"}, {}, {"1.0.0"});
    add("FactoryReset", 29777, {}, {"maintenance"}, {"1.0.0"});
}

bool ServiceCacheStub::selectServices(std::vector<Poco::SharedPtr<Ornal::DBData::Service>>& out) const {
    out.reserve(out.size() + m_services.size());
    for (const auto& entry : m_services) {
        out.push_back(entry.second);
    }
    // Judges the whole vector, so entries the caller already had in it also make the result true.
    return !out.empty();
}

bool ServiceCacheStub::updateServiceUUID(const std::string& name, const std::string& uuid) {
    const auto found = m_services.find(name);
    // An unknown name and the name chosen for refusal both fail before anything is changed or
    // noted.
    if (found == m_services.end() || name == m_refuseUpdateOf) {
        return false;
    }
    try {
        // Text that is not a valid UUID throws here, so the update fails without an entry in
        // m_updates.
        found->second->setUUID(Ornal::DBData::UUID(uuid));
    } catch (const Poco::Exception&) {
        return false;
    }
    m_updates.push_back(name + "=" + uuid);
    return true;
}

std::string ServiceCacheStub::idOf(const std::string& name) const {
    // Throws std::out_of_range for a name that was not added.
    return m_services.at(name)->getUUID();
}

}  // namespace ornal_test
