#ifndef ORNAL_JSONDATACACHE_JSONDATACACHE_H
#define ORNAL_JSONDATACACHE_JSONDATACACHE_H

// The in-memory store every web service answers from: the definitions of the
// services (a map owned by the program's service collection, which must
// outlive the cache) and the stored element objects. Selections hand out
// deep copies, with object references expanded to the requested level
// (below 0: only "id", "name" and "uri" keep their values; 0: a reference
// becomes the referenced object with those three; each further level one
// more step). Changes go back value by value, keeping the element indexes in
// step; a value whose index refuses it is not stored either.
//
// No thread and no lock: every operation, and every change of the
// definitions, runs on the service's message worker, but for the
// registration's (ServiceRecordCacheIf): it lists the service records and
// sets their UUIDs on the registering threads, also while the servers
// answer. A program that serves the answers carrying a service's UUID (root
// and service queries, the service id path, selectService's copy of a
// record) must not register meanwhile.

#include "Ornal/Command/HttpResponse.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Command/RequestBase.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/Command/WebSocketResponseObject.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Resource.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/DBData/XObjectCache.h"
#include "Ornal/Data/XObjectSelectorIf.h"
#include "Ornal/JSONDataCache/ServiceRecordCacheIf.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include <utility>

#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace JSONDataCache {

// The first step of a query: the URL characteristic (INVALID when a
// required selection failed) and the selected definitions.
struct InitialCacheData {
    Command::UrlPath::Characteristic characteristic = Command::UrlPath::INVALID;
    Poco::SharedPtr<DBData::Service> service;
    Poco::SharedPtr<DBData::Resource> resource;
    Poco::SharedPtr<DBData::Element> element;
};

class JSONDataCache : public Data::XObjectSelectorIf, public ServiceRecordCacheIf {
public:
    using ServiceMap = std::map<std::string, Poco::SharedPtr<DBData::Service>>;
    using HTTPStatus = Poco::Net::HTTPResponse::HTTPStatus;
    using XObjectList = std::vector<Poco::SharedPtr<DBData::XObject>>;
    using AttributeValuePairs = std::vector<std::pair<std::string, Poco::Dynamic::Var>>;

    explicit JSONDataCache(ServiceMap& services);
    ~JSONDataCache() override;

    JSONDataCache(const JSONDataCache&) = delete;
    JSONDataCache& operator=(const JSONDataCache&) = delete;

    // The cache's own random id (answered for the root id path).
    const Poco::UUID& getOwnId() const { return m_ownId; }

    // Reads of a URL path: root (services of the port, all for port 0),
    // service, resource (search, sorting, paging, fields, expansion),
    // element, and the id and spec paths (HTTP only). A service is answered
    // only on its own port. Returns the status; an error status may come
    // without content.
    virtual HTTPStatus queryCache(const Command::RequestBase& request, Command::HttpResponse& response,
                                  unsigned short port);
    virtual HTTPStatus queryCache(const Command::RequestBase& request, Command::WebSocketResponseObject& response,
                                  unsigned short port);
    virtual HTTPStatus queryCacheRoot(const Command::RequestBase& request, Command::WebSocketResponseObject& response,
                                      unsigned short port);
    virtual HTTPStatus queryCacheRoot(const Command::RequestBase& request, Command::HttpResponse& response,
                                      unsigned short port);
    InitialCacheData queryCacheInitial(Command::UrlPath::Characteristic characteristic, const std::string& service,
                                       const std::string& resource) const;

    // The objects of the request's resource that its free-text and
    // attribute searches select (all without search), at the request's
    // expansion level; replaces out. False for a request not on a resource.
    bool selectXObjectsByRequest(const Command::RequestBase& request, XObjectList& out);
    // The same at the given level.
    bool selectXObjectsByRequest(const Command::RequestBase& request, XObjectList& out, int level);
    bool selectXObjectsFromElement(const DBData::Element& element, XObjectList& out, int level);
    // Narrows ids to the objects whose indexed values equal every pair's
    // value (the first pair with an index replaces ids); pairs naming an
    // attribute without index are skipped.
    bool selectXObjectIDsWithAttributesOfValues(const std::string& service, const std::string& resource,
                                                std::vector<long>& ids, const AttributeValuePairs& pairs) const;

    // 1 with property expansion, else the request's expansion level.
    static int getExpansionLevel(const Command::RequestBase& request);
    static void setErrorMessagesToJson(const std::string& message, int code, Command::HttpResponse& response);
    static void setErrorMessagesToJson(const std::string& message, int code,
                                       Command::WebSocketResponseObject& response);
    static void constructArrayResponse(Poco::SharedPtr<Poco::JSON::Object> answer,
                                       const Poco::SharedPtr<Poco::JSON::Array>& data,
                                       const Poco::SharedPtr<Poco::JSON::Object>& paging,
                                       Command::HttpResponse& response, const Command::RequestBase& request);
    static void constructArrayResponse(Poco::SharedPtr<Poco::JSON::Object> answer,
                                       const Poco::SharedPtr<Poco::JSON::Array>& data,
                                       const Poco::SharedPtr<Poco::JSON::Object>& paging,
                                       Command::WebSocketResponseObject& response,
                                       const Command::RequestBase& request);
    static void constructObjectResponse(const Poco::SharedPtr<Poco::JSON::Object>& object,
                                        Command::HttpResponse& response);
    static void constructObjectResponse(const Poco::SharedPtr<Poco::JSON::Object>& object,
                                        Command::WebSocketResponseObject& response);

    // Services.
    bool updateServiceUUID(const std::string& name, const std::string& uuid) override;
    // Drops every object of the service's resources, then the service; true
    // also for an unknown name (with a warning).
    bool deleteAllServicesWithName(const std::string& name);
    bool existsObjectWithId(long id) const;

    // Definitions: empty pointers, false or empty texts on a miss.
    Poco::SharedPtr<DBData::Service> selectService(const std::string& service) const;
    bool selectService(const std::string& service, DBData::Service& out) const;
    // Appends every service in name order; true when out is not empty.
    bool selectServices(std::vector<Poco::SharedPtr<DBData::Service>>& out) const override;
    Poco::SharedPtr<DBData::Resource> selectResource(const std::string& service, const std::string& resource) const;
    bool selectResource(const std::string& service, const std::string& resource, DBData::Resource& out,
                        bool unused) const;
    bool selectResources(const std::string& service, std::vector<Poco::SharedPtr<DBData::Resource>>& out) const;
    Poco::SharedPtr<DBData::Element> selectElement(const std::string& service, const std::string& resource) const;
    std::string selectResourceElementName(const std::string& service, const std::string& resource) const;
    // ids becomes the DB ids of the resource's objects, ascending; true when
    // there is one. False leaves ids alone.
    bool selectXObjectIDsOfResource(const std::string& service, const std::string& resource,
                                    std::vector<long>& ids) const;
    // As above; status becomes false only for an unknown resource (the
    // caller sets it true first).
    bool selectXObjectIDsOfResourceWithStatus(const std::string& service, const std::string& resource,
                                              std::vector<long>& ids, bool& status) const;

    // Objects: deep copies with values selected at the level. Following a
    // reference that no longer resolves removes it from the store.
    Poco::SharedPtr<DBData::XObject> selectXObject(const std::string& uuid, int level);
    Poco::SharedPtr<DBData::XObject> selectXObject(long id, int level);
    bool selectXObjectByID(long id, DBData::XObject& object, int level, bool unused) override;
    // Only an object of the resource's element.
    bool selectXObjectByUUID(const std::string& service, const std::string& resource, const std::string& uuid,
                             DBData::XObject& object, int level, bool unused);
    Poco::SharedPtr<DBData::XObject> selectXObject(const std::string& service, const std::string& resource,
                                                   const std::string& uuid, int level);
    void selectValues(DBData::XObject& object, int level);

    // Stores a new object of the resource's element: only the UUID of the
    // argument is used (the null UUID draws a random one); the argument then
    // holds the stored object. Throws Poco::RuntimeException when ten random
    // UUIDs are all taken.
    bool insertXObject(const std::string& service, const std::string& resource, DBData::XObject& object);
    // The same from a UUID text (not a UUID, or the null one: a random one);
    // on success the stored object's UUID text and DB id are written back.
    bool insertXObject(const std::string& service, const std::string& resource, std::string& uuid, long& id);
    bool insertXObject(const std::string& service, const std::string& resource, std::string& uuid);
    bool deleteXObject(const std::string& uuid);

    // Writes one value of a selected object back into the store and its
    // index; an empty value is removed only when allowed. Nothing changes
    // when either step fails.
    bool updateCacheAttributeValueById(DBData::AttributeValue& value, bool removalAllowed);
    bool updateCacheArrayAttributeValueById(const DBData::AttributeValue& value, bool removalAllowed);

protected:
    // The stored objects; derived caches read them (never change them
    // around the operations above, which keep store, register and indexes
    // in step).
    DBData::XObjectCache m_objects;

    template <class Response>
    HTTPStatus getResponseData(const Command::RequestBase& request, unsigned short port,
                               const InitialCacheData& initial, Response& response);
    template <class Response>
    HTTPStatus queryCacheService(const Command::RequestBase& request, const DBData::Service& service,
                                 Response& response);
    template <class Response>
    HTTPStatus queryCacheResource(const Command::RequestBase& request, Response& response);
    template <class Response>
    HTTPStatus queryCacheElement(const Command::RequestBase& request, Response& response);
    template <class Response>
    HTTPStatus queryCacheRootImpl(const Command::RequestBase& request, Response& response, unsigned short port);

private:
    // A resource answer decides its page on records rendered at the lowest
    // level at which the request's search and sorting see what they would
    // see at any level (searchLevelOf), and renders only the answered
    // records at the requested level (renderAtLevel: each record of
    // rendered, which holds one record per object, is replaced by its
    // object selected and rendered at level).
    static int searchLevelOf(const Command::RequestBase& request);
    // For level -1: the stored objects themselves (read only, never handed
    // on), in the order selectXObjectsByRequest gives without search.
    bool selectStoredXObjectsByRequest(const Command::RequestBase& request, XObjectList& out) const;
    void renderAtLevel(const Poco::JSON::Array& rendered, const XObjectList& objects, int level,
                       Command::QueryFilterJSON::Records& records);

    Poco::SharedPtr<DBData::XObject> storedOwnerOf(const DBData::AttributeValue& value) const;
    // Stores content under the value's slot and files it in the index; the
    // old stored content comes back when the index refuses the new one.
    bool storeAndIndex(DBData::XObject& owner, const DBData::AttributeValue& value,
                       const Poco::Dynamic::Var& content);
    bool removeStoredValue(DBData::XObject& owner, const DBData::AttributeValue& value);

    ServiceMap& m_services;
    Poco::UUID m_ownId;
};

}  // namespace JSONDataCache
}  // namespace Ornal

#endif
