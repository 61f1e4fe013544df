/*
 * Checks when a server admits a further WebSocket from a client that already holds one. The
 * fixtures make the test host answer a chosen client type and one client id for every connection,
 * so separate Python connections count as one client. The parameterised suites compare limited
 * types, refused with 409, with unlimited ones. The admission tests change the host's answers
 * while the server runs, and cover unknown peers, a second server port and missing client
 * information.
 */
#include "Ornal/Net/WebSocketGenericRequestHandler.h"

#include "Global/ServiceLocator.h"
#include "WebsocketTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <mutex>

namespace ornal_net_test {
namespace {

using Ornal::Net::WebSocketGenericRequestHandler;

// Two WebSockets of one client (the host answers the same client id for
// every connection); prints what the second upgrade got. Python lines in
// between run after the first connection is open.
std::string secondConnection(const std::string& between = std::string()) {
    // The text of between lands inside the coroutine, so its lines need four spaces of indentation
    // and may use await on first. The first connection stays open until the second attempt has
    // ended; otherwise there would be nothing to count against it.
    return R"(
async def main():
    first = await websockets.connect(URL)
)" + between + R"(
    try:
        second = await websockets.connect(URL)
        print("admitted")
        await second.close()
    except websockets.exceptions.InvalidStatusCode as refused:
        print(refused.status_code)
    await first.close()
asyncio.run(main())
)";
}

class LimitedClientTest : public WebsocketServerTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // The base class builds env with the client type first, so the host exists when the id is set.
    // Each type in the suite gets its own environment and server.
    LimitedClientTest() : WebsocketServerTest(GetParam()) { ornal_testhost_answer_client_value(env.host.get(), 77); }
};

TEST_P(LimitedClientTest, ASecondWebSocketOfTheSameClientIsRefusedWith409) {
    EXPECT_EQ("409\n", runClient(secondConnection()));
    EXPECT_TRUE(env.waitLog(" already has an open websocket connection. Connection refused."));
    // The library's exception gives only the status code, so a raw upgrade is made to see the
    // whole status line with its reason phrase.
    const std::string reason = RunPythonWithPort(std::string(kPythonClient) + R"(
import http.client
async def main():
    first = await websockets.connect(URL)
    try:
        raw()
    except RuntimeError as refused:
        print(refused)
    await first.close()
asyncio.run(main())
)",
                                                 server->port);
    EXPECT_EQ("HTTP/1.1 409 Dude, the highlander principle applies.. I warned you.\n", reason);
}

// Internal clients and, unlike the unlimited proxies, system-external ones.
INSTANTIATE_TEST_SUITE_P(ClientTypes, LimitedClientTest, ::testing::Values(0u, 1u, 2u, 5u));

class UnlimitedClientTest : public WebsocketServerTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    UnlimitedClientTest() : WebsocketServerTest(GetParam()) {
        ornal_testhost_answer_client_value(env.host.get(), 77);
    }
};

// The same script and the same shared id as for the limited types, so the client type alone makes
// the difference.
TEST_P(UnlimitedClientTest, ProxyAndContainerApplicationsHoldAnyNumberOfWebSockets) {
    EXPECT_EQ("admitted\n", runClient(secondConnection()));
}

INSTANTIATE_TEST_SUITE_P(ClientTypes, UnlimitedClientTest, ::testing::Values(3u, 4u));

class AdmissionTest : public WebsocketServerTest {
protected:
    // Type 3 is unlimited, so connections a test opens during its preparation are not refused.
    // Tests switch to type 1 when the limit should apply.
    AdmissionTest() : WebsocketServerTest(3) {}
};

// Connections whose peers the client connection manager does not know (here:
// client ends registered with the manager, before and after the client's own
// connection) say nothing about the new client: they are passed over, and
// the client's own connection still counts.
TEST_F(AdmissionTest, ConnectionsOfUnknownPeersDoNotOpenTheLimit) {
    // Ten client ends are registered before the client's first connection and twenty after it, so
    // a search that stopped at an unknown peer would miss the client's own connection from either
    // side.
    std::vector<Poco::SharedPtr<Poco::Net::WebSocket>> clientEnds;
    std::mutex mutex;
    const auto addClientEnds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // The session may go at the end of each round: the WebSocket has taken over its
            // connection.
            Poco::Net::HTTPClientSession session("::1", server->port);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
            Poco::Net::HTTPResponse response;
            Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(session, request, response);
            manager->addConnection(socket, 0);
            // This lambda runs on the test's thread and also in the data handler while that thread
            // waits for the script, so the list needs the lock.
            std::lock_guard<std::mutex> lock(mutex);
            clientEnds.push_back(socket);
        }
    };
    addClientEnds(10);
    ornal_testhost_answer_client_data(env.host.get(), true, 1);
    ornal_testhost_answer_client_value(env.host.get(), 77);
    // The script sends "ready" once its first connection is open. The host's answers become
    // unlimited for the twenty extra ends and go back to type 1 and id 77 before "go" is written,
    // because the script opens its second connection on receiving it.
    recorder.m_onData = [&](const Ornal::Net::WebsocketDataEventPayload& payload) {
        ornal_testhost_answer_client_data(env.host.get(), true, 3);  // the client ends are unlimited
        ornal_testhost_answer_client_value(env.host.get(), 0);
        addClientEnds(20);
        ornal_testhost_answer_client_data(env.host.get(), true, 1);
        ornal_testhost_answer_client_value(env.host.get(), 77);
        payload.proxy->write("go");
    };
    EXPECT_EQ("409\n", runClient(secondConnection(R"(
    await first.send("ready")
    await asyncio.wait_for(first.recv(), 30)
)")));
    // The handler captures locals of this test by reference, so it is detached before they go. The
    // 30 client ends are then unregistered while their sockets still exist.
    recorder.m_onData = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& socket : clientEnds) {
        manager->removeConnection(*socket, Ornal::Net::WebsocketConnectionManager::Unbind);
    }
}

TEST_F(AdmissionTest, TheSameClientOnAnotherServerPortIsAdmitted) {
    // A second server in the same process shares the locator's managers but has its own port. The
    // limit holds per server port, so one client may have a connection on each.
    RunningServer second;
    ornal_testhost_answer_client_data(env.host.get(), true, 1);
    ornal_testhost_answer_client_value(env.host.get(), 77);
    EXPECT_EQ("admitted\n", RunPythonWithPort(std::string(kPythonClient) + "OTHER = " +
                                                  std::to_string(second.port) + R"(
async def main():
    first = await websockets.connect(URL)
    other = await websockets.connect("ws://[::1]:%d/" % OTHER)
    print("admitted")
    await other.close()
    await first.close()
asyncio.run(main())
)",
                                              server->port));
}

TEST_F(AdmissionTest, AnUpgradeWithoutClientInformationIsAnswered500) {
    // Removed while the server is already running, so the upgrade itself meets the gap and has to
    // answer with a status instead of ending the connection silently.
    ApplicationServices::getLocator()->erase(&typeid(Ornal::Net::ClientConnectionManager));
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error\n", runClient(R"(
try:
    raw()
except RuntimeError as refused:
    print(refused)
)"));
    EXPECT_TRUE(env.waitLog("Client connection information not available"));
    EXPECT_THROW(WebSocketGenericRequestHandler(nullptr), Poco::NullPointerException);
}

}  // namespace
}  // namespace ornal_net_test
