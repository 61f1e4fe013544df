// The POST side of the mapping-service data cache and its processing of
// posted values.

#include "Ornal/Mapping/MappingServiceJSONDataCache.h"

#include "Logging/Log.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Command/StatusObject.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/DBData/OrnalDataConverter.h"
#include "Ornal/Data/XObjectBase.h"
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"
#include "Ornal/Service/DataAccess/ElementAccess.h"
#include "Ornal/Util/JSONTools.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>

#include <sstream>

namespace Ornal {
namespace Mapping {

namespace {

using Command::UrlPath;
using DataLayer::JSONExtractionMap_t;
using DataLayer::JSONProcessingContext;
using DataLayer::JSONProcessingData;
using Poco::Net::HTTPResponse;

const std::string kJsonContentType = "application/json; charset=utf-8";

// Bodies carry identity tokens: only their size and member names are logged.
std::string describeBody(const std::string& body, const Poco::SharedPtr<Poco::JSON::Object>& json) {
    // A null json yields the size alone, which is how an unparsable body gets logged. With a
    // parsed one, {"id":"x","n":1} comes out as "<16 bytes; members: id n>". Keep member values
    // out of this text, because both the debug and the trace log use it.
    std::ostringstream text;
    text << "<" << body.size() << " bytes";
    if (!json.isNull()) {
        text << "; members:";
        for (const auto& member : *json) {
            text << " " << member.first;
        }
    }
    text << ">";
    return text.str();
}

// The refusal of the endpoint check as status and answer object.
HTTPResponse::HTTPStatus refusal(bool missing, bool forbidden, Poco::SharedPtr<Poco::JSON::Object>& answer) {
    // Missing wins over forbidden when both flags are set: the answer is then 400 instead of 403.
    // With neither flag set the refusal is still a 403, but with the general message, so a caller
    // must not read two false flags as permission.
    HTTPResponse::HTTPStatus status = HTTPResponse::HTTP_FORBIDDEN;
    std::string message = "POST is not allowed on this resource";
    if (missing) {
        status = HTTPResponse::HTTP_BAD_REQUEST;
        message = "POST is invalid (missing attribute)";
    } else if (forbidden) {
        message = "POST is not allowed (forbidden attribute)";
    }
    // The pointer passed in is replaced, so callers may hand over a null one. The numeric status
    // goes into the body as well as the return value. updatePOSTCacheBatch uses just the return
    // value and drops the object.
    answer = new Poco::JSON::Object;
    answer->set(Command::StatusObject::FIELD_STATUS, Command::StatusObject::STATUS_ERROR);
    answer->set(Command::StatusObject::FIELD_MESSAGE, message);
    answer->set(Command::StatusObject::FIELD_ERROR_CODE, static_cast<int>(status));
    return status;
}

}  // namespace

// Works as a chain of gates ordered from cheap to costly: method, shape of the path, existence of
// the target, port, version, and finally the body. Nothing is modified until all of them pass. The
// handler is then picked from the kind of path and, for a resource, from whether the URL has a
// query.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::updatePOSTCache(
    const Command::HttpRequest& request, Command::HttpResponse& response) {
    const std::string& method = request.getHttpRequest().getMethod();
    if (method != Poco::Net::HTTPRequest::HTTP_POST) {
        ORNAL_LOG_ERROR("Invalid processing routine for request of type " << method);
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    const UrlPath& path = request.getUrlPath();
    // This first switch sorts out paths that can never take a POST, before any lookup is done.
    // ELEMENT and RESOURCE fall through the default to the checks below, and the second switch
    // decides between them.
    switch (path.getCharacteristic()) {
        case UrlPath::INVALID:
            return HTTPResponse::HTTP_BAD_REQUEST;
        case UrlPath::ROOT:
            ORNAL_LOG_ERROR("POST on / denied");
            return HTTPResponse::HTTP_FORBIDDEN;
        case UrlPath::SERVICE:
            ORNAL_LOG_ERROR("POST on /" << path.getService() << " denied");
            return HTTPResponse::HTTP_FORBIDDEN;
        case UrlPath::ROOT_ID:
            ORNAL_LOG_WARNING("Failed to process POST");
            return HTTPResponse::HTTP_BAD_REQUEST;
        default:
            break;
    }
    ORNAL_LOG_DEBUG("POST on " << request.getUrl());
    const ::Ornal::JSONDataCache::InitialCacheData initial =
        queryCacheInitial(path.getCharacteristic(), path.getService(), path.getResource());
    // An INVALID characteristic in the result means the lookup found no match. This test has to
    // stay ahead of the next one, which dereferences initial.service.
    if (initial.characteristic == UrlPath::INVALID) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // A service reached through a port other than its own is answered with 404, just like an
    // unknown one, so the client cannot tell the two apart. The log entry is what shows the
    // difference.
    if (initial.service->getPort() != portOf(request)) {
        ORNAL_LOG_ERROR("POST on " << request.getUrl() << " using the wrong port " << portOf(request));
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    if (!versionAccepted(request, *initial.service, response)) {
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    // A body that is not one JSON object (no body, no JSON, an array or a
    // plain value) is the client's error.
    Poco::SharedPtr<Poco::JSON::Object> body;
    if (!request.hasMessage() || !Util::JSONTools::parseJSONString(request.getMessage(), body)) {
        ORNAL_LOG_ERROR("POST body invalid");
        ORNAL_LOG_DEBUG("POST body:\t" << describeBody(request.getMessage(), nullptr));
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    ORNAL_LOG_TRACE("POST body:\t" << describeBody(request.getMessage(), body));

    switch (path.getCharacteristic()) {
        case UrlPath::ELEMENT:
            return postOnElement(request, body, response);
        case UrlPath::RESOURCE:
            // The raw query separates creating from updating. POST /svc/res adds a new element,
            // while POST /svc/res?x=1 applies the body to the existing elements that the query
            // selects. A query that is present but matches nothing does not fall back to creating
            // one.
            if (path.getUri().getRawQuery().empty()) {
                return postCreate(request, initial, body, response);
            }
            return postOnQuery(request, body, response);
        default:
            ORNAL_LOG_WARNING("Failed to process POST");
            return HTTPResponse::HTTP_BAD_REQUEST;
    }
}

// Loads the element first, then runs it through updatePOSTCacheBatch as a list of one, so single
// and multiple updates share the same endpoint checks and the same two passes. An element that
// cannot be loaded gives 403, not 404. Unlike postOnQuery, no backup is taken and a failed update
// is not reverted here.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::postOnElement(
    const Command::HttpRequest& request, const Poco::SharedPtr<Poco::JSON::Object>& body,
    Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    Poco::SharedPtr<DBData::XObject> object(new DBData::XObject(nullptr));
    if (!selectXObjectByUUID(path.getService(), path.getResource(), path.getElement(), *object, 0, false)) {
        ORNAL_LOG_ERROR("No attribute values found.");
        return HTTPResponse::HTTP_FORBIDDEN;
    }
    // The mapper cache of the service is emptied before the batch starts, because the first pass
    // of the batch adds entries to it. Without this, entries from an earlier request could mix
    // with those of the current one. A null handler is tolerated at this point, but
    // reportToDataHandler later turns it into an error.
    if (m_dataHandler != nullptr) {
        m_dataHandler->clearMapperCache(path.getService());
    }
    XObjectList elements{object};
    const HTTPStatus status = updatePOSTCacheBatch(path.getService(), path.getResource(), body, elements);
    if (status < HTTPResponse::HTTP_BAD_REQUEST) {
        response.setDataFromText(msgStatusOk, kJsonContentType);
    }
    return status;
}

// Creates in two steps: an element is inserted first, then the posted values are processed against
// it. If the second step fails, the element is deleted again, so a client that gets an error is
// not meant to find a half-filled element. This path does its own endpoint check because it does
// not go through updatePOSTCacheBatch.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::postCreate(
    const Command::HttpRequest& request, const ::Ornal::JSONDataCache::InitialCacheData& initial,
    const Poco::SharedPtr<Poco::JSON::Object>& body, Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    if (initial.resource.isNull()) {
        ORNAL_LOG_ERROR("Resource information could not be loaded");
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    bool missing = false;
    bool forbidden = false;
    // The check runs before the insert, so a refused POST leaves no element behind to clean up.
    // The refusal is sent to the client as a JSON object, in contrast to the batch path, which
    // returns the bare status.
    if (!DBData::Endpoint::checkPostAllowed(initial.resource->getEndpoints(), *body, missing, forbidden)) {
        ORNAL_LOG_WARNING("updatePOSTCache on resource: access denied by endpoints");
        Poco::SharedPtr<Poco::JSON::Object> answer;
        const HTTPStatus status = refusal(missing, forbidden, answer);
        response.setDataFromObject(answer);
        return status;
    }
    if (m_dataHandler != nullptr) {
        m_dataHandler->clearMapperCache(path.getService());
    }
    // The object starts without data and is filled by the insert, so its UUID can be read only
    // afterwards. The qualified call selects the insert that returns bool; the insertXObject
    // defined in this class wraps that same call and returns an OperationResult instead.
    DBData::XObject object(nullptr);
    if (!JSONDataCache::JSONDataCache::insertXObject(path.getService(), path.getResource(), object)) {
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    // A copy of the UUID is kept because processJSONValues receives the object as modifiable, and
    // both the location of the new element and the removal after a failure depend on this value.
    const std::string uuid = object.getUUID();
    const OperationResult::Enum result =
        processJSONValues(JSONProcessingContext::InputUserToDB, path.getService(), path.getResource(), object, body.get());
    // ObjectUpdated and ObjectProcessed both lead to 201 with the location set. ObjectUnchanged
    // becomes 500, since a new element should have taken on values, and the remaining results
    // become 400. All results other than the first two lead to the removal below.
    if (result == OperationResult::ObjectUpdated || result == OperationResult::ObjectProcessed) {
        response.setDataFromText(msgStatusOk, kJsonContentType);
        response.m_location = getLocation(path.getService(), path.getResource(), uuid);
        return HTTPResponse::HTTP_CREATED;
    }
    HTTPStatus status = HTTPResponse::HTTP_BAD_REQUEST;
    if (result == OperationResult::ObjectUnchanged) {
        ORNAL_LOG_WARNING("Unexpected result form processJSONValues : " << static_cast<int>(result));
        status = HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    ORNAL_LOG_ERROR("Failed to initialise newly created XObject. Incomplete XObject will be removed.");
    if (!deleteXObject(uuid)) {
        Poco::Bugcheck::unexpected(__FILE__, __LINE__);
    }
    return status;
}

// Updates a set of elements and tries to undo the change if the set fails part way. It renders the
// candidates to JSON, lets the query filter that JSON, maps the surviving rows back to their
// elements by id, and saves the old values of the posted members before anything is changed.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::postOnQuery(
    const Command::HttpRequest& request, const Poco::SharedPtr<Poco::JSON::Object>& body,
    Command::HttpResponse& response) {
    const UrlPath& path = request.getUrlPath();
    XObjectList elements;
    if (!selectXObjectsByRequest(request, elements) || elements.empty()) {
        ORNAL_LOG_WARNING("Failed to select elements of resource \"/" << path.getService() << "/"
                                                                      << path.getResource());
        return HTTPResponse::HTTP_NOT_FOUND;
    }
    Poco::JSON::Array filtered;
    // Rendering and filtering finish before the first modification, so an exception here can be
    // answered with 500 and needs no revert. The paging object is required by the filter call but
    // is not used for the answer.
    try {
        Poco::JSON::Array rendered;
        if (!::Ornal::JSONDataCache::DBDataToJSONTransformator::transformXObjectsToJSONArray(elements, rendered, 0)) {
            ORNAL_LOG_ERROR("Failed to transform xobject collection to json array");
            return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
        }
        Poco::SharedPtr<Poco::JSON::Object> paging;
        Command::QueryFilterJSON::filterJSONArrayByQuery(rendered, request, filtered, paging);
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Caught exception while transforming xobjects to json: " << e.displayText());
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }

    XObjectList matched;
    std::vector<Poco::SharedPtr<Poco::JSON::Object>> backups;
    // The filter returns JSON rows, not elements, so the two are joined again by id. matched and
    // backups grow together, which makes backups[i] the old state of matched[i]; the revert loop
    // relies on that pairing.
    for (const auto& element : elements) {
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            Poco::JSON::Object::Ptr row = filtered.getObject(static_cast<unsigned>(i));
            if (row.isNull()) {
                continue;
            }
            const std::string id = row->optValue<std::string>(Data::XObjectBase::KEY_ID, "");
            if (id != element->getUUID()) {
                continue;
            }
            Poco::SharedPtr<Poco::JSON::Object> backup(new Poco::JSON::Object);
            // The backup holds exactly the members being posted, so a revert leaves other
            // attributes alone. A member the row lacks is stored as an empty value. For a body
            // {"a":1,"b":2} and a row {"a":5}, the backup is a=5 and b empty.
            for (const auto& member : *body) {
                backup->set(member.first, row->has(member.first) ? row->get(member.first) : Poco::Dynamic::Var());
            }
            backups.push_back(backup);
            matched.push_back(element);
        }
    }
    if (m_dataHandler != nullptr) {
        m_dataHandler->clearMapperCache(path.getService());
    }
    // If the filter left no rows, matched is empty and the batch answers 400. The call may also
    // shorten or clear matched, and the revert below uses what remains as its list of elements to
    // restore.
    const HTTPStatus status = updatePOSTCacheBatch(path.getService(), path.getResource(), body, matched);
    if (status < HTTPResponse::HTTP_BAD_REQUEST) {
        response.setDataFromText(msgStatusOk, kJsonContentType);
        return status;
    }
    // The failed batch has left its own entries in the mapper cache. They are dropped so that the
    // reverting calls start from an empty cache.
    if (m_dataHandler != nullptr) {
        m_dataHandler->clearMapperCache(path.getService());
    }
    // The batch cuts matched down to the elements it already handed to the data handler, while
    // backups keeps its full length. If the third of five fails, matched has 3 entries and backups
    // 5, so indexes 0 to 2 are restored and the last two are left alone.
    for (std::size_t i = 0; i < matched.size() && i < backups.size(); ++i) {
        // A separate list of one is passed because each backup differs and because the batch may
        // clear the list it is given, which would otherwise destroy matched during the loop. A
        // failed revert is logged and the loop goes on; the client still receives the status of
        // the original failure.
        XObjectList one{matched[i]};
        const HTTPStatus reverted = updatePOSTCacheBatch(path.getService(), path.getResource(), backups[i], one);
        if (reverted >= HTTPResponse::HTTP_BAD_REQUEST) {
            ORNAL_LOG_ERROR("Failed to apply backup to revert previous change for XObject " << matched[i]->getUUID());
        } else if (reverted >= HTTPResponse::HTTP_MULTIPLE_CHOICES) {
            ORNAL_LOG_WARNING("Failed to apply backup to revert previous change for XObject " << matched[i]->getUUID());
        }
    }
    return status;
}

// Works in two passes. The first checks the endpoints and processes the body for all elements in
// the InputUserToMapperCache context; the second reports the elements to the data handler one by
// one. A bad body is thus found before the first update is reported. The elements parameter is
// also an output: after some failures it is shortened to tell the caller what may need reverting.
MappingServiceJSONDataCache::HTTPStatus MappingServiceJSONDataCache::updatePOSTCacheBatch(
    const std::string& service, const std::string& resource, const Poco::SharedPtr<Poco::JSON::Object>& body,
    XObjectList& elements) {
    if (elements.empty() || body.isNull()) {
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
    // One entry per element, at the same index. It carries the extraction map from the first pass
    // to the second, so the body is not processed again there.
    std::vector<JSONProcessingData> data(elements.size());
    // ACCEPTED serves as the mark for "no failure so far" during the first pass. It is not
    // necessarily the final answer, which the second pass decides.
    HTTPStatus status = HTTPResponse::HTTP_ACCEPTED;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::vector<DBData::Endpoint> endpoints;
        if (!getElementEndpoints(service, resource, endpoints)) {
            ORNAL_LOG_ERROR("No endpoints found.");
            status = HTTPResponse::HTTP_FORBIDDEN;
            break;
        }
        bool missing = false;
        bool forbidden = false;
        if (!DBData::Endpoint::checkPostAllowed(endpoints, *body, missing, forbidden)) {
            ORNAL_LOG_WARNING("updatePOSTCache on resource: access denied by endpoints");
            Poco::SharedPtr<Poco::JSON::Object> unused;
            return refusal(missing, forbidden, unused);
        }
        // The entry gets the plain pointer of the shared body, so the caller's body has to stay
        // alive for the whole batch. The extraction map below is created anew for each element,
        // which keeps the values of one element from ending up with another.
        data[i].pJSONObject = body.get();
        data[i].pExtractionMap = new JSONExtractionMap_t;
        const OperationResult::Enum result =
            processJSONValues(JSONProcessingContext::InputUserToMapperCache, service, resource, *elements[i], data[i]);
        if (result == OperationResult::ErrorOnUpdate || result == OperationResult::ServiceErrorOnUpdate) {
            status = HTTPResponse::HTTP_BAD_REQUEST;
            break;
        }
    }
    // After a break in the first pass nothing has been reported as an update yet. Clearing the
    // list makes the revert loop in postOnQuery do nothing.
    if (status != HTTPResponse::HTTP_ACCEPTED) {
        elements.clear();
        return status;
    }
    bool anyProcessed = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const OperationResult::Enum result = processAttributeValuesInputUserToMapper(
            JSONProcessingContext::InputUserToMapper, service, resource, *elements[i], data[i]);
        switch (result) {
            case OperationResult::ObjectUpdated:
            case OperationResult::ObjectUnchanged:
                break;
            case OperationResult::ObjectProcessed:
                anyProcessed = true;
                break;
            default:
                // The failing element stays in the list along with those before it, because its
                // update may have taken partial effect. Later ones were not reported and are cut
                // off. A failure at i = 2 leaves 3 elements.
                elements.resize(i + 1);
                return HTTPResponse::HTTP_BAD_REQUEST;
        }
    }
    // A single ObjectProcessed is enough for 202. Results of updated, processed, unchanged give
    // 202; updated, unchanged give 200. Callers treat both as success, as they test for a status
    // below 400.
    return anyProcessed ? HTTPResponse::HTTP_ACCEPTED : HTTPResponse::HTTP_OK;
}

// ---- processing of changed values ---------------------------------------------

OperationResult::Enum MappingServiceJSONDataCache::processAttributeValues(
    JSONProcessingContext::Enum context, const std::string& service, const std::string& resource,
    DBData::XObject& object, Poco::SharedPtr<JSONExtractionMap_t> changes) {
    // The map is shared, not copied, so if the InputUserToMapper path clears it, the caller sees
    // its own map emptied.
    JSONProcessingData data;
    data.pExtractionMap = changes;
    return processAttributeValues(context, service, resource, object, data);
}

// Chooses by context where changed values go: to the database, to the data handler, to both, or
// just into the mapper cache. A context without a case ends in ErrorOnUpdate.
OperationResult::Enum MappingServiceJSONDataCache::processAttributeValues(JSONProcessingContext::Enum context,
                                                                          const std::string& service,
                                                                          const std::string& resource,
                                                                          DBData::XObject& object,
                                                                          JSONProcessingData& data) {
    switch (context) {
        case JSONProcessingContext::InputUserToMapper:
            return processAttributeValuesInputUserToMapper(context, service, resource, object, data);
        case JSONProcessingContext::InputUserToDB:
            return processAttributeValuesInputUserToDB(context, service, resource, object, data);
        case JSONProcessingContext::InputIPC:
            return processAttributeValuesInputIPC(context, service, resource, object, data);
        // This is the first pass of updatePOSTCacheBatch: values are converted and placed in the
        // mapper cache, with no database write. The handler works on a copy of the object. Without
        // a handler the step still counts as processed, and the missing handler becomes an error
        // in the second pass.
        case JSONProcessingContext::InputUserToMapperCache: {
            Poco::SharedPtr<DBData::XObject> copy(new DBData::XObject(object));
            const Service::DataAccess::ElementAccess access(copy, service, resource, this);
            const ProcessingData record = convertProcessingData(data, object.getDBID());
            if (m_dataHandler != nullptr) {
                m_dataHandler->addToMapperCache(service, access, record.pAttributes);
            }
            return OperationResult::ObjectProcessed;
        }
    }
    return OperationResult::ErrorOnUpdate;
}

// Values in this context are written to the database and not reported to the data handler. An
// empty or null map gives ObjectUnchanged.
OperationResult::Enum MappingServiceJSONDataCache::processAttributeValuesInputIPC(JSONProcessingContext::Enum,
                                                                                  const std::string& service,
                                                                                  const std::string& resource,
                                                                                  DBData::XObject& object,
                                                                                  JSONProcessingData& data) {
    return writeValuesToDB(service, resource, object.getUUID(), data.pExtractionMap);
}

// Shared step for reporting creations and updates; the member pointer selects the handler method.
// The handler sees a copy of the object, while record is filled in the caller's variable so the
// caller can inspect it after the call. If there is no handler, record keeps its default state and
// the result is ErrorOnUpdate.
OperationResult::Enum MappingServiceJSONDataCache::reportToDataHandler(DataHandlerReport report,
                                                                       const std::string& service,
                                                                       const std::string& resource,
                                                                       const DBData::XObject& object,
                                                                       const JSONProcessingData& data,
                                                                       ProcessingData& record) {
    if (m_dataHandler == nullptr) {
        ORNAL_LOG_WARNING("datahandler is NULL");
        return OperationResult::ErrorOnUpdate;
    }
    Poco::SharedPtr<DBData::XObject> copy(new DBData::XObject(object));
    const Service::DataAccess::ElementAccess access(copy, service, resource, this);
    record = convertProcessingData(data, object.getDBID());
    return (m_dataHandler->*report)(service, resource, access, record);
}

// Writes first and reports second, so the handler is told about a new element once its values are
// stored. ObjectUnchanged from the write does not stop the report: an element created without
// values is reported too. If the report fails, the written values are not taken back here;
// removing the element is left to the caller.
OperationResult::Enum MappingServiceJSONDataCache::processAttributeValuesInputUserToDB(JSONProcessingContext::Enum,
                                                                                       const std::string& service,
                                                                                       const std::string& resource,
                                                                                       DBData::XObject& object,
                                                                                       JSONProcessingData& data) {
    const OperationResult::Enum written = writeValuesToDB(service, resource, object.getUUID(), data.pExtractionMap);
    if (written == OperationResult::ErrorOnUpdate) {
        return written;
    }
    ProcessingData record;
    const OperationResult::Enum result =
        reportToDataHandler(&IServiceDataHandler::handleCreatedXObject, service, resource, object, data, record);
    if (result == OperationResult::ErrorOnUpdate || result == OperationResult::ServiceErrorOnUpdate) {
        ORNAL_LOG_WARNING("Update " << service << "." << resource << "." << object.getUUID() << " via IPC failed.");
    }
    return result;
}

// The reverse order of processAttributeValuesInputUserToDB: the data handler is asked first, and
// afterwards just the object references are written to the database, and only if it answered
// ObjectUpdated. Other posted values are not stored by this method.
OperationResult::Enum MappingServiceJSONDataCache::processAttributeValuesInputUserToMapper(
    JSONProcessingContext::Enum, const std::string& service, const std::string& resource, DBData::XObject& object,
    JSONProcessingData& data) {
    ProcessingData record;
    const OperationResult::Enum result =
        reportToDataHandler(&IServiceDataHandler::handleUpdateXObject, service, resource, object, data, record);
    // An attribute map that exists but is empty means no converted value remains, so the posted
    // values are dropped as well. storePostedObjectRefs then finds nothing to write. A null
    // attribute map is a different case and leaves the extraction map as it is.
    if (!record.pAttributes.isNull() && record.pAttributes->empty() && !data.pExtractionMap.isNull()) {
        ORNAL_LOG_TRACE("processAttributeValuesInputUserToMapper::tmpData is not Null");
        data.pExtractionMap->clear();
        ORNAL_LOG_TRACE("processAttributeValuesInputUserToMapper::pExtractionMap cleared");
    }
    // ServiceErrorOnUpdate is not caught here. It passes through as the result, and the default
    // case in updatePOSTCacheBatch turns it into 400.
    if (result == OperationResult::ErrorOnUpdate) {
        ORNAL_LOG_WARNING("Update " << service << "." << resource << "." << object.getUUID() << " via IPC failed.");
        return OperationResult::ErrorOnUpdate;
    }
    if (result == OperationResult::ObjectUpdated && !data.pExtractionMap.isNull() &&
        !storePostedObjectRefs(service, resource, object, data)) {
        ORNAL_LOG_WARNING("Update " << service << "." << resource << "." << object.getUUID()
                                    << " of poasted objects via IPC failed.");
        return OperationResult::ErrorOnUpdate;
    }
    return result;
}

// Filters into a new map, so the extraction map stays unchanged while its value objects are
// shared. From one text value and two ObjectRef values, the two references are written. Having no
// references counts as success.
bool MappingServiceJSONDataCache::storePostedObjectRefs(const std::string& service, const std::string& resource,
                                                        DBData::XObject& object, JSONProcessingData& data) {
    Poco::SharedPtr<JSONExtractionMap_t> references(new JSONExtractionMap_t);
    for (const auto& entry : *data.pExtractionMap) {
        if (!entry.second.isNull() && entry.second->getType() == DBData::ObjectRef) {
            references->insert(entry);
        }
    }
    if (references->empty()) {
        return true;
    }
    return writeValuesToDB(service, resource, object.getUUID(), references) != OperationResult::ErrorOnUpdate;
}

// Turns database values into the attribute form the data handler takes. A null extraction map
// leaves pAttributes null, whereas an empty one gives an empty map, and
// processAttributeValuesInputUserToMapper depends on that difference. Invalid entries throw
// instead of returning an error, so callers must expect exceptions.
ProcessingData MappingServiceJSONDataCache::convertProcessingData(const JSONProcessingData& data, const long& dbId) {
    ProcessingData record;
    record.dbId = dbId;
    record.pJSONObject = data.pJSONObject;
    if (data.pExtractionMap.isNull()) {
        return record;
    }
    record.pAttributes = new std::map<std::string, Poco::SharedPtr<Data::AttributeBase>>;
    for (const auto& entry : *data.pExtractionMap) {
        if (entry.second.isNull() || entry.second->getAttribute().isNull()) {
            throw Poco::NullPointerException("Can not convert invalid attribute value list");
        }
        // Values without content are left out, so the result can have fewer entries than the
        // input, or none. Posting a=1 and an empty b hands over just a.
        if (entry.second->getValue().isEmpty()) {
            ORNAL_LOG_DEBUG("MappingServiceJSONDataCache::convertProcessingData: ignore empty attribute value "
                            << entry.second->getName());
            continue;
        }
        Poco::SharedPtr<Data::AttributeBase> attribute(DBData::OrnalDataConverter::createAttribute(dbId, *entry.second));
        if (attribute.isNull()) {
            throw Poco::DataException("Failed to convert DBData attribute to Ornal::Data::Attribute");
        }
        (*record.pAttributes)[entry.first] = attribute;
    }
    return record;
}

// Writes the values one after another and stops at the first failure, with no rollback here: if
// the second of three fails, the first is already written and the third is not tried. A null or
// empty map is not an error and returns ObjectUnchanged.
OperationResult::Enum MappingServiceJSONDataCache::writeValuesToDB(const std::string& service,
                                                                   const std::string& resource,
                                                                   const std::string& uuid,
                                                                   Poco::SharedPtr<JSONExtractionMap_t> values) {
    if (values.isNull() || values->empty()) {
        return OperationResult::ObjectUnchanged;
    }
    for (const auto& entry : *values) {
        Poco::SharedPtr<DBData::AttributeValue> value = entry.second;
        // Array values and single values have separate update calls. The flag is kept so that the
        // log message below names the kind that failed.
        const bool isArray = value->isArray();
        const bool written = isArray ? updateCacheArrayAttributeValueById(*value, true)
                                     : updateCacheAttributeValueById(*value, true);
        if (!written) {
            ORNAL_LOG_ERROR((isArray ? "User update of array attribute value " : "User update of attribute value ")
                            << service << "." << resource << "." << uuid << "." << entry.first << " failed.");
            return OperationResult::ErrorOnUpdate;
        }
    }
    return OperationResult::ObjectUpdated;
}

// ---- service-side writes --------------------------------------------------------

OperationResult::Enum MappingServiceJSONDataCache::insertXObject(const std::string& service,
                                                                 const std::string& resource,
                                                                 DBData::XObject& object) {
    if (JSONDataCache::JSONDataCache::insertXObject(service, resource, object)) {
        return OperationResult::ObjectCreated;
    }
    ORNAL_LOG_ERROR("updateAttributeValueFromXObject failed to insert element " << service << ", " << resource);
    return OperationResult::ErrorOnUpdate;
}

// Inserts an element and fills it from the JSON, using the context given by the caller. If the
// values end in ErrorOnUpdate, the new element is deleted again. Success is reported as
// ObjectCreated, whatever detail processJSONValues returned.
OperationResult::Enum MappingServiceJSONDataCache::insertCacheXObjectWithJSON(JSONProcessingContext::Enum context,
                                                                              const std::string& service,
                                                                              const std::string& resource,
                                                                              DBData::XObject& object,
                                                                              const Poco::JSON::Object& json) {
    if (insertXObject(service, resource, object) == OperationResult::ErrorOnUpdate) {
        return OperationResult::ErrorOnUpdate;
    }
    if (processJSONValues(context, service, resource, object, &json) != OperationResult::ErrorOnUpdate) {
        return OperationResult::ObjectCreated;
    }
    ORNAL_LOG_ERROR("Failed to initialise newly created XObject " << object.getUUID()
                                                                  << ". Incomplete xObject will be removed.");
    deleteXObject(object.getUUID());
    return OperationResult::ErrorOnUpdate;
}

OperationResult::Enum MappingServiceJSONDataCache::updateCacheXObjectWithJSON(JSONProcessingContext::Enum context,
                                                                              const std::string& service,
                                                                              const std::string& resource,
                                                                              DBData::XObject& object,
                                                                              Poco::SharedPtr<Poco::JSON::Object> json) {
    // The UUID is copied before the select because that call loads into the same object it would
    // otherwise be read from. Loading first means the JSON is processed against the stored state;
    // if the element cannot be loaded, nothing is changed.
    const std::string uuid = object.getUUID();
    if (!selectXObjectByUUID(service, resource, uuid, object, 0, false)) {
        ORNAL_LOG_ERROR("No attribute values found.");
        return OperationResult::ErrorOnUpdate;
    }
    return processJSONValues(context, service, resource, object, json.get());
}

}  // namespace Mapping
}  // namespace Ornal
