#ifndef ORNAL_MAPPING_MAPPINGSERVICEJSONDATACACHE_H
#define ORNAL_MAPPING_MAPPINGSERVICEJSONDATACACHE_H

// The data cache of a mapping service: the JSON data cache, answering HTTP
// GET, POST and DELETE after the service, its API version and the endpoint
// rights were checked, and handing changes to the service's data handler,
// which consents, refuses or takes them over. A created element is written
// at once; of a change the cache writes itself only object references, once
// the handler confirmed it. A refused API version is answered 404 with the
// version-error text.
//
// The data handler is not owned and outlives the cache. Like its base, the
// cache has no lock: it runs on the service's message worker.

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DataLayer/JSONInputProcessor.h"
#include "Ornal/JSONDataCache/JSONDataCache.h"
#include "Ornal/Mapping/IServiceDataHandler.h"
#include "Ornal/Mapping/OperationResult.h"
#include "Ornal/Mapping/ProcessingData.h"

#include <string>
#include <utility>
#include <vector>

namespace Ornal {
namespace Mapping {

class MappingServiceJSONDataCache : public JSONDataCache::JSONDataCache, public ::Ornal::DataLayer::JSONInputProcessor {
public:
    // The body of a successful POST or DELETE.
    static const std::string msgStatusOk;

    MappingServiceJSONDataCache(ServiceMap& services, IServiceDataHandler* dataHandler);
    ~MappingServiceJSONDataCache() override;

    using JSONDataCache::JSONDataCache::queryCache;
    virtual HTTPStatus queryCache(const Command::HttpRequest& request, Command::HttpResponse& response);
    virtual HTTPStatus updateDELETECache(const Command::HttpRequest& request, Command::HttpResponse& response);
    // Deletes the element, or the named attributes of it, once the data
    // handler consents: 200, 202 when the handler took it over, 404 for an
    // unknown element, 400/500 when refused or failed.
    HTTPStatus updateDELETECacheInternal(const std::string& service, const std::string& resource,
                                         const std::string& element, const std::vector<std::string>& names);

    // A copy holding only "id", "name" and "uri"; empty when unknown.
    Poco::SharedPtr<DBData::XObject> resolveObjectReferenceByDbId(const long& id) override;

    // POST: on an element changes it, on a resource with a query changes
    // the selected elements (old values put back when that fails), on a
    // resource without query creates an element (201 with its Location).
    virtual HTTPStatus updatePOSTCache(const Command::HttpRequest& request, Command::HttpResponse& response);
    // Changes the elements (copies) in two passes: the mapper cache, then the
    // data handler. On a refusal in the second pass the list keeps only the
    // elements up to the refused one.
    HTTPStatus updatePOSTCacheBatch(const std::string& service, const std::string& resource,
                                    const Poco::SharedPtr<Poco::JSON::Object>& body, XObjectList& elements);

    using ::Ornal::DataLayer::JSONInputProcessor::processAttributeValues;
    OperationResult::Enum processAttributeValues(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                 const std::string& service, const std::string& resource,
                                                 DBData::XObject& object,
                                                 Poco::SharedPtr<::Ornal::DataLayer::JSONExtractionMap_t> changes) override;
    OperationResult::Enum processAttributeValues(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                 const std::string& service, const std::string& resource,
                                                 DBData::XObject& object, ::Ornal::DataLayer::JSONProcessingData& data) override;
    OperationResult::Enum processAttributeValuesInputUserToMapper(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                                  const std::string& service,
                                                                  const std::string& resource, DBData::XObject& object,
                                                                  ::Ornal::DataLayer::JSONProcessingData& data);
    OperationResult::Enum processAttributeValuesInputUserToDB(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                              const std::string& service, const std::string& resource,
                                                              DBData::XObject& object,
                                                              ::Ornal::DataLayer::JSONProcessingData& data);
    OperationResult::Enum processAttributeValuesInputIPC(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                         const std::string& service, const std::string& resource,
                                                         DBData::XObject& object, ::Ornal::DataLayer::JSONProcessingData& data);
    bool storePostedObjectRefs(const std::string& service, const std::string& resource, DBData::XObject& object,
                               ::Ornal::DataLayer::JSONProcessingData& data);
    static ProcessingData convertProcessingData(const ::Ornal::DataLayer::JSONProcessingData& data, const long& dbId);
    OperationResult::Enum writeValuesToDB(const std::string& service, const std::string& resource,
                                          const std::string& uuid,
                                          Poco::SharedPtr<::Ornal::DataLayer::JSONExtractionMap_t> values);

    // Service-side writes: no endpoint rights, no data handler unless the
    // context asks for it.
    using JSONDataCache::JSONDataCache::insertXObject;
    OperationResult::Enum insertXObject(const std::string& service, const std::string& resource,
                                        DBData::XObject& object);
    OperationResult::Enum insertCacheXObjectWithJSON(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                     const std::string& service, const std::string& resource,
                                                     DBData::XObject& object, const Poco::JSON::Object& json);
    OperationResult::Enum updateCacheXObjectWithJSON(::Ornal::DataLayer::JSONProcessingContext::Enum context,
                                                     const std::string& service, const std::string& resource,
                                                     DBData::XObject& object,
                                                     Poco::SharedPtr<Poco::JSON::Object> json);

    bool getResourceEndpoints(const std::string& service, const std::string& resource,
                              std::vector<DBData::Endpoint>& endpoints) const;
    bool getElementEndpoints(const std::string& service, const std::string& resource,
                             std::vector<DBData::Endpoint>& endpoints) const;
    bool queryCacheEndpoints(const std::string& service, const std::string& resource,
                             std::vector<DBData::Endpoint>& endpoints, const std::string& element) const;
    static std::string getLocation(const std::string& service, const std::string& resource,
                                   const std::string& element);

    // Append the resource's objects (all for no pairs) at level 0.
    bool getXObjectsWithAttributesOfValues(const std::string& service, const std::string& resource,
                                           XObjectList& objects, const AttributeValuePairs& pairs);
    bool getXObjectsWithAttributesOfValues(const std::string& service, const std::string& resource,
                                           XObjectList& objects);
    // 0 unknown resource or failed search, 1 no objects, 2 an object could
    // not be selected (those before it are appended), 3 all appended.
    int getXObjectsListWithStatus(const std::string& service, const std::string& resource, XObjectList& objects,
                                  const AttributeValuePairs& pairs);
    int getXObjectsListWithStatus(const std::string& service, const std::string& resource, XObjectList& objects);

    OperationResult::Enum selectXObjectWithConstraints(const std::string& service, const std::string& resource,
                                                       long id, DBData::XObject& object);
    OperationResult::Enum selectXObjectWithoutConstraints(const std::string& service, const std::string& resource,
                                                          long id, DBData::XObject& object);
    using JSONDataCache::JSONDataCache::selectXObject;
    OperationResult::Enum selectXObject(long id, DBData::XObject& object);

protected:
    // Whether a version the request names is one the service implements;
    // a refusal is answered here (404, the version-error text).
    static bool versionAccepted(const Command::HttpRequest& request, const DBData::Service& service,
                                Command::HttpResponse& response);
    static unsigned short portOf(const Command::HttpRequest& request);

    IServiceDataHandler* m_dataHandler;

private:
    using DataHandlerReport = OperationResult::Enum (IServiceDataHandler::*)(const std::string&, const std::string&,
                                                                              const Data::XObjectBase&,
                                                                              ProcessingData&);
    // Hands a copy of the object and its changes to the data handler
    // (ErrorOnUpdate without one); record is what the handler received.
    OperationResult::Enum reportToDataHandler(DataHandlerReport report, const std::string& service,
                                              const std::string& resource, const DBData::XObject& object,
                                              const ::Ornal::DataLayer::JSONProcessingData& data, ProcessingData& record);
    HTTPStatus postOnElement(const Command::HttpRequest& request, const Poco::SharedPtr<Poco::JSON::Object>& body,
                             Command::HttpResponse& response);
    HTTPStatus postCreate(const Command::HttpRequest& request, const ::Ornal::JSONDataCache::InitialCacheData& initial,
                          const Poco::SharedPtr<Poco::JSON::Object>& body, Command::HttpResponse& response);
    HTTPStatus postOnQuery(const Command::HttpRequest& request, const Poco::SharedPtr<Poco::JSON::Object>& body,
                           Command::HttpResponse& response);
    HTTPStatus deleteBatch(const Command::HttpRequest& request, const DBData::Service& service,
                           Command::HttpResponse& response);
    HTTPStatus deleteElement(const Command::HttpRequest& request, const DBData::Service& service,
                             const Poco::SharedPtr<DBData::Element>& element, Command::HttpResponse& response);
};

}  // namespace Mapping
}  // namespace Ornal

#endif
