#ifndef ORNAL_SERVICE_TEST_SUBSCRIPTIONTESTSUPPORT_H
#define ORNAL_SERVICE_TEST_SUBSCRIPTIONTESTSUPPORT_H

// What the subscription tests share: real WebSocket connections on loopback
// (a Poco HTTP server that upgrades every request and hands the connection to
// a WebSocket connection manager, and Poco clients that read what the server
// writes), and an in-memory service behind a subscription trigger.

#include "Ornal/Net/WebsocketConnectionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ornal_service_test {

// Polls the condition until it holds or the (generous) deadline passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The client end of one connection.
class Client {
public:
    explicit Client(std::unique_ptr<Poco::Net::WebSocket> socket);
    // Sends one text frame.
    void send(const std::string& text);
    // The next text frame; empty after the timeout or at the end.
    std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Frames until none arrives within quiet.
    std::vector<std::string> drain(std::chrono::milliseconds quiet);
    void close();

private:
    std::unique_ptr<Poco::Net::WebSocket> m_socket;
};

// A server on [::1] whose upgraded connections go to the manager.
class WebsocketServer {
public:
    explicit WebsocketServer(Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager);
    ~WebsocketServer();

    unsigned short port() const;
    // Connects a client and waits until its connection is registered; the
    // server side's handle goes to proxy when asked for.
    std::unique_ptr<Client> connect(Ornal::Net::WebSocketProxy* proxy = nullptr);
    void setManager(Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager);
    // Called from the server thread.
    void accepted(const Ornal::Net::WebSocketProxy& proxy);
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Ornal::Net::WebSocketProxy> m_accepted;
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> m_manager;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// A service "svc" kept in memory: elements by resource, each a JSON object
// with "id", "uri" and further members. Elements of a resource are listed in
// id order. Thread-safe; counts its loads and can be made to fail them.
class MemoryTrigger : public Ornal::Service::SubscriptionTrigger {
public:
    bool fetchData(const Ornal::Service::SubscriptionRequest& subscription,
                   Ornal::Command::WebSocketResponseObject& response) const override;
    void checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;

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
};

// Element ids of the data model are UUIDs: the n-th one.
std::string uuid(int n);
// An "$offset" whose element updates are error answers (beyond the data).
extern const char* const kOutsideOffset;

// {"a": 1} style objects from text.
Poco::JSON::Object::Ptr json(const std::string& text);

}  // namespace ornal_service_test

#endif
