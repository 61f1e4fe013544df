// The WebSocket manager against the Tolm simulator over loopback: the
// handshake, subscriptions and their messages, incoming frames of every
// shape, the ends of a connection, back-off and the watchdog.

#include "tolm/ConfigManager.h"
#include "tolm/ConnectionBackoffSequence.h"
#include "tolm/DefaultWebsocketManager2.h"
#include "tolm/HttpAccess.h"
#include "tolm/Service.h"
#include "tolm/TolmAccessor.h"
#include "tolm/TolmClientServices.h"
#include "tolm/WebsocketWatchdog.h"
#include "tolm/XObject.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include "FakeRegistryTransport.h"
#include "WebsocketTestSupport.h"
#include "lumo_test/IdleListener.h"
#include "lumo_test/RunQueue.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/String.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;
using test::Counter;
using test::ListCollector;
using test::ObjectCollector;
using ::testing::HasSubstr;
using L = tolmutil::ILogger::LogLevel;

class WebsocketManagerTest : public test::WebsocketFixture {};

std::shared_ptr<XObjectDescriptor const> element(const std::string& id) {
    auto descriptor = std::make_shared<XObjectDescriptor>("demo", "items");
    descriptor->setId(id);
    return descriptor;
}

std::shared_ptr<TolmResourceDescriptor const> itemsResource() {
    return std::make_shared<TolmResourceDescriptor>("demo", "items");
}

// This process's threads: each one's id and name.
std::vector<std::pair<pid_t, std::string>> threads() {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) {
            found.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), name);
        }
    }
    closedir(dir);
    return found;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& thread : threads()) {
        names.push_back(thread.second);
    }
    return names;
}

// The id of this process's thread of that name, or 0.
pid_t threadNamed(const std::string& name) {
    pid_t found = 0;
    for (const auto& thread : threads()) {
        if (thread.second == name) {
            found = thread.first;
        }
    }
    return found;
}

// A sequence of one fixed delay, for back-off tests that must not wait long.
class FixedSequence : public tolmutil::INumberSequence {
public:
    explicit FixedSequence(std::int64_t delay) : m_delay(delay) {}
    std::int64_t next() override { return m_delay; }
    void reset() override {}

private:
    std::int64_t m_delay;
};

// ---------------------------------------------------------------- handshake

TEST_F(WebsocketManagerTest, HandshakeCarriesOriginAndUserAgentAndTheThreadHasTheCutName) {
    DefaultWebsocketManager2::setSubscriptionEventPrefix("JRRNT_");
    auto manager = makeManager(config(), "MA_WS_aVeryLongServiceName");
    ASSERT_TRUE(connect(manager));
    EXPECT_EQ(manager->getConnectionState(), CONNECTED);
    auto request = sim.last();
    EXPECT_THAT(request.line, HasSubstr("GET / HTTP/1.1"));
    std::map<std::string, std::string> headers;
    for (const auto& header : request.headers) {
        std::string name = header.first;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        headers[name] = header.second;
    }
    EXPECT_EQ(headers["origin"], sim.baseUri());
    EXPECT_EQ(headers["user-agent"], "JRRNT");
    auto names = threadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "MA_WS_aVeryLong"), names.end());
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
}

// The configured base URI may hold anything in its user-info, path, query
// or fragment, CR LF included: the origin header carries its scheme, host
// and port alone, and no line of the text reaches the peer as a header.
TEST_F(WebsocketManagerTest, TheOriginHeaderCarriesOnlyTheSchemeHostAndPortOfTheBaseUri) {
    const std::string injected = "\r\nX-Injected: 1";
    const std::string hostPort = "127.0.0.1:" + std::to_string(sim.port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"query", "http://" + hostPort + "/?a" + injected},
        {"fragment", "http://" + hostPort + "/#a" + injected},
        {"userinfo", "http://a" + injected + "@" + hostPort},
        {"path", "http://" + hostPort + "/a" + injected + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto configuration = config();
        configuration.serverBaseUri = c.second;
        auto manager = makeManager(configuration);
        ASSERT_TRUE(connect(manager));
        std::vector<std::string> origins;
        for (const auto& header : sim.last().headers) {
            EXPECT_NE(Poco::icompare(header.first, "X-Injected"), 0);
            if (Poco::icompare(header.first, "origin") == 0) {
                origins.push_back(header.second);
            }
        }
        EXPECT_EQ(origins, std::vector<std::string>{"http://" + hostPort});
        manager->disconnect();
    }
}

TEST_F(WebsocketManagerTest, WithoutPrefixTheHandshakeHasNoUserAgent) {
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    for (const auto& header : sim.last().headers) {
        EXPECT_NE(Poco::icompare(header.first, "User-Agent"), 0);
    }
}

TEST_F(WebsocketManagerTest, PrefixesThatCannotTravelInAPingAreRefused) {
    EXPECT_THROW(DefaultWebsocketManager2::setSubscriptionEventPrefix(std::string(126, 'a')), std::invalid_argument);
    EXPECT_THROW(DefaultWebsocketManager2::setSubscriptionEventPrefix("a\r\nX-Injected: 1"), std::invalid_argument);
    EXPECT_EQ(DefaultWebsocketManager2::getSubscriptionEventPrefix(), "");
    DefaultWebsocketManager2::setSubscriptionEventPrefix(std::string(125, 'a') + "_");
    EXPECT_EQ(DefaultWebsocketManager2::getUserAgent(), std::string(125, 'a'));
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
}

// Whether T's process-wide texts can be written past the checked setter
// (an access error counts as "no" here).
template <typename T, typename = void>
struct UserAgentWritableDirectly : std::false_type {};
template <typename T>
struct UserAgentWritableDirectly<T, decltype(T::userAgent.set({}), void())> : std::true_type {};
template <typename T, typename = void>
struct EventPrefixWritableDirectly : std::false_type {};
template <typename T>
struct EventPrefixWritableDirectly<T, decltype(T::subscriptionEventPrefix.set({}), void())> : std::true_type {};

// The handshake's User-Agent and the event prefix can only have passed the
// check of setSubscriptionEventPrefix: there is no other way to set them.
TEST_F(WebsocketManagerTest, UserAgentAndEventPrefixAreSetOnlyThroughTheCheckedSetter) {
    EXPECT_FALSE(UserAgentWritableDirectly<DefaultWebsocketManager2>::value);
    EXPECT_FALSE(EventPrefixWritableDirectly<DefaultWebsocketManager2>::value);
}

// Two callers setting their prefixes at once: whichever wins, the prefix
// and the User-Agent are that same caller's.
TEST_F(WebsocketManagerTest, ConcurrentPrefixesLeaveOneCallersPrefixWithItsOwnUserAgent) {
    constexpr int kRounds = 20000;
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    auto setter = [&](const std::string& prefix) {
        for (int round = 1; round <= kRounds; ++round) {
            while (go.load() < round) {
                std::this_thread::yield();
            }
            DefaultWebsocketManager2::setSubscriptionEventPrefix(prefix);
            done.fetch_add(1);
        }
    };
    std::thread a(setter, "callerA_");
    std::thread b(setter, "callerB_");
    int mixed = 0;
    for (int round = 1; round <= kRounds; ++round) {
        go.store(round);
        while (done.load() < 2 * round) {
            std::this_thread::yield();
        }
        if (DefaultWebsocketManager2::getUserAgent() + "_" != DefaultWebsocketManager2::getSubscriptionEventPrefix()) {
            ++mixed;
        }
    }
    a.join();
    b.join();
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
    EXPECT_EQ(mixed, 0);
}

// The prefix is process-wide: any thread may set it while connection threads
// read it for their handshakes and watchdogs.
TEST_F(WebsocketManagerTest, TheUserAgentMayBeSetWhileConnectionThreadsReadIt) {
    DefaultWebsocketManager2::setSubscriptionEventPrefix("agentB_");
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        for (bool first = true; !stop; first = !first) {
            DefaultWebsocketManager2::setSubscriptionEventPrefix(first ? "agentA_" : "agentB_");
        }
    });
    for (int i = 0; i < 4; ++i) {
        auto manager = makeManager(config(1000ms, 3000ms), "MA_WS_agent" + std::to_string(i));
        EXPECT_TRUE(connect(manager));
    }
    stop = true;
    setter.join();
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        std::string agent = "<none>";
        for (const auto& header : request.headers) {
            if (Poco::icompare(header.first, "User-Agent") == 0) {
                agent = header.second;
            }
        }
        EXPECT_TRUE(agent == "agentA" || agent == "agentB") << agent;
    }
}

TEST_F(WebsocketManagerTest, SecureSchemesAreRefusedNotSpokenInClearText) {
    auto configuration = config();
    configuration.serverBaseUri = "https://127.0.0.1:" + std::to_string(sim.port());
    auto manager = makeManager(configuration);
    manager->setConnectBackoffGenerator(std::make_shared<FixedSequence>(20));
    manager->connectToWebsocketAndThen([] {}, [] {});
    ASSERT_TRUE(logs->waitFor("scheme not supported: https"));
    manager->disconnect();
    EXPECT_EQ(sim.accepted(), 0);
}

// The base path is the handshake's request target: one that would end
// the request line is refused before anything is sent, as on the REST side.
TEST_F(WebsocketManagerTest, ABasePathWithABlankOrControlCharacterIsRefusedBeforeAnythingIsSent) {
    for (const std::string& path : {std::string("/p\r\nX-Injected: 1/"), std::string("/p q/"), std::string("/p\0/", 4),
                                     std::string("/p\x7f/")}) {
        logs->clear();
        auto configuration = config();
        configuration.serverBasePath = path;
        auto manager = makeManager(configuration);
        manager->setConnectBackoffGenerator(std::make_shared<FixedSequence>(10000));
        manager->connectToWebsocketAndThen([] {}, [] {});
        EXPECT_TRUE(logs->waitFor("server base path or host holds a blank or control character"));
        manager->disconnect();
        EXPECT_EQ(sim.accepted(), 0);
    }
}

TEST_F(WebsocketManagerTest, AnUpgradeRefusedWithAStatusIsLoggedAndRetried) {
    sim.ok(R"({"cmd": "script", "method": "GET", "upgrade": true, "status": 403, "count": 1})");
    auto manager = makeManager(config());
    manager->setConnectBackoffGenerator(std::make_shared<FixedSequence>(20));
    ASSERT_TRUE(connect(manager));
    EXPECT_TRUE(logs->has(L::Info, "HTTP Response: Status:  403"));
    EXPECT_TRUE(logs->has(L::Error, "HTTP Response: Status HTTP_FORBIDDEN "));
}

// ---------------------------------------------------------------- subscriptions

TEST_F(WebsocketManagerTest, ElementSubscriptionDeliversAndItsMessagesAreByteExact) {
    resource(R"([{"id": "e1", "v": 1}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElementWithUpdateLimit(element("e1"), objects.callback(), 500ms);
    ASSERT_TRUE(objects.waitFor(1));
    EXPECT_EQ(objects.object(0)->getInt("v"), 1);
    const std::string key = handle->getSubscriptionKey();
    EXPECT_THAT(key, ::testing::StartsWith("/demo/items/e1#"));
    auto subscribe = wsWait(R"({"type": "subscribe"})")->getObject(0);
    EXPECT_EQ(subscribe->getValue<std::string>("text"),
              R"({"type":"subscribe","event":")" + key + R"(","updatelimit":500})");

    sim.ok(R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": {"id": "e1", "v": 2}})");
    ASSERT_TRUE(objects.waitFor(2));
    EXPECT_EQ(objects.object(1)->getInt("v"), 2);

    handle->unsubscribe();
    auto unsubscribe = wsWait(R"({"type": "unsubscribe"})")->getObject(0);
    EXPECT_EQ(unsubscribe->getValue<std::string>("text"), R"({ "type" : "unsubscribe", "event" : ")" + key + R"(" })");
    EXPECT_EQ(unsubscribe->getValue<std::string>("matched"), key);
}

// An id or a resource name with a character that means something in a path
// reaches the same element or list over REST and over the WebSocket: the
// subscription key and the unsubscribe message carry it encoded as the REST
// target does. The id is taken from an element's uri, as an answer without
// "id" gives it. Beside each row the simulator holds an element "x" and a
// resource "x", so that a key cut at "?" or "#" would get their data.
TEST_F(WebsocketManagerTest, IdsAndNamesReachTheSameElementOverRestAndWebsocket) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"x?y", "x%3Fy"}, {"a/b", "a%2Fb"},     {"a#b", "a%23b"},
        {"50%", "50%25"}, {"%73vc", "%2573vc"}, {"\xC3\xA4", "%C3%A4"},
    };
    std::string elements = R"([{"id": "x", "v": -1})";
    for (size_t i = 0; i < cases.size(); ++i) {
        elements += R"(, {"id": ")" + cases[i].text + R"(", "v": )" + std::to_string(i) + "}";
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": ")" + cases[i].text +
               R"(", "elements": [{"id": "e", "r": )" + std::to_string(i) + "}]}");
    }
    resource(elements + "]");
    sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "x", "elements": [{"id": "e", "r": -1}]})");

    auto configs = std::make_shared<ConfigManager>();
    configs->getDefaultConfig().serverBaseUri.setValue(sim.baseUri());
    configs->getDefaultConfig().serverBasePath.setValue("/");
    HttpAccessFactory factory(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    auto access = factory.createTpAccess("demo", configs, logs);
    const auto generic = [](std::shared_ptr<tolmutil::JsonObject> json) {
        return std::unique_ptr<IXObject>(std::make_unique<XObject<XObjectDescriptor>>(json));
    };
    const auto jsonOf = [](const std::unique_ptr<IXObject>& object) {
        return dynamic_cast<const XObject<XObjectDescriptor>&>(*object).getJson();
    };
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));

    int requests = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        const std::string elementPath = "/demo/items/" + c.encoded;
        const std::string listPath = "/demo/" + c.encoded + "/";
        const std::string id = idFromUri(elementPath);
        ASSERT_EQ(id, c.text);

        auto response = std::make_shared<TolmResponse>();
        auto object = access->getElement(generic, *element(id), response);
        sim.waitRequests(++requests);
        EXPECT_EQ(sim.last().line, "GET " + elementPath + " HTTP/1.1");
        ASSERT_TRUE(object);
        EXPECT_EQ(jsonOf(object)->getInt("v"), static_cast<long>(i));
        auto list = access->readResource(generic, XObjectDescriptor("demo", c.text), response);
        sim.waitRequests(++requests);
        EXPECT_EQ(sim.last().line, "GET " + listPath + " HTTP/1.1");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(jsonOf(list[0])->getInt("r"), static_cast<long>(i));

        const std::string serviceKey = manager->getServiceSubscriptionKey(TolmServiceDescriptor(c.text));
        EXPECT_EQ(serviceKey.substr(0, serviceKey.find('#')), "/" + c.encoded + "/");

        ObjectCollector objects;
        ListCollector lists;
        auto elementHandle = manager->subscribeElement(element(id), objects.callback());
        auto listHandle =
            manager->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", c.text), lists.callback());
        ASSERT_TRUE(objects.waitFor(1));
        ASSERT_TRUE(lists.waitFor(1));
        EXPECT_EQ(objects.object(0)->getInt("v"), static_cast<long>(i));
        ASSERT_EQ(lists.list(0)->size(), 1u);
        EXPECT_EQ(lists.list(0)->getObject(0)->getInt("r"), static_cast<long>(i));

        for (const auto& handle : {elementHandle, listHandle}) {
            const std::string key = handle->getSubscriptionKey();
            EXPECT_EQ(key.substr(0, key.find('#')), handle == elementHandle ? elementPath : listPath);
            handle->unsubscribe();
            auto records = wsWait(R"({"type": "unsubscribe", "event": ")" + key + R"("})");
            ASSERT_EQ(records->size(), 1u);
            auto record = records->getObject(0);
            EXPECT_EQ(record->getValue<std::string>("text"),
                      R"({ "type" : "unsubscribe", "event" : ")" + key + R"(" })");
            EXPECT_EQ(record->getValue<std::string>("matched"), key);
        }
    }
    EXPECT_TRUE(test::TolmSim::parse(sim.ok(R"({"cmd": "subscriptions"})"))->getArray("subscriptions")->size() == 0);
}

TEST_F(WebsocketManagerTest, AtInfoLevelOnlyEventsAndLengthsAreLoggedNotContent) {
    logs = std::make_shared<test::LogCapture>(L::Info);
    resource(R"([{"id": "e1", "secret": "s3cr3t"}])");
    auto configuration = config();
    configuration.logOnInfoLevel = true;
    auto manager = makeManager(configuration);
    manager->activateLogLevelInfoIfConfigured();
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(element("e1"), objects.callback());
    ASSERT_TRUE(objects.waitFor(1));
    const std::string key = handle->getSubscriptionKey();
    EXPECT_TRUE(logs->has(L::Info, "subscribing element with message=(event=" + key + ", "));
    EXPECT_TRUE(logs->has(L::Info, "received message length="));
    for (const auto& line : logs->lines()) {
        EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("\"type\":\"subscribe\""), std::string::npos) << line.text;
    }
}

TEST_F(WebsocketManagerTest, KeysWithQuotesAndBackslashesTravelEscaped) {
    resource(R"([{"id": "a\"b\\c", "v": 1}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(element("a\"b\\c"), objects.callback());
    auto record = wsWait(R"({"type": "subscribe"})")->getObject(0);
    ASSERT_FALSE(record->isNull("json"));
    EXPECT_EQ(record->getValue<std::string>("event"), handle->getSubscriptionKey());
    auto json = record->getObject("json");
    EXPECT_EQ(json->size(), 2u) << "no member was injected";
    ASSERT_TRUE(objects.waitFor(1));
    EXPECT_THROW(manager->subscribeElement(element("a\nb"), objects.callback()), std::invalid_argument);
}

TEST_F(WebsocketManagerTest, UnsubscribeValueLeavesOutTheQueryOnly) {
    struct Case {
        std::string key;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"/demo/items/?$limit=0#7", "/demo/items/#7"},
        {"/demo/items/#7", "/demo/items/#7"},
        {"/demo/items/x?y", "/demo/items/x?y"},
        {"/demo/items/a\"b#3", "/demo/items/a\\\"b#3"},
        {"/d/i/a#b?$limit=1#9", "/d/i/a#b#9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultWebsocketManager2::getUnsubscribeEvent(c.key),
                  R"({ "type" : "unsubscribe", "event" : ")" + c.value + R"(" })")
            << c.key;
    }
    const std::chrono::milliseconds interval(1000), limit(500);
    EXPECT_EQ(DefaultWebsocketManager2::getSubscriptionEvent("/k#1", &interval, &limit),
              R"({"type":"subscribe","event":"/k#1","interval":1000})");
    EXPECT_EQ(DefaultWebsocketManager2::getSubscriptionEvent("/k#1", nullptr, nullptr),
              R"({"type":"subscribe","event":"/k#1"})");
}

TEST_F(WebsocketManagerTest, SubscribingWhileNotConnectedThrowsAndDrawsNoEvent) {
    auto manager = makeManager(config());
    const std::string before = DefaultWebsocketManager2::nextSubscriptionEvent();
    EXPECT_THROW(manager->subscribeResource(itemsResource(), [](auto, auto) {}), std::runtime_error);
    EXPECT_THROW(manager->subscribeElement(element("e"), [](auto) {}), std::runtime_error);
    EXPECT_EQ(std::stol(DefaultWebsocketManager2::nextSubscriptionEvent()), std::stol(before) + 1);
}

TEST_F(WebsocketManagerTest, UnpagedResourceListArrivesWithoutPaging) {
    resource(items(3));
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ListCollector lists;
    auto handle = manager->subscribeResource(itemsResource(), lists.callback());
    ASSERT_TRUE(lists.waitFor(1));
    EXPECT_EQ(lists.list(0)->size(), 3u);
    EXPECT_FALSE(lists.response(0)->paging.isSet());
}

TEST_F(WebsocketManagerTest, GoneEndsTheSubscriptionOnTheClientSide) {
    resource(R"([{"id": "e1", "v": 1}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(element("e1"), objects.callback());
    ASSERT_TRUE(objects.waitFor(1));
    sim.ok(R"({"cmd": "element_remove", "service": "demo", "resource": "items", "id": "e1"})");
    ASSERT_TRUE(logs->waitFor("Got gone: removing baseSubscription and callback for event=" +
                              handle->getSubscriptionKey()));
    sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "data", "event": ")" + handle->getSubscriptionKey() +
           R"(", "data": {"id": "e1", "v": 9}}]})");
    sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "status"}]})");
    ASSERT_TRUE(logs->waitFor("Got unknown event"));
    EXPECT_EQ(objects.count(), 1);
    EXPECT_EQ(manager->getConnectionState(), CONNECTED);
}

// ---------------------------------------------------------------- frames

TEST_F(WebsocketManagerTest, FramesOfEveryShapeAreJoinedIntoTheirObjects) {
    resource(R"([{"id": "e1", "v": 0}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(element("e1"), objects.callback());
    ASSERT_TRUE(objects.waitFor(1));
    const std::string push = R"({"cmd": "ws_push", "match": "e1", )";
    // Several objects in one frame.
    sim.ok(push + R"("join": true, "messages": [{"type": "data", "data": {"v": 1}}, {"type": "data", "data": {"v": 2}}]})");
    // One message in three fragments with a ping between.
    sim.ok(push + R"("fragments": 3, "ping_between": "abc", "messages": [{"type": "data", "data": {"v": 3}}]})");
    // Binary frames.
    sim.ok(push + R"("binary": true, "messages": [{"type": "data", "data": {"v": 4}}]})");
    // An empty frame is legal and ends nothing.
    sim.ok(push + R"("text": ""})");
    sim.ok(push + R"("messages": [{"type": "data", "data": {"v": 5}}]})");
    ASSERT_TRUE(objects.waitFor(6));
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(objects.object(static_cast<size_t>(i))->getInt("v"), i);
    }
    auto pong = wsWait(R"({"opcode": "pong"})")->getObject(0);
    EXPECT_EQ(pong->getValue<std::string>("payload"), "abc");
    EXPECT_EQ(manager->getConnectionState(), CONNECTED);
    EXPECT_EQ(disconnects.count(), 0);
}

TEST_F(WebsocketManagerTest, AFrameOfTwoMebibytesPassesAndOneByteMoreResets) {
    resource(R"([{"id": "e1", "v": 0}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(element("e1"), objects.callback());
    ASSERT_TRUE(objects.waitFor(1));
    sim.ok(R"({"cmd": "ws_push", "match": "e1", "size": 2097152, "messages": [{"type": "data", "data": {"v": 1}}]})");
    ASSERT_TRUE(objects.waitFor(2));
    sim.ok(R"({"cmd": "ws_push", "match": "e1", "size": 2097153, "messages": [{"type": "data", "data": {"v": 2}}]})");
    ASSERT_TRUE(disconnects.waitFor(1));
    EXPECT_TRUE(logs->has(L::Warning, "StdException error in receive thread"));
    EXPECT_EQ(manager->getConnectionState(), DISCONNECTED);
    // A new connection starts with an empty buffer.
    ASSERT_TRUE(connect(manager));
    auto again = manager->subscribeElement(element("e1"), objects.callback());
    ASSERT_TRUE(objects.waitFor(3));
}

// A message with a member of another JSON type that belongs to nothing the
// client holds (its event names no subscription, or is no text) costs only
// itself, in a frame of its own or in one frame with the next: it is left
// out with a warning, the next readable message is delivered, and the
// connection with every subscription on it stays.
TEST_F(WebsocketManagerTest, AMessageThatCannotBeReadIsLeftOutAndTheConnectionStays) {
    const std::string unheld = R"("event": "/demo/items/e1#none", )";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"data a number", R"({)" + unheld + R"("type": "data", "data": 5})"},
        {"data a text", R"({)" + unheld + R"("type": "data", "data": "x"})"},
        {"data null", R"({)" + unheld + R"("type": "data", "data": null})"},
        {"type a number", R"({)" + unheld + R"("type": 5, "data": {"v": -1}})"},
        {"event a number", R"({"type": "data", "event": 5, "data": {"v": -1}})"},
        {"error message a number", R"({)" + unheld + R"("type": "error", "message": 5})"},
        {"error data a number", R"({)" + unheld + R"("type": "error", "data": 5})"},
    };
    resource(R"([{"id": "e1", "v": 0}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    ListCollector lists;
    auto handle = manager->subscribeElement(element("e1"), objects.callback());
    auto listHandle = manager->subscribeResource(itemsResource(), lists.callback());
    ASSERT_TRUE(objects.waitFor(1));
    ASSERT_TRUE(lists.waitFor(1));
    int v = 0;
    for (const auto& row : rows) {
        for (const bool joined : {false, true}) {
            SCOPED_TRACE(row.first + (joined ? ", one frame with the next" : ", a frame of its own"));
            logs->clear();
            ++v;
            sim.ok(R"({"cmd": "ws_push", "match": "e1", "join": )" + std::string(joined ? "true" : "false") +
                   R"(, "messages": [)" + row.second + R"(, {"type": "data", "data": {"v": )" + std::to_string(v) +
                   "}}]}");
            ASSERT_TRUE(objects.waitFor(v + 1));
            EXPECT_EQ(objects.object(static_cast<size_t>(v))->getInt("v"), v);
            EXPECT_TRUE(logs->has(L::Warning, "left out a message, it cannot be read: "));
        }
    }
    EXPECT_EQ(objects.count(), v + 1);
    EXPECT_EQ(disconnects.count(), 0);
    EXPECT_EQ(manager->getConnectionState(), CONNECTED);
    // Both subscriptions are still held on the same connection.
    sim.ok(R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": {"id": "e1", "v": 100}})");
    ASSERT_TRUE(objects.waitFor(v + 2));
    EXPECT_EQ(objects.object(static_cast<size_t>(v + 1))->getInt("v"), 100);
    ASSERT_TRUE(lists.waitFor(2));
    EXPECT_EQ(disconnects.count(), 0);
}

// A message that cannot be read about a subscription the client holds may
// have changed what the subscriber sees: it ends the connection, and the
// subscriptions made again on the next connection (as the service layer
// makes them) read the server's current data. Each row lets the
// subscription settle, changes the server's data without a readable push,
// then sends the unreadable message.
TEST_F(WebsocketManagerTest, AnUnreadableMessageAboutAHeldSubscriptionEndsTheConnectionAndItIsReadAfresh) {
    ObjectCollector objects;
    ListCollector lists;
    const auto lastList = [&]() -> std::shared_ptr<tolmutil::JsonArray> {
        return lists.count() > 0 ? lists.list(static_cast<size_t>(lists.count() - 1)) : nullptr;
    };
    struct Row {
        const char* what;
        std::string pageSize;
        std::function<std::shared_ptr<Subscription>(DefaultWebsocketManager2&)> subscribe;
        // Waits until the subscription has what it gets first.
        std::function<void(int deliveries)> settled;
        // The key match of the subscription the message is about.
        std::string match;
        // The server's new data, then the unreadable message.
        std::string change;
        std::string message;
        // Whether what the subscriber got last is the server's new data.
        std::function<bool()> current;
    };
    const auto delivered = [&](int deliveries) {
        ASSERT_TRUE(lumo_test::WaitFor([&] { return objects.count() + lists.count() > deliveries; }, 20s));
    };
    const auto subscribeItems = [&](DefaultWebsocketManager2& m) {
        return m.subscribeResource(itemsResource(), lists.callback());
    };
    const std::vector<Row> rows = {
        {"a removal update whose data is null", "null", subscribeItems, delivered, "demo/items/",
         R"({"cmd": "resource", "service": "demo", "resource": "items", "elements": []})",
         R"({"type": "data", "data": null})", [&] { return lastList() && lastList()->size() == 0; }},
        {"a Gone whose message is an object", "null",
         [&](DefaultWebsocketManager2& m) { return m.subscribeElement(element("e1"), objects.callback()); },
         delivered, "e1",
         R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": {"id": "e1", "n": 7}})",
         R"({"type": "error", "message": {"text": "Gone"}})",
         [&] {
             return objects.count() > 0 && objects.object(static_cast<size_t>(objects.count() - 1))->getInt("n") == 7;
         }},
        // Two pages of two; the second page's own data is held back, and the
        // message in its place cannot be read, so the list never completes.
        {"the last page of a paged list unreadable", "2", subscribeItems,
         [&](int) { wsWait(R"({"type": "subscribe", "key.query~": "$offset"})"); }, "$offset",
         R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": {"id": "e3", "n": 3}})",
         R"({"type": "data", "data": null, "paging": {"offset": 2, "limit": 2, "total": 3, "totalPages": 2}})",
         [&] { return lastList() && lastList()->size() == 4; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        resource(items(3), row.pageSize);
        if (row.pageSize != "null") {
            sim.ok(R"({"cmd": "subscribe_answer", "contains": "$offset", "initial": false, "count": 1})");
        }
        auto manager = makeManager(config());
        ASSERT_TRUE(connect(manager));
        const int deliveries = objects.count() + lists.count();
        auto handle = row.subscribe(*manager);
        row.settled(deliveries);
        const int before = disconnects.count();
        sim.ok(R"({"cmd": "ws_silent", "on": true})");
        sim.ok(row.change);
        sim.ok(R"({"cmd": "ws_push", "match": ")" + row.match + R"(", "messages": [)" + row.message + "]}");
        sim.ok(R"({"cmd": "ws_silent", "on": false})");
        if (!disconnects.waitFor(before + 1)) {
            ADD_FAILURE() << "the connection stayed";
            manager->disconnect();
            continue;
        }
        EXPECT_TRUE(logs->has(L::Warning, "a message about the held subscription event="));
        EXPECT_FALSE(row.current());
        // The subscription made again reads the server's current data.
        sim.ok(R"({"cmd": "clear_logs"})");
        ASSERT_TRUE(connect(manager));
        auto again = row.subscribe(*manager);
        ASSERT_TRUE(lumo_test::WaitFor(row.current, 20s));
        manager->disconnect();
        logs->clear();
    }
}

// A subscription whose messages keep failing costs only itself. The server
// answers every subscribe of x (in one row x's own, in another that of a
// page of x's paged list, in the last each of twenty elements of x) with a
// message about it that cannot be read, and y changes every second; both are
// subscribed anew on each connection, as the service layer does. The first
// failure reads everything afresh once (one new connection); each x failing
// after it is read afresh alone once, then ends alone, its pages with it:
// its subscriber is told and its callback let go, and the server hears the
// unsubscribe, while the connection stays and y keeps its updates.
TEST_F(WebsocketManagerTest, ASubscriptionWhoseMessagesKeepFailingEndsAloneAndTheOthersKeepTheirUpdates) {
    struct Row {
        const char* what;
        const char* pageSize;
        const char* failing;  // what the key of each failing subscribe holds
        int elements;         // x subscribed as this many elements; 0: as a list
    };
    const std::vector<Row> rows = {
        {"x's own messages", "null", "demo/x/", 0},
        {"a page of x's paged list", "1", "$offset", 0},
        // Each failing on its first message: together they cost the
        // connection once, not once each.
        {"twenty element subscriptions of x", "null", "demo/x/", 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        logs->clear();
        sim.ok(R"({"cmd": "reset"})");
        sim.ok(R"({"cmd": "clear_logs"})");
        std::string xs = R"([{"id": "a", "v": 0}, {"id": "c", "v": 0})";
        for (int i = 0; i < row.elements; ++i) {
            xs += R"(, {"id": "a)" + std::to_string(i) + R"(", "v": 0})";
        }
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "x", "page_size": )" + std::string(row.pageSize) +
               R"(, "elements": )" + xs + "]}");
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "y", "elements": [{"id": "b", "v": 0}]})");
        sim.ok(R"({"cmd": "subscribe_answer", "contains": ")" + std::string(row.failing) +
               R"(", "message": {"type": "data", "data": 5}, "count": -1})");
        auto executorOfRow = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", nullptr);
        executorOfRow->start();
        auto manager = std::make_shared<DefaultWebsocketManager2>(config(), "MA_WS_demo", executorOfRow, logs);
        Counter connections;
        Counter xEnded;
        ListCollector yLists;
        std::mutex heldMutex;
        std::vector<std::shared_ptr<Subscription>> held;
        std::atomic<bool> stopping{false};
        std::function<void()> connectAgain;
        const std::weak_ptr<DefaultWebsocketManager2> weak = manager;
        const auto onConnected = [&, weak] {
            connections.add();
            auto m = weak.lock();
            if (!m) {
                return;
            }
            // Told of its end when the manager lets go of its callback.
            std::shared_ptr<void> notice(nullptr, [&xEnded](void*) { xEnded.add(); });
            try {
                auto y = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "y"),
                                              yLists.callback());
                std::vector<std::shared_ptr<Subscription>> xs;
                if (row.elements == 0) {
                    xs.push_back(m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "x"),
                                                      [notice](std::shared_ptr<tolmutil::JsonArray>,
                                                               std::shared_ptr<SubscriptionResponse const>) {}));
                }
                for (int i = 0; i < row.elements; ++i) {
                    auto d = std::make_shared<XObjectDescriptor>("demo", "x");
                    d->setId("a" + std::to_string(i));
                    xs.push_back(m->subscribeElement(d, [notice](std::shared_ptr<tolmutil::JsonObject>) {}));
                }
                std::lock_guard<std::mutex> lock(heldMutex);
                held.push_back(y);
                held.insert(held.end(), xs.begin(), xs.end());
            } catch (const std::exception&) {
                // Lost meanwhile: the next connection subscribes anew.
            }
        };
        connectAgain = [&, weak] {
            auto m = weak.lock();
            if (m && !stopping) {
                m->connectToWebsocketAndThen(onConnected, [&] { connectAgain(); });
            }
        };
        connectAgain();
        // Not ASSERT: the row ends its manager and executor whatever happens,
        // before its locals go.
        const bool ended = logs->waitFor("cannot be read again, ending the subscription event=", 30s);
        EXPECT_TRUE(ended) << connections.count() << " connections";
        if (ended) {
            const int connected = connections.count();
            EXPECT_LE(connected, 2) << "x's failure read afresh more than once";
            // Each connection's x was let go: the first with its connection,
            // the last alone, on a connection that stays.
            EXPECT_TRUE(xEnded.waitFor(connected));
            wsWait(R"({"type": "unsubscribe", "event~": "demo/x/"})");
            for (int v = 1; v <= 5; ++v) {
                const int before = yLists.count();
                sim.ok(R"({"cmd": "element_put", "service": "demo", "resource": "y", "element": {"id": "b", "v": )" +
                       std::to_string(v) + "}}");
                if (!yLists.waitFor(before + 1)) {
                    ADD_FAILURE() << "y's change " << v << " did not arrive";
                    break;
                }
                EXPECT_EQ(yLists.list(static_cast<size_t>(yLists.count() - 1))->getObject(0)->getInt("v"), v);
                std::this_thread::sleep_for(1s);  // y's pace: it changes once a second
            }
            EXPECT_EQ(connections.count(), connected) << "the connection was made again";
            EXPECT_EQ(manager->getConnectionState(), CONNECTED);
            EXPECT_EQ(xEnded.count(), connected);
        }
        std::cout << "[ FIGURE   ] " << row.what << ": " << connections.count() << " connections, "
                  << yLists.count() << " lists of y" << std::endl;
        stopping = true;
        manager->disconnect();
        // Nothing queued may run into this row's locals once it is over.
        executorOfRow->stopAndClear();
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            held.clear();
        }
        manager.reset();
        executorOfRow->clear();
    }
}

// Within the window after x's unreadable message made the connection again,
// y (subscribed again on the new connection, as the service layer does) has
// one unreadable message: y alone is read afresh (unsubscribed and
// subscribed again under its key) and keeps its updates. Where y's fresh
// read fails too, y ends and its callback is told so, with no list. Either
// way the connection stays.
TEST_F(WebsocketManagerTest, WithinTheWindowAnUnreadableMessageReadsItsSubscriptionAfreshAloneBeforeEndingIt) {
    struct Row {
        const char* what;
        bool freshReadFails;
    };
    const std::vector<Row> rows = {
        {"a single glitch of y", false},
        {"y failing again on its fresh read", true},
    };
    const std::string unreadable = R"({"type": "data", "data": 5})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        logs->clear();
        sim.ok(R"({"cmd": "reset"})");
        sim.ok(R"({"cmd": "clear_logs"})");
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "x", "elements": [{"id": "a", "v": 0}]})");
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "y", "elements": [{"id": "b", "v": 0}]})");
        auto executorOfRow = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", nullptr);
        executorOfRow->start();
        auto manager = std::make_shared<DefaultWebsocketManager2>(config(), "MA_WS_demo", executorOfRow, logs);
        Counter connections;
        ListCollector xLists;
        ListCollector yLists;
        std::mutex heldMutex;
        std::vector<std::shared_ptr<Subscription>> held;
        std::atomic<bool> stopping{false};
        std::function<void()> connectAgain;
        const std::weak_ptr<DefaultWebsocketManager2> weak = manager;
        const auto onConnected = [&, weak] {
            auto m = weak.lock();
            if (!m) {
                return;
            }
            try {
                auto x = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "x"), xLists.callback());
                auto y = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "y"), yLists.callback());
                std::lock_guard<std::mutex> lock(heldMutex);
                held.push_back(x);
                held.push_back(y);
            } catch (const std::exception&) {
                // Lost meanwhile: the next connection subscribes anew.
            }
            connections.add();
        };
        connectAgain = [&, weak] {
            auto m = weak.lock();
            if (m && !stopping) {
                m->connectToWebsocketAndThen(onConnected, [&] { connectAgain(); });
            }
        };
        connectAgain();
        const auto scene = [&] {
            ASSERT_TRUE(connections.waitFor(1));
            ASSERT_TRUE(yLists.waitFor(1));
            // x's unreadable message reads everything afresh, on a new
            // connection.
            sim.ok(R"({"cmd": "ws_push", "match": "demo/x/", "messages": [)" + unreadable + "]}");
            ASSERT_TRUE(connections.waitFor(2));
            ASSERT_TRUE(yLists.waitFor(2));
            if (row.freshReadFails) {
                sim.ok(R"({"cmd": "subscribe_answer", "contains": "demo/y/", "message": )" + unreadable +
                       R"(, "count": -1})");
            }
            const int before = yLists.count();
            sim.ok(R"({"cmd": "ws_push", "match": "demo/y/", "messages": [)" + unreadable + "]}");
            if (row.freshReadFails) {
                EXPECT_TRUE(yLists.ended().waitFor(1)) << "y's owner is told of its end";
                EXPECT_TRUE(logs->waitFor("cannot be read again, ending the subscription event="));
                wsWait(R"({"type": "unsubscribe", "event~": "demo/y/"})", 2);
                EXPECT_EQ(xLists.ended().count(), 0);
                return;
            }
            // The fresh read: an unsubscribe and a subscribe of y's key.
            wsWait(R"({"type": "unsubscribe", "event~": "demo/y/"})");
            wsWait(R"({"type": "subscribe", "event~": "demo/y/"})", 3);
            for (int v = 1; v <= 3; ++v) {
                sim.ok(R"({"cmd": "element_put", "service": "demo", "resource": "y", "element": {"id": "b", "v": )" +
                       std::to_string(v) + "}}");
                ASSERT_TRUE(lumo_test::WaitFor(
                    [&] {
                        const int n = yLists.count();
                        return n > before && yLists.list(static_cast<size_t>(n - 1))->size() == 1 &&
                               yLists.list(static_cast<size_t>(n - 1))->getObject(0)->getInt("v") == v;
                    },
                    20s))
                    << "y's change " << v << " did not arrive";
            }
            EXPECT_EQ(yLists.ended().count(), 0);
        };
        scene();
        EXPECT_EQ(connections.count(), 2) << "the connection was made again";
        EXPECT_EQ(manager->getConnectionState(), CONNECTED);
        stopping = true;
        manager->disconnect();
        // Nothing queued may run into this row's locals once it is over.
        executorOfRow->stopAndClear();
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            held.clear();
        }
        manager.reset();
        executorOfRow->clear();
    }
}

// Two owners hold a subscription of the same resource y (two clients of one
// process). Within the window after x's unreadable message
// made the connection again, one glitch of y's data reaches both of them
// (one unreadable message each). Each is the subscription whose message
// could not be read: each is read afresh alone, and neither ends.
TEST_F(WebsocketManagerTest, OneGlitchSeenByTwoSubscriptionsOfOneTargetReadsEachAfreshAndEndsNeither) {
    const std::string unreadable = R"({"type": "data", "data": 5)";
    sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "x", "elements": [{"id": "a", "v": 0}]})");
    sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "y", "elements": [{"id": "b", "v": 0}]})");
    auto executorOfRow = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", nullptr);
    executorOfRow->start();
    auto manager = std::make_shared<DefaultWebsocketManager2>(config(), "MA_WS_demo", executorOfRow, logs);
    Counter connections;
    ListCollector xLists;
    ListCollector y1Lists;
    ListCollector y2Lists;
    std::mutex heldMutex;
    std::vector<std::shared_ptr<Subscription>> held;
    std::string y1Key;
    std::string y2Key;
    std::atomic<bool> stopping{false};
    std::function<void()> connectAgain;
    const std::weak_ptr<DefaultWebsocketManager2> weak = manager;
    const auto onConnected = [&, weak] {
        auto m = weak.lock();
        if (!m) {
            return;
        }
        try {
            auto x = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "x"), xLists.callback());
            auto y1 = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "y"), y1Lists.callback());
            auto y2 = m->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "y"), y2Lists.callback());
            std::lock_guard<std::mutex> lock(heldMutex);
            held.push_back(x);
            held.push_back(y1);
            held.push_back(y2);
            y1Key = y1->getSubscriptionKey();
            y2Key = y2->getSubscriptionKey();
        } catch (const std::exception&) {
        }
        connections.add();
    };
    connectAgain = [&, weak] {
        auto m = weak.lock();
        if (m && !stopping) {
            m->connectToWebsocketAndThen(onConnected, [&] { connectAgain(); });
        }
    };
    connectAgain();
    [&] {
        ASSERT_TRUE(connections.waitFor(1));
        ASSERT_TRUE(y2Lists.waitFor(1));
        sim.ok(R"({"cmd": "ws_push", "match": "demo/x/", "messages": [{"type": "data", "data": 5}]})");
        ASSERT_TRUE(connections.waitFor(2));
        ASSERT_TRUE(y1Lists.waitFor(2));
        ASSERT_TRUE(y2Lists.waitFor(2));
        std::string k1;
        std::string k2;
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            k1 = y1Key;
            k2 = y2Key;
        }
        sim.ok(R"({"cmd": "ws_push", "messages": [)" + unreadable + R"(, "event": ")" + k1 + R"("}, )" +
               unreadable + R"(, "event": ")" + k2 + R"("}]})");
        for (int v = 1; v <= 3; ++v) {
            sim.ok(R"({"cmd": "element_put", "service": "demo", "resource": "y", "element": {"id": "b", "v": )" +
                   std::to_string(v) + "}}");
            for (ListCollector* lists : {&y1Lists, &y2Lists}) {
                EXPECT_TRUE(lumo_test::WaitFor(
                    [&] {
                        const int n = lists->count();
                        return n > 0 && lists->list(static_cast<size_t>(n - 1)) &&
                               lists->list(static_cast<size_t>(n - 1))->size() == 1 &&
                               lists->list(static_cast<size_t>(n - 1))->getObject(0)->getInt("v") == v;
                    },
                    10s))
                    << (lists == &y1Lists ? "y1" : "y2") << "'s change " << v << " did not arrive";
            }
        }
        EXPECT_EQ(y1Lists.ended().count(), 0);
        EXPECT_EQ(y2Lists.ended().count(), 0) << "one glitch of y ended the second owner's subscription";
    }();
    stopping = true;
    manager->disconnect();
    executorOfRow->stopAndClear();
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.clear();
    }
    manager.reset();
    executorOfRow->clear();
}

// ---------------------------------------------------------------- ends of a connection

TEST_F(WebsocketManagerTest, EveryEndOfAConnectionQueuesTheDisconnectCallbacksOnce) {
    struct Case {
        std::string command;
        std::string log;
    };
    const std::vector<Case> cases = {
        {R"({"cmd": "ws_close", "code": 1001, "reason": "bye"})", "Received close flag in Opcode"},
        {R"({"cmd": "ws_close", "empty": true})", "Received 0 bytes from receiveFrame"},
        {R"({"cmd": "ws_abort"})", "error in receive thread"},
    };
    auto manager = makeManager(config());
    int expected = 0;
    for (const auto& c : cases) {
        logs->clear();
        ASSERT_TRUE(connect(manager)) << c.command;
        sim.ok(c.command);
        ASSERT_TRUE(disconnects.waitFor(++expected)) << c.command;
        EXPECT_TRUE(logs->waitFor(c.log) || logs->waitFor("Received 0 bytes")) << c.command;
        EXPECT_EQ(manager->getConnectionState(), DISCONNECTED);
        EXPECT_THROW(manager->subscribeElement(element("e"), [](auto) {}), std::runtime_error);
    }
    EXPECT_EQ(disconnects.count(), expected);
}

TEST_F(WebsocketManagerTest, AServerThatDropsAtOnceIsNotHammered) {
    auto manager = makeManager(config());
    std::atomic<int> connects{0};
    std::atomic<bool> stopping{false};
    std::function<void()> again;
    std::weak_ptr<DefaultWebsocketManager2> weak = manager;
    again = [&, weak] {
        auto m = weak.lock();
        if (m && !stopping) {
            m->connectToWebsocketAndThen([&] { connects++; }, again);
        }
    };
    manager->connectToWebsocketAndThen([&] { connects++; }, again);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(lumo_test::WaitFor([&] { return connects.load() > i; }, 20s));
        sim.ok(R"({"cmd": "ws_abort"})");
    }
    ASSERT_TRUE(lumo_test::WaitFor([&] { return connects.load() >= 4; }, 20s));
    stopping = true;
    manager->disconnect();
    executor->stopAndClear();
    auto requests = test::TolmSim::parse(sim.ok(R"({"cmd": "requests"})"))->getArray("requests");
    ASSERT_GE(requests->size(), 4u);
    for (unsigned i = 1; i < requests->size(); ++i) {
        const double gap = requests->getObject(i)->getValue<double>("at_ms") -
                           requests->getObject(i - 1)->getValue<double>("at_ms");
        EXPECT_GE(gap, 250.0) << "attempt " << i << ": no hot loop";
    }
}

// ---------------------------------------------------------------- back-off

TEST_F(WebsocketManagerTest, RefusedConnectsBackOffShortFourTimesThenLongAndDisconnectEndsTheLongWait) {
    sim.ok(R"({"cmd": "refuse", "on": true})");
    auto manager = makeManager(config());
    Counter connected;
    manager->connectToWebsocketAndThen([&] { connected.add(); }, [&] { disconnects.add(); });
    ASSERT_TRUE(logs->waitFor("waiting 1", 30s));  // the long wait: 10000 to 11980 ms
    std::vector<long> waits;
    for (const auto& line : logs->lines()) {
        auto at = line.text.find("waiting ");
        if (at != std::string::npos && line.text.find(" ms before trying") != std::string::npos) {
            waits.push_back(std::stol(line.text.substr(at + 8)));
        }
    }
    ASSERT_EQ(waits.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(waits[i], 500);
        EXPECT_LE(waits[i], 599);
    }
    EXPECT_GE(waits[4], 10000);
    EXPECT_LE(waits[4], 11980);
    EXPECT_EQ(waits[4] % 20, 0);
    EXPECT_TRUE(logs->has(L::Error, "Connection refused to "));
    const auto start = std::chrono::steady_clock::now();
    manager->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(manager->getConnectionState(), DISCONNECTED);
    ASSERT_TRUE(disconnects.waitFor(1));
    EXPECT_EQ(connected.count(), 0);
    std::this_thread::yield();
    EXPECT_EQ(disconnects.count(), 1);
}

TEST_F(WebsocketManagerTest, AnInjectedSequenceSetsTheWaitsAndTheNextConnectFollowsIt) {
    sim.ok(R"({"cmd": "script", "method": "GET", "upgrade": true, "fault": "close", "count": 3})");
    auto manager = makeManager(config());
    manager->setConnectBackoffGenerator(std::make_shared<FixedSequence>(100));
    manager->setConnectBackoffGenerator(nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect(manager));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(sim.requests().size(), 4u);
}

// ---------------------------------------------------------------- watchdog

TEST_F(WebsocketManagerTest, AWatchdogPingsASilentPeerAndDropsIt) {
    DefaultWebsocketManager2::setSubscriptionEventPrefix("probe_");
    auto manager = makeManager(config(1000ms, 3000ms));
    ASSERT_TRUE(connect(manager));
    sim.ok(R"({"cmd": "ws_silent", "on": true})");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(disconnects.waitFor(1, 20s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2000ms);
    EXPECT_TRUE(logs->has(L::Warning, "got notification from watchdog, resetting websocket for:"));
    auto pings = wsWait(R"({"opcode": "ping"})");
    EXPECT_EQ(pings->getObject(0)->getValue<std::string>("payload"), "probe");
    DefaultWebsocketManager2::setSubscriptionEventPrefix("");
}

TEST(WebsocketWatchdogTest, IntervalsAreLimitedAndTheTimeoutExceedsTheInterval) {
    struct Case {
        long ping, pong, wantPing, wantPong;
    };
    const std::vector<Case> cases = {
        {500, 2000, 1000, 2000}, {20000, 5000, 10000, 30000}, {1000, 1000, 1000, 3000}};
    for (const auto& c : cases) {
        WebsocketWatchdog watchdog("", "demo", nullptr, std::chrono::milliseconds(c.ping),
                                   std::chrono::milliseconds(c.pong));
        EXPECT_EQ(watchdog.getPingInterval().count(), c.wantPing);
        EXPECT_EQ(watchdog.getPongTimeout().count(), c.wantPong);
        EXPECT_EQ(watchdog.getName(), "JRRN");
        EXPECT_FALSE(watchdog.notify(true));
    }
}

// A manager whose pings fail as told and that counts them.
class PingCountingManager : public test::FakeManager {
public:
    explicit PingCountingManager(std::vector<bool> outcomes) : m_outcomes(std::move(outcomes)) {}
    bool sendPing(const char*, unsigned long) override {
        const size_t call = m_calls++;
        return call < m_outcomes.size() ? m_outcomes[call] : true;
    }
    size_t calls() const { return m_calls; }

private:
    std::vector<bool> m_outcomes;
    std::atomic<size_t> m_calls{0};
};

// A ping that could not be sent is tried again at the next look, not a whole
// interval later; a sent one waits its interval.
TEST(WebsocketWatchdogTest, AFailedPingIsTriedAgainAtTheNextLook) {
    auto manager = std::make_shared<PingCountingManager>(std::vector<bool>{false, true});
    WebsocketWatchdog watchdog("", "demo", manager, 1000ms, 10000ms);
    // The first ping is due one interval after the start.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !watchdog.notify(false) && manager->calls() == 1; }, 20s));
    EXPECT_FALSE(watchdog.notify(false));
    EXPECT_EQ(manager->calls(), 2u) << "the failed ping is tried again at once";
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(watchdog.notify(false));
    if (std::chrono::steady_clock::now() - sent < 1000ms) {
        EXPECT_EQ(manager->calls(), 2u) << "a sent ping waits its interval";
    }
}

// ---------------------------------------------------------------- stopping and races

TEST_F(WebsocketManagerTest, DisconnectOfAConnectedManagerReturnsWithinAPollInterval) {
    auto manager = makeManager(config(1000ms, 3000ms));
    ASSERT_TRUE(connect(manager));
    const auto start = std::chrono::steady_clock::now();
    manager->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(manager->getConnectionState(), DISCONNECTED);
    ASSERT_TRUE(disconnects.waitFor(1));
    manager->disconnect();
}

// A disconnect and the last owner's release end the connection thread's
// wait on its server at once, whatever the server does: an upgrade it never
// answers and a listener that never accepts (each held to the exchange's 5 s
// limit before), and an open connection whose server says nothing while the
// receive loop polls at a 5 s watchdog interval.
TEST_F(WebsocketManagerTest, ADisconnectOrReleaseEndsTheWaitOnTheServerAtOnce) {
    using Wall = lumo_test::RunQueueLooks::Clock;
    // Half the 5 s a wait on the server would cost: the rest is room for a
    // loaded machine.
    constexpr auto kAtMost = 2500ms;
    const pid_t stopping = static_cast<pid_t>(syscall(SYS_gettid));
    const auto giveUp = std::chrono::steady_clock::now() + 1min;
    lumo_test::IdleListener idle;
    struct Row {
        const char* what;
        std::string script;
        bool idleListener;
        bool connected;
    };
    const std::vector<Row> rows = {
        {"an upgrade never answered", R"({"cmd": "script", "method": "GET", "upgrade": true, "fault": "stall",)"
                                      R"( "count": -1})", false, false},
        {"a listener that never accepts", "", true, false},
        {"a connection whose server says nothing", "", false, true},
    };
    for (const auto& row : rows) {
        for (const bool release : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (release ? ", released" : ", disconnected"));
            // A run that missed the bound only by as long as the machine kept
            // the stopping thread and the connection thread it waits for from
            // a processor is no judgement: it is made again, with a fresh
            // manager, until a minute into the case (whose time is two); a
            // miss the machine does not account for fails at once.
            for (int run = 1;; ++run) {
                logs->clear();
                auto configuration = config(10000ms, 10000ms);
                if (row.idleListener) {
                    configuration.serverBaseUri = idle.baseUri();
                }
                if (!row.script.empty()) {
                    sim.ok(row.script);
                }
                auto manager =
                    std::make_shared<DefaultWebsocketManager2>(configuration, "MA_WS_cancel", executor, logs);
                if (row.connected) {
                    ASSERT_TRUE(connect(manager));
                } else {
                    manager->connectToWebsocketAndThen([] {}, [] {});
                    ASSERT_TRUE(logs->waitFor("trying to connect to: " + configuration.serverBaseUri, 20s));
                }
                const pid_t connection = threadNamed("MA_WS_cancel");
                lumo_test::RunQueueLooks looks(getpid());
                // Into the wait: the connection thread asleep in the kernel at
                // two looks in a row (an end that comes before it holds as well).
                int asleep = 0;
                ASSERT_TRUE(lumo_test::WaitFor(
                    [&] {
                        const char state = lumo_test::ThreadState(connection);
                        asleep = state == 'S' ? asleep + 1 : state == 0 ? 2 : 0;
                        return asleep >= 2;
                    },
                    20s))
                    << "the connection thread never waited";
                const auto start = std::chrono::steady_clock::now();
                const Wall::time_point startWall = Wall::now();
                if (release) {
                    manager.reset();
                } else {
                    manager->disconnect();
                }
                const auto took = std::chrono::steady_clock::now() - start;
                const Wall::time_point stoppedWall = Wall::now();
                looks.Stop();
                manager.reset();
                sim.ok(R"({"cmd": "clear_scripts"})");
                sim.ok(R"({"cmd": "release"})");
                const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took);
                if (took >= kAtMost) {
                    // The stopping thread woke the connection thread and
                    // waited for it to end: their waits for a processor add
                    // up on one path.
                    const auto byStopping = looks.Of(stopping, startWall, stoppedWall);
                    const auto byConnection = looks.Of(connection, startWall, stoppedWall);
                    const auto others = looks.OthersRan(startWall, stoppedWall, {stopping, connection});
                    const std::string figures =
                        "the stop took " + std::to_string(tookMs.count()) + " ms, the stopping thread waited " +
                        std::to_string(byStopping.QueuedWithin().count()) +
                        " ms for a processor, the connection thread (" + std::to_string(connection) + ") " +
                        std::to_string(byConnection.QueuedWithin().count()) + " ms, the other threads ran " +
                        std::to_string(others.count()) + " ms";
                    if (lumo_test::RunQueueLooks::QueuedForTheMiss(tookMs - kAtMost + 1ms, others,
                                                                   {byStopping, byConnection})) {
                        ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
                            << "no run judged in a minute: " << figures;
                        std::cout << "made again (run " << run << "): " << figures << std::endl;
                        continue;
                    }
                    ADD_FAILURE() << figures << ", not less than " << kAtMost.count() << " ms";
                }
                std::cout << "[ FIGURE   ] " << row.what << (release ? ", released: " : ", disconnected: ")
                          << tookMs.count() << " ms" << std::endl;
                break;
            }
        }
    }
}

// The destructor is a way to stop: the last owner lets go while the thread
// still tries to connect, and the thread ends without building its watchdog.
TEST_F(WebsocketManagerTest, ReleasingTheLastOwnerWhileItConnectsWithAWatchdogEndsTheThreadQuietly) {
    sim.ok(R"({"cmd": "refuse", "on": true})");
    auto manager = std::make_shared<DefaultWebsocketManager2>(config(1000ms, 3000ms), "MA_WS_released", executor, logs);
    manager->connectToWebsocketAndThen([] {}, [] {});
    ASSERT_TRUE(logs->waitFor("Connection refused to ", 20s));
    auto names = threadNames();
    ASSERT_NE(std::find(names.begin(), names.end(), "MA_WS_released"), names.end());
    manager.reset();
    names = threadNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "MA_WS_released"), names.end());
    EXPECT_FALSE(logs->has(L::Warning, "StdException error in receive thread"));
}

// Lets the only owner of a manager go on a thread of its own while the
// manager's connection thread is held by its logger, waits until that share
// is gone, lets the connection thread go on and waits for the owner's
// thread to end.
void releaseWhileHeld(std::shared_ptr<DefaultWebsocketManager2> owner, test::LogCapture& logs) {
    std::weak_ptr<DefaultWebsocketManager2> weak = owner;
    const long shares = weak.use_count();
    std::thread releaser([owner = std::move(owner)]() mutable { owner.reset(); });
    // Not ASSERT: the held thread is let go and the releaser joined either way.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return weak.use_count() < shares; }, 20s)) << weak.use_count();
    logs.release();
    releaser.join();
}

// The last owner may let go at any moment of a connection; the manager is
// then destroyed on that owner's thread, never on its own connection thread,
// whose stack still uses it: with a watchdog or without. The connection
// thread is held, by its logger, where the receive loop begins.
TEST_F(WebsocketManagerTest, ReleasingTheLastOwnerAsTheReceiveLoopBeginsDestroysTheManagerOnTheOwnersThread) {
    struct Case {
        const char* name;
        std::chrono::milliseconds ping;
        std::chrono::milliseconds pong;
        const char* heldAt;
    };
    const std::vector<Case> cases = {
        {"MA_WS_heldbare", 0ms, 0ms, "watchdog disabled for service"},
        {"MA_WS_heldwatch", 1000ms, 3000ms, "pollingIntervalRead="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<test::LogCapture>();
        held->holdAt(c.heldAt);
        auto manager = std::make_shared<DefaultWebsocketManager2>(config(c.ping, c.pong), c.name, executor, held);
        manager->connectToWebsocketAndThen([] {}, [] {});
        ASSERT_TRUE(held->waitHeld());
        releaseWhileHeld(std::move(manager), *held);
        // A connection that outlived its owner would end here.
        sim.ok(R"({"cmd": "drop"})");
        const std::string destroyedOn = held->waitDestroyedOn(JorrinLoggingClassifier::FACILITY_JORRIN);
        EXPECT_FALSE(destroyedOn.empty());
        EXPECT_NE(destroyedOn, c.name);
        const auto names = threadNames();
        EXPECT_EQ(std::find(names.begin(), names.end(), c.name), names.end());
        EXPECT_FALSE(held->has(L::Warning, "StdException error in receive thread"));
    }
}

// A paged list whose base the server reports gone: the receive loop drops
// the list's page subscriptions, each of which unsubscribes through the
// manager. The last owner letting go right then still destroys the manager
// on its own thread.
TEST_F(WebsocketManagerTest, ReleasingTheLastOwnerWhileTheReceiveLoopEndsAPagedListDestroysTheManagerOnTheOwnersThread) {
    resource(items(5), "2");
    auto held = std::make_shared<test::LogCapture>();
    auto manager = std::make_shared<DefaultWebsocketManager2>(config(), "MA_WS_heldpage", executor, held);
    ASSERT_TRUE(connect(manager));
    ListCollector lists;
    auto handle = manager->subscribeResource(itemsResource(), lists.callback());
    ASSERT_TRUE(lists.waitFor(1));
    ASSERT_EQ(lists.list(0)->size(), 5u);
    held->holdAt("sending unsubscribe message=");
    sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "error", "event": ")" + handle->getSubscriptionKey() +
           R"(", "message": "Gone"}]})");
    ASSERT_TRUE(held->waitHeld());
    releaseWhileHeld(std::move(manager), *held);
    const std::string destroyedOn = held->waitDestroyedOn(JorrinLoggingClassifier::FACILITY_JORRIN);
    EXPECT_FALSE(destroyedOn.empty());
    EXPECT_NE(destroyedOn, "MA_WS_heldpage");
    handle.reset();
}

// A subscription callback may hold the last share of its manager: it
// captured the manager, or the service that owns it. Once the owner has let
// go, the end of the connection (the peer closes it) or of the subscription
// (the server reports it gone) lets go of that callback, and with it of the
// manager: that happens on the callback executor, never on the manager's own
// connection thread, which the manager's destructor has to wait for. The
// manager is destroyed, its socket closed and its disconnect callbacks
// delivered.
TEST_F(WebsocketManagerTest, ACallbackHoldingTheLastShareOfItsManagerLetsItGoOnTheCallbackExecutor) {
    struct Case {
        const char* name;
        bool viaService;  // the callback captures the service, else the manager
        bool gone;        // the server reports the subscription gone, else closes
    };
    const std::vector<Case> cases = {
        {"MA_WS_holdsmgr", false, false},
        {"MA_WS_holdssvc", true, false},
        {"MA_WS_holdsgone", false, true},
    };
    resource(items(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearLogs();
        auto capture = std::make_shared<test::LogCapture>();
        auto manager = std::make_shared<DefaultWebsocketManager2>(config(), c.name, executor, capture);
        Counter connected;
        Counter down;
        manager->connectToWebsocketAndThen([&connected] { connected.add(); }, [&down] { down.add(); });
        ASSERT_TRUE(connected.waitFor(1));
        ListCollector lists;
        const auto deliver = lists.callback();
        std::shared_ptr<Subscription> handle;
        std::weak_ptr<void> captured;
        if (c.viaService) {
            auto service = std::make_shared<Service>(
                std::make_shared<TolmAccessor>("demo", capture, executor, executor, nullptr), std::move(manager));
            captured = service;
            handle = service->subscribeResource(
                itemsResource(), [service, deliver](std::shared_ptr<tolmutil::JsonArray> list,
                                                    std::shared_ptr<SubscriptionResponse const> response) {
                    deliver(list, response);
                });
        } else {
            captured = manager;
            handle = manager->subscribeResource(
                itemsResource(), [manager, deliver](std::shared_ptr<tolmutil::JsonArray> list,
                                                    std::shared_ptr<SubscriptionResponse const> response) {
                    deliver(list, response);
                });
            manager.reset();
        }
        ASSERT_TRUE(lists.waitFor(1));
        // The callback table's entry is the one share left (the executor lets
        // go of its task's copy once the task ran).
        ASSERT_TRUE(lumo_test::WaitFor([&] { return captured.use_count() == 1; }, 20s)) << captured.use_count();
        if (c.gone) {
            sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "error", "event": ")" + handle->getSubscriptionKey() +
                   R"(", "message": "Gone"}]})");
        } else {
            sim.ok(R"({"cmd": "ws_close", "code": 1001, "reason": "bye"})");
        }
        // Destroyed to its end (its logger goes last): a destructor hung on
        // the connection thread never gets there.
        const std::string destroyedOn = capture->waitDestroyedOn(JorrinLoggingClassifier::FACILITY_JORRIN);
        ASSERT_EQ(destroyedOn, "tolmExecutor");
        EXPECT_EQ(wsWait(R"({"opcode": "eof"})")->size(), 1u);
        EXPECT_TRUE(down.waitFor(1));
        const auto names = threadNames();
        EXPECT_EQ(std::find(names.begin(), names.end(), c.name), names.end());
        handle.reset();
    }
}

// A subscription ended through a pointer that owns nothing, while the
// subscription's callback holds the last share of the manager (or of the
// service that owns it): the manager lives to send the unsubscribe message
// and goes when the call returns.
TEST_F(WebsocketManagerTest, UnsubscribeThroughAPointerThatOwnsNothingOutlivesTheCallbacksShare) {
    resource(items(1));
    for (const bool viaService : {false, true}) {
        SCOPED_TRACE(viaService ? "service" : "manager");
        sim.clearLogs();
        auto manager = std::make_shared<DefaultWebsocketManager2>(config(), "MA_WS_unsub", executor, logs);
        ASSERT_TRUE(connect(manager));
        const std::weak_ptr<DefaultWebsocketManager2> weakManager = manager;
        ObjectCollector objects;
        const auto deliver = objects.callback();
        std::weak_ptr<void> captured;
        std::function<void(const std::string&)> unsubscribe;
        // The handle owns no share of the manager; it stays until the end,
        // so that its own release does not end the subscription first.
        std::shared_ptr<Subscription> handle;
        if (viaService) {
            auto service = std::make_shared<Service>(
                std::make_shared<TolmAccessor>("demo", logs, executor, executor, nullptr), std::move(manager));
            captured = service;
            handle = service->getWebsocketManager()->subscribeElement(
                element("e0"), [service, deliver](std::shared_ptr<tolmutil::JsonObject> o) { deliver(o); });
            Service* raw = service.get();
            unsubscribe = [raw](const std::string& k) { raw->unsubscribe(k); };
        } else {
            captured = manager;
            handle = manager->subscribeElement(
                element("e0"), [manager, deliver](std::shared_ptr<tolmutil::JsonObject> o) { deliver(o); });
            DefaultWebsocketManager2* raw = manager.get();
            unsubscribe = [raw](const std::string& k) { raw->unsubscribe(k, true); };
        }
        manager.reset();
        const std::string key = handle->getSubscriptionKey();
        ASSERT_TRUE(objects.waitFor(1));
        ASSERT_TRUE(lumo_test::WaitFor([&] { return captured.use_count() == 1; }, 20s)) << captured.use_count();
        unsubscribe(key);
        EXPECT_TRUE(weakManager.expired());
        auto records = wsWait(R"({"type": "unsubscribe"})");
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->getObject(0)->getValue<std::string>("matched"), key);
    }
}

TEST_F(WebsocketManagerTest, SubscribesRacingAConnectionLossEitherSucceedOrThrow) {
    resource(items(2));
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    std::atomic<bool> stop{false};
    std::atomic<int> made{0}, refused{0};
    std::thread subscriber([&] {
        while (!stop) {
            try {
                auto handle = manager->subscribeResource(itemsResource(), [](auto, auto) {});
                made++;
            } catch (const std::runtime_error&) {
                refused++;
            }
        }
    });
    ASSERT_TRUE(lumo_test::WaitFor([&] { return made.load() > 5; }, 20s));
    sim.ok(R"({"cmd": "ws_abort"})");
    ASSERT_TRUE(disconnects.waitFor(1));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return refused.load() > 5; }, 20s));
    stop = true;
    subscriber.join();
    EXPECT_EQ(manager->getConnectionState(), DISCONNECTED);
}

}  // namespace
}  // namespace tolm
