#include "Ornal/Net/WebsocketConnectionManager.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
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
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMO_TEST_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMO_TEST_SANITIZED_HEAP 1
#endif
#if LUMO_TEST_SANITIZED_HEAP
// The sanitizers' allocator interface (its header is not installed with gcc).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ornal_net_test {
namespace {

using Ornal::Net::WebSocketProxy;
using Ornal::Net::WebsocketConnectionManager;
using Ornal::Net::WebsocketDataEventPayload;
using Ornal::Net::WebsocketDataObjectSplitter;

class WebsocketConnectionManagerTest : public WebsocketServerTest {};

// CPU time (user and system) of every thread of this process so far.
std::chrono::milliseconds processCpuTime() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return 0;
}

// How long the threads of this process have each waited for a processor
// (the run queue's wait, in nanoseconds), by thread id, with their names.
struct ThreadQueued {
    std::string name;
    long long nanoseconds = 0;
};
std::map<std::string, ThreadQueued> threadsQueued() {
    std::map<std::string, ThreadQueued> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ThreadQueued thread;
        std::ifstream(task.path() / "comm") >> thread.name;
        long long ran = 0;
        std::ifstream stats(task.path() / "schedstat");
        if (stats >> ran >> thread.nanoseconds) {
            threads[task.path().filename().string()] = thread;
        }
    }
    return threads;
}

// What the named threads waited for a processor between two looks, in
// seconds, in all and (largest) the most of them by one name, and by name
// for the report; a thread that began meanwhile counts from its start.
double queuedBetween(const std::map<std::string, ThreadQueued>& before,
                     const std::map<std::string, ThreadQueued>& after, const std::vector<std::string>& names,
                     std::string& report, double* largest = nullptr) {
    std::map<std::string, long long> byName;
    for (const auto& [tid, thread] : after) {
        if (std::find(names.begin(), names.end(), thread.name) == names.end()) {
            continue;
        }
        const auto earlier = before.find(tid);
        const long long from = earlier == before.end() ? 0 : std::min(earlier->second.nanoseconds, thread.nanoseconds);
        byName[thread.name] += thread.nanoseconds - from;
    }
    long long total = 0;
    long long most = 0;
    for (const auto& [name, nanoseconds] : byName) {
        total += nanoseconds;
        most = std::max(most, nanoseconds);
        report += " " + name + " " + std::to_string(nanoseconds / 1000000) + " ms";
    }
    if (largest != nullptr) {
        *largest = static_cast<double>(most) / 1e9;
    }
    return static_cast<double>(total) / 1e9;
}

// Heap bytes in use now: what the sanitizers' allocator holds for the
// program (their quarantine of freed blocks would blur the resident size),
// else what malloc has handed out.
std::size_t heapInUse() {
#if LUMO_TEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

TEST_F(WebsocketConnectionManagerTest, SeveralObjectsInOneFrameReachTheListenersOneByOneThroughTheSplitter) {
    WebsocketDataObjectSplitter splitter;
    EventRecorder pieces;
    manager->m_dataEvent += Poco::delegate(&splitter, &WebsocketDataObjectSplitter::onDataBlockAvailable);
    splitter.m_dataEvent += Poco::delegate(&pieces, &EventRecorder::onData);
    // The data of a connection that is gone are dropped: the client stays
    // until the last piece is answered.
    pieces.m_onData = [](const WebsocketDataEventPayload& payload) {
        if (payload.data == "{\"c\":3}") {
            payload.proxy->write("done");
        }
    };
    EXPECT_EQ("sent\n", runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send('{"a":1}\n{"b":2}\r\n\n{"c":3}')
        await asyncio.wait_for(ws.recv(), 60)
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
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) {
        if (payload.data == "}") {
            payload.proxy->write("done");
        }
    };
    runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(['{"a":', '12', '}'])
        await asyncio.wait_for(ws.recv(), 60)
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

// A peer that stops in the middle of a frame holds nobody else: the others
// are answered at once, and its connection is removed when the frame's time
// is up.
TEST_F(WebsocketConnectionManagerTest, AHalfFrameTimesOutWithoutStallingOtherConnections) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) { payload.proxy->write("echo " + payload.data); };
    EXPECT_EQ("echo after\nfast\nclosed\n", runClient(R"(
stalled = raw()
send_frame(stalled, 1, b"0123456789", length=100)   # announces 100 bytes, sends 10
start = time.time()
other = raw()
send_frame(other, 1, b"after")
flags, payload = read_frame(other)
print(payload.decode())
print("fast" if time.time() - start < 5 else "slow %.1f s" % (time.time() - start))
stalled.settimeout(60)
print("closed" if read_frame(stalled) is None else "answered")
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

// Once the answer to a subscriber has been written, the reactor asks for
// nothing but its reads: an idle connection costs no CPU, and the next
// update still reaches the peer.
TEST_F(WebsocketConnectionManagerTest, AnIdleSubscriberCostsNoCpuAfterItsFirstAnswer) {
    std::mutex mutex;
    std::unique_ptr<WebSocketProxy> subscriber;
    recorder.m_onData = [&](const WebsocketDataEventPayload& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        subscriber = std::make_unique<WebSocketProxy>(*payload.proxy);
        payload.proxy->write("first");
    };
    std::string output;
    std::thread client([&] {
        output = runClient(R"(
async def main():
    async with websockets.connect(URL, ping_interval=None) as ws:
        await ws.send("subscribe")
        print(await asyncio.wait_for(ws.recv(), 60), flush=True)
        print(await asyncio.wait_for(ws.recv(), 120), flush=True)
asyncio.run(main())
)");
    });
    ASSERT_TRUE(env.waitLog("Remove Binding to WritableNotification for Websocket "));
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = processCpuTime();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the window measured, not a wait for something
    const auto cpu = processCpuTime() - cpuStart;
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallStart);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(subscriber);
        subscriber->write("second");
        subscriber.reset();  // the handle keeps the socket open after the peer's close
    }
    client.join();
    EXPECT_EQ("first\nsecond\n", output);
    std::cout << "[ figures  ] one idle subscriber: " << cpu.count() << " ms CPU in " << wall.count() << " ms"
              << std::endl;
    // A reactor that polls for writability spins a whole core.
    EXPECT_LT(cpu.count() * 100, wall.count() * 10) << cpu.count() << " ms CPU in " << wall.count() << " ms";
}

// Whatever the size of the writes that carry it, a frame up to the largest
// payload read arrives whole; one beyond it is answered with a close frame
// 1009 (message too big) and the connection removed.
TEST_F(WebsocketConnectionManagerTest, AFrameArrivesWholeHoweverItIsSplitAndOneTooLargeIsClosedWith1009) {
    recorder.m_onData = [](const WebsocketDataEventPayload& payload) {
        payload.proxy->write(std::to_string(payload.data.size()) + " " +
                             (payload.data == std::string(payload.data.size(), 'q') ? "intact" : "garbled"));
    };
    // The byte-at-a-time frame is smaller: it still spans more than one
    // 64 KiB read, and a slow machine writes it well within the time a
    // frame may take to arrive.
    EXPECT_EQ("1 70000 intact\n1024 307200 intact\n0 307200 intact\n", runClient(R"(
def frame(payload):
    mask = os.urandom(4)
    head = struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
for piece, size in ((1, 70000), (1024, 307200), (0, 307200)):
    data = frame(b"q" * size)
    s = raw()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    step = piece or len(data)
    for at in range(0, len(data), step):
        s.sendall(data[at:at + step])
    print(piece, read_frame(s)[1].decode(), flush=True)
    s.close()
)"));
    EXPECT_EQ("8 1009\n", runClient(R"(
s = raw()
send_frame(s, 1, b"x" * 1000, length=3000000)
s.settimeout(20)
flags, payload = read_frame(s)
print(flags & 0x0F, struct.unpack("!H", payload[:2])[0])
)"));
    ASSERT_TRUE(recorder.waitClosed(4));
    EXPECT_EQ("", recorder.closeReasons()[3]);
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

// Twenty peers that read nothing, each offered far more than it takes: each
// is closed once its queue would pass what one update of the largest element
// needs, and the server's heap holds no more than that bound per peer.
TEST_F(WebsocketConnectionManagerTest, TwentyPeersThatNeverReadHoldNoMoreThanTheBoundEach) {
    constexpr int kPeers = 20;
    std::mutex mutex;
    std::vector<WebSocketProxy> peers;
    recorder.m_onData = [&](const WebsocketDataEventPayload& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        peers.push_back(*payload.proxy);
    };
    lumo_test::TempDirectory flags("never-read");
    const std::string seen = flags.Path() + "/seen";
    ASSERT_EQ(0, ::mkfifo(seen.c_str(), 0600));
    std::string output;
    std::thread client([&] {
        output = runClient(R"(
import select
told = os.open(")" + seen + R"(", os.O_RDWR)
peers = []
for i in range(20):
    s = raw()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_frame(s, 1, b"start")
    peers.append(s)
select.select([told], [], [], 120)
print("done")
)");
    });
    const auto tellClient = [&] {
        const int tell = ::open(seen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (tell >= 0) {
            (void)!::write(tell, "x", 1);
            ::close(tell);
        }
    };
    // Every peer's handle, not only its data event, before the writers start.
    const bool subscribed = lumo_test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return peers.size() == static_cast<std::size_t>(kPeers);
        },
        std::chrono::seconds(60));
    if (!subscribed) {
        tellClient();
        client.join();
        FAIL() << "not every peer subscribed";
    }
    const std::size_t heapBefore = heapInUse();
    const long residentBefore = statusKiB("VmRSS");
    std::size_t heapPeak = heapBefore;
    const std::string update(64 * 1024, 'u');
    std::vector<WebSocketProxy> writers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        writers = peers;
    }
    // 24 MB offered to each peer at most; the reactor closes the peers one
    // by one, each within its write time-out.
    for (int round = 0; round < 384 && recorder.closeReasons().size() < static_cast<std::size_t>(kPeers); ++round) {
        for (const WebSocketProxy& writer : writers) {
            writer.write(update);
        }
        heapPeak = std::max(heapPeak, heapInUse());
    }
    EXPECT_TRUE(recorder.waitClosed(kPeers, std::chrono::seconds(120)));
    const long residentAfter = statusKiB("VmRSS");
    tellClient();
    client.join();
    EXPECT_EQ("done\n", output);
    const std::size_t grown = heapPeak - heapBefore;
    std::cout << "[ figures  ] 20 non-reading peers: heap peak +" << grown / 1024 << " KiB, resident "
              << residentBefore << " -> " << residentAfter << " KiB (high-water " << statusKiB("VmHWM") << " KiB)"
              << std::endl;
    // One update of the largest element needs far less than a MiB. Each
    // peer holds at most that, with what is being written to it; three times
    // the bound per peer leaves room for the log, the frames on their way and
    // the sockets' own frame buffers (a queue of 8 MiB took eight times it).
    constexpr std::size_t kBound = 1024 * 1024;
    EXPECT_LT(grown, kPeers * 3 * kBound);
}

// A closed WebSocket stops counting as one of its client's connections when
// its close is handled, not when the worker has let go of its last frame: a
// peer that closes while the worker is busy with its data cannot hold
// connections it no longer has.
TEST_F(WebsocketConnectionManagerTest, AClosedConnectionStopsCountingWhileItsDataAreStillBeingHandled) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    Ornal::Net::ClientConnection connection;
    // The worker may still be returning from the wait when the test ends:
    // the handler keeps its own share of the future.
    recorder.m_onData = [&mutex, &connection, released](const WebsocketDataEventPayload& payload) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            connection = payload.proxy->connection();
        }
        payload.proxy->write("working");
        released.wait();
    };
    EXPECT_EQ("closed\n", runClient(R"(
s = raw()
send_frame(s, 1, b"busy")
read_frame(s)  # the worker is handling it
send_frame(s, 8, b"\x03\xe8")
s.close()
print("closed")
)"));
    const bool closed = recorder.waitClosed(1);
    bool counted = true;
    if (closed) {
        Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients =
            ApplicationServices::getService<Ornal::Net::ClientConnectionManager>();
        std::lock_guard<std::mutex> lock(mutex);
        Ornal::Net::ClientConnectionInformation info;
        counted = !clients || clients->getClientInfo(connection, info);
    }
    release.set_value();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(counted);
}

// One hostile peer at a time, and beside it a well-behaved one under another
// uid: the well-behaved peer's WebSocket request and a fresh HTTP request are
// each answered within a bound, and the server's heap stays within what one
// peer may hold, whatever the hostile peer does with the one reactor and the
// one worker. Each hostile script creates STARTED once its attack is under
// way and stops once STOP exists. Its connections come from this process's
// uid, one peer.
struct HostilePeer {
    const char* name;
    std::string script;
    // What handling one delivered request costs the service (the worker's
    // time per piece), so that a flood can outrun it.
    std::chrono::microseconds costPerRequest;
    // Whether the service answers every request ("ok"), not only pings.
    bool answersAll = false;
    // Run once under each of this many other uids (1001, 1002, ...) at once
    // instead of under this process's uid.
    int applications = 0;
};

// What the hostile peers share: a connection that has sent the start of a
// frame, one byte every 0.5 s on each of its sockets until STOP (or until
// the server closes one), and holding connections until STOP.
const char* const kDripping = R"(
HEAD_1000 = struct.pack("!BBH", 0x81, 0x80 | 126, 1000) + b"\0\0\0\0"

def dripping(start):
    s = raw()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(start)
    return s

def hold(held):
    open(STARTED, "w").close()
    while not os.path.exists(STOP):
        time.sleep(0.1)
    print("held", len(held))

def drip(sockets):
    try:
        while not os.path.exists(STOP):
            for s in sockets:
                s.sendall(b"x")
            time.sleep(0.5)
    except OSError:
        pass

TWINS = []

def twinned(upgrade=True):
    # A connection to the service beside a socket of this program's own with
    # the same two ports on the mapped IPv4 address, connected to a listener
    # of its own on the service's port there: looked up by ports alone, the
    # connection's owner matches twice.
    if not TWINS:
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("::ffff:127.0.0.1", PORT))
        listener.listen(1024)
        TWINS.append(listener)
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.bind(("::1", 0))
    twin = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    twin.bind(("::ffff:127.0.0.1", s.getsockname()[1]))
    twin.connect(("::ffff:127.0.0.1", PORT))
    TWINS.extend([twin, TWINS[0].accept()[0]])
    s.settimeout(20)
    s.connect(("::1", PORT))
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                raise RuntimeError("no upgrade")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.split(b"\r\n")[0].decode())
    return s
)";

// The well-behaved peer: connects, asks over a WebSocket, then with a fresh
// HTTP request, and prints "echo ping <worst> websocket <s> get <status> <s>
// queued <s>", the last how long the machine kept it from a processor
// meanwhile; it gives up after 40 s.
const char* const kWellBehaved = R"(
import http.client
def queued():
    with open("/proc/thread-self/schedstat") as stats:
        return int(stats.read().split()[1]) / 1e9
queuedBefore = queued()
start = time.time()
try:
    s = raw()
    s.settimeout(40)
    send_frame(s, 1, b"ping")
    frame = read_frame(s)
    answer = frame[1].decode() if frame else "closed"
    websocket = time.time() - start
    start = time.time()
    http = http.client.HTTPConnection("::1", PORT, timeout=40)
    http.request("GET", "/")
    response = http.getresponse()
    response.read()
    print(answer, round(max(websocket, time.time() - start), 2), "websocket", round(websocket, 2),
          "get", response.status, round(time.time() - start, 2), "queued", round(queued() - queuedBefore, 3))
except socket.timeout:
    print("no answer", round(time.time() - start, 1))
except (OSError, RuntimeError) as error:
    print("refused", round(time.time() - start, 1), error)
)";

TEST_F(WebsocketConnectionManagerTest, NoHostilePeerStallsOrSwampsAWellBehavedOne) {
    constexpr double kAnswerBoundSeconds = 4.0;
    // The most that the time the machine kept the well-behaved peer and the
    // threads serving it from a processor may add to the bound. The faults
    // this guards wait far longer than bound and allowance together: a peer
    // that holds the reactor holds it until the client gives up, and the
    // costs below make a peer that holds the worker hold it 15 s and more.
    constexpr double kQueuedAtMostSeconds = 4.0;
    // The threads a request of the well-behaved peer passes through.
    const std::vector<std::string> serving = {"wsReactor", "wsWorker", "httpAccept", "httpServe"};
    constexpr std::size_t kPeerHeapBound = WebsocketConnectionManager::kMaxPeerInput * 4;
    const std::vector<HostilePeer> peers = {
        {"a frame that drips", R"(
s = dripping(HEAD_1000)
open(STARTED, "w").close()
drip([s])
)",
         std::chrono::microseconds(0)},
        {"a flood of frames", R"(
s = raw()
s.settimeout(5)
frame = struct.pack("!BBQ", 0x81, 0x80 | 127, 65536) + b"\0\0\0\0" + b"{" + b"f" * 65534 + b"}"
try:
    for i in range(4000):
        s.sendall(frame)
        if i == 16:
            open(STARTED, "w").close()
        if os.path.exists(STOP):
            break
except OSError:
    pass
open(STARTED, "w").close()
)",
         std::chrono::microseconds(2000)},
        {"one frame of many small requests", R"(
s = raw()
s.settimeout(5)
payload = b"\n".join([b'{"r":"' + b"m" * 128 + b'"}'] * 960)
frame = struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload)) + b"\0\0\0\0" + payload
for i in range(20):
    s.sendall(frame)
open(STARTED, "w").close()
while not os.path.exists(STOP):
    time.sleep(0.1)
)",
         std::chrono::microseconds(0)},
        {"connection hoarding", R"(
held = []
for i in range(200):
    try:
        held.append(raw())
    except (OSError, RuntimeError):
        pass
hold(held)
)",
         std::chrono::microseconds(0)},
        {"five dripping connections", R"(
drips = [dripping(HEAD_1000) for i in range(5)]
open(STARTED, "w").close()
drip(drips)
)",
         std::chrono::microseconds(0)},
        {"frames that each arrive just under the bound", R"(
s = raw()
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
try:
    while not os.path.exists(STOP):
        # 20 bytes, one every 0.5 s: each frame is whole after 9.5 s.
        s.sendall(struct.pack("!BB", 0x81, 0x80 | 20) + b"\0\0\0\0" + b"{")
        open(STARTED, "w").close()
        for byte in b"j" * 18 + b"}":
            time.sleep(0.5)
            s.sendall(bytes([byte]))
except OSError:
    pass
)",
         std::chrono::microseconds(0)},
        {"a dripping frame larger than 64 KiB", R"(
s = dripping(struct.pack("!BBQ", 0x81, 0x80 | 127, 200000) + b"\0\0\0\0" + b"d" * 70000)
open(STARTED, "w").close()
drip([s])
)",
         std::chrono::microseconds(0)},
        {"a peer that reconnects after each close", R"(
rounds = 0
while not os.path.exists(STOP):
    try:
        s = dripping(HEAD_1000)
        if rounds > 0:
            open(STARTED, "w").close()
        drip([s])
    except (OSError, RuntimeError):
        pass
    rounds += 1
print("rounds", rounds)
)",
         std::chrono::microseconds(0)},
        {"a flood over a uid's 50 connections whose answers are read", R"(
import threading
request = b'{"r":"' + b"q" * 24 + b'"}'
payload = b"\n".join([request] * 200)
frame = struct.pack("!BBH", 0x81, 0x80 | 126, len(payload)) + b"\0\0\0\0" + payload
conns = []
for i in range(50):
    try:
        conns.append(raw())
    except (OSError, RuntimeError):
        pass
def drain(s):
    try:
        while read_frame(s) is not None:
            pass
    except OSError:
        pass
for s in conns:
    threading.Thread(target=drain, args=(s,), daemon=True).start()
sent = 0
while not os.path.exists(STOP) and conns:
    for s in list(conns):
        try:
            s.sendall(frame)
        except OSError:
            conns.remove(s)
    sent += 1
    if sent == 20:
        open(STARTED, "w").close()
open(STARTED, "w").close()
)",
         std::chrono::microseconds(1000), true},
        {"one frame of 15,000 requests", R"(
s = raw()
s.settimeout(20)
payload = b"\n".join([b'{"r":"' + b"n" * 120 + b'"}'] * 15000)
s.sendall(struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload)) + b"\0\0\0\0" + payload)
open(STARTED, "w").close()
while not os.path.exists(STOP):
    time.sleep(0.1)
)",
         std::chrono::microseconds(1000)},
        {"a peer that reads slowly", R"(
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(20)
s.connect(("::1", PORT))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
request = b'{"r":"' + b"s" * 100 + b'"}'
payload = b"\n".join([request] * 500)
frame = struct.pack("!BBH", 0x81, 0x80 | 126, len(payload)) + b"\0\0\0\0" + payload
for i in range(12):
    s.sendall(frame)
open(STARTED, "w").close()
try:
    while not os.path.exists(STOP):
        if not s.recv(64):
            break
        time.sleep(0.05)
except OSError:
    pass
)",
         std::chrono::microseconds(1000), true},
        {"one uid's connections each filled just under the input bound", R"(
payload = b"\n".join([b'{"r":"' + b"u" * 120 + b'"}'] * 15000)
frame = struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload)) + b"\0\0\0\0" + payload
conns = []
for i in range(50):
    try:
        s = raw()
        s.settimeout(5)
        conns.append(s)
    except (OSError, RuntimeError):
        pass
for s in conns:
    try:
        s.sendall(frame + frame)
    except OSError:
        pass
open(STARTED, "w").close()
while not os.path.exists(STOP):
    time.sleep(0.1)
)",
         std::chrono::microseconds(1000)},
        {"connection hoarding, each beside a socket with its ports on another address", R"(
held = []
for i in range(200):
    try:
        held.append(twinned())
    except (OSError, RuntimeError):
        pass
hold(held)
)",
         std::chrono::microseconds(0)},
        {"100 WebSockets beside sockets with their ports, each all but the last byte of a 2,000,000-byte frame",
         R"(
frame = struct.pack("!BBQ", 0x81, 0x80 | 127, 2000000) + b"\0\0\0\0" + b"w" * 1999999
held = []
for i in range(100):
    try:
        s = twinned()
        s.sendall(frame)
        held.append(s)
    except (OSError, RuntimeError):
        pass
hold(held)
)",
         std::chrono::microseconds(0)},
        {"four applications holding their shares, the client a fifth", R"(
held = []
for i in range(50):
    try:
        held.append(socket.create_connection(("::1", PORT), timeout=20))
    except OSError:
        pass
hold(held)
)",
         std::chrono::microseconds(0), false, 4},
    };
    // The well-behaved peer runs under another uid where the test may start
    // one (as root, like the test of the recorded owner); elsewhere under
    // this one, and the rows that only another uid can pass are left out.
    const bool otherUid = ::getuid() == 0;
    const auto runAs = [&](unsigned uid, const std::string& script) {
        const std::string text = "PORT = " + std::to_string(server->port) + "\n" + kPythonClient + script;
        if (!otherUid) {
            return lumo_test::RunPython(text);
        }
        lumo_test::TempDirectory directory("other-uid");
        const std::string path = directory.Path() + "/client.py";
        std::ofstream(path) << text;
        const std::string id = std::to_string(uid);
        return lumo_test::RunCommand("setpriv --reuid=" + id + " --regid=" + id +
                                     " --clear-groups /usr/bin/python3 - < " + path + " 2>&1");
    };
    const auto runWellBehaved = [&](const std::string& script) { return runAs(65534, script); };
    // The heap measured is the service's: the test host keeps every log line
    // it is given, and trace lines per request would be counted with it.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    // Wired as the service wires it: frames are cut into their requests
    // before they take their turns.
    // Shared with the cutter: a cut still under way when the body ends keeps
    // the splitter it uses.
    const auto cutting = std::make_shared<WebsocketDataObjectSplitter>();
    WebsocketDataObjectSplitter& splitter = *cutting;
    manager->cutFramesWith([cutting](const std::string& text, std::vector<std::string>& pieces) {
        return cutting->splitJsonDataObjectString(text, pieces);
    });
    manager->m_dataEvent -= Poco::delegate(&recorder, &EventRecorder::onData);
    manager->m_dataEvent += Poco::delegate(&splitter, &WebsocketDataObjectSplitter::onDataBlockAvailable);
    std::atomic<long> costUs{0};
    std::atomic<bool> answersAll{false};
    // The service: answers a ping, spends its time on anything else and
    // answers it where the row says so. Only the answers matter here (a
    // recorder would keep every piece).
    struct Service {
        std::atomic<long>& costUs;
        std::atomic<bool>& answersAll;
        void onData(const WebsocketDataEventPayload& payload) {
            if (payload.data.rfind("ping", 0) == 0) {
                payload.proxy->write("echo " + payload.data);
                return;
            }
            if (costUs.load() > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(costUs.load()));
            }
            if (answersAll.load()) {
                payload.proxy->write("ok " + payload.data);
            }
        }
    } forward{costUs, answersAll};
    splitter.m_dataEvent += Poco::delegate(&forward, &Service::onData);
    // The manager outlives this body: however it ends, it calls into the
    // splitter and the service no more.
    struct Unwire {
        WebsocketConnectionManager& manager;
        WebsocketDataObjectSplitter& splitter;
        Service& forward;
        ~Unwire() {
            manager.cutFramesWith(nullptr);
            manager.m_dataEvent -= Poco::delegate(&splitter, &WebsocketDataObjectSplitter::onDataBlockAvailable);
            splitter.m_dataEvent -= Poco::delegate(&forward, &Service::onData);
            Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
        }
    } unwire{*manager, splitter, forward};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (const HostilePeer& peer : peers) {
        SCOPED_TRACE(peer.name);
        if (!otherUid && (std::string(peer.name) == "connection hoarding" || peer.applications > 0)) {
            std::cout << "[ skipped  ] " << peer.name << ": needs root to run a client under another uid"
                      << std::endl;
            continue;
        }
        // A run that the machine kept from judging is made again, the
        // measurement without the load with it, until one has judged; a
        // machine that keeps the case's runs from judging for ten minutes
        // from its start fails the row (one limit for all rows, so that the
        // case ends within its shard's).
        for (bool judged = false; !judged;) {
            costUs.store(peer.costPerRequest.count());
            answersAll.store(peer.answersAll);
            // The client's round trip without the load, measured now, less the
            // time the machine kept it and the threads serving it from a
            // processor: the bound below is taken from it, so that a slow build
            // moves both (a loaded machine is allowed for apart, up to a cap).
            const std::map<std::string, ThreadQueued> controlBefore = threadsQueued();
            const std::string unloaded = runWellBehaved(kWellBehaved);
            std::string controlReport;
            double control = 1e9;
            {
                std::istringstream fields(unloaded);
                std::string echo;
                std::string text;
                fields >> echo >> text >> control;
                const std::size_t queuedAt = unloaded.find(" queued ");
                const double queued = queuedBetween(controlBefore, threadsQueued(), serving, controlReport) +
                                      (queuedAt == std::string::npos ? 0.0 : std::stod(unloaded.substr(queuedAt + 8)));
                controlReport = std::to_string(control) + " s, kept from a processor " + std::to_string(queued) + " s";
                control = std::max(0.0, control - queued);
            }
            ASSERT_LT(control, 40) << unloaded;
            lumo_test::TempDirectory marks("hostile-peer");
            std::filesystem::permissions(marks.Path(), std::filesystem::perms::all);
            const std::string started = marks.Path() + "/started";
            const std::string stop = marks.Path() + "/stop";
            const std::size_t heapBefore = heapInUse();
            std::string hostileOutput;
            std::thread hostile([&] {
                if (peer.applications == 0) {
                    hostileOutput =
                        runClient("STARTED = \"" + started + "\"\nSTOP = \"" + stop + "\"\n" + kDripping + peer.script);
                    return;
                }
                std::vector<std::string> outputs(static_cast<std::size_t>(peer.applications));
                std::vector<std::thread> applications;
                for (int a = 0; a < peer.applications; ++a) {
                    applications.emplace_back([&, a] {
                        outputs[static_cast<std::size_t>(a)] =
                            runAs(1001 + static_cast<unsigned>(a), "STARTED = \"" + started + std::to_string(a) +
                                                                       "\"\nSTOP = \"" + stop + "\"\n" + kDripping +
                                                                       peer.script);
                    });
                }
                for (std::thread& application : applications) {
                    application.join();
                }
                for (const std::string& output : outputs) {
                    hostileOutput += output;
                }
            });
            std::atomic<bool> sampling{true};
            std::atomic<std::size_t> heapPeak{heapBefore};
            std::thread sampler([&] {
                while (sampling.load()) {
                    const std::size_t now = heapInUse();
                    if (now > heapPeak.load()) {
                        heapPeak.store(now);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            const bool underWay = lumo_test::WaitFor(
                [&] {
                    if (peer.applications == 0) {
                        return std::filesystem::exists(started);
                    }
                    for (int a = 0; a < peer.applications; ++a) {
                        if (!std::filesystem::exists(started + std::to_string(a))) {
                            return false;
                        }
                    }
                    return true;
                },
                std::chrono::seconds(60));
            const std::map<std::string, ThreadQueued> queuedBefore = threadsQueued();
            const std::string answer = underWay ? runWellBehaved(kWellBehaved) : std::string("attack never started");
            std::string queuedReport;
            double servingQueued = 0;
            queuedBetween(queuedBefore, threadsQueued(), serving, queuedReport, &servingQueued);
            std::ofstream(stop).close();
            hostile.join();
            // Whatever the hostile peer left is handled or gone before the next
            // row; the heap is watched until then.
            EXPECT_TRUE(lumo_test::WaitFor(
                [&] {
                    return heapInUse() < heapBefore + std::size_t{16} * 1024 * 1024;
                },
                std::chrono::seconds(60)));
            sampling.store(false);
            sampler.join();
            const std::size_t grown = heapPeak.load() > heapBefore ? heapPeak.load() - heapBefore : 0;
            std::cout << "[ figures  ] " << peer.name << ": " << answer.substr(0, answer.find('\n'))
                      << " s; heap peak +" << grown / (1024 * 1024) << " MiB" << std::endl;
            std::istringstream fields(answer);
            std::string echo;
            std::string text;
            double seconds = 1e9;
            fields >> echo >> text >> seconds;
            EXPECT_EQ("echo ping", echo + " " + text) << answer << hostileOutput;
            EXPECT_NE(std::string::npos, answer.find(" get 200 ")) << answer;
            const std::size_t queuedAt = answer.find(" queued ");
            const double clientQueued = queuedAt == std::string::npos ? 0.0 : std::stod(answer.substr(queuedAt + 8));
            const double queued = clientQueued + servingQueued;
            // About a second on an idle machine, and room for a slow build, as
            // far as the client's own round trip without the load tells; then
            // the time the machine kept the client and the most kept of the
            // threads serving it from a processor, up to kQueuedAtMostSeconds
            // (those threads run side by side: the sum of their waits would
            // count one stretch several times). Sleeping, as the faults do,
            // counts for nothing there.
            const double base = std::max(kAnswerBoundSeconds, 2.0 + 10 * control);
            const double bound = base + std::min(queued, kQueuedAtMostSeconds);
            std::cout << "[ figures  ] " << peer.name << ": without the load " << controlReport
                      << "; kept from a processor " << queued << " s (client " << clientQueued << " s," << queuedReport
                      << "); bound " << bound << " s" << std::endl;
            if (peer.applications > 0) {
                std::cout << "[ figures  ] " << hostileOutput;
            }
            // The machine, not the code, took the time beyond the bound: the
            // row has judged nothing, and is run again.
            const bool machineTook = seconds >= bound && queued > kQueuedAtMostSeconds && seconds - queued < base;
            judged = !machineTook || std::chrono::steady_clock::now() >= giveUp;
            if (!machineTook) {
                EXPECT_LT(seconds, bound) << answer;
            } else if (judged) {
                ADD_FAILURE() << "no run judged in 10 minutes: the machine kept the well-behaved peer and the threads "
                              << "serving it from a processor for " << queued << " s of its " << seconds
                              << " s at the last: " << answer;
            } else {
                std::cout << "[ again    ] " << peer.name << ": whether a well-behaved peer is answered within "
                          << base << " s: the machine kept it and the threads serving it from a processor for "
                          << queued << " s of its " << seconds << " s" << std::endl;
            }
            // What one peer may hold: its input bound, the send queue of a
            // connection or two, and room for the log and the sockets' buffers.
            EXPECT_LT(grown, kPeerHeapBound);
        }
    }
}

}  // namespace
}  // namespace ornal_net_test
