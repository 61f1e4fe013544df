/*
 * Runs HTTP servers on the loopback address inside the test process and gives tests raw sockets,
 * log checks and Python clients to probe them with. HostEnvironment ties a dispatcher to the C
 * host and publishes it in the process-wide locator; its destructor undoes this. RunningServer
 * starts a factory, then keeps the port that was bound, which url and the Python scripts need.
 * EchoRequestHandlerFactory picks a CommandHandler or an EchoHandler by its commands flag, and
 * both ask the CORS handler first when one is set.
 */
#include "ServerTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"
#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/HTTPCacheHandler.h"
#include "Ornal/Net/OrnalHttpCacheHandler.h"
#include "Ornal/Net/ServerSocket.h"
#include "Ornal/Net/WebsocketConnectionManager.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ornal_net_test {

int connectTo(unsigned short port, int receiveBuffer) {
    // Close-on-exec keeps the descriptor out of Python processes started meanwhile; an inherited
    // copy would hold the connection open after the test closed its own.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // TCP settles its window scaling in the handshake, so a buffer size set after the connect
    // would come too late to shape it.
    if (receiveBuffer != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool peerClosed(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte = 0;
    // A waiting byte is consumed. One byte read gives false, an orderly end (0) gives true, and so
    // does a failure such as ECONNRESET; only the 20 s time-out is told apart from the other
    // errors.
    const ssize_t count = ::recv(fd, &byte, 1, 0);
    // A time-out is a peer that stayed, not one that closed.
    return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The host is registered and its client data answer set before events start, and the dispatcher is
// published last, so whoever finds it in the locator finds it connected. The checks are EXPECT
// because gtest's ASSERT macros cannot be used in a constructor.
HostEnvironment::HostEnvironment(uint32_t clientType)
    : dispatcher(new OEMInterface::OEMDispatcher), host(ornal_testhost::makeHost()) {
    EXPECT_EQ(0, ornal_testhost_register(host.get(), dispatcher.get(), -1));
    ornal_testhost_answer_client_data(host.get(), true, clientType);
    EXPECT_TRUE(ornal_testhost_start_events(host.get(), dispatcher.get()));
    Logging::Log::ConfigureLogging("test");
    Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
    // The Any holds a SharedPtr, so the locator shares ownership of the dispatcher until the entry
    // is erased under the same type key.
    ApplicationServices::getLocator()->insert(&typeid(OEMInterface::OEMDispatcher), Poco::Any(dispatcher));
}

// Teardown runs against the order of use: both managers leave the locator while dispatcher and
// host still work, then queued log lines are delivered, then the host is unregistered.
// Unregistering needs both raw pointers, so neither object may be released before it.
HostEnvironment::~HostEnvironment() {
    ServiceLocator* locator = ApplicationServices::getLocator();
    locator->erase(&typeid(Ornal::Net::WebsocketConnectionManager));
    locator->erase(&typeid(Ornal::Net::ClientConnectionManager));
    locator->erase(&typeid(OEMInterface::OEMDispatcher));
    flushLog();
    ornal_testhost_unregister(host.get(), dispatcher.get(), -1);
    host.reset();
    dispatcher = nullptr;
}

bool HostEnvironment::waitLog(const std::string& fragment, unsigned timeoutMs) const {
    return ornal_testhost_wait_log(host.get(), fragment.c_str(), timeoutMs);
}

void HostEnvironment::flushLog() {
    // The counter is shared by all environments of the process, so a marker is not reused: the
    // first flush waits for "flush marker 1", the next for "flush marker 2". A fixed text would
    // already be matched by an earlier flush.
    static std::atomic<int> markers{0};
    const std::string marker = "flush marker " + std::to_string(++markers);
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_TRACE, marker.c_str());
    EXPECT_TRUE(waitLog(marker)) << marker;
}

std::vector<std::string> HostEnvironment::logsWith(const std::string& fragment) const {
    std::vector<std::string> texts;
    OrnalHostCall call;
    // The index counts log calls from 0 until the host has no further one. The text is copied
    // because call is filled anew in each round.
    for (std::size_t i = 0; ornal_testhost_get_call(host.get(), ORNAL_CB_LOG_MESSAGE, i, &call); ++i) {
        if (std::string(call.text).find(fragment) != std::string::npos) {
            texts.emplace_back(call.text);
        }
    }
    return texts;
}

void HostEnvironment::raiseEvent(int32_t type, const char* address) const {
    Ornal_Ifc_IPAdapter_t adapter{address};
    // A null address is passed on as no adapter at all, not as an adapter with a null field. The
    // adapter lives on this stack frame.
    ornal_testhost_raise_event(host.get(), type, address != nullptr ? &adapter : nullptr);
}

void HostEnvironment::unpublishDispatcher() const {
    // Only the locator's entry goes; the dispatcher member still holds the object.
    ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher));
}

void EchoHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    // When the CORS handler returns false nothing is sent here, so the answer is left to it.
    if (m_cors != nullptr && !m_cors->handleRequest(request, response)) {
        return;
    }
    if (request.getURI() == "/throw") {
        throw Poco::IllegalStateException("handler failure");
    }
    if (request.getURI() == "/page" && !m_page.empty()) {
        response.setContentType("text/html");
        response.sendBuffer(m_page.data(), m_page.size());
        return;
    }
    std::string body;
    Poco::StreamCopier::copyToString(request.stream(), body);
    Poco::JSON::Object answer;
    answer.set("method", request.getMethod());
    answer.set("body", body);
    answer.set("client", request.clientAddress().toString());
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients =
        ApplicationServices::getService<Ornal::Net::ClientConnectionManager>();
    Ornal::Net::ClientConnectionInformation info;
    // Without a manager, or for a connection it does not know, these five keys are absent from the
    // answer, which a test can tell from empty values.
    if (clients && clients->getClientInfo(Ornal::Net::ClientConnectionManager::connectionOf(request), info)) {
        answer.set("swid", info.swid);
        answer.set("identified", info.peerIdentified);
        answer.set("uid", info.peerUid);
        answer.set("type", info.clientType);
        answer.set("id", info.id);
    }
    std::ostringstream text;
    answer.stringify(text);
    response.setContentType("application/json");
    // Both temporary strings live until the call ends, so the pointer taken from the first stays
    // valid while the buffer is sent.
    response.sendBuffer(text.str().data(), text.str().size());
}

void CommandHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (m_cors != nullptr && !m_cors->handleRequest(request, response)) {
        return;
    }
    Ornal::Net::HTTPEncoderDecoder coder(request, response);
    if (Ornal::Net::HTTPCacheHandler::checkRequestHeader(request)) {
        ORNAL_LOG_WARNING("HTTP Cache Requests are only allowed for GET and HEAD requests.");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PRECONDITION_FAILED);
        response.send();
        return;
    }
    Ornal::Command::HttpResponse answer;
    try {
        Ornal::Command::HttpRequest command(request, coder);
        Poco::SharedPtr<Poco::JSON::Object> body = new Poco::JSON::Object;
        body->set("echo", command.getMessage());
        body->set("path", request.getURI());
        body->set("timestamp", Poco::Timestamp().epochMicroseconds());
        answer.setDataFromObject(body);
    } catch (const Ornal::Net::ContentTooLargeException&) {
        // The first matching catch wins, so this one stands before the general Poco handler, which
        // answers 400.
        answer = Ornal::Command::HttpResponse::createError(Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, "");
    } catch (const Poco::Exception&) {
        answer = Ornal::Command::HttpResponse::createError(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "");
    }
    const bool read = request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET ||
                      request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    // Only a successful GET or HEAD reaches the entity-tag check. When it returns true, the
    // response goes out as the check left it, without the body held in answer.
    if (read && answer.isSuccess() && Ornal::Net::OrnalHttpCacheHandler::handleRequest(request, response, answer)) {
        response.send();
        return;
    }
    answer.send(response, coder, request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
}

Poco::Net::HTTPRequestHandler* EchoRequestHandlerFactory::createHttpRequestHandler() {
    if (commands) {
        return new CommandHandler(cors.get());
    }
    // The handler borrows the CORS pointer and keeps a reference to page, so this factory must
    // outlive it and page must not change while requests are served.
    return new EchoHandler(cors.get(), page);
}

Poco::Net::ServerSocket* TestServerFactory::createServerSocket(const std::string& host, unsigned short /*port*/) {
    // Port 0 asks the kernel for a free port, and the bound socket tells which: if it picks 40123,
    // port() returns 40123. On a null socket m_port stays as it was.
    Poco::Net::ServerSocket* socket = HTTPServerFactory::createServerSocket(host, 0);
    if (socket != nullptr) {
        m_port = socket->address().port();
    }
    return socket;
}

RunningServer::RunningServer(Ornal::Net::HTTPServerFactory::Parameter parameter)
    : handlers(new EchoRequestHandlerFactory) {
    factory = std::make_unique<TestServerFactory>(parameter, handlers);
    EXPECT_TRUE(factory->startup());
    // Read only after startup, because port() is 0 until a socket has been created. A failed
    // startup is recorded but does not end the constructor.
    port = factory->port();
}

RunningServer::~RunningServer() {
    if (factory) {
        factory->shutdown();
    }
    factory.reset();
}

std::string RunningServer::url(const std::string& path) const {
    return "http://[::1]:" + std::to_string(port) + path;
}

std::string RunPythonWithPort(const std::string& script, unsigned short port) {
    return lumo_test::RunPython("PORT = " + std::to_string(port) + "\n" + script);
}

}  // namespace ornal_net_test
