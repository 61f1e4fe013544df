#include "Ornal/Net/HTTPServerFactory.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "ServerTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace ornal_net_test {
namespace {

using Ornal::Net::ClientConnectionManager;
using Ornal::Net::HTTPServerFactory;
using Ornal::Net::LockStep;
using testing::HasSubstr;

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Sends one GET and reads until the peer closes or the answer's first bytes
// arrive; empty when the connection ends without an answer.
std::string getOver(int fd) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[256];
    const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

TEST(HTTPServerFactoryParameterTest, DefaultsFollowTheConnectionManagersLimitAndTheLoopbackAddress) {
    HostEnvironment env;
    struct Case {
        const char* name;
        HTTPServerFactory::Parameter given;
        std::string serverName;
        std::string host;
        int32_t keepAlive;
        int32_t maxThreads;
    };
    HTTPServerFactory::Parameter defaults;
    HTTPServerFactory::Parameter configured;
    configured.name = "tokenmanagement";
    configured.port = 29777;
    configured.host = "::";  // the any-address is never served
    configured.keepAliveTimeout = 5;
    configured.maxThreads = 500;  // above the connection limit, used as it is
    HTTPServerFactory::Parameter ipv4Loopback;
    ipv4Loopback.host = "127.0.0.1";
    const std::vector<Case> cases = {
        {"defaults", defaults, "UnnamedMicroService:0", "::1", 60, 200},
        {"configured", configured, "tokenmanagement:29777", "::1", 5, 500},
        {"another loopback address stays", ipv4Loopback, "UnnamedMicroService:0", "127.0.0.1", 60, 200},
    };
    for (const Case& c : cases) {
        HTTPServerFactory factory(c.given, new EchoRequestHandlerFactory);
        EXPECT_EQ(c.serverName, factory.getServerName()) << c.name;
        EXPECT_EQ(c.host, factory.getServerParameters().host) << c.name;
        EXPECT_EQ(c.keepAlive, factory.getServerParameters().keepAliveTimeout) << c.name;
        EXPECT_EQ(c.maxThreads, factory.getServerParameters().maxThreads) << c.name;
    }
    EXPECT_TRUE(env.waitLog("serves on the loopback address only: host '::' replaced by ::1"));
}

TEST(HTTPServerFactoryTest, TheFirstFactoryPublishesTheConnectionManagerAndTheLastOneTakesItBack) {
    HostEnvironment env;
    ServiceLocator* locator = ApplicationServices::getLocator();
    ASSERT_FALSE(locator->getService<ClientConnectionManager>());
    {
        HTTPServerFactory first(HTTPServerFactory::Parameter(), new EchoRequestHandlerFactory);
        Poco::SharedPtr<ClientConnectionManager> published = locator->getService<ClientConnectionManager>();
        ASSERT_TRUE(published);
        HTTPServerFactory second(HTTPServerFactory::Parameter(), new EchoRequestHandlerFactory);
        EXPECT_EQ(published, locator->getService<ClientConnectionManager>());
    }
    EXPECT_FALSE(locator->getService<ClientConnectionManager>());
}

TEST(HTTPServerFactoryTest, EveryMethodReachesTheServiceHandlerOnTheLoopbackAddress) {
    HostEnvironment env;
    RunningServer server;
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        const std::string answer = lumo_test::RunCommand("curl -sg --max-time 20 -X " + std::string(method) +
                                                         " --data-binary 'payload' '" + server.url() + "'");
        ASSERT_FALSE(answer.empty()) << method;
        Poco::JSON::Object::Ptr object = parseObject(answer);
        EXPECT_EQ(method, object->getValue<std::string>("method"));
        EXPECT_EQ("payload", object->getValue<std::string>("body")) << method;
    }
    const std::string head =
        lumo_test::RunCommand("curl -sg --max-time 20 -I -o /dev/null -w '%{http_code}' '" + server.url() + "'");
    EXPECT_EQ("200", head);
    EXPECT_TRUE(env.waitLog("HTTP Request [::1]:"));
    EXPECT_TRUE(env.waitLog(": DELETE / HTTP/1.1"));
    EXPECT_TRUE(env.waitLog("Server UnnamedMicroService:0 started successfully"));
}

TEST(HTTPServerFactoryTest, OneKeepAliveConnectionServesManyRequestsAsOneClient) {
    HostEnvironment env;
    RunningServer server;
    const std::string output = RunPythonWithPort(R"(
import http.client, json
c = http.client.HTTPConnection("::1", PORT, timeout=20)
clients = set()
for i in range(5):
    c.request("GET", "/item/%d" % i)
    r = c.getresponse()
    clients.add(json.loads(r.read())["client"])
print(len(clients), r.status)
)",
                                                 server.port);
    EXPECT_EQ("1 200\n", output);
}

TEST(HTTPServerFactoryTest, TheSoftwareIdIsRecordedBesideTheKernelAttestedOwnerAndCannotBeChanged) {
    HostEnvironment env;
    RunningServer server;
    const std::string output = RunPythonWithPort(R"(
import http.client, json
c = http.client.HTTPConnection("::1", PORT, timeout=20)
for swid in ("app.one", "app.two"):
    c.request("GET", "/", headers={"X-SWID": swid})
    a = json.loads(c.getresponse().read())
    print(a["swid"], a["identified"], a["uid"])
)",
                                                 server.port);
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ("app.one True " + uid + "\napp.one True " + uid + "\n", output);
    EXPECT_TRUE(env.waitLog("Unable to overwrite SWID! Deny update of connection info for [::1]:"));
    EXPECT_TRUE(env.waitLog(": app.two"));  // the claim is logged as it came
}

// Linux gives a client the same source address and port towards another
// port: two such connections, to two servers, are two connections. The one
// to the second server does not inherit the software id of the first (its
// owner it learns for itself when accepted) nor takes the first's record
// along when it closes.
TEST(HTTPServerFactoryTest, AConnectionFromTheSameSourceToAnotherPortIsAConnectionOfItsOwn) {
    HostEnvironment env;
    RunningServer victimServer;
    RunningServer otherServer;
    const std::string output = RunPythonWithPort("OTHER = " + std::to_string(otherServer.port) + R"(
import http.client, json, socket
def connect(port, source):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1", source))
    s.connect(("::1", port))
    c = http.client.HTTPConnection("::1", port, timeout=20)
    c.sock = s
    return c, s.getsockname()[1]
def ask(c, headers={}):
    c.request("GET", "/", headers=headers)
    a = json.loads(c.getresponse().read())
    return "%s %s" % (a.get("swid") or "-", a.get("identified", "<none>"))
victim, source = connect(PORT, 0)
print(ask(victim, {"X-SWID": "victim.app"}))
other, same = connect(OTHER, source)
print(same == source, ask(other))
other.close()
print(ask(victim))
)",
                                                 victimServer.port);
    EXPECT_EQ("victim.app True\nTrue - True\nvictim.app True\n", output);
}

TEST(HTTPServerFactoryTest, TheRecordedOwnerIsThePeersUserNotTheServers) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    HostEnvironment env;
    RunningServer server;
    int status = 0;
    const std::string answer = lumo_test::RunCommand(
        "setpriv --reuid=65534 --regid=65534 --clear-groups curl -sg --max-time 20 -H 'X-SWID: nobody.app' '" +
            server.url() + "'",
        &status);
    ASSERT_EQ(0, status) << answer;
    Poco::JSON::Object::Ptr object = parseObject(answer);
    EXPECT_EQ("nobody.app", object->getValue<std::string>("swid"));
    EXPECT_TRUE(object->getValue<bool>("identified"));
    EXPECT_EQ(65534u, object->getValue<unsigned>("uid"));
}

TEST(HTTPServerFactoryTest, CredentialsAreNotLoggedWithRequestHeaders) {
    HostEnvironment env;
    RunningServer server;
    const std::string secret = "Bearer s3cr3t-t0ken-value";
    lumo_test::RunCommand("curl -sg --max-time 20 -o /dev/null -H 'Authorization: " + secret + "' -H 'Cookie: c=1' '" +
                          server.url() + "'");
    EXPECT_TRUE(env.waitLog("Authorization: <redacted, " + std::to_string(secret.size()) + " bytes>"));
    env.flushLog();
    EXPECT_TRUE(env.logsWith("s3cr3t").empty());
    EXPECT_FALSE(env.logsWith("User-Agent: curl").empty());
}

TEST(HTTPServerFactoryTest, AHandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
    HostEnvironment env;
    RunningServer server;
    EXPECT_EQ("500", lumo_test::RunCommand("curl -sg --max-time 20 -o /dev/null -w '%{http_code}' '" +
                                           server.url("/throw") + "'"));
    EXPECT_EQ("200", lumo_test::RunCommand("curl -sg --max-time 20 -o /dev/null -w '%{http_code}' '" +
                                           server.url("/after") + "'"));
}

TEST(HTTPServerFactoryTest, AWebSocketUpgradeWithoutConnectionManagerIsNotHandled) {
    HostEnvironment env;
    RunningServer server;
    const std::string code = lumo_test::RunCommand(
        "curl -sg --max-time 20 -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: WebSocket' "
        "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' '" +
        server.url() + "'");
    EXPECT_NE("101", code);
    EXPECT_EQ("200", lumo_test::RunCommand("curl -sg --max-time 20 -o /dev/null -w '%{http_code}' -H 'Upgrade: h2c' '" +
                                           server.url() + "'"));
}

TEST(HTTPServerFactoryTest, TwoHundredConnectionsAreAdmittedAndThe201stIsRefusedUntilOneCloses) {
    HostEnvironment env;
    // Every connection here is of one peer: its share is the total.
    ClientConnectionManager::ConnectionLimits limits;
    limits.maxConnectionCountPerPeer = limits.maxConnectionCountTotal;
    ApplicationServices::getLocator()->insert(&typeid(ClientConnectionManager),
                                              Poco::Any(Poco::SharedPtr<ClientConnectionManager>(
                                                  new ClientConnectionManager(limits))));
    RunningServer server;
    Poco::SharedPtr<ClientConnectionManager> clients =
        ApplicationServices::getService<ClientConnectionManager>();
    ASSERT_TRUE(clients);
    std::vector<int> open;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(server.port);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
    }
    ASSERT_TRUE(lumo_test::WaitFor([&] { return clients->isMaxConnectionCountReached(); }, std::chrono::seconds(60)));
    const int refused = connectTo(server.port);
    ASSERT_GE(refused, 0);  // the kernel completes the handshake; the server closes it unanswered
    EXPECT_EQ("", getOver(refused));
    ::close(refused);
    EXPECT_TRUE(env.waitLog("Socket limit reached, no connections accepted anymore."));
    ::close(open.back());
    open.pop_back();
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] {
            const int fd = connectTo(server.port);
            const std::string answer = fd >= 0 ? getOver(fd) : std::string();
            ::close(fd);
            return answer.rfind("HTTP/1.1 200", 0) == 0;
        },
        std::chrono::seconds(60)));
    for (int fd : open) {
        ::close(fd);
    }
}

TEST(HTTPServerFactoryTest, DestroyingTheFactoryWithConnectionsOpenEndsThemPromptly) {
    HostEnvironment env;
    auto server = std::make_unique<RunningServer>();
    std::vector<int> open;
    for (int i = 0; i < 10; ++i) {
        open.push_back(connectTo(server->port));
        ASSERT_GE(open.back(), 0);
    }
    const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";  // a request that never ends
    ::send(open.front(), partial.data(), partial.size(), MSG_NOSIGNAL);
    Poco::SharedPtr<ClientConnectionManager> clients =
        ApplicationServices::getService<ClientConnectionManager>();
    const unsigned short port = server->port;
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (int fd : open) {
        EXPECT_TRUE(peerClosed(fd));  // closed, not left hanging
        ::close(fd);
    }
    EXPECT_FALSE(lumo_test::CanConnect("::1", port));
    EXPECT_FALSE(clients->isMaxConnectionCountReached());
}

// The threads of this process now.
int threadCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Reads what the server still sends until it ends the connection (an end
// or a reset); false when it stays open.
bool peerEnds(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count == 0 || (count < 0 && errno != EINTR)) {
            return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
}

void sendText(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The factory goes while a burst of connections is in flight: connections
// just opened, requests half sent, answers of megabytes read by nobody,
// connections whose serving threads wait for the next one, more connections
// still coming, and one that a serving thread took before the stop but
// makes only after it (held there, past the moment the stop ended the
// others). The factory ends within its bound, every connection it took is
// closed, and none of its threads is left, running or unjoined.
TEST(HTTPServerFactoryTest, DestroyingTheFactoryWithABurstInFlightEndsWithinItsBoundAndLeavesNoThread) {
    HostEnvironment env;
    const int threadsBefore = threadCount();
    Poco::SharedPtr<EchoRequestHandlerFactory> handlers = new EchoRequestHandlerFactory;
    handlers->page = std::string(32 * 1024 * 1024, 'x');
    auto factory = std::make_unique<TestServerFactory>(HTTPServerFactory::Parameter(), handlers);
    const int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 heldAddress{};
    heldAddress.sin6_family = AF_INET6;
    heldAddress.sin6_addr = in6addr_loopback;
    socklen_t heldLength = sizeof(heldAddress);
    ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&heldAddress), sizeof(heldAddress)));
    ASSERT_EQ(0, ::getsockname(held, reinterpret_cast<sockaddr*>(&heldAddress), &heldLength));
    const unsigned short heldPort = ntohs(heldAddress.sin6_port);
    std::atomic<bool> holding{false};
    std::atomic<bool> othersEnded{false};
    factory->setConnectionSeam([&](const Poco::Net::StreamSocket& socket, LockStep step) {
        if (step == LockStep::Take && !holding && Poco::Net::StreamSocket(socket).peerAddress().port() == heldPort) {
            holding = true;
            lumo_test::WaitFor([&] { return othersEnded.load(); }, std::chrono::seconds(60));
        }
    });
    ASSERT_TRUE(factory->startup());
    const unsigned short port = factory->port();

    std::vector<int> open;
    const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string page = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        // Answered and closed: their serving threads go back to waiting.
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        EXPECT_THAT(getOver(fd), HasSubstr("HTTP/1.1 200"));
        ::close(fd);
    }
    for (int i = 0; i < 45; ++i) {
        const int fd = connectTo(port, i % 3 == 2 ? 4096 : 0);
        ASSERT_GE(fd, 0);
        if (i % 3 == 1) {
            sendText(fd, half);
        } else if (i % 3 == 2) {
            sendText(fd, page);
        }
        open.push_back(fd);
    }
    const int canary = open.front();  // made: ended by the stop itself
    heldAddress.sin6_port = htons(port);
    ASSERT_EQ(0, ::connect(held, reinterpret_cast<sockaddr*>(&heldAddress), sizeof(heldAddress)));
    sendText(held, half);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return holding.load(); }, std::chrono::seconds(60)));
    std::thread watcher([&] {
        othersEnded = peerClosed(canary);
    });
    std::atomic<bool> destroyed{false};
    std::vector<int> late;
    std::thread coming([&] {
        while (!destroyed && late.size() < 200) {
            const int fd = connectTo(port);
            if (fd < 0) {
                break;
            }
            sendText(fd, half);
            late.push_back(fd);
        }
    });

    const auto start = std::chrono::steady_clock::now();
    factory.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    destroyed = true;
    coming.join();
    watcher.join();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, std::chrono::seconds(6)) << tookMs << " ms";
    std::cout << "the factory ended in " << tookMs << " ms, " << open.size() + late.size() + 1
              << " connections open\n";
    EXPECT_TRUE(othersEnded.load());
    EXPECT_TRUE(peerClosed(held)) << "the connection made after the stop stays open";
    for (int fd : open) {
        EXPECT_TRUE(peerEnds(fd));
    }
    for (int fd : late) {
        EXPECT_TRUE(peerEnds(fd));
    }
    // Joined threads are gone from the process at once; a thread left
    // behind stays while its connection's client keeps it open.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return threadCount() <= threadsBefore; }, std::chrono::seconds(20)))
        << threadCount() << " threads, " << threadsBefore << " before the factory";
    ::close(held);
    for (int fd : open) {
        ::close(fd);
    }
    for (int fd : late) {
        ::close(fd);
    }
}

// Holds a seamed thread at one of its steps (counted from 0 over every step
// it runs) until let go; every wait is bounded, so a row that fails lets its
// threads go on.
class StepHold {
public:
    explicit StepHold(int at) : m_at(at) {}
    ~StepHold() { letGo(); }
    StepHold(const StepHold&) = delete;
    StepHold& operator=(const StepHold&) = delete;

    // Run by the seamed thread at each step.
    void reached(LockStep step) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_count++ == m_at) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_go; });
        }
        if (step == LockStep::Done) {
            m_done = true;
            m_changed.notify_all();
        }
    }
    // Whether the thread is held at its step; false once it has passed its
    // last step without coming to it.
    bool held() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_held || m_done; });
        return m_held;
    }
    bool done() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_done; });
    }
    void letGo() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_go = true;
        m_changed.notify_all();
    }

private:
    const int m_at;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    bool m_held = false;
    bool m_done = false;
    bool m_go = false;
};

// A connection that a serving thread makes while the factory stops is ended
// wherever the two meet: the serving thread is held at each take and
// release of the connection lock in turn (while it checks that the server
// runs and registers the connection) and the stop made there; or the
// stopping thread held at each of its own and the connection made there.
// The client has sent half a request, so a connection left out of the stop
// would wait for the rest for a minute.
TEST(HTTPServerFactoryTest, AConnectionMadeWhileTheFactoryStopsIsEndedWhereverTheStopComes) {
    HostEnvironment env;
    Poco::SharedPtr<EchoRequestHandlerFactory> handlers = new EchoRequestHandlerFactory;
    struct Row {
        const char* name;
        bool stopHeld;  // false: the serving thread is held, the stop comes there
    };
    const Row rows[] = {
        {"the serving thread held at each step, the stop made there", false},
        {"the stopping thread held at each step, the connection made there", true},
    };
    for (const Row& row : rows) {
        int rounds = 0;
        for (bool more = true; more; ++rounds) {
            SCOPED_TRACE(std::string(row.name) + ", step " + std::to_string(rounds));
            ASSERT_LT(rounds, 20) << "the steps never end";
            StepHold serving(row.stopHeld ? 0 : rounds);
            StepHold stopping(row.stopHeld ? rounds : -1);
            auto factory = std::make_unique<TestServerFactory>(HTTPServerFactory::Parameter(), handlers);
            factory->setConnectionSeam(
                [&serving](const Poco::Net::StreamSocket&, LockStep step) { serving.reached(step); });
            factory->setStopSeam([&stopping](LockStep step) { stopping.reached(step); });
            ASSERT_TRUE(factory->startup());
            const int fd = connectTo(factory->port());
            ASSERT_GE(fd, 0);
            sendText(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
            // Past the last step the connection is made whole before the stop.
            more = serving.held();
            ASSERT_TRUE(more || !row.stopHeld) << "the serving thread never came to its first step";
            std::thread stopper([&factory] { factory->shutdown(); });
            if (row.stopHeld) {
                more = stopping.held();
                serving.letGo();
                EXPECT_TRUE(serving.done());
                stopping.letGo();
            } else {
                EXPECT_TRUE(stopping.done());
                serving.letGo();
            }
            EXPECT_TRUE(peerClosed(fd)) << "the connection stays open after the stop";
            ::close(fd);
            stopper.join();
            factory.reset();
        }
        std::cout << row.name << ": " << rounds << " rounds\n";
        EXPECT_GE(rounds, 3) << "a take, a release and the end at least";
    }
}

// A connection accepted just before the factory goes asks the pool for a
// thread that may not have started yet: the factory must not go before it
// has, or the server's dispatcher, and all it holds, is never freed (the
// leak check of the sanitizer build at exit tells).
TEST(HTTPServerFactoryTest, AConnectionJustBeforeTheFactoryGoesLeavesNothingBehind) {
    HostEnvironment env;
    for (int round = 0; round < 100; ++round) {
        auto server = std::make_unique<RunningServer>();
        // A whole request: a connection left waiting for one would hold its
        // thread for the read time-out, which is not the point here.
        const int fd = connectTo(server->port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        server.reset();
        ::close(fd);
    }
}

TEST(HTTPServerFactoryTest, WithoutTheOEMDispatcherStartupFailsWhileTheMainServerAccepts) {
    HostEnvironment env;
    env.unpublishDispatcher();
    TestServerFactory factory(HTTPServerFactory::Parameter(), new EchoRequestHandlerFactory);
    EXPECT_FALSE(factory.startup());
    EXPECT_TRUE(lumo_test::CanConnect("::1", factory.port()));
}

TEST(HTTPServerFactoryTest, ALocalhostOnlyFactoryBindsNoAdapterEvents) {
    HostEnvironment env;
    HTTPServerFactory::Parameter parameter;
    parameter.localhostOnly = true;
    parameter.name = "local";
    RunningServer server(parameter);
    EXPECT_TRUE(env.waitLog(
        "Server \"local:0\" operates only on Localhost, skipped binding to Add/RemoveIpAdapter-Event."));
    env.raiseEvent(ORNAL_RECEIVE_ADD_IP_ADAPTER, "::1");
    env.flushLog();
    EXPECT_TRUE(env.logsWith("already registered").empty());
}

TEST(HTTPServerFactoryTest, AdapterEventsAreHandledButNeverWidenTheListeningAddress) {
    HostEnvironment env;
    RunningServer server;
    struct Case {
        const char* address;
        const char* log;
    };
    const std::vector<Case> cases = {
        {nullptr, "Ignoring null IP adapter."},
        {"::1", "---> IpAdapter ::1 already registered"},
        {"fd00::5", "---> IpAdapter fd00::5 not served: servers listen on the loopback address only"},
        {"::", "---> IpAdapter :: not served: servers listen on the loopback address only"},
        {"10.1.2.3", "---> IpAdapter 10.1.2.3 is invalid: only IPv6 supported!"},
        {"no address", "---> IpAdapter no address is invalid: "},
    };
    for (const Case& c : cases) {
        env.raiseEvent(ORNAL_RECEIVE_ADD_IP_ADAPTER, c.address);
        EXPECT_TRUE(env.waitLog(c.log)) << c.log;
    }
    EXPECT_FALSE(lumo_test::CanConnect("127.0.0.1", server.port));
    env.raiseEvent(ORNAL_RECEIVE_REMOVE_IP_ADAPTER, "fd00::5");
    EXPECT_TRUE(env.waitLog("---> Can't remove IpAdapter:fd00::5. Not registered."));
    // The host may withdraw the loopback address itself: the main server goes.
    env.raiseEvent(ORNAL_RECEIVE_REMOVE_IP_ADAPTER, "::1");
    EXPECT_TRUE(env.waitLog("---> IpAdapter:::1 removed"));
    EXPECT_FALSE(lumo_test::CanConnect("::1", server.port));
    env.raiseEvent(ORNAL_RECEIVE_ADD_IP_ADAPTER, "::1");
    EXPECT_TRUE(env.waitLog("HTTPServerFactory is shutting down! Ignore new ip-adapter."));
}

}  // namespace
}  // namespace ornal_net_test
