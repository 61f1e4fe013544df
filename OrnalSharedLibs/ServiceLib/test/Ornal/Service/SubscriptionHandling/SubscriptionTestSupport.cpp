/*
 * Implements the helpers the subscription tests share: polling for a condition, building ids and
 * JSON, and the in-memory service of MemoryTrigger. Data goes in through put or change and comes
 * out through fetchData, which picks one element or the resource's list and applies the request's
 * query to it. One mutex guards the stored elements and the list of accepted events; it is not
 * recursive, so the hook before a load and the change notification run without it.
 */
#include "SubscriptionTestSupport.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstdio>
#include <thread>

namespace ornal_service_test {


// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one that becomes true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be local to this source file.
const char* const kOutsideOffset = "99";

std::string uuid(int n) {
    // The fixed part has 24 characters and the number is padded to 12, so 36 and the terminator
    // fit. uuid(1) ends in 000000000001, and the padding makes text order follow number order for
    // ids that are not negative.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

Poco::JSON::Object::Ptr json(const std::string& text) {
    Poco::JSON::Parser parser;
    // Throws when the text is not valid JSON or its top level is not an object.
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

bool MemoryTrigger::fetchData(const Ornal::Service::SubscriptionRequest& subscription,
                              Ornal::Command::WebSocketResponseObject& response) const {
    // Counted before the failure switch, so a load that is made to fail is included.
    ++fetches;
    if (m_beforeFetch) {
        m_beforeFetch();
    }
    if (failFetches) {
        return false;
    }
    const Ornal::Command::UrlPath& path = subscription.getUrlPath();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto resource = m_resources.find(path.getResource());
    // Other paths take the list branch below. An unknown element fails the load, but an unknown
    // resource gives an empty list and succeeds.
    if (path.getCharacteristic() == Ornal::Command::UrlPath::ELEMENT) {
        const std::vector<std::string> offsets = path.getQueryParameters("$offset");
        // Tested before the element is looked up. The error is the answer itself, so the load
        // still returns true.
        if (!offsets.empty() && offsets.front() == kOutsideOffset) {
            response.setError(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Subscriptions are not allowed with invalid offset.");
            return true;
        }
        if (resource == m_resources.end() || resource->second.count(path.getElement()) == 0) {
            return false;
        }
        // The filter reads and writes the same object, so it works on a copy and the stored
        // element keeps all its members.
        Poco::JSON::Object::Ptr element = Ornal::copyObject(*resource->second.at(path.getElement()));
        Ornal::Command::QueryFilterJSON::filterJSONObjectByQuery(*element, subscription, *element);
        response.setData(element);
        return true;
    }
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    if (resource != m_resources.end()) {
        for (const auto& element : resource->second) {
            list->add(Ornal::copyObject(*element.second));
        }
    }
    Poco::JSON::Array::Ptr filtered = new Poco::JSON::Array;
    Poco::JSON::Object::Ptr paging;
    Ornal::Command::QueryFilterJSON::filterJSONArrayByQuery(*list, subscription, *filtered, paging);
    response.setData(filtered);
    response.setPaging(paging);
    return true;
}

void MemoryTrigger::checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    const Ornal::Command::UrlPath& path = payload.subscription.getUrlPath();
    // The root path names no service and is therefore let through.
    if (path.getCharacteristic() != Ornal::Command::UrlPath::ROOT && path.getService() != "svc") {
        payload.subscription.cancel(Ornal::Service::SubscriptionNotFound, "service not found");
    }
}

void MemoryTrigger::subscriptionAccepted(const Ornal::Service::SubscriptionObject& subscription) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepted.push_back(subscription.getUri().toString());
}

std::vector<std::string> MemoryTrigger::accepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

void MemoryTrigger::put(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members) {
    // The id and uri go into a copy, leaving the caller's object as it was. The stored element is
    // replaced, not merged: members not given this time are gone.
    Poco::JSON::Object::Ptr element = Ornal::copyObject(*members);
    element->set("id", id);
    element->set("uri", "/svc/" + resource + "/" + id);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resources[resource][id] = element;
}

void MemoryTrigger::erase(const std::string& resource, const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resources[resource].erase(id);
}

// The data is stored and the lock released before the change is told, so a load started by the
// notification can take the mutex and finds the new values. The body passed on is the caller's
// members, without id and uri.
void MemoryTrigger::change(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members) {
    put(resource, id, members);
    changedElement(Ornal::Command::HttpRequest::REQUEST_POST, "svc", resource, id, members.get());
}

}  // namespace ornal_service_test
