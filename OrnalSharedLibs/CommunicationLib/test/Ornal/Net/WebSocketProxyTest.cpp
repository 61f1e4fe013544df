/*
 * Checks the handle that manager->addConnection returns for a WebSocket: its equality and order,
 * the addresses it keeps, and what it does without a socket. The tests register client ends of
 * connections to their own server, so the peer a handle reports is that server. Registration rules
 * are checked too: a socket is accepted once, and short ping time-outs are raised.
 */
#include "Ornal/Net/WebSocketProxy.h"

#include "WebsocketTestSupport.h"
#include "lumo_test/SimProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

namespace ornal_net_test {
namespace {

using Ornal::Net::WebSocketProxy;

class WebSocketProxyTest : public WebsocketServerTest {
protected:
    // A client end of a WebSocket to the test server.
    Poco::SharedPtr<Poco::Net::WebSocket> connect() {
        Poco::Net::HTTPClientSession session("::1", server->port);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        // The session ends with this function, but the WebSocket has taken over its connection and
        // stays open.
        return new Poco::Net::WebSocket(session, request, response);
    }
};

TEST_F(WebSocketProxyTest, HandlesOfOneSocketAreEqualAndKeepTheirAddresses) {
    Poco::SharedPtr<Poco::Net::WebSocket> socket = connect();
    const WebSocketProxy handle = manager->addConnection(socket, 0);
    const WebSocketProxy copy(handle);  // NOLINT: the copy is the point
    EXPECT_TRUE(handle == copy);
    EXPECT_FALSE(handle < copy);
    EXPECT_FALSE(copy < handle);
    // Copying a Poco socket makes a second object on the same underlying connection, and the
    // handle compares by that connection, not by the object's address.
    const Poco::Net::WebSocket sharing(*socket);
    EXPECT_TRUE(handle == sharing);
    const Poco::Net::SocketAddress peer = handle.peerAddress();
    EXPECT_EQ(server->port, peer.port());

    Poco::SharedPtr<Poco::Net::WebSocket> other = connect();
    const WebSocketProxy otherHandle = manager->addConnection(other, 0);
    EXPECT_FALSE(handle == otherHandle);
    // For two different sockets exactly one direction may hold, as ordered containers need.
    EXPECT_NE(handle < otherHandle, otherHandle < handle);

    EXPECT_TRUE(copy.socket() == handle.socket());
    WebSocketProxy closing(handle);
    EXPECT_TRUE(closing.shutdown());
    // ASSERT, because the next line indexes the first close reason, which does not exist until the
    // close was reported.
    ASSERT_TRUE(recorder.waitClosed(1));
    EXPECT_EQ("normal shutdown", recorder.closeReasons()[0]);
    socket->close();
    EXPECT_EQ(peer, handle.peerAddress());  // taken when the handle was made
    EXPECT_FALSE(closing.shutdown());        // no longer registered
}

TEST_F(WebSocketProxyTest, AHandleWithoutSocketRefusesWritesAndShutdowns) {
    // With no socket, shutdown reports false while write throws: a caller can ignore a needless
    // shutdown but not a lost message.
    WebSocketProxy empty(nullptr, manager.get());
    EXPECT_FALSE(empty.shutdown());
    EXPECT_THROW(empty.write("x"), Poco::NullPointerException);
    Poco::SharedPtr<Poco::Net::WebSocket> socket = connect();
    EXPECT_THROW((void)(empty == *socket), Poco::NullPointerException);
    // Two handles without sockets are equal even though their managers differ.
    EXPECT_TRUE(empty == WebSocketProxy(nullptr, nullptr));
    EXPECT_EQ(Poco::Net::SocketAddress(), empty.address());
}

TEST_F(WebSocketProxyTest, ASocketIsRegisteredOnceAndPingTimeoutsHaveAFloor) {
    Poco::SharedPtr<Poco::Net::WebSocket> socket = connect();
    // The 30 ms asked for lie below the floor of 50 ms, so the timer runs with 50, as the log
    // lines below confirm.
    manager->addConnection(socket, 30);
    EXPECT_THROW(manager->addConnection(socket, 0), Poco::Net::ConnectionRefusedException);
    EXPECT_TRUE(env.waitLog("Double registration of web socket source detected with address: "));
    EXPECT_TRUE(env.waitLog("Websocket Ping timeout of 30 ms is smaller 50 ms, value changed to 50 ms"));
    EXPECT_TRUE(env.waitLog("TimeoutBeforePing timer updated to 50 ms"));
    Poco::SharedPtr<Poco::Net::WebSocket> empty;
    EXPECT_THROW(manager->addConnection(empty, 0), Poco::NullPointerException);
    // This socket was never registered, so there is nothing to remove and the result is false, not
    // an exception.
    EXPECT_FALSE(manager->removeConnection(*connect(), Ornal::Net::WebsocketConnectionManager::Unbind));
}

}  // namespace
}  // namespace ornal_net_test
