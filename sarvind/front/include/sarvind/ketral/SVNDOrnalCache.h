#ifndef SARVIND_KETRAL_SVNDORNALCACHE_H
#define SARVIND_KETRAL_SVNDORNALCACHE_H

// The data cache of the token service's three served services: the mapping
// service's data cache with a logged GET entry, and the lookups and writes by
// which the token elements, the refresh-token management data and the
// factory-reset resource read and change their element objects. Writes go in
// as the service's own input: the data handler is not asked.
//
// The service bootstrap owns it and registers it in the service locator under
// this type; everything else looks it up there. Like its base it has no lock:
// it is used on the served services' message worker (and, under the cache
// controller's mutex, on the subscription thread). The registry registration
// lists its service records and sets their UUIDs on the bootstrap's
// registering threads while the servers answer; nothing else of the token
// service reads those UUIDs (its handlers answer every request themselves and
// refuse the root and service paths, over HTTP and as subscriptions).

#include "Ornal/Mapping/MappingServiceJSONDataCache.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <utility>

namespace sarvind {
namespace ketral {

class SVNDOrnalCache : public Ornal::Mapping::MappingServiceJSONDataCache {
public:
    // An attribute name and the value looked up under it.
    using AttributePair = std::pair<std::string, Poco::Dynamic::Var>;

    // The handler is not owned and outlives the cache; the service map is the
    // bootstrap's collection.
    SVNDOrnalCache(Ornal::Mapping::IServiceDataHandler* handler, ServiceMap& services);
    ~SVNDOrnalCache() override;

    using MappingServiceJSONDataCache::queryCache;
    HTTPStatus queryCache(const Ornal::Command::HttpRequest& request,
                          Ornal::Command::HttpResponse& response) override;

    // Every element object of the resource appended to objects.
    bool GetAllXobjects(const std::string& service, const std::string& resource, XObjectList& objects);
    // 0 unknown resource, 1 no elements, 2 an element could not be read,
    // 3 all appended.
    int GetAllXobjectsWithStatus(const std::string& service, const std::string& resource, XObjectList& objects);

    // Writes the JSON object's members into the stored element of object's
    // UUID (object is reloaded from the store first) as the service's own
    // input: ObjectUnchanged when no value differed, ObjectUpdated when
    // values were written, ErrorOnUpdate when the element is gone or a value
    // was refused.
    Ornal::Mapping::OperationResult::Enum updateCacheXObjectWithJSON(const std::string& service,
                                                                     const std::string& resource,
                                                                     Ornal::DBData::XObject& object,
                                                                     Poco::SharedPtr<Poco::JSON::Object> json);
    // A new element object of the resource; ObjectCreated, with object then
    // holding the stored element (its id, "id" and "uri" set).
    Ornal::Mapping::OperationResult::Enum insertXObject(const std::string& service, const std::string& resource,
                                                        Ornal::DBData::XObject& object);
    // By UUID text; true when deleted.
    bool deleteXObject(const std::string& id);

    // The database id of the first element object of the resource whose
    // attribute holds the value (by the attribute's index), -1 for none.
    long GetXobjectId(const std::string& service, const std::string& resource, const AttributePair& pair) const;
    // GetXobjectId, then a copy of that element object into object.
    bool GetXobject(const std::string& service, const std::string& resource, const AttributePair& pair,
                    Ornal::DBData::XObject& object);
};

// The data cache registered in the service locator; logs "SVNDOrnalCache
// service not found" at error level and returns an empty pointer when there
// is none.
Poco::SharedPtr<SVNDOrnalCache> FindOrnalCache();

}  // namespace ketral
}  // namespace sarvind

#endif
