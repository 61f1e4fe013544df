/*
 * Adapts the Ornal JSON data cache and adds lookup of an object by one attribute value. Most
 * methods forward to the base classes with arguments rearranged or fixed. The added path runs from
 * GetXobject to GetXobjectId, which goes from element to index to object id, and then loads the
 * object by that id. An id of -1 stands for "not found" between the two.
 */
#include "sarvind/ketral/SVNDOrnalCache.h"

#include "sarvind/SVNDLogWrapper.h"

#include "Global/ServiceLocator.h"
#include "lumo_logging/LUMOLogEntry.h"

namespace sarvind {
namespace ketral {

using Ornal::Mapping::OperationResult;

SVNDOrnalCache::SVNDOrnalCache(Ornal::Mapping::IServiceDataHandler* handler, ServiceMap& services)
    : MappingServiceJSONDataCache(services, handler) {}

SVNDOrnalCache::~SVNDOrnalCache() = default;

// The base class must be named in the call; without it the method would call itself without end.
// The same holds for insertXObject and deleteXObject.
SVNDOrnalCache::HTTPStatus SVNDOrnalCache::queryCache(const Ornal::Command::HttpRequest& request,
                                                      Ornal::Command::HttpResponse& response) {
    SVNDLogWrapper::LogD("SVNDOrnalCache: queryCache requested");
    return MappingServiceJSONDataCache::queryCache(request, response);
}

bool SVNDOrnalCache::GetAllXobjects(const std::string& service, const std::string& resource,
                                    XObjectList& objects) {
    return getXObjectsWithAttributesOfValues(service, resource, objects);
}

int SVNDOrnalCache::GetAllXobjectsWithStatus(const std::string& service, const std::string& resource,
                                             XObjectList& objects) {
    return getXObjectsListWithStatus(service, resource, objects);
}

// Fixes the processing context to InputIPC, so callers cannot choose another one through this
// overload.
OperationResult::Enum SVNDOrnalCache::updateCacheXObjectWithJSON(const std::string& service,
                                                                 const std::string& resource,
                                                                 Ornal::DBData::XObject& object,
                                                                 Poco::SharedPtr<Poco::JSON::Object> json) {
    return MappingServiceJSONDataCache::updateCacheXObjectWithJSON(Ornal::DataLayer::JSONProcessingContext::InputIPC,
                                                                   service, resource, object, json);
}

OperationResult::Enum SVNDOrnalCache::insertXObject(const std::string& service, const std::string& resource,
                                                    Ornal::DBData::XObject& object) {
    return MappingServiceJSONDataCache::insertXObject(service, resource, object);
}

bool SVNDOrnalCache::deleteXObject(const std::string& id) {
    // Names JSONDataCache directly, and a qualified call skips virtual dispatch, so an override in
    // a class between the two would not run.
    return JSONDataCache::deleteXObject(id);
}

// Takes the attribute name from pair.first and the value from pair.second. Returns -1 for an
// unknown element, an attribute without an index, or a value with no entry; the last case is not
// logged.
long SVNDOrnalCache::GetXobjectId(const std::string& service, const std::string& resource,
                                  const AttributePair& pair) const {
    const Poco::SharedPtr<Ornal::DBData::Element> element = selectElement(service, resource);
    if (element.isNull()) {
        SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry("SVNDOrnalCache: Element not found for resource /")
                             << service << "/" << resource);
        return -1;
    }
    const Ornal::DBData::Element::IndexMap& indexes = element->getIndexes();
    const auto index = indexes.find(pair.first);
    // Only indexed attributes can be searched, and there is no fallback scan over the objects. The
    // null test guards the dereference below.
    if (index == indexes.end() || index->second.isNull()) {
        SVNDLogWrapper::LogD("SVNDOrnalCache: attribute name not known: " + pair.first);
        return -1;
    }
    const std::vector<Ornal::DBData::Index::IndexEntry> entries = index->second->find(pair.second);
    if (entries.empty()) {
        return -1;
    }
    // When several objects share the value, the first entry wins and the rest are ignored without
    // notice.
    return entries.front().getXObjId();
}

// Returns false without touching the object when no id is found.
bool SVNDOrnalCache::GetXobject(const std::string& service, const std::string& resource, const AttributePair& pair,
                                Ornal::DBData::XObject& object) {
    const long id = GetXobjectId(service, resource, pair);
    if (id == -1) {
        return false;
    }
    // An index hit is not enough, as loading by id can still fail; that case is logged with the
    // id.
    if (!selectXObjectByID(id, object, 0, false)) {
        SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry("SVNDOrnalCache: xObject not found for given attr and id: ")
                             << id);
        return false;
    }
    return true;
}

// Logs an error when no cache is registered but still returns the null pointer, so callers must
// test it before use.
Poco::SharedPtr<SVNDOrnalCache> FindOrnalCache() {
    Poco::SharedPtr<SVNDOrnalCache> cache = ApplicationServices::getService<SVNDOrnalCache>();
    if (cache.isNull()) {
        SVNDLogWrapper::LogE("SVNDOrnalCache service not found");
    }
    return cache;
}

}  // namespace ketral
}  // namespace sarvind
