/*
 * Puts checks of path, version, port and access rights in front of the JSON data cache and carries
 * out deletions with the consent of the data handler. queryCache() makes the checks that fit the
 * path and leaves the reading to the base class. updateDELETECache() passes resource paths to
 * deleteBatch() and element paths to deleteElement(), and both end in updateDELETECacheInternal(),
 * which asks the handler, changes the stored data and reports back. The object list lookups at the
 * end first collect database ids and then load the objects one by one. The handler may be null, in
 * which case deletions are refused.
 */
#include "Ornal/Mapping/MappingServiceJSONDataCache.h"

#include "Logging/Log.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/ResponseObject.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/DBData/Attribute.h"
#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Service/DataAccess/ElementAccess.h"
#include "Ornal/Service/VersionCheck.h"

#include <Poco/Net/HTTPServerRequest.h>

#include <algorithm>

namespace Ornal {
namespace Mapping {

namespace {

using Command::UrlPath;
using Poco::Net::HTTPResponse;

const std::string kJsonContentType = "application/json; charset=utf-8";

// Fills just the response object; the callers still have to return HTTP_BAD_REQUEST themselves.
void refuseQuery(Command::HttpResponse& response) {
    response.setDataFromObject(Command::ResponseObject(HTTPResponse::HTTP_BAD_REQUEST, "invalid query parameter"));
}

// Accepted counts as success because it stands for a deletion the data handler has taken over.
bool succeeded(HTTPResponse::HTTPStatus status) {
    return status == HTTPResponse::HTTP_OK || status == HTTPResponse::HTTP_ACCEPTED;
}

}  // namespace

const std::string MappingServiceJSONDataCache::msgStatusOk = "{ \"status\" : \"ok\" }";

MappingServiceJSONDataCache::MappingServiceJSONDataCache(ServiceMap& services, IServiceDataHandler* dataHandler)
    : JSONDataCache::JSONDataCache(services), m_dataHandler(dataHandler) {
    // A missing handler is logged but does not stop construction. Reading goes on without it, and
    // updateDELETECacheInternal() turns deletions down.
    if (m_dataHandler == nullptr) {
        ORNAL_LOG_FATAL("DataHandler is missing");
    }
}

MappingServiceJSONDataCache::~MappingServiceJSONDataCache() = default;

// This is the port on the server side on which the request came in, not the client's port.
unsigned short MappingServiceJSONDataCache::portOf(const Command::HttpRequest& request) {
    return request.getHttpRequest().serverAddress().port();
}

// On refusal the response is already filled with the text and status, so the caller has to stop
// there and return HTTP_NOT_FOUND as well.
bool MappingServiceJSONDataCache::versionAccepted(const Command::HttpRequest& request, const DBData::Service& service,
                                                  Command::HttpResponse& response) {
    if (Service::VersionCheck::acceptedVersionMatches(request.getHttpRequest(), service.getVersions())) {
        return true;
    }
    // Not found rather than OK: a refused DELETE must not read as done.
    response.setDataFromText(Service::VersionCheck::msgVersionNotImplemented, "text/plain");
    response.setStatus(HTTPResponse::HTTP_NOT_FOUND);
    return false;
}

// ---- GET --------------------------------------------------------------------

MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::queryCache(const Command::HttpRequest& request,
                                                                                Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    const UrlPath::Characteristic characteristic = path.getCharacteristic();
    if (characteristic == UrlPath::INVALID) {
        ORNAL_LOG_ERROR("URL path invalid.");
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    // The root names no service, so there is no version and no resource to check before the base
    // class takes over.
    if (characteristic == UrlPath::ROOT) {
        return JSONDataCache::JSONDataCache::queryCache(request, response, portOf(request));
    }
    DBData::Service service;
    // The service has to be loaded first because the version check compares the request with the
    // versions listed in it.
    if (!selectService(path.getService(), service)) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    if (!versionAccepted(request, service, response)) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // An element is read under the rights of its resource: one that may not
    // be listed may not be read element by element either.
    if (characteristic == UrlPath::RESOURCE || characteristic == UrlPath::ELEMENT) {
        std::vector<DBData::Endpoint> endpoints;
        // A resource that exists but has no endpoints also gives false and is answered as not
        // found. Forbidden is kept for endpoints that exist but do not allow GET.
        if (!getResourceEndpoints(path.getService(), path.getResource(), endpoints)) {
            return HTTPResponse::HTTP_NOT_FOUND;
        }
        if (!DBData::Endpoint::checkGetAllowed(endpoints)) {
            ORNAL_LOG_WARNING("queryCache access denied by endpoints");
            return HTTPResponse::HTTP_FORBIDDEN;
        }
    }
    return JSONDataCache::JSONDataCache::queryCache(request, response, portOf(request));
}

// ---- DELETE -----------------------------------------------------------------

MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::updateDELETECache(
    const Command::HttpRequest& request, Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    const UrlPath::Characteristic characteristic = path.getCharacteristic();
    if (characteristic == UrlPath::INVALID) {
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    if (characteristic == UrlPath::ROOT) {
        ORNAL_LOG_ERROR("DELETE on / denied");
        return HTTPResponse::HTTP_FORBIDDEN;
    }
    if (characteristic == UrlPath::ROOT_ID) {
        // Names no service: nothing to delete and no version to check.
        ORNAL_LOG_WARNING("Failed to process DELETE");
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    // Loads the service and, where the path has one, the element description in one go. An INVALID
    // characteristic in the result means the lookup failed, and it has to be tested before
    // initial.service is dereferenced below.
    const ::Ornal::JSONDataCache::InitialCacheData initial = queryCacheInitial(characteristic, path.getService(), path.getResource());
    if (initial.characteristic == UrlPath::INVALID) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    if (!versionAccepted(request, *initial.service, response)) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    HTTPStatus status = HTTPResponse::HTTP_BAD_REQUEST;
    // Refusing a whole service comes after the lookup, so an unknown service is answered with not
    // found and an existing one with forbidden.
    switch (characteristic) {
        case UrlPath::SERVICE:
            ORNAL_LOG_ERROR("DELETE on /" << path.getService() << " denied");
            return HTTPResponse::HTTP_FORBIDDEN;
        case UrlPath::RESOURCE:
            status = deleteBatch(request, *initial.service, response);
            break;
        case UrlPath::ELEMENT:
            status = deleteElement(request, *initial.service, initial.element, response);
            break;
        default:
            ORNAL_LOG_WARNING("Failed to process DELETE");
            return HTTPResponse::HTTP_BAD_REQUEST;
    }
    // Adds the standard body just when nothing else was set, so content from a deeper call is
    // kept. The status is returned unchanged: an accepted deletion also gets the "ok" body but
    // stays HTTP_ACCEPTED.
    if (succeeded(status) && !response.hasContent()) {
        response.setDataFromText(msgStatusOk, kJsonContentType);
    }
    return status;
}

// Deletes the elements of one resource whose ids are listed in the query. The checks run from port
// to query to rights, and all of them pass before the first id is touched.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::deleteBatch(const Command::HttpRequest& request,
                                                                                 const DBData::Service& service,
                                                                                 Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    ORNAL_LOG_DEBUG("DELETE on " << request.getUrl());
    // A service answers on its own port only. On another one it looks as if it did not exist,
    // hence not found.
    if (service.getPort() != portOf(request)) {
        ORNAL_LOG_ERROR("DELETE on " << request.getUrl() << " using the wrong port " << portOf(request));
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // Without ids the request would address the whole resource, which is not allowed.
    if (!request.hasSearchCriteria()) {
        ORNAL_LOG_ERROR("DELETE on resource level requires list of ids of elements to be deleted");
        response.setDataFromObject(Command::ResponseObject(HTTPResponse::HTTP_BAD_REQUEST, "no element id specified"));
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    std::vector<Poco::SharedPtr<Command::AttributeValueSearch>> searches;
    Command::RequestBase::extractCriteria(searches, request.getSearchCriteria());
    // Exactly one criterion is accepted, on the id attribute and with at least one value. Other
    // criteria are refused, not ignored, since ignoring a filter would delete more than was asked
    // for. The order of the tests matters: the size is checked before front(), and null before the
    // pointer is used.
    if (request.hasRenderCriteria() || request.hasFreetextCriteria() || searches.size() != 1 ||
        searches.front().isNull() || searches.front()->getAttributeName() != Data::XObjectBase::KEY_ID ||
        searches.front()->getSearchValues().empty()) {
        ORNAL_LOG_ERROR("DELETE denied - invalid query parameter");
        refuseQuery(response);
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    std::vector<DBData::Endpoint> endpoints;
    // The rights come from the element description, as the ids name elements. Missing endpoints
    // mean forbidden here, while queryCache() answers not found.
    if (!getElementEndpoints(path.getService(), path.getResource(), endpoints)) {
        ORNAL_LOG_ERROR("No endpoints found.");
        return HTTPResponse::HTTP_FORBIDDEN;
    }
    // The empty list stands for deleting whole elements, the same meaning it has in
    // updateDELETECacheInternal().
    if (!DBData::Endpoint::checkDeleteAllowed(endpoints, {})) {
        ORNAL_LOG_WARNING("Batch-DELETE: access denied by endpoints");
        return HTTPResponse::HTTP_FORBIDDEN;
    }
    // Every id must succeed for the batch to: otherwise the worst failure
    // (the highest status) is the answer, so no failed id hides behind one
    // that went through.
    bool allSucceeded = true;
    bool anyTakenOver = false;
    // Starts at 200, which lies below the failure codes 400, 404 and 500 that can come back, so
    // std::max picks up the first failure.
    HTTPStatus worstFailure = HTTPResponse::HTTP_OK;
    // The loop goes on after a failure, and ids already deleted stay deleted. Results of 200, 404
    // and 500 give 500; results of 200 and 202 give 202.
    for (const std::string& uuid : searches.front()->getSearchValues()) {
        const HTTPStatus status = updateDELETECacheInternal(path.getService(), path.getResource(), uuid, {});
        if (status == HTTPResponse::HTTP_ACCEPTED) {
            anyTakenOver = true;
        } else if (status != HTTPResponse::HTTP_OK) {
            allSucceeded = false;
            worstFailure = std::max(worstFailure, status);
        }
    }
    if (!allSucceeded) {
        return worstFailure;
    }
    return anyTakenOver ? HTTPResponse::HTTP_ACCEPTED : HTTPResponse::HTTP_OK;
}

// Deletes one element, or just the attributes named in the query. The query and the rights are
// checked here; the handler's consent and the change itself follow in updateDELETECacheInternal().
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::deleteElement(
    const Command::HttpRequest& request, const DBData::Service& service,
    const Poco::SharedPtr<DBData::Element>& element, Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    if (service.getPort() != portOf(request)) {
        ORNAL_LOG_ERROR("DELETE on " << request.getUrl() << " using the wrong port " << portOf(request));
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    if (!request.getMessage().empty()) {
        ORNAL_LOG_ERROR("DELETE contains message body.");
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    ORNAL_LOG_DEBUG("DELETE on " << request.getUrl());
    // The cache is cleared before the remaining checks, so it is emptied even when the deletion is
    // refused further down. A null handler is tolerated at this point and leads to an error later.
    if (m_dataHandler != nullptr) {
        m_dataHandler->clearMapperCache(path.getService());
    }
    if (element.isNull()) {
        ORNAL_LOG_ERROR("Element information could not be loaded");
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    DBData::XObject object(nullptr);
    // An element that is already gone counts as deleted, so repeating the request gives OK again.
    // In a batch the same case gives not found, because deleteBatch() goes straight to
    // updateDELETECacheInternal().
    if (!selectXObjectByUUID(path.getService(), path.getResource(), path.getElement(), object, 0, false)) {
        ORNAL_LOG_WARNING("XObject " << path.getElement() << " could not be found,regardless HTTP response is OK");
        return HTTPResponse::HTTP_OK;
    }
    // Stays empty when the request has no fields criterion, and an empty list means the whole
    // object.
    std::vector<std::string> names;
    if (request.hasFieldsCriteria()) {
        std::vector<Poco::SharedPtr<Command::FilterParameter>> filters;
        Command::RequestBase::extractCriteria(filters, request.getRenderCriteria());
        if (filters.size() != 1 || filters.front().isNull()) {
            ORNAL_LOG_ERROR("DELETE denied - invalid query parameter");
            refuseQuery(response);
            return HTTPResponse::HTTP_BAD_REQUEST;
        }
        for (const auto& field : filters.front()->getFields()) {
            // One default attribute refuses the entire request. Nothing has been changed yet, so
            // the other named attributes are kept too.
            if (DBData::Attribute::isDefaultAttribute(field.getName())) {
                ORNAL_LOG_ERROR("Can not delete default attribute " << field.getName() << ".");
                return HTTPResponse::HTTP_BAD_REQUEST;
            }
            names.push_back(field.getName());
        }
    }
    // Checked with the same names that are passed on below, so the rights cover exactly what will
    // be deleted.
    if (!DBData::Endpoint::checkDeleteAllowed(element->getEndpoints(), names)) {
        ORNAL_LOG_WARNING("DELETE on element: access denied by endpoints");
        return HTTPResponse::HTTP_FORBIDDEN;
    }
    return updateDELETECacheInternal(path.getService(), path.getResource(), path.getElement(), names);
}

// Carries out a deletion for both DELETE paths: the whole object when names is empty, otherwise
// the named attributes. The handler is asked before anything changes and is told afterwards if the
// change was made here.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::updateDELETECacheInternal(
    const std::string& service, const std::string& resource, const std::string& element,
    const std::vector<std::string>& names) {
    Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
    // The object is loaded here even if deleteElement() has just found it, because the handler
    // gets access to it through the ElementAccess objects built below.
    if (!selectXObjectByUUID(service, resource, element, *object, 0, false)) {
        ORNAL_LOG_ERROR("XObject " << element << " could not be found.");
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    if (m_dataHandler == nullptr) {
        // Without a handler no deletion can have the consent it needs.
        ORNAL_LOG_ERROR("Delete refused: no data handler");
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    if (names.empty()) {
        ORNAL_LOG_DEBUG("XObject " << element << " will be deleted.");
        const Service::DataAccess::ElementAccess access(object, service, resource, this);
        // ObjectProcessed means the handler deals with the deletion itself, so nothing is deleted
        // here and the success callback is left out. ObjectUpdated lets the deletion go ahead.
        // Anything else refuses it.
        switch (m_dataHandler->handleDeleteXObjectRequested(service, resource, access)) {
            case OperationResult::ObjectProcessed:
                return HTTPResponse::HTTP_ACCEPTED;
            case OperationResult::ObjectUpdated:
                break;
            default:
                ORNAL_LOG_DEBUG("Delete interrupted by datahandler.");
                return HTTPResponse::HTTP_BAD_REQUEST;
        }
        if (!deleteXObject(element)) {
            ORNAL_LOG_ERROR("Failed to delete xobject " << element << ".");
            return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
        }
        ORNAL_LOG_INFO("Deleted xobject " << element << ".");
        // The access object was built from the data read before the deletion, so the handler is
        // given the object as it was, although the stored one is gone.
        m_dataHandler->handleDeleteXObjectSuccessful(service, resource, access);
        return HTTPResponse::HTTP_OK;
    }

    ORNAL_LOG_DEBUG(names.size() << " attributes will be deleted.");
    {
        // This access object ends with the block, before any value is changed. The callback after
        // the loop gets a new one, built on the changed object.
        const Service::DataAccess::ElementAccess access(object, service, resource, this);
        switch (m_dataHandler->handleDeleteAttributesRequested(service, resource, access, names)) {
            case OperationResult::ObjectProcessed:
                return HTTPResponse::HTTP_ACCEPTED;
            case OperationResult::ObjectUpdated:
                break;
            default:
                // A refusal by the handler gives an internal server error here, while refusing a
                // whole object gives a bad request.
                return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    for (const std::string& name : names) {
        Poco::SharedPtr<DBData::AttributeValue> value = object->getValue(name);
        // An attribute that is absent or already empty needs no write and is not an error. Its
        // name still reaches the handler in the final callback, as names is passed on unchanged.
        if (value.isNull() || value->getValue().isEmpty()) {
            continue;
        }
        value->clear();
        // Each cleared value is written on its own. If the second of three names fails, the first
        // stays deleted, the third is not touched, and the method returns without the success
        // callback.
        if (!updateCacheAttributeValueById(*value, true)) {
            ORNAL_LOG_ERROR("Failed to delete xobject attribute " << element << "(" << name << ").");
            return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
        }
        // Removed from the loaded object only after the write worked, so that the handler sees the
        // object without this attribute.
        object->removeValue(name);
        ORNAL_LOG_DEBUG("Deleted xobject attribute " << element << "(" << name << ").");
    }
    const Service::DataAccess::ElementAccess changed(object, service, resource, this);
    m_dataHandler->handleDeleteAttributesSuccessful(service, resource, changed, names);
    return HTTPResponse::HTTP_OK;
}

// ---- lookups ----------------------------------------------------------------

Poco::SharedPtr<DBData::XObject> MappingServiceJSONDataCache::resolveObjectReferenceByDbId(const long& id) {
    // The qualified name picks the base class function that returns an object, not this class's
    // selectXObject(), which fills one passed in.
    return JSONDataCache::JSONDataCache::selectXObject(id, -1);
}

bool MappingServiceJSONDataCache::getResourceEndpoints(const std::string& service, const std::string& resource,
                                                       std::vector<DBData::Endpoint>& endpoints) const {
    Poco::SharedPtr<DBData::Resource> found = selectResource(service, resource);
    if (found.isNull()) {
        ORNAL_LOG_ERROR("Resource " << service << "/" << resource << " not found");
        return false;
    }
    endpoints = found->getEndpoints();
    // False covers a known resource without endpoints as well as an unknown one; only the unknown
    // one is logged. The previous content of endpoints is replaced in both of the found cases.
    return !endpoints.empty();
}

bool MappingServiceJSONDataCache::getElementEndpoints(const std::string& service, const std::string& resource,
                                                      std::vector<DBData::Endpoint>& endpoints) const {
    Poco::SharedPtr<DBData::Element> found = selectElement(service, resource);
    if (found.isNull()) {
        ORNAL_LOG_ERROR("Element info for resource " << service << "." << resource << " not found");
        return false;
    }
    endpoints = found->getEndpoints();
    return !endpoints.empty();
}

bool MappingServiceJSONDataCache::queryCacheEndpoints(const std::string& service, const std::string& resource,
                                                      std::vector<DBData::Endpoint>& endpoints,
                                                      const std::string& element) const {
    // Only whether element is empty matters here. Its value is not looked up, since the endpoints
    // belong to the element description of the resource and not to a single object.
    return element.empty() ? getResourceEndpoints(service, resource, endpoints)
                           : getElementEndpoints(service, resource, endpoints);
}

std::string MappingServiceJSONDataCache::getLocation(const std::string& service, const std::string& resource,
                                                     const std::string& element) {
    return "/" + service + "/" + resource + "/" + element;
}

bool MappingServiceJSONDataCache::getXObjectsWithAttributesOfValues(const std::string& service,
                                                                    const std::string& resource,
                                                                    XObjectList& objects,
                                                                    const AttributeValuePairs& pairs) {
    std::vector<long> ids;
    // No pairs means no filter, so the ids of the whole resource are taken.
    const bool found = pairs.empty() ? selectXObjectIDsOfResource(service, resource, ids)
                                     : selectXObjectIDsWithAttributesOfValues(service, resource, ids, pairs);
    if (!found) {
        ORNAL_LOG_DEBUG("Failed to find xobjects with of given values.");
        return false;
    }
    // Objects are appended to the list without clearing it first. If one id cannot be loaded, the
    // method returns false but the objects loaded before it stay in the list, so the caller must
    // not take a filled list as a sign of success. An empty id list gives true.
    for (long id : ids) {
        Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
        if (!selectXObjectByID(id, *object, 0, false)) {
            ORNAL_LOG_ERROR("Failed to find xobjects of given values and id " << id << ".");
            return false;
        }
        objects.push_back(object);
    }
    return true;
}

bool MappingServiceJSONDataCache::getXObjectsWithAttributesOfValues(const std::string& service,
                                                                    const std::string& resource,
                                                                    XObjectList& objects) {
    return getXObjectsWithAttributesOfValues(service, resource, objects, {});
}

// Does the same work but tells the outcomes apart: 0 when the id lookup failed, 1 when it gave no
// ids, 2 when an object could not be loaded, and 3 when all were appended.
int MappingServiceJSONDataCache::getXObjectsListWithStatus(const std::string& service, const std::string& resource,
                                                           XObjectList& objects, const AttributeValuePairs& pairs) {
    std::vector<long> ids;
    if (pairs.empty()) {
        bool known = true;
        // A failed lookup ends here only if known was also set to false. If known stays true, the
        // code goes on, and an empty id list then gives 1 instead of 0.
        if (!selectXObjectIDsOfResourceWithStatus(service, resource, ids, known) && !known) {
            ORNAL_LOG_ERROR("selectXObjectIDsOfResourceWithStatus:: No elements found for resource");
            return 0;
        }
    } else if (!selectXObjectIDsWithAttributesOfValues(service, resource, ids, pairs)) {
        ORNAL_LOG_ERROR("selectXObjectIDsWithAttributesOfValues:: No elements found for resource");
        return 0;
    }
    if (ids.empty()) {
        ORNAL_LOG_ERROR("getXObjectsListWithStatus:: No XobjetIds available for extracted elements.");
        return 1;
    }
    for (long id : ids) {
        Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
        // Objects loaded before the failing one remain in the list, so a result of 2 can come with
        // a partly filled list.
        if (!selectXObjectByID(id, *object, 0, false)) {
            ORNAL_LOG_DEBUG("Failed to find xobjects of given values and id " << id << ".");
            return 2;
        }
        objects.push_back(object);
    }
    return 3;
}

int MappingServiceJSONDataCache::getXObjectsListWithStatus(const std::string& service, const std::string& resource,
                                                           XObjectList& objects) {
    return getXObjectsListWithStatus(service, resource, objects, {});
}

OperationResult::Enum MappingServiceJSONDataCache::selectXObjectWithConstraints(const std::string& service,
                                                                                const std::string& resource, long id,
                                                                                DBData::XObject& object) {
    // The object is selected by id alone; service and resource are used just for the log text.
    // ObjectUpdated means here that the passed object was filled, not that stored data changed.
    if (selectXObjectByID(id, object, 0, false)) {
        return OperationResult::ObjectUpdated;
    }
    ORNAL_LOG_ERROR("select XObject failed to select element " << service << ", " << resource);
    return OperationResult::ErrorOnUpdate;
}

OperationResult::Enum MappingServiceJSONDataCache::selectXObjectWithoutConstraints(const std::string& service,
                                                                                   const std::string& resource,
                                                                                   long id, DBData::XObject& object) {
    // Does exactly the same as the variant with constraints, including its log text and results.
    return selectXObjectWithConstraints(service, resource, id, object);
}

OperationResult::Enum MappingServiceJSONDataCache::selectXObject(long id, DBData::XObject& object) {
    if (selectXObjectByID(id, object, 0, false)) {
        // Success is reported as ObjectUnchanged here, but as ObjectUpdated by
        // selectXObjectWithConstraints(). A caller that tests for one of them cannot simply switch
        // to the other function.
        return OperationResult::ObjectUnchanged;
    }
    ORNAL_LOG_ERROR("select XObject failed to select element by DBID" << id);
    return OperationResult::ErrorOnUpdate;
}

}  // namespace Mapping
}  // namespace Ornal
