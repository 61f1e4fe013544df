#ifndef ORNAL_SERVICE_TEST_WEBSOCKETTESTSERVER_H
#define ORNAL_SERVICE_TEST_WEBSOCKETTESTSERVER_H

// Real WebSocket connections on loopback for the subscription tests and fuzz
// targets: a Poco HTTP server that upgrades every request and hands the
// connection to a WebSocket connection manager, and Poco clients that read
// what the server writes.

#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/WebsocketConnectionManager.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ornal_service_test {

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
    // Ends a receive under way on another thread at once (it returns
    // empty), and every later one; unlike close, safe while one runs.
    void shutdown();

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
    // Connections from now on get a record in clients, as the framework's
    // accept makes one, owned by uid.
    void recordConnectionsIn(Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients, uint32_t uid);
    // Called from the server thread: the serial of the record made for the
    // connection a request came on (0 without one).
    uint64_t record(const Poco::Net::HTTPServerRequest& request);
    void accepted(const Ornal::Net::WebSocketProxy& proxy);
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_acceptedCount = 0;
    bool m_waiting = false;
    Ornal::Net::WebSocketProxy m_accepted{nullptr, nullptr};
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> m_manager;
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> m_clients;
    uint32_t m_uid = 0;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

}  // namespace ornal_service_test

#endif
