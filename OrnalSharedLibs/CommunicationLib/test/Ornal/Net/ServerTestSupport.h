#ifndef ORNAL_NET_TEST_SERVERTESTSUPPORT_H
#define ORNAL_NET_TEST_SERVERTESTSUPPORT_H

// What the server tests share: an OEM dispatcher published in the service
// locator with the C test host behind it (framework log lines at trace level
// reach the host), a server factory that listens on a port the kernel picks,
// and a service handler that answers with what the server knows of the
// request.

#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Net/CorsRequestHandler.h"
#include "Ornal/Net/HTTPServerFactory.h"
#include "Ornal/Net/RequestHandlerFactoryBase.h"
#include "ornal_testhost/TestHost.h"
#include "ornal_testhost/TestHostPtr.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ornal_net_test {

constexpr unsigned kWaitMs = 20000;

using ornal_testhost::HostPtr;

// A plain TCP connection to [::1]:port; -1 when refused. A receive buffer
// size other than 0 is set before the connect (a small one makes an answer
// nobody reads hold the server's write).
int connectTo(unsigned short port, int receiveBuffer = 0);
// Waits (generously) for the peer to close; false when it sent data or stayed.
bool peerClosed(int fd);

// The host side of a test: dispatcher in the locator, host registered for
// every callback and answering client data with the given type.
class HostEnvironment {
public:
    explicit HostEnvironment(uint32_t clientType = 1);
    ~HostEnvironment();

    bool waitLog(const std::string& fragment, unsigned timeoutMs = kWaitMs) const;
    // Every log line queued so far has reached the host afterwards.
    void flushLog();
    std::vector<std::string> logsWith(const std::string& fragment) const;
    void raiseEvent(int32_t type, const char* address) const;
    // Takes the dispatcher out of the locator (and puts it back).
    void unpublishDispatcher() const;

    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher;
    HostPtr host;
};

// The service's handler: "/throw" throws, "/page" is answered with the page
// when one is given, everything else is answered 200 with a JSON object
// naming method, body, client and what the client connection manager holds
// for the connection.
class EchoHandler : public Poco::Net::HTTPRequestHandler {
public:
    EchoHandler(const Ornal::Net::CorsRequestHandler* cors, const std::string& page) : m_cors(cors), m_page(page) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    const Ornal::Net::CorsRequestHandler* m_cors;
    const std::string& m_page;
};

// The road of a REST request through the framework's commands: CORS first,
// content coding, entity-tag preconditions, the request command (413 for a
// body beyond its cap), an answer {"echo": body, "timestamp": now} and the
// entity-tag check before the response command is sent.
class CommandHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit CommandHandler(const Ornal::Net::CorsRequestHandler* cors) : m_cors(cors) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    const Ornal::Net::CorsRequestHandler* m_cors;
};

class EchoRequestHandlerFactory : public Ornal::Net::RequestHandlerFactoryBase {
public:
    Poco::Net::HTTPRequestHandler* createHttpRequestHandler() override;
    // Asked first by every HTTP request when set.
    std::shared_ptr<Ornal::Net::CorsRequestHandler> cors;
    // Requests go through the framework's commands (CommandHandler).
    bool commands = false;
    // An HTML page served at "/page" (set before requests come).
    std::string page;
};

// Listens on a port the kernel picks (the parameter's port is ignored).
class TestServerFactory : public Ornal::Net::HTTPServerFactory {
public:
    using HTTPServerFactory::HTTPServerFactory;
    using HTTPServerFactory::setConnectionSeam;
    using HTTPServerFactory::setStopSeam;
    unsigned short port() const { return m_port.load(); }

protected:
    Poco::Net::ServerSocket* createServerSocket(const std::string& host, unsigned short port) override;

private:
    std::atomic<unsigned short> m_port{0};
};

// A started factory on "::1" with an echo handler factory.
struct RunningServer {
    explicit RunningServer(Ornal::Net::HTTPServerFactory::Parameter parameter = {});
    ~RunningServer();
    std::string url(const std::string& path = "/") const;

    Poco::SharedPtr<EchoRequestHandlerFactory> handlers;
    std::unique_ptr<TestServerFactory> factory;
    unsigned short port;
};

// Runs a python script with the port of the server as PORT; returns stdout.
std::string RunPythonWithPort(const std::string& script, unsigned short port);

}  // namespace ornal_net_test

#endif
