/*
 * Checks the target of a new subscription and later fetches the data for its updates from a JSON
 * data cache. The cache is read on one worker thread: a caller already on it runs the static Sync
 * functions directly, while others queue a message whose processData runs the same functions. The
 * queuing caller then blocks on a synchronized object until the message is finished. The messages
 * carry plain pointers to the caller's objects and write results through them, so that wait is
 * also what keeps those pointers valid.
 */
#include "Ornal/Mapping/MappingServiceSubscrTrigger.h"

#include "Logging/Log.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DBData/Resource.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Thread.h>

namespace Ornal {

// Keeps addresses, not copies, so the cache, request and response must outlive the message that
// uses this parameter.
TOLMSubscriptionUpdateMessage::Parameter::Parameter(JSONDataCache::JSONDataCache& cache,
                                                    const Service::SubscriptionRequest& subscription,
                                                    Command::WebSocketResponseObject& update)
    : dataCache(&cache), request(&subscription), response(&update) {}

TOLMSubscriptionUpdateMessage::TOLMSubscriptionUpdateMessage(Parameter& parameter,
                                                             Poco::SharedPtr<Poco::SynchronizedObject> syncObject)
    : Util::DataWaitMessageBase(std::move(syncObject)), m_parameter(&parameter) {}

// Runs on the worker while the thread in fetchData is blocked, so the two never touch the
// parameter at the same time.
void TOLMSubscriptionUpdateMessage::processData() {
    m_parameter->result = Mapping::MappingServiceSubscrTrigger::fetchDataSync(
        *m_parameter->dataCache, *m_parameter->request, *m_parameter->response, m_parameter->checkEndpoints);
}

// Results go back through pointers to the caller's variables. readable may be null when the caller
// needs only the existence check.
TOLMSubscriptionVerifyMessage::TOLMSubscriptionVerifyMessage(JSONDataCache::JSONDataCache& cache,
                                                             const Command::UrlPath& path,
                                                             Poco::SharedPtr<Poco::SynchronizedObject>& syncObject,
                                                             bool& result, bool* readable)
    : Util::DataWaitMessageBase(syncObject),
      m_cache(&cache),
      m_path(&path),
      m_result(&result),
      m_readable(readable) {}

void TOLMSubscriptionVerifyMessage::processData() {
    *m_result = Mapping::MappingServiceSubscrTrigger::verifySubscriptionDestSync(*m_cache, *m_path);
    // The read right is worked out even when the target was not found, so readable is written on
    // each run that asks for it.
    if (m_readable != nullptr) {
        *m_readable = Mapping::MappingServiceSubscrTrigger::readAllowedSync(*m_cache, *m_path);
    }
}

namespace Mapping {

MappingServiceSubscrTrigger::MappingServiceSubscrTrigger(Util::MessageSync& messageSync,
                                                         JSONDataCache::JSONDataCache* dataCache)
    : m_messageSync(messageSync), m_dataCache(dataCache) {}

MappingServiceSubscrTrigger::~MappingServiceSubscrTrigger() = default;

JSONDataCache::JSONDataCache* MappingServiceSubscrTrigger::getDataCache() const {
    return m_dataCache;
}

// Must be asked before queuing: a worker that waited for a message in its own queue would block
// itself forever.
bool MappingServiceSubscrTrigger::onWorker() const {
    return Poco::Thread::currentTid() == m_messageSync.getWorkerTID();
}

// True means the response holds something to deliver, which includes the 403 and 410 errors set in
// fetchDataSync. False means there is no answer: no cache, a message that was not queued or
// dropped, or another query status.
bool MappingServiceSubscrTrigger::fetchData(const Service::SubscriptionRequest& subscription,
                                            Command::WebSocketResponseObject& response) const {
    JSONDataCache::JSONDataCache* cache = getDataCache();
    if (cache == nullptr) {
        ORNAL_LOG_ERROR("JSONDataCache subsystem not found.");
        return false;
    }
    if (onWorker()) {
        ORNAL_LOG_TRACE("fetchData with direct access");
        return fetchDataSync(*cache, subscription, response, m_endpointsGuardReads);
    }
    ORNAL_LOG_TRACE("fetchData using EventQueue");
    // Shared ownership lets the message still signal the object whichever side lets go of it last.
    // Its event stays set, so a worker that finishes before wait() is reached is not missed.
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    TOLMSubscriptionUpdateMessage::Parameter parameter(*cache, subscription, response);
    parameter.checkEndpoints = m_endpointsGuardReads;
    Poco::AutoPtr<Util::DataMessageBase> message(new TOLMSubscriptionUpdateMessage(parameter, done));
    // Has to return before the wait below, since no worker would release it for a message that was
    // not queued.
    if (!m_messageSync.enqueueDataMessage(message, Util::MESSAGE_PRIO_NORMAL)) {
        ORNAL_LOG_WARNING("fetchData Could not enqueue message!");
        return false;
    }
    // Released also when the worker drops the message at shutdown; the
    // result then stays false.
    done->wait();
    return parameter.result;
}

bool MappingServiceSubscrTrigger::fetchDataSync(JSONDataCache::JSONDataCache& cache,
                                                const Service::SubscriptionRequest& subscription,
                                                Command::WebSocketResponseObject& response, bool checkEndpoints) {
    // An update is a GET under the subscriber's feet: the same read right.
    if (checkEndpoints && !readAllowedSync(cache, subscription.getUrlPath())) {
        ORNAL_LOG_WARNING("fetchData access denied by endpoints");
        response.setError(Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "access forbidden");
        // A refusal is a complete answer for the subscriber, hence true with the error in the
        // response.
        return true;
    }
    const Poco::Net::HTTPResponse::HTTPStatus status =
        cache.queryCache(subscription, response, subscription.getLocalAddress().port());
    if (status == Poco::Net::HTTPResponse::HTTP_OK) {
        return true;
    }
    // Only a missing element turns into 410, so its subscriber hears that it has gone. A 404 for a
    // resource falls through to false like other failures.
    if (status == Poco::Net::HTTPResponse::HTTP_NOT_FOUND &&
        subscription.getUrlPath().getCharacteristic() == Command::UrlPath::ELEMENT) {
        response.setError(Poco::Net::HTTPResponse::HTTP_GONE, "element has gone");
        return true;
    }
    // Debug only: the subscription that loads logs the failure, once for a
    // run of failures rather than on every load.
    ORNAL_LOG_DEBUG("Cache query returned: " << Poco::Net::HTTPResponse::getReasonForStatus(status));
    return false;
}

// Root is always readable, and a resource is judged by its own endpoints. An element is judged by
// the endpoints of the resource that contains it. Other kinds of path, such as a service, are
// refused.
bool MappingServiceSubscrTrigger::readAllowedSync(const JSONDataCache::JSONDataCache& cache,
                                                  const Command::UrlPath& path) {
    switch (path.getCharacteristic()) {
        case Command::UrlPath::ROOT:
            return true;
        case Command::UrlPath::RESOURCE:
        case Command::UrlPath::ELEMENT: {
            // An unknown resource gives a null pointer, which the next line turns into a refusal
            // before the endpoints are touched.
            Poco::SharedPtr<DBData::Resource> resource = cache.selectResource(path.getService(), path.getResource());
            return resource && DBData::Endpoint::checkGetAllowed(resource->getEndpoints());
        }
        default:
            return false;
    }
}

// Returns whether the target exists; the read right is reported separately through readable. If
// the message cannot be queued, readable is left as it was, so callers should initialise it.
bool MappingServiceSubscrTrigger::verifySubscriptionDest(JSONDataCache::JSONDataCache& cache,
                                                         const Command::UrlPath& path, bool* readable) const {
    if (onWorker()) {
        ORNAL_LOG_TRACE("verifyObjectExists with direct access");
        const bool exists = verifySubscriptionDestSync(cache, path);
        if (readable != nullptr) {
            *readable = readAllowedSync(cache, path);
        }
        return exists;
    }
    ORNAL_LOG_TRACE("verifyObjectExists using EventQueue");
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    bool result = false;
    Poco::AutoPtr<Util::DataMessageBase> message(
        new TOLMSubscriptionVerifyMessage(cache, path, done, result, readable));
    if (!m_messageSync.enqueueDataMessage(message, Util::MESSAGE_PRIO_MEDIUM)) {
        ORNAL_LOG_WARNING("verifySubscriptionDest Could not enqueue message!");
        return false;
    }
    // result, path and readable are used by the worker through pointers, so this frame must not
    // end earlier.
    done->wait();
    return result;
}

bool MappingServiceSubscrTrigger::verifySubscriptionDestSync(JSONDataCache::JSONDataCache& cache,
                                                             const Command::UrlPath& path) {
    DBData::Service service;
    if (!cache.selectService(path.getService(), service)) {
        // Root needs no matching service, so a failed lookup is still a valid target here.
        if (path.getCharacteristic() == Command::UrlPath::ROOT) {
            ORNAL_LOG_TRACE("In verifySubscriptionDestSync with a Subscription on Root");
            return true;
        }
        return false;
    }
    switch (path.getCharacteristic()) {
        case Command::UrlPath::RESOURCE: {
            // The object only receives the lookup's output and is then discarded; the returned
            // flag is what counts.
            DBData::Resource resource(service);
            return cache.selectResource(path.getService(), path.getResource(), resource, false);
        }
        case Command::UrlPath::ELEMENT: {
            DBData::XObject object{Poco::SharedPtr<DBData::Element>()};
            return cache.selectXObjectByUUID(path.getService(), path.getResource(), path.getElement(), object, 0,
                                             false);
        }
        // A path that stops at an existing service ends here, and checkNewSubscription then gives
        // it its own error.
        default:
            return false;
    }
}

// Leaves the subscription untouched when it is acceptable and cancels it with a matching reason
// otherwise.
void MappingServiceSubscrTrigger::checkNewSubscription(Service::SubscriptionSubscribingEventPayload& payload) {
    JSONDataCache::JSONDataCache* cache = getDataCache();
    if (cache == nullptr) {
        ORNAL_LOG_ERROR("JSONDataCache subsystem not found.");
        payload.subscription.cancel(Service::SubscriptionUnavailable, "internal server error");
        return;
    }
    const Command::UrlPath path(payload.subscription.getUri());
    bool readable = false;
    if (verifySubscriptionDest(*cache, path, &readable)) {
        // Existence and read right are separate answers: a target that exists but may not be read
        // is forbidden, not missing.
        if (!readable) {
            ORNAL_LOG_WARNING("checkNewSubscription access denied by endpoints");
            payload.subscription.cancel(Service::SubscriptionForbidden, "access forbidden");
        }
        return;
    }
    if (path.getCharacteristic() == Command::UrlPath::SERVICE) {
        payload.subscription.cancel(Service::SubscriptionBadRequest, "Subcription at service-level is an error");
    } else {
        payload.subscription.cancel(Service::SubscriptionNotFound, "No such target for this port.");
    }
}

}  // namespace Mapping
}  // namespace Ornal
