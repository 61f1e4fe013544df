#ifndef ORNAL_JSONDATACACHE_SERVICERECORDCACHEIF_H
#define ORNAL_JSONDATACACHE_SERVICERECORDCACHEIF_H

// What the registration of the served services needs of the JSON data
// cache: its service records, and a place for the id that the service
// registry assigns to each. The data cache implements it; the registration
// keeps a plain pointer to it (the owner keeps the cache alive). Called on
// the threads that register (start-up, registration retries, the registry
// monitor), serialised by the registration's owner.

#include "Ornal/DBData/Service.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace JSONDataCache {

class ServiceRecordCacheIf {
public:
    virtual ~ServiceRecordCacheIf() = default;

    // Appends a pointer to every service record, in the cache's order (by
    // service name); true when out is not empty afterwards.
    virtual bool selectServices(std::vector<Poco::SharedPtr<DBData::Service>>& out) const = 0;
    // Gives the service of that name the UUID of the text; false when there
    // is no such service or the text is no UUID.
    virtual bool updateServiceUUID(const std::string& name, const std::string& uuid) = 0;
};

}  // namespace JSONDataCache
}  // namespace Ornal

#endif
