#include "Ornal/Net/WebsocketConnectionManager.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Net/WebSocketGenericRequestHandler.h"
#include "Ornal/Net/WebsocketDataObjectSplitter.h"
#include "WebsocketTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Delegate.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ornal_net_test {
namespace {

using Ornal::Net::WebSocketProxy;
using Ornal::Net::WebsocketConnectionManager;
using Ornal::Net::WebsocketDataEventPayload;
using Ornal::Net::WebsocketDataObjectSplitter;

class WebsocketConnectionManagerTest : public WebsocketServerTest {};

TEST_F(WebsocketConnectionManagerTest, SeveralObjectsInOneFrameReachTheListenersOneByOneThroughTheSplitter) {
    WebsocketDataObjectSplitter splitter;
    EventRecorder pieces;
    manager->m_dataEvent += Poco::delegate(&splitter, &WebsocketDataObjectSplitter::onDataBlockAvailable);
    splitter.m_dataEvent += Poco::delegate(&pieces, &EventRecorder::onData);
    EXPECT_EQ("sent\n", runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send('{"a":1}\n{"b":2}\r\n\n{"c":3}')
        await asyncio.sleep(0.2)
    print("sent")
asyncio.run(main())
)"));
    ASSERT_TRUE(pieces.waitData(3));
    const auto received = pieces.data();
    EXPECT_EQ("{\"a\":1}", received[0].data);
    EXPECT_EQ("{\"b\":2}", received[1].data);
    EXPECT_EQ("{\"c\":3}", received[2].data);
    EXPECT_EQ(0x81, received[2].flags);
    manager->m_dataEvent -= Poco::delegate(&splitter, &WebsocketDataObjectSplitter::onDataBlockAvailable);
}

TEST_F(WebsocketConnectionManagerTest, FragmentsArriveAsTheirOwnEventsWithTheirFlags) {
    runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(['{"a":', '12', '}'])
        await asyncio.sleep(0.2)
asyncio.run(main())
)");
    ASSERT_TRUE(recorder.waitData(3));
    const auto received = recorder.data();
    EXPECT_EQ("{\"a\":", received[0].data);
    EXPECT_EQ(0x01, received[0].flags);
    EXPECT_EQ("12", received[1].data);
    EXPECT_EQ(0x00, received[1].flags);
    EXPECT_EQ("}", received[2].data);
    EXPECT_EQ(0x00, received[2].flags);
}

TEST_F(WebsocketConnectionManagerTest, PingsAreAnsweredWithTheirPayloadAndWritesLeaveInOrder) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) {
        const WebSocketProxy kept = *payload.proxy;  // a handler keeps a copy, not the pointer
        for (int i = 0; i < 20; ++i) {
            kept.write(payload.data + ":" + std::to_string(i));
        }
    };
    EXPECT_EQ("pong ok\npong ok\nin order\n", runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        for payload in (b"abc", b""):
            waiter = await ws.ping(payload)
            await asyncio.wait_for(waiter, 20)
            print("pong ok")
        await ws.send("m")
        got = [await asyncio.wait_for(ws.recv(), 20) for i in range(20)]
        print("in order" if got == ["m:%d" % i for i in range(20)] else got)
asyncio.run(main())
)"));
    env.flushLog();
    EXPECT_FALSE(env.logsWith("WebSocket PING was received with data: 3 bytes").empty());
}

TEST_F(WebsocketConnectionManagerTest, ACloseFromThePeerIsAnsweredAndAnAbruptEndIsNoticed) {
    EXPECT_EQ("1000\n", runClient(R"(
async def main():
    ws = await websockets.connect(URL)
    await ws.close(code=1001, reason="going")
    print(ws.close_code)
asyncio.run(main())
)"));
    ASSERT_TRUE(recorder.waitClosed(1));
    EXPECT_EQ("normal shutdown", recorder.closeReasons()[0]);
    runClient(R"(
s = raw()
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
)");
    ASSERT_TRUE(recorder.waitClosed(2));
    EXPECT_EQ("cycle timeout", recorder.closeReasons()[1]);
}

// A peer that stops in the middle of a frame holds the one reactor thread
// only as long as the receive time-out, then it is removed and the others
// are served again.
TEST_F(WebsocketConnectionManagerTest, AHalfFrameTimesOutWithoutStallingOtherConnections) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) { payload.proxy->write("echo " + payload.data); };
    EXPECT_EQ("echo after\n", runClient(R"(
stalled = raw()
send_frame(stalled, 1, b"0123456789", length=100)   # announces 100 bytes, sends 10
start = time.time()
other = raw()
send_frame(other, 1, b"after")
flags, payload = read_frame(other)
print(payload.decode())
)"));
    ASSERT_TRUE(recorder.waitClosed(1));
    EXPECT_EQ("cycle timeout", recorder.closeReasons()[0]);
    EXPECT_TRUE(env.waitLog("Some exception has been thrown while reading from websocket. Exception: Timeout"));
}

TEST_F(WebsocketConnectionManagerTest, AFrameLargerThanEverReadIsRefusedAndTheConnectionRemoved) {
    EXPECT_EQ("closed\n", runClient(R"(
s = raw()
send_frame(s, 1, b"x" * 1000, length=3000000)
s.settimeout(20)
try:
    while read_frame(s) is not None:
        pass
except ConnectionResetError:
    pass
print("closed")
)"));
    ASSERT_TRUE(recorder.waitClosed(1));
    EXPECT_EQ("", recorder.closeReasons()[0]);
    EXPECT_TRUE(env.waitLog("Some exception has been thrown while reading from websocket. Exception: "));
}

TEST_F(WebsocketConnectionManagerTest, AFrameWithinTheReceiveBufferArrivesWhole) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) {
        payload.proxy->write(std::to_string(payload.data.size()));
    };
    EXPECT_EQ("150000\n", runClient(R"(
s = raw()
send_frame(s, 1, b"y" * 150000)
print(read_frame(s)[1].decode())
)"));
}

// Registers every upgrade with a short ping time-out.
class ShortPingFactory : public EchoRequestHandlerFactory {
public:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(WebsocketConnectionManager& manager) : m_manager(manager) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
            m_manager.addConnection(socket, 200);
        }

    private:
        WebsocketConnectionManager& m_manager;
    };
    Poco::Net::HTTPRequestHandler* createWebsocketRequestHandler() override {
        loadPrerequisite();
        return new Handler(*m_websocketConnectionManager);
    }
};

TEST_F(WebsocketConnectionManagerTest, APeerThatIgnoresPingsIsPingedTwiceAndThenClosed) {
    server.reset();
    auto handlers = Poco::SharedPtr<ShortPingFactory>(new ShortPingFactory);
    TestServerFactory factory(Ornal::Net::HTTPServerFactory::Parameter(), handlers);
    ASSERT_TRUE(factory.startup());
    const std::string output = RunPythonWithPort(std::string(kPythonClient) + R"(
s = raw()
opcodes = []
while True:
    frame = read_frame(s)
    if frame is None:
        break
    opcodes.append(frame[0] & 0x0F)
    if frame[0] & 0x0F == 8:
        break
print(opcodes)
)",
                                                 factory.port());
    EXPECT_EQ("[9, 9, 8]\n", output);
    ASSERT_TRUE(recorder.waitClosed(1));
    EXPECT_EQ("PONG timeout", recorder.closeReasons()[0]);
    EXPECT_TRUE(env.waitLog("TimeoutBeforePing timer updated to 200 ms"));
    EXPECT_TRUE(env.waitLog(" because of timeout."));
    factory.shutdown();
}

TEST_F(WebsocketConnectionManagerTest, APeerThatAnswersPingsStaysConnected) {
    server.reset();
    auto handlers = Poco::SharedPtr<ShortPingFactory>(new ShortPingFactory);
    TestServerFactory factory(Ornal::Net::HTTPServerFactory::Parameter(), handlers);
    ASSERT_TRUE(factory.startup());
    EXPECT_EQ("open\n", RunPythonWithPort(std::string(kPythonClient) + R"(
async def main():
    async with websockets.connect(URL) as ws:
        await asyncio.sleep(1.5)      # several ping rounds, each answered by the library
        print("open" if ws.open else "closed")
asyncio.run(main())
)",
                                          factory.port()));
    EXPECT_TRUE(recorder.waitClosed(1));  // the client's own close
    EXPECT_EQ("normal shutdown", recorder.closeReasons()[0]);
    factory.shutdown();
}

TEST_F(WebsocketConnectionManagerTest, DestroyingTheManagerClosesEveryConnectionOnceAndPromptly) {
    std::string output;
    // Read here: the server goes while the clients still run.
    const auto port = server->port;
    std::thread clients([&output, port] {
        output = RunPythonWithPort(std::string(kPythonClient) + R"(
async def main():
    clients = [await websockets.connect(URL) for i in range(3)]
    for ws in clients:
        await ws.send("hello")
    codes = []
    for ws in clients:
        try:
            await asyncio.wait_for(ws.recv(), 30)
        except websockets.exceptions.ConnectionClosed as closed:
            codes.append(closed.rcvd.code if closed.rcvd else None)
    print(codes)
asyncio.run(main())
)",
                                   port);
    });
    ASSERT_TRUE(recorder.waitData(3));
    server.reset();
    ApplicationServices::getLocator()->erase(&typeid(WebsocketConnectionManager));
    manager->m_dataEvent -= Poco::delegate(&recorder, &EventRecorder::onData);
    const auto start = std::chrono::steady_clock::now();
    manager = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    clients.join();
    EXPECT_EQ("[1000, 1000, 1000]\n", output);
    EXPECT_EQ((std::vector<std::string>{"normal shutdown", "normal shutdown", "normal shutdown"}),
              recorder.closeReasons());
}

TEST_F(WebsocketConnectionManagerTest, AHandlerThatThrowsLeavesTheConnectionServed) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) {
        if (payload.data == "boom") {
            throw std::runtime_error("listener failure");
        }
        payload.proxy->write("ok " + payload.data);
    };
    EXPECT_EQ("ok next\n", runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send("boom")
        await ws.send("next")
        print(await asyncio.wait_for(ws.recv(), 20))
asyncio.run(main())
)"));
    EXPECT_TRUE(env.waitLog("Caught Exception while sending DataAvailable notifications - listener failure"));
}

// A peer that reads nothing must not make the server queue without end: its
// connection is closed once its queue is full, and writers never block.
TEST_F(WebsocketConnectionManagerTest, APeerThatNeverReadsIsClosedWhenItsQueueIsFull) {
    std::mutex mutex;
    std::unique_ptr<WebSocketProxy> writer;
    recorder.m_onData = [&](const WebsocketDataEventPayload& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        writer = std::make_unique<WebSocketProxy>(*payload.proxy);
    };
    // The client reads nothing until the test has seen the server give up
    // on it (the server's close waits behind the unread data, so the client
    // would not notice it) or a minute has passed; the test tells it through
    // a pipe the client holds open before it starts.
    lumo_test::TempDirectory flags("never-reads");
    const std::string seen = flags.Path() + "/seen";
    ASSERT_EQ(0, ::mkfifo(seen.c_str(), 0600));
    std::string output;
    std::thread client([&] {
        output = runClient(R"(
import select
told = os.open(")" + seen + R"(", os.O_RDWR)
s = raw()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
send_frame(s, 1, b"start")
select.select([told], [], [], 60)
print("done")
)");
    });
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return writer != nullptr;
        },
        std::chrono::seconds(20)));
    std::unique_lock<std::mutex> lock(mutex);
    if (!writer) {
        lock.unlock();
        client.join();
        FAIL() << "no data event";
    }
    const std::string chunk(256 * 1024, 'z');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && recorder.closeReasons().empty(); ++i) {
        writer->write(chunk);  // queued; never waits for the peer
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(recorder.waitClosed(1));
    EXPECT_TRUE(env.waitLog("the peer does not read: closing the connection"));
    const int tell = ::open(seen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (tell >= 0) {
        (void)!::write(tell, "x", 1);
        ::close(tell);
    }
    lock.unlock();
    client.join();
    EXPECT_EQ("done\n", output);
}

}  // namespace
}  // namespace ornal_net_test
