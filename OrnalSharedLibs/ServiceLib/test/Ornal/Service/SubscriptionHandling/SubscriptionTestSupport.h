#ifndef ORNAL_SERVICE_TEST_SUBSCRIPTIONTESTSUPPORT_H
#define ORNAL_SERVICE_TEST_SUBSCRIPTIONTESTSUPPORT_H

// What the subscription tests share besides the WebSocket server: waiting for
// a condition, and an in-memory service behind a subscription trigger.

#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "WebsocketTestServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ornal_service_test {

// Polls the condition until it holds or the (generous) deadline passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A service "svc" kept in memory: elements by resource, each a JSON object
// with "id", "uri" and further members. Elements of a resource are listed in
// id order. Thread-safe; counts its loads and can be made to fail them.
class MemoryTrigger : public Ornal::Service::SubscriptionTrigger {
public:
    bool fetchData(const Ornal::Service::SubscriptionRequest& subscription,
                   Ornal::Command::WebSocketResponseObject& response) const override;
    void checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;
    // Records the event of every subscription it is told was accepted.
    void subscriptionAccepted(const Ornal::Service::SubscriptionObject& subscription) override;
    std::vector<std::string> accepted() const;

    // Sets the element's members ("id" and "uri" are added) without telling anyone.
    void put(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members);
    void erase(const std::string& resource, const std::string& id);
    // put, then a POST change of the element.
    void change(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members);

    mutable std::atomic<int> fetches{0};
    std::atomic<bool> failFetches{false};
    // Before every load, when set (outside the lock).
    std::function<void()> m_beforeFetch;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::map<std::string, Poco::JSON::Object::Ptr>> m_resources;
    std::vector<std::string> m_accepted;
};

// Element ids of the data model are UUIDs: the n-th one.
std::string uuid(int n);
// An "$offset" whose element updates are error answers (beyond the data).
extern const char* const kOutsideOffset;

// {"a": 1} style objects from text.
Poco::JSON::Object::Ptr json(const std::string& text);

}  // namespace ornal_service_test

#endif
