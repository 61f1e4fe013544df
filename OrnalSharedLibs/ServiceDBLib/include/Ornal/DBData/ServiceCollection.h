#ifndef ORNAL_DBDATA_SERVICECOLLECTION_H
#define ORNAL_DBDATA_SERVICECOLLECTION_H

// The models of the services one program serves, by service name. A derived
// collection builds them in initialise(); the data cache, the handlers and
// the registry registration read them afterwards. Built on one thread before
// the services start, read-only while they run.

#include "Ornal/DBData/Service.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <string>

namespace Ornal {
namespace DBData {

class ServiceCollection {
public:
    using ServiceMap = std::map<std::string, Poco::SharedPtr<Service>>;

    ServiceCollection() = default;
    virtual ~ServiceCollection() { m_services.clear(); }
    ServiceCollection(const ServiceCollection&) = delete;
    ServiceCollection& operator=(const ServiceCollection&) = delete;

    virtual void initialise() = 0;

    ServiceMap& getServices() { return m_services; }
    const ServiceMap& getServices() const { return m_services; }

protected:
    ServiceMap m_services;
};

}  // namespace DBData
}  // namespace Ornal

#endif
