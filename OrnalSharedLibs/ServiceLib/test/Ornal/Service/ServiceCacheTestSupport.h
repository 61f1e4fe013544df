#ifndef ORNAL_TEST_SERVICECACHETESTSUPPORT_H
#define ORNAL_TEST_SERVICECACHETESTSUPPORT_H

// A data cache of service records for tests of their registration: the
// records by name, the ids written back, and a name whose id update fails.

#include "Ornal/DBData/Service.h"
#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <string>
#include <vector>

namespace ornal_test {

class ServiceCacheStub : public Ornal::JSONDataCache::ServiceRecordCacheIf {
public:
    // A record with a fresh UUID and the given lists.
    Poco::SharedPtr<Ornal::DBData::Service> add(const std::string& name, unsigned short port,
                                                const std::vector<std::string>& privileges = {},
                                                const std::vector<std::string>& categories = {},
                                                const std::vector<std::string>& versions = {"1.0.0"});
    // The three services of the token service, on one port.
    void addTokenServices();

    bool selectServices(std::vector<Poco::SharedPtr<Ornal::DBData::Service>>& out) const override;
    bool updateServiceUUID(const std::string& name, const std::string& uuid) override;

    // The UUID text of the record of that name.
    std::string idOf(const std::string& name) const;

    std::map<std::string, Poco::SharedPtr<Ornal::DBData::Service>> m_services;
    std::vector<std::string> m_updates;  // "name=uuid", in order
    std::string m_refuseUpdateOf;
};

}  // namespace ornal_test

#endif
