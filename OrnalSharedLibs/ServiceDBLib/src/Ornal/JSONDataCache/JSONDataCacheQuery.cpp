// The query half of the data cache: reads of root, service, resource and
// element paths, answered for HTTP and for subscriptions alike.

#include "Ornal/JSONDataCache/JSONDataCache.h"

#include "Logging/Log.h"
#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/Query/SortingParameter.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Command/StatusObject.h"
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"
#include "Ornal/Timestamp.h"
#include "Ornal/Util/JSONTools.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace Ornal {
namespace JSONDataCache {

namespace {

using Command::Paging;
using Command::UrlPath;
using Poco::Net::HTTPResponse;

const std::string kJsonContentType = "application/json; charset=utf-8";
const std::string kTextContentType = "text/plain";

bool isResourceLevel(UrlPath::Characteristic c) {
    return c == UrlPath::RESOURCE || c == UrlPath::RESOURCE_ID || c == UrlPath::RESOURCE_SPEC || c == UrlPath::ELEMENT;
}

// The outcome of the paging that filtering just evaluated: an error status
// (with its answer written and the outcome reset), or 0 to go on.
template <class Response>
int pagingFailure(Response& response) {
    // OFFSET_BELOW_MINUS_ONE maps to 400 and OFFSET_OUTSIDE_LIST to 404. No HTTP status is 0, so
    // the caller can test the result as a condition. Which setErrorMessagesToJson runs depends on
    // Response, so the error takes the form of the transport in use.
    switch (Paging::getHttpResponse()) {
        case Paging::OFFSET_BELOW_MINUS_ONE:
            JSONDataCache::setErrorMessagesToJson("offset is invalid with bad request",
                                                  Command::StatusObject::JSON_ERROR_BAD_REQUEST, response);
            Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
            return HTTPResponse::HTTP_BAD_REQUEST;
        case Paging::OFFSET_OUTSIDE_LIST:
            JSONDataCache::setErrorMessagesToJson("the given offset could not find any element",
                                                  Command::StatusObject::JSON_ERROR_NOT_FOUND, response);
            Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
            return HTTPResponse::HTTP_NOT_FOUND;
        default:
            return 0;
    }
}

// The list answer of a service or resource query, unless the paging just
// evaluated failed.
template <class Response>
HTTPResponse::HTTPStatus answerList(const Poco::SharedPtr<Poco::JSON::Object>& answer,
                                    const Poco::SharedPtr<Poco::JSON::Array>& data,
                                    const Poco::SharedPtr<Poco::JSON::Object>& paging, Response& response,
                                    const Command::RequestBase& request) {
    // Has to come after filtering, which sets the outcome, and before the list is written, since
    // the response holds either the error or the list.
    if (const int failure = pagingFailure(response)) {
        return static_cast<HTTPResponse::HTTPStatus>(failure);
    }
    JSONDataCache::constructArrayResponse(answer, data, paging, response, request);
    return HTTPResponse::HTTP_OK;
}

}  // namespace

// ---- entry points ---------------------------------------------------------

JSONDataCache::HTTPStatus JSONDataCache::queryCache(const Command::RequestBase& request,
                                                    Command::HttpResponse& response, unsigned short port) {
    // The outcome is process-wide: one left by an earlier query (root and
    // element filtering never read it) must not answer this one.
    Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
    const UrlPath& path = request.getUrlPath();
    // A characteristic other than INVALID guarantees the pointers it needs: the service for
    // service paths; service, resource and element for resource paths. The code below dereferences
    // them on that ground.
    const InitialCacheData initial = queryCacheInitial(path.getCharacteristic(), path.getService(), path.getResource());
    if (initial.characteristic == UrlPath::INVALID) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // Reserved keywords answer with a bare id or a specification, without the envelope of status
    // and data, and do not go through getResponseData.
    if (UrlPath::isReservedKeyword(path.getCharacteristic())) {
        switch (path.getCharacteristic()) {
            case UrlPath::ROOT_ID:
                response.setDataFromText(m_ownId.toString(), kTextContentType);
                break;
            case UrlPath::SERVICE_ID:
                response.setDataFromText(initial.service->getUUID(), kTextContentType);
                break;
            case UrlPath::RESOURCE_ID:
                response.setDataFromText(initial.resource->getUUID(), kTextContentType);
                break;
            case UrlPath::SERVICE_SPEC:
                response.setDataFromText(initial.service->getSpec(), kJsonContentType);
                break;
            default:
                response.setDataFromText(initial.resource->getSpec(), kJsonContentType);
                break;
        }
        return HTTPResponse::HTTP_OK;
    }
    return getResponseData(request, port, initial, response);
}

JSONDataCache::HTTPStatus JSONDataCache::queryCache(const Command::RequestBase& request,
                                                    Command::WebSocketResponseObject& response,
                                                    unsigned short port) {
    // Both entry points need this reset, because the outcome is shared between HTTP queries and
    // subscriptions.
    Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
    const UrlPath& path = request.getUrlPath();
    const InitialCacheData initial = queryCacheInitial(path.getCharacteristic(), path.getService(), path.getResource());
    if (initial.characteristic == UrlPath::INVALID) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // getResponseData has no branch of its own for ids and specifications, so subscriptions to
    // them are turned away here with 500 and a log line.
    if (UrlPath::isReservedKeyword(path.getCharacteristic())) {
        ORNAL_LOG_WARNING("Subscriptions to reserved keywords not allowed. (" << path.getCharacteristic() << ")");
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    return getResponseData(request, port, initial, response);
}

// Resolves the path as deep as its characteristic asks and reports failure through the
// characteristic, which becomes INVALID. Root paths need no lookup and come back without a
// service, so code that handles them must not touch it.
InitialCacheData JSONDataCache::queryCacheInitial(UrlPath::Characteristic characteristic, const std::string& service,
                                                  const std::string& resource) const {
    InitialCacheData data;
    data.characteristic = characteristic;
    if (characteristic == UrlPath::ROOT || characteristic == UrlPath::ROOT_ID) {
        return data;
    }
    data.service = selectService(service);
    if (data.service.isNull()) {
        ORNAL_LOG_WARNING("Selection of Service \"/" << service << "\" failed.");
        data.characteristic = UrlPath::INVALID;
        return data;
    }
    if (characteristic == UrlPath::SERVICE || characteristic == UrlPath::SERVICE_ID ||
        characteristic == UrlPath::SERVICE_SPEC) {
        return data;
    }
    if (isResourceLevel(characteristic)) {
        data.resource = data.service->getResource(resource);
        // A resource without an element counts as missing, so whoever gets a resource also gets
        // its element. The pointer is reset for the same reason: an INVALID result carries no
        // half-usable resource.
        if (data.resource.isNull() || data.resource->getElement().isNull()) {
            ORNAL_LOG_WARNING("Selection of Resource \"/" << service << "/" << resource << "/\" failed.");
            data.characteristic = UrlPath::INVALID;
            data.resource = nullptr;
            return data;
        }
        data.element = data.resource->getElement();
        return data;
    }
    ORNAL_LOG_WARNING("queryCacheInitial unsupported characteristic: " << characteristic);
    data.characteristic = UrlPath::INVALID;
    return data;
}

template <class Response>
JSONDataCache::HTTPStatus JSONDataCache::getResponseData(const Command::RequestBase& request, unsigned short port,
                                                         const InitialCacheData& initial, Response& response) {
    // The root has to be handled first, as it comes without a service to read a port from.
    if (initial.characteristic == UrlPath::ROOT) {
        return queryCacheRoot(request, response, port);
    }
    // A service on another port is answered like an unknown path: asked on port 8080, a service
    // configured for 9090 gives 404.
    if (initial.service->getPort() != port) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    switch (initial.characteristic) {
        case UrlPath::SERVICE:
            return queryCacheService(request, *initial.service, response);
        case UrlPath::RESOURCE:
            return queryCacheResource(request, response);
        case UrlPath::ELEMENT:
            return queryCacheElement(request, response);
        default:
            return HTTPResponse::HTTP_NOT_FOUND;
    }
}

// ---- root, service, resource, element -------------------------------------

JSONDataCache::HTTPStatus JSONDataCache::queryCacheRoot(const Command::RequestBase& request,
                                                        Command::WebSocketResponseObject& response,
                                                        unsigned short port) {
    return queryCacheRootImpl(request, response, port);
}

JSONDataCache::HTTPStatus JSONDataCache::queryCacheRoot(const Command::RequestBase& request,
                                                        Command::HttpResponse& response, unsigned short port) {
    return queryCacheRootImpl(request, response, port);
}

namespace {
// These overloads keep queryCacheRootImpl independent of the transport. For HTTP the answer is set
// as the response object; for a subscription the whole object, with its own status and data, is
// passed as data.
void setRootAnswer(Command::HttpResponse& response, const Poco::SharedPtr<Poco::JSON::Object>& answer) {
    response.setDataFromObject(answer);
}
void setRootAnswer(Command::WebSocketResponseObject& response, const Poco::SharedPtr<Poco::JSON::Object>& answer) {
    response.setData(answer);
}
}  // namespace

// Lists the services and filters them in JSON form. No service at all is 404, while services that
// merely lie on other ports give an empty list with 200.
template <class Response>
JSONDataCache::HTTPStatus JSONDataCache::queryCacheRootImpl(const Command::RequestBase& request, Response& response,
                                                            unsigned short port) {
    std::vector<Poco::SharedPtr<DBData::Service>> services;
    if (!selectServices(services)) {
        ORNAL_LOG_WARNING("queryCache services not found");
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // Port 0 turns the filter off and lists the services of all ports.
    if (port != 0) {
        std::vector<Poco::SharedPtr<DBData::Service>> onPort;
        for (const auto& service : services) {
            if (!service.isNull() && service->getPort() == port) {
                onPort.push_back(service);
            }
        }
        services.swap(onPort);
    }
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    if (!DBDataToJSONTransformator::transformServicesToJSONObject(services, answer, "")) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    const Poco::JSON::Array* data = nullptr;
    if (Util::JSONTools::testJsonArray(answer->get("data"), &data) && data != nullptr) {
        // data points at the array the answer holds, so the matches go into a second array, which
        // replaces the first only after filtering is done.
        Poco::JSON::Array::Ptr filtered(new Poco::JSON::Array);
        Command::QueryFilterJSON::filterJSONArrayByQuery(*data, request, *filtered);
        answer->set("data", filtered);
    }
    setRootAnswer(response, answer);
    return HTTPResponse::HTTP_OK;
}

template <class Response>
JSONDataCache::HTTPStatus JSONDataCache::queryCacheService(const Command::RequestBase& request,
                                                           const DBData::Service& service, Response& response) {
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    Poco::SharedPtr<Poco::JSON::Array> data(new Poco::JSON::Array);
    Poco::SharedPtr<Poco::JSON::Object> paging;
    try {
        const std::string& path = request.getUrlPath().getUri().getPath();
        // The trailing slash chooses the answer: /svc describes the service itself, /svc/ lists
        // its resources. In the first case data is empty, so filtering is skipped and a paging
        // criterion is answered with 404.
        const bool serviceInfo = !path.empty() && path.back() != '/';
        if (!DBDataToJSONTransformator::transformToServiceQueryAnswer(service, answer, serviceInfo, "")) {
            throw Poco::Exception("invalid format of resources-data.");
        }
        Poco::JSON::Array::Ptr listed = answer->getArray("data");
        if (!listed.isNull() && listed->size() > 0) {
            Command::QueryFilterJSON::filterJSONArrayByQuery(*listed, request, *data, paging);
        } else if (request.hasPagingCriteria()) {
            setErrorMessagesToJson("Search is not applicable on Service", Command::StatusObject::JSON_ERROR_NOT_FOUND,
                                   response);
            return HTTPResponse::HTTP_NOT_FOUND;
        }
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Failed to transform Service query to Response: " << e.what());
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    // Search criteria are refused with 400 once the listing itself has worked. A paging outcome
    // that stays unread on this way is reset by the next queryCache.
    if (request.hasFreetextCriteria() || request.hasAttributeCriteria()) {
        ORNAL_LOG_INFO("queryCacheService:: FreeTextSearch of service, BAD_REQUEST returned");
        setErrorMessagesToJson("Search is not applicable on Service", Command::StatusObject::JSON_ERROR_NOT_FOUND,
                               response);
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    // In the HTTP form data replaces the unfiltered list in the answer, and a service member set
    // by the transformation stays beside it.
    return answerList(answer, data, paging, response, request);
}

// Works in two passes, so that objects the answer does not show are not expanded. The first
// selects and renders the objects just deep enough to search, sort and page; the second renders
// only the surviving records at the requested level. With level 2, no search, default order and a
// page of 10 out of 500 elements, the first pass runs at -1 and only 10 elements are expanded.
template <class Response>
JSONDataCache::HTTPStatus JSONDataCache::queryCacheResource(const Command::RequestBase& request, Response& response) {
    const UrlPath& path = request.getUrlPath();
    const int level = getExpansionLevel(request);
    // The smaller level wins, so the first pass does not render deeper than the answer: requested
    // level 0 with a free text, which asks for 1, gives 0. When both are equal the second
    // rendering is skipped.
    const int searchLevel = std::min(level, searchLevelOf(request));
    Poco::SharedPtr<Poco::JSON::Array> array(new Poco::JSON::Array);
    Poco::SharedPtr<Poco::JSON::Object> paging;
    XObjectList objects;
    // Below 0 the stored objects themselves are read and must not be changed. From 0 on references
    // have to be resolved, which selectXObjectsByRequest does on objects filled for this request.
    const bool selected = searchLevel < 0 ? selectStoredXObjectsByRequest(request, objects)
                                          : selectXObjectsByRequest(request, objects, searchLevel);
    // Finding nothing is not an error: the code goes on with an empty list, and the answer is 200
    // with empty data unless paging objects.
    if (!selected) {
        ORNAL_LOG_INFO("Selection of Elements for Resource \"/" << path.getService() << "/" << path.getResource()
                                                               << "/\" returned " << objects.size() << " results.");
    }
    try {
        const std::string text = path.getUri().getPathAndQuery();
        const bool offsetGiven = text.find(UrlPath::QUERY_PAGING_OFFSET) != std::string::npos;
        const bool offsetZero = text.find(UrlPath::QUERY_PAGING_OFFSET + "=0") != std::string::npos;
        if (!DBDataToJSONTransformator::transformXObjectsToJSONArray(objects, *array, searchLevel)) {
            throw Poco::Exception("invalid format of elements-data.");
        }
        // On an empty resource an offset past the start has nothing to point to and gives 404.
        // Offset zero goes on to an empty list, as a request without an offset does.
        if (array->size() == 0 && request.hasPagingCriteria() && offsetGiven && !offsetZero) {
            setErrorMessagesToJson("the given offset could not find any element for empty resource",
                                   Command::StatusObject::JSON_ERROR_NOT_FOUND, response);
            return HTTPResponse::HTTP_NOT_FOUND;
        }
        // An empty list still passes here if paging was asked for, so that selectRecords can
        // evaluate it and fill paging.
        if (array->size() != 0 || request.hasPagingCriteria()) {
            Command::QueryFilterJSON::Records records;
            Command::QueryFilterJSON::selectRecords(*array, request, records, paging);
            // This step belongs between selection and output: the records must already be filtered
            // and sorted at the search level, and must be exchanged for deeper ones before
            // renderRecords writes them.
            if (searchLevel != level) {
                renderAtLevel(*array, objects, level, records);
            }
            Command::QueryFilterJSON::renderRecords(records, request, *array);
        }
    } catch (const Poco::Exception& e) {
        setErrorMessagesToJson("exception thrown", Command::StatusObject::JSON_ERROR_INTERNAL, response);
        ORNAL_LOG_ERROR("Failed to transform Resource query to Response: " << e.what());
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    return answerList(nullptr, array, paging, response, request);
}

int JSONDataCache::searchLevelOf(const Command::RequestBase& request) {
    // Without a search, an order by id, name or uri only (the default is by
    // id) reads nothing but those, which every level shows (-1: nothing
    // else). Search and sorting read a reference as the referenced object's
    // id, which every level from 0 shows; only a free-text search also reads
    // the plain values of a referenced object, which level 1 shows in full.
    if (!request.hasSearchCriteria()) {
        const Poco::SharedPtr<Command::SortingParameter> sorting = request.getFirstCriterion<Command::SortingParameter>();
        // Stays true without a sorting criterion. Sorting by name alone gives -1, while sorting by
        // name and one ordinary attribute gives 0.
        bool namesOnly = true;
        if (!sorting.isNull()) {
            for (const Command::OrderedField& field : sorting->getFields()) {
                namesOnly = namesOnly && isXObjAttribute(field.getName());
            }
        }
        if (namesOnly) {
            return -1;
        }
    }
    std::vector<Poco::SharedPtr<Command::AnyValueSearch>> freeTexts;
    Command::RequestBase::extractCriteria(freeTexts, request.getSearchCriteria());
    return freeTexts.empty() ? 0 : 1;
}

// The list shares its objects with the store, so callers may only read them. In particular they
// must not go through selectValues, which clears values in place.
bool JSONDataCache::selectStoredXObjectsByRequest(const Command::RequestBase& request, XObjectList& out) const {
    // As selectXObjectsByRequest without search, with its lines, but
    // handing out the stored objects themselves: no copies for a pass that
    // reads only their names.
    const UrlPath& path = request.getUrlPath();
    if (path.getCharacteristic() != UrlPath::RESOURCE) {
        ORNAL_LOG_ERROR("selectXObjects by Request supports only selection on resource level");
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = selectElement(path.getService(), path.getResource());
    if (element.isNull()) {
        ORNAL_LOG_ERROR("selectXObjects by Request: element info for resource " << path.getService() << "/"
                                                                                << path.getResource() << "/ not found");
        return false;
    }
    out.clear();
    for (const auto& entry : element->getXObjectIds()) {
        Poco::SharedPtr<DBData::XObject> stored = m_objects.get(entry.first);
        if (stored.isNull()) {
            ORNAL_LOG_WARNING("Can not find XObject with ID " << entry.first);
            ORNAL_LOG_WARNING("Could not find XObject with DB ID " << entry.first);
            continue;
        }
        out.push_back(stored);
    }
    return !out.empty();
}

// Finds the object behind a record by the address of its JSON object. For objects A, B, C and
// records sorted to C, A the addresses lead to positions 2 and 0, and only those two are selected
// again at the wanted level. This needs records that still hold the very pointers from rendered,
// and objects without null entries, as the transformation would skip those and shift the
// positions.
void JSONDataCache::renderAtLevel(const Poco::JSON::Array& rendered, const XObjectList& objects, int level,
                                  Command::QueryFilterJSON::Records& records) {
    // rendered holds one record per object, in the objects' order.
    std::unordered_map<const Poco::JSON::Object*, std::size_t> indexOf;
    indexOf.reserve(rendered.size());
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        indexOf.emplace(rendered.getObject(static_cast<unsigned>(i)).get(), i);
    }
    for (auto& record : records) {
        const auto found = indexOf.find(record.get());
        // A record that cannot be traced to an object ends in an exception, which
        // queryCacheResource turns into a 500.
        if (found == indexOf.end() || found->second >= objects.size()) {
            throw Poco::Exception("invalid format of elements-data.");
        }
        // Selected again by id, since the first pass may have handed out stored or shallower
        // objects.
        Poco::SharedPtr<DBData::XObject> object = selectXObject(objects[found->second]->getDBID(), level);
        Poco::JSON::Object::Ptr json(new Poco::JSON::Object);
        if (object.isNull() || !DBDataToJSONTransformator::transformXObjectToJSONObject(*object, *json, level)) {
            throw Poco::Exception("invalid format of elements-data.");
        }
        // Replaces the pointer in records only; rendered keeps its JSON objects alive, so the
        // addresses in indexOf stay valid and unique during the loop.
        record = json;
    }
}

// The object is selected before the criteria are checked, so an unknown element gives 404 even for
// a request whose search or sorting would be refused with 400. The answer is built without a
// paging member.
template <class Response>
JSONDataCache::HTTPStatus JSONDataCache::queryCacheElement(const Command::RequestBase& request, Response& response) {
    const UrlPath& path = request.getUrlPath();
    const int level = getExpansionLevel(request);
    Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
    if (!selectXObjectByUUID(path.getService(), path.getResource(), path.getElement(), *object, level, false)) {
        ORNAL_LOG_WARNING("Selection of Element \"/" << path.getService() << "/" << path.getResource() << "/"
                                                     << path.getElement() << "/\" failed.");
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    Poco::SharedPtr<Poco::JSON::Array> array(new Poco::JSON::Array);
    try {
        if (request.hasFreetextCriteria() || request.hasAttributeCriteria()) {
            setErrorMessagesToJson("Search is not applicable on Element", Command::StatusObject::JSON_ERROR_BAD_REQUEST,
                                   response);
            return HTTPResponse::HTTP_BAD_REQUEST;
        }
        if (request.hasSortbyCriteria()) {
            setErrorMessagesToJson("Sortby is not applicable on Element", Command::StatusObject::JSON_ERROR_BAD_REQUEST,
                                   response);
            return HTTPResponse::HTTP_BAD_REQUEST;
        }
        // The single object travels as a list of one, so data is an array for elements just as for
        // resources.
        if (!DBDataToJSONTransformator::transformXObjectsToJSONArray({object}, *array, level)) {
            throw Poco::Exception("invalid format of element-data.");
        }
        Command::QueryFilterJSON::filterJSONArrayByQuery(*array, request, *array);
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Failed to transform Element query to Response: " << e.what());
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    constructArrayResponse(nullptr, array, nullptr, response, request);
    return HTTPResponse::HTTP_OK;
}

// ---- selections by search ---------------------------------------------------

bool JSONDataCache::selectXObjectsByRequest(const Command::RequestBase& request, XObjectList& out) {
    return selectXObjectsByRequest(request, out, getExpansionLevel(request));
}

// Selects objects through the value indexes of the element. Attribute searches are joined by AND,
// and a free text, if given, must match in addition. Without any search all objects of the element
// are taken, and the result is then false for an empty list; with a search it is true even if
// nothing matched.
bool JSONDataCache::selectXObjectsByRequest(const Command::RequestBase& request, XObjectList& out, int level) {
    const UrlPath& path = request.getUrlPath();
    if (path.getCharacteristic() != UrlPath::RESOURCE) {
        ORNAL_LOG_ERROR("selectXObjects by Request supports only selection on resource level");
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = selectElement(path.getService(), path.getResource());
    if (element.isNull()) {
        ORNAL_LOG_ERROR("selectXObjects by Request: element info for resource " << path.getService() << "/"
                                                                                << path.getResource() << "/ not found");
        return false;
    }

    // Client values never run as patterns: the searches build expressions in
    // which everything but the wildcard runs is literal.
    std::vector<Poco::SharedPtr<Command::AnyValueSearch>> freeTexts;
    Command::RequestBase::extractCriteria(freeTexts, request.getSearchCriteria());
    Poco::SharedPtr<Command::AnyValueSearch> freeText;
    // The first free text that is set counts; further ones are not evaluated here.
    for (const auto& criterion : freeTexts) {
        if (!criterion.isNull()) {
            freeText = criterion;
            break;
        }
    }
    std::vector<Poco::SharedPtr<Command::AttributeValueSearch>> attributeSearches;
    Command::RequestBase::extractCriteria(attributeSearches, request.getSearchCriteria());
    // An attribute criterion without any value keeps its place with no
    // pattern: it selects nothing.
    std::map<std::string, std::unique_ptr<Poco::RegularExpression>> patterns;
    for (const auto& criterion : attributeSearches) {
        // One pattern per attribute name: a second criterion for the same name is passed over,
        // which keeps patterns.size() equal to the number of distinct attributes that have to
        // match.
        if (criterion.isNull() || patterns.count(criterion->getAttributeName()) != 0) {
            continue;
        }
        std::unique_ptr<Poco::RegularExpression> pattern;
        if (!criterion->getSearchValues().empty()) {
            pattern.reset(Command::AbstractValueSearch::createRegEx(criterion->getSearchValues()));
        }
        patterns.emplace(criterion->getAttributeName(), std::move(pattern));
    }
    if (freeText.isNull() && patterns.empty()) {
        return selectXObjectsFromElement(*element, out, level);
    }

    std::set<long> freeTextHits;
    std::map<long, std::size_t> hitCounts;
    // A single pass over the indexes serves both kinds of search. The free text tries every index,
    // and a set collects the hits, so an object matching in three attributes counts once. An
    // attribute pattern tries only the index of its own name.
    for (const auto& entry : element->getIndexes()) {
        if (!freeText.isNull()) {
            for (const auto& hit : entry.second->find(freeText->getRegEx())) {
                freeTextHits.insert(hit.getXObjId());
            }
        }
        const auto pattern = patterns.find(entry.first);
        if (pattern != patterns.end() && pattern->second) {
            for (const auto& hit : entry.second->find(*pattern->second)) {
                ++hitCounts[hit.getXObjId()];
            }
        }
    }
    std::vector<long> ids;
    if (!patterns.empty()) {
        for (const auto& count : hitCounts) {
            // With patterns for two attributes an object needs a count of 2. An attribute name
            // without an index, or a criterion without values, adds to patterns.size() but not to
            // a count, so no object can reach it and the result is empty. The comparison relies on
            // an index reporting an object once.
            if (count.second == patterns.size() && (freeText.isNull() || freeTextHits.count(count.first) != 0)) {
                ids.push_back(count.first);
            }
        }
    } else {
        // Both the set and the map are ordered, so ids come out ascending whichever search was
        // used.
        ids.assign(freeTextHits.begin(), freeTextHits.end());
    }
    XObjectList selected;
    for (long id : ids) {
        Poco::SharedPtr<DBData::XObject> object = selectXObject(id, level);
        if (object.isNull()) {
            ORNAL_LOG_WARNING("Could not find XObject with DB ID " << id);
            continue;
        }
        selected.push_back(object);
    }
    out.swap(selected);
    return true;
}

// Empties out first, unlike selectServices, which appends. Ids whose object cannot be selected are
// skipped with a warning.
bool JSONDataCache::selectXObjectsFromElement(const DBData::Element& element, XObjectList& out, int level) {
    out.clear();
    for (const auto& entry : element.getXObjectIds()) {
        Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
        if (!selectXObjectByID(entry.first, *object, level, false)) {
            ORNAL_LOG_WARNING("Could not find XObject with DB ID " << entry.first);
            continue;
        }
        out.push_back(object);
    }
    return !out.empty();
}

// Intersects the hits of the pairs. The first pair fills ids, each later one keeps only ids it
// also hits: 4, 7, 9 and then 7, 9, 12 leave 7, 9, in the order of the first hits. A name without
// an index is passed over and does not narrow the result, in contrast to selectXObjectsByRequest.
// True means that the search ran, not that something was found.
bool JSONDataCache::selectXObjectIDsWithAttributesOfValues(const std::string& service, const std::string& resource,
                                                           std::vector<long>& ids,
                                                           const AttributeValuePairs& pairs) const {
    if (pairs.empty()) {
        ORNAL_LOG_WARNING("Warning: Don't use this function with empty parameters!");
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = selectElement(service, resource);
    if (element.isNull()) {
        ORNAL_LOG_ERROR("Element for resource /" << service << "/" << resource << " not found.");
        return false;
    }
    bool first = true;
    for (const auto& pair : pairs) {
        const auto index = element->getIndexes().find(pair.first);
        if (index == element->getIndexes().end()) {
            ORNAL_LOG_WARNING("JSONDataCache::selectXObjectIDsWithAttributesOfValues: attribute name "
                              << pair.first << " not known.");
            continue;
        }
        std::vector<long> hits;
        for (const auto& hit : index->second->find(pair.second)) {
            hits.push_back(hit.getXObjId());
        }
        if (first) {
            ids.swap(hits);
            first = false;
            continue;
        }
        const std::set<long> found(hits.begin(), hits.end());
        std::vector<long> kept;
        for (long id : ids) {
            if (found.count(id) != 0) {
                kept.push_back(id);
            }
        }
        ids.swap(kept);
    }
    return true;
}

// ---- answer forms -----------------------------------------------------------

int JSONDataCache::getExpansionLevel(const Command::RequestBase& request) {
    // A request to expand properties is handled as level 1, whatever level the request also
    // carries.
    return request.hasPropertyExpandCriteria() ? 1 : static_cast<int>(request.getExpansionLevel());
}

// The code is only written into the body; the HTTP status is given by the calling query as its
// return value.
void JSONDataCache::setErrorMessagesToJson(const std::string& message, int code, Command::HttpResponse& response) {
    Poco::SharedPtr<Poco::JSON::Object> error(new Poco::JSON::Object);
    error->set("status", "error");
    error->set("timestamp", Timestamp::createTimestamp().asMilliseconds());
    error->set("code", code);
    error->set("message", message);
    response.setDataFromObject(error);
}

// Here the code doubles as the status of the message, so it has to be a number usable as an HTTP
// status.
void JSONDataCache::setErrorMessagesToJson(const std::string& message, int code,
                                           Command::WebSocketResponseObject& response) {
    response.setError(static_cast<HTTPStatus>(code), message);
}

// answer is taken by value, so a missing one can be created here without touching the caller's
// pointer. Members already in it are kept, except status and data, which are overwritten; that is
// how the filtered list takes the place of the full one from queryCacheService.
void JSONDataCache::constructArrayResponse(Poco::SharedPtr<Poco::JSON::Object> answer,
                                           const Poco::SharedPtr<Poco::JSON::Array>& data,
                                           const Poco::SharedPtr<Poco::JSON::Object>& paging,
                                           Command::HttpResponse& response, const Command::RequestBase& /*request*/) {
    if (answer.isNull()) {
        answer = new Poco::JSON::Object;
    }
    if (!paging.isNull()) {
        answer->set("paging", paging);
    }
    answer->set("status", "ok");
    answer->set("data", data);
    response.setDataFromObject(answer);
}

// Only the list and its paging are passed on; the answer object is not read, and no status is set
// here.
void JSONDataCache::constructArrayResponse(Poco::SharedPtr<Poco::JSON::Object> /*answer*/,
                                           const Poco::SharedPtr<Poco::JSON::Array>& data,
                                           const Poco::SharedPtr<Poco::JSON::Object>& paging,
                                           Command::WebSocketResponseObject& response,
                                           const Command::RequestBase& /*request*/) {
    if (!paging.isNull()) {
        response.setPaging(paging);
    }
    response.setData(data);
}

// Same envelope as for lists, but data is a single object and no paging is written.
void JSONDataCache::constructObjectResponse(const Poco::SharedPtr<Poco::JSON::Object>& object,
                                            Command::HttpResponse& response) {
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    answer->set("status", "ok");
    answer->set("data", object);
    response.setDataFromObject(answer);
}

void JSONDataCache::constructObjectResponse(const Poco::SharedPtr<Poco::JSON::Object>& object,
                                            Command::WebSocketResponseObject& response) {
    response.setData(object);
}

}  // namespace JSONDataCache
}  // namespace Ornal
