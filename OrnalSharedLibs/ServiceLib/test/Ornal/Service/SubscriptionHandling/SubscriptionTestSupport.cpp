#include "SubscriptionTestSupport.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>

#include <cstdio>
#include <thread>

namespace ornal_service_test {

using Ornal::Net::WebSocketProxy;
using Ornal::Net::WebsocketConnectionManager;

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

Client::Client(std::unique_ptr<Poco::Net::WebSocket> socket) : m_socket(std::move(socket)) {}

void Client::send(const std::string& text) {
    m_socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
}

std::string Client::receive(std::chrono::milliseconds timeout) {
    if (!m_socket) {
        return {};
    }
    m_socket->setReceiveTimeout(Poco::Timespan(static_cast<long>(timeout.count()) * 1000));
    try {
        Poco::Buffer<char> buffer(0);
        for (;;) {
            int flags = 0;
            buffer.resize(0);
            const int n = m_socket->receiveFrame(buffer, flags);
            if (n <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                return {};
            }
            if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_TEXT) {
                return std::string(buffer.begin(), buffer.size());
            }
            if (n == 0 && flags == 0) {
                return {};
            }
        }
    } catch (const Poco::Exception&) {
        return {};
    }
}

std::vector<std::string> Client::drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> frames;
    for (std::string frame = receive(quiet); !frame.empty(); frame = receive(quiet)) {
        frames.push_back(frame);
    }
    return frames;
}

void Client::close() {
    if (m_socket) {
        try {
            m_socket->shutdown();
            m_socket->close();
        } catch (const Poco::Exception&) {
        }
        m_socket.reset();
    }
}

namespace {

class UpgradeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit UpgradeHandler(WebsocketServer& server) : m_server(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
        Poco::SharedPtr<WebsocketConnectionManager> manager = m_server.manager();
        m_server.accepted(manager->addConnection(socket, 0));
    }

private:
    WebsocketServer& m_server;
};

class UpgradeFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit UpgradeFactory(WebsocketServer& server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new UpgradeHandler(m_server);
    }

private:
    WebsocketServer& m_server;
};

}  // namespace

WebsocketServer::WebsocketServer(Poco::SharedPtr<WebsocketConnectionManager> manager) : m_manager(std::move(manager)) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("[::1]:0"));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new UpgradeFactory(*this), socket, params);
    m_server->start();
}

WebsocketServer::~WebsocketServer() {
    m_server->stopAll(true);
}

unsigned short WebsocketServer::port() const {
    return m_server->port();
}

void WebsocketServer::setManager(Poco::SharedPtr<WebsocketConnectionManager> manager) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_manager = std::move(manager);
}

Poco::SharedPtr<WebsocketConnectionManager> WebsocketServer::manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_manager;
}

void WebsocketServer::accepted(const WebSocketProxy& proxy) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(proxy);
    }
    m_changed.notify_all();
}

std::unique_ptr<Client> WebsocketServer::connect(WebSocketProxy* proxy) {
    Poco::Net::HTTPClientSession session("::1", port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    std::size_t before;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        before = m_accepted.size();
    }
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_accepted.size() > before; })) {
        throw Poco::TimeoutException("connection not accepted");
    }
    // Connections are made one at a time, so the newest is this client's.
    if (proxy != nullptr) {
        *proxy = m_accepted.back();
    }
    return std::make_unique<Client>(std::move(socket));
}

const char* const kOutsideOffset = "99";

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

Poco::JSON::Object::Ptr json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

bool MemoryTrigger::fetchData(const Ornal::Service::SubscriptionRequest& subscription,
                              Ornal::Command::WebSocketResponseObject& response) const {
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
    if (path.getCharacteristic() == Ornal::Command::UrlPath::ELEMENT) {
        const std::vector<std::string> offsets = path.getQueryParameters("$offset");
        if (!offsets.empty() && offsets.front() == kOutsideOffset) {
            response.setError(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Subscriptions are not allowed with invalid offset.");
            return true;
        }
        if (resource == m_resources.end() || resource->second.count(path.getElement()) == 0) {
            return false;
        }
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
    if (path.getCharacteristic() != Ornal::Command::UrlPath::ROOT && path.getService() != "svc") {
        payload.subscription.cancel(Ornal::Service::SubscriptionNotFound, "service not found");
    }
}

void MemoryTrigger::put(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members) {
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

void MemoryTrigger::change(const std::string& resource, const std::string& id, const Poco::JSON::Object::Ptr& members) {
    put(resource, id, members);
    changedElement(Ornal::Command::HttpRequest::REQUEST_POST, "svc", resource, id, members.get());
}

}  // namespace ornal_service_test
