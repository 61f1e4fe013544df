// The subscription subsystem end to end: a WebSocket server on loopback, the
// subsystem with an in-memory service behind its trigger, and python clients
// (the websockets library) that subscribe, receive and close.

#include "Ornal/Service/WebsocketSubsystem.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"
#include "SubscriptionTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <utility>

namespace ornal_service_test {
namespace {

using Ornal::Command::HttpRequest;
using Ornal::Service::SubscriptionList;
using Ornal::Service::WebsocketSubsystem;

const std::string E1 = uuid(1);
const std::string E2 = uuid(2);
const std::string E3 = uuid(3);

const char* const kPython = R"(
import asyncio, json, sys, time
import websockets

URL = "ws://[::1]:%d/" % PORT

def out(*items):
    print(*items, flush=True)

def sub(event, **members):
    message = {"type": "subscribe", "event": event}
    message.update(members)
    return json.dumps(message)

async def recv(ws, timeout=20):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))

async def recv_until(ws, predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        message = await recv(ws, max(0.1, deadline - time.monotonic()))
        if predicate(message):
            return message
)";

class WebsocketSubscriptionTest : public ::testing::Test {
protected:
    WebsocketSubscriptionTest() : log(ornal_test::LogCapture::install()), trigger(new MemoryTrigger) {
        trigger->put("r", E1, json(R"({"name":"one","v":1})"));
        trigger->put("r", E2, json(R"({"name":"two","v":2})"));
        subsystem.reset(WebsocketSubsystem::create(trigger, nullptr));
        EXPECT_TRUE(subsystem->initializeSystem());
        server = std::make_unique<WebsocketServer>(subsystem->getConnectionManager());
    }

    ~WebsocketSubscriptionTest() override {
        server.reset();
        subsystem->uninitializeSystem();
        subsystem.reset();
        Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    }

    std::future<std::string> runClient(const std::string& script) {
        const std::string text = "PORT = " + std::to_string(server->port()) + "\n" + kPython + script;
        return std::async(std::launch::async, [text] { return lumo_test::RunPython(text); });
    }

    Ornal::Service::SubscriptionManager& manager() { return *subsystem->getSubscriptionManager(); }

    // The subscriptions filed under exactly this event path have sent their
    // first update.
    bool initialized(const std::string& path, std::size_t count = 1) {
        std::vector<SubscriptionList> groups;
        manager().getTree().searchSubscriptions(HttpRequest::REQUEST_POST, Ornal::Command::RequestBase(path), groups);
        std::size_t ready = 0;
        for (const SubscriptionList& group : groups) {
            for (const auto& subscription : group) {
                if (subscription->getUrlPath().getUri().getPath() == path && subscription->isInitialized()) {
                    ++ready;
                }
            }
        }
        return ready >= count;
    }

    static std::vector<Poco::JSON::Object::Ptr> lines(const std::string& output) {
        std::vector<Poco::JSON::Object::Ptr> result;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) {
            if (!line.empty() && line[0] == '{') {
                result.push_back(json(line));
            }
        }
        return result;
    }

    ornal_test::LogCapture& log;
    Poco::SharedPtr<MemoryTrigger> trigger;
    std::unique_ptr<WebsocketSubsystem> subsystem;
    std::unique_ptr<WebsocketServer> server;
};

TEST_F(WebsocketSubscriptionTest, SubscriberReceivesAcknowledgementFirstUpdateAndEachRealChange) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"("))
        out(json.dumps(await recv(ws)))
        out(json.dumps(await recv(ws)))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E1); }));
    // The same data again is no change; the new value is.
    trigger->change("r", E1, json(R"({"name":"one","v":1})"));
    trigger->change("r", E1, json(R"({"name":"one","v":7})"));
    const auto messages = lines(client.get());
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("subscribe", messages[0]->getValue<std::string>("type"));
    EXPECT_EQ("ok", messages[0]->getValue<std::string>("status"));
    EXPECT_EQ("/svc/r/" + E1, messages[0]->getValue<std::string>("event"));
    EXPECT_EQ("data", messages[1]->getValue<std::string>("type"));
    EXPECT_FALSE(messages[1]->has("status"));
    EXPECT_TRUE(messages[1]->has("timestamp"));
    EXPECT_EQ(1, messages[1]->getObject("data")->getValue<int>("v"));
    EXPECT_EQ("/svc/r/" + E1, messages[2]->getValue<std::string>("event"));
    EXPECT_EQ(7, messages[2]->getObject("data")->getValue<int>("v"));
}

TEST_F(WebsocketSubscriptionTest, PeriodicSubscriptionRepeatsTheLatestDataAtItsInterval) {
    const std::string script = R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"(", interval=300))
        ack = await recv(ws)
        for i in range(5):
            out(json.dumps(await recv(ws)))
asyncio.run(main())
)";
    // A run in which the machine held one send up (a gap past the period
    // and a tolerance: the next, on its schedule, then comes early) shows
    // no period, and is made again until one is judged.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (bool first = true;; first = false) {
        auto client = runClient(script);
        ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E1); }));
        if (first) {
            trigger->change("r", E1, json(R"({"name":"one","v":5})"));
        }
        const std::string output = client.get();
        const auto messages = lines(output);
        ASSERT_EQ(5u, messages.size()) << output;
        // The period shows in the send times (milliseconds); the arrival
        // times at the client add the delivery's jitter on a busy machine.
        std::vector<std::int64_t> gaps;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ("data", messages[i]->getValue<std::string>("type"));
            if (i > 0) {
                gaps.push_back(messages[i]->getValue<std::int64_t>("timestamp") -
                               messages[i - 1]->getValue<std::int64_t>("timestamp"));
            }
        }
        if (std::any_of(gaps.begin(), gaps.end(), [](std::int64_t gap) { return gap >= 350; })) {
            // A period read in the wrong unit shows as gaps of seconds in
            // every run.
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no run judged in 5 minutes: " << output;
            std::printf("made again: a send held up: %s\n", output.c_str());
            continue;
        }
        for (const std::int64_t gap : gaps) {
            EXPECT_GT(gap, 250) << output;
        }
        // The change shows at a following period.
        EXPECT_EQ(5, messages.back()->getObject("data")->getValue<int>("v"));
        break;
    }
}

TEST_F(WebsocketSubscriptionTest, UpdateLimitHoldsBackChangesAndTheLatestDataFollow) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"(", updatelimit=400))
        await recv(ws)
        await recv(ws)
        arrivals = []
        last = None
        while last is None or last["data"]["v"] != 20:
            last = await recv(ws)
            arrivals.append(time.monotonic())
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        out("updates", len(arrivals), "shortest", min(gaps) if gaps else 1.0)
asyncio.run(main())
)");
    ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E1); }));
    const auto start = std::chrono::steady_clock::now();
    for (int v = 1; v <= 20; ++v) {
        trigger->change("r", E1, json(R"({"name":"one","v":)" + std::to_string(v) + "}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string output = client.get();
    std::istringstream words(output);
    std::string word;
    int updates = 0;
    double shortest = 0;
    words >> word >> updates >> word >> shortest;
    ASSERT_GT(updates, 0) << output;
    // At most one update per limit (plus the first at once), never one per change.
    EXPECT_LE(updates, static_cast<int>(seconds / 0.4) + 2) << output;
    EXPECT_GT(shortest, 0.3) << output;
}

TEST_F(WebsocketSubscriptionTest, AutosubscribeFollowsTheElementsOfTheResource) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r#t", autosubscribe=True))
        for i in range(5):
            out(json.dumps(await recv(ws)))
        out("phase2")
        for i in range(3):
            out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E1) && initialized("/svc/r/" + E2); }));
    trigger->put("r", E3, json(R"({"name":"three"})"));
    trigger->erase("r", E2);
    trigger->changedResourceCollection(HttpRequest::REQUEST_POST, "svc", "r", nullptr);
    const std::string output = client.get();
    const auto messages = lines(output);
    ASSERT_EQ(8u, messages.size()) << output;
    EXPECT_EQ("/svc/r#t", messages[0]->getValue<std::string>("event"));
    EXPECT_EQ("subscribe", messages[0]->getValue<std::string>("type"));
    std::multiset<std::string> seen;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        seen.insert(messages[i]->getValue<std::string>("type") + " " + messages[i]->getValue<std::string>("event"));
    }
    const std::multiset<std::string> expected = {
        "subscribe /svc/r/" + E1 + "#t", "data /svc/r/" + E1 + "#t", "subscribe /svc/r/" + E2 + "#t",
        "data /svc/r/" + E2 + "#t",      "subscribe /svc/r/" + E3 + "#t", "data /svc/r/" + E3 + "#t",
        "unsubscribe /svc/r/" + E2 + "#t"};
    EXPECT_EQ(expected, seen) << output;
}

TEST_F(WebsocketSubscriptionTest, UnsubscribeIgnoresTheQueryAndAnswersWhatItRemoved) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"("))
        await ws.send(sub("/svc/r/)" + E1 + R"(?$fields=name"))
        for i in range(4):
            await recv(ws)
        await ws.send(json.dumps({"type": "unsubscribe", "event": "/svc/r/)" + E1 + R"(?$fields=v"}))
        out(json.dumps(await recv(ws)))
        await ws.send(json.dumps({"type": "unsubscribe", "event": "/svc/r/)" + E1 + R"("}))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    const auto messages = lines(client.get());
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("unsubscribe", messages[0]->getValue<std::string>("type"));
    EXPECT_EQ("/svc/r/" + E1, messages[0]->getValue<std::string>("event"));
    EXPECT_EQ("error", messages[1]->getValue<std::string>("type"));
    EXPECT_EQ(404, messages[1]->getValue<int>("code"));
    EXPECT_EQ("There was no subscription to unsubscribe.", messages[1]->getValue<std::string>("message"));
    EXPECT_EQ(0u, manager().getSubscriptionCount());
}

TEST_F(WebsocketSubscriptionTest, AbruptCloseWithSeveralFragmentsLeavesNoSubscriptionBehind) {
    auto client = runClient(R"(
async def main():
    ws = await websockets.connect(URL)
    for event in ["/svc/r/)" + E1 + R"(#a", "/svc/r/)" + E1 + R"(#b", "/svc/r#a", "/svc/r/)" + E2 + R"("]:
        await ws.send(sub(event))
    for i in range(8):
        await recv(ws)
    await ws.send(json.dumps({"type": "unsubscribe", "event": "/svc/r/)" + E1 + R"(#a"}))
    await recv(ws)
    out("subscribed")
    ws.transport.abort()
asyncio.run(main())
)");
    EXPECT_NE(std::string::npos, client.get().find("subscribed"));
    EXPECT_TRUE(waitUntil([&] { return manager().getSubscriptionCount() == 0; }));
    EXPECT_EQ(0u, manager().getTree().getNodeCount());
    EXPECT_EQ(0u, manager().getTree().getWebsocketCount());
    EXPECT_TRUE(waitUntil([&] { return manager().getUpdaterCount() == 0; }));
}

// What one subscribe got: acknowledged, or refused with this message.
struct Answers {
    int acks = 0;
    int refusals = 0;
    std::string refusal;
};

// Sends every subscribe, then reads until each has its acknowledgement or
// refusal (first updates are passed over).
Answers subscribeAll(Client& client, const std::vector<std::string>& events) {
    for (const std::string& event : events) {
        client.send(R"({"type":"subscribe","event":")" + event + R"("})");
    }
    Answers answers;
    while (answers.acks + answers.refusals < static_cast<int>(events.size())) {
        const std::string frame = client.receive();
        if (frame.empty()) {
            break;
        }
        const Poco::JSON::Object::Ptr message = json(frame);
        const std::string type = message->optValue<std::string>("type", "");
        if (type == "subscribe") {
            ++answers.acks;
        } else if (type == "error") {
            ++answers.refusals;
            answers.refusal = message->optValue<std::string>("message", "");
        }
    }
    return answers;
}

// Peers the service cannot tell apart (no owner recorded for their
// connections) are one peer together: they share one peer's 500, so that
// being unnamed takes no more from the others than being named. The
// service's 2000 is met by the fifth application.
TEST_F(WebsocketSubscriptionTest, UnnamedPeersShareOnePeersShareAndTheServiceHolds2000) {
    using Ornal::Net::ClientConnectionManager;
    using Ornal::Service::SubscriptionManager;
    const std::string element = "/svc/r/" + E1;
    const auto events = [&](const std::string& tag, int count) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) {
            list.push_back(element + "#" + tag + std::to_string(i));
        }
        return list;
    };
    {
        Ornal::Net::WebSocketProxy proxy(nullptr, nullptr);
        std::unique_ptr<Client> first = server->connect(&proxy);
        std::unique_ptr<Client> second = server->connect(&proxy);
        const Answers held = subscribeAll(*first, events("a", SubscriptionManager::N_EVENT_PEER_MAX + 1));
        EXPECT_EQ(static_cast<int>(SubscriptionManager::N_EVENT_PEER_MAX), held.acks);
        EXPECT_EQ(1, held.refusals);
        EXPECT_EQ("N_EVENT_PEER_MAX limit reached", held.refusal);
        const Answers beside = subscribeAll(*second, events("b", 1));
        EXPECT_EQ(0, beside.acks);
        EXPECT_EQ("N_EVENT_PEER_MAX limit reached", beside.refusal);
        first->close();
        second->close();
        EXPECT_TRUE(waitUntil([&] { return manager().getSubscriptionCount() == 0; }));
    }

    Poco::SharedPtr<ClientConnectionManager> clients = new ClientConnectionManager;
    ApplicationServices::getLocator()->insert(&typeid(ClientConnectionManager), Poco::Any(clients));
    struct Unregister {
        ~Unregister() { ApplicationServices::getLocator()->erase(&typeid(ClientConnectionManager)); }
    } unregister;
    std::vector<std::unique_ptr<Client>> applications;
    for (uint32_t uid = 1001; uid <= 1005; ++uid) {
        server->recordConnectionsIn(clients, uid);
        Ornal::Net::WebSocketProxy proxy(nullptr, nullptr);
        applications.push_back(server->connect(&proxy));
    }
    for (std::size_t a = 0; a < 4; ++a) {
        const Answers held =
            subscribeAll(*applications[a], events("u" + std::to_string(a) + "-", SubscriptionManager::N_EVENT_PEER_MAX));
        EXPECT_EQ(static_cast<int>(SubscriptionManager::N_EVENT_PEER_MAX), held.acks) << held.refusal;
    }
    EXPECT_EQ(SubscriptionManager::N_EVENT_TOTAL_MAX, manager().getSubscriptionCount());
    const Answers fifth = subscribeAll(*applications[4], events("fifth", 1));
    EXPECT_EQ(0, fifth.acks);
    EXPECT_EQ("N_EVENT_TOTAL_MAX limit reached", fifth.refusal);
    for (const auto& application : applications) {
        application->close();
    }
    EXPECT_TRUE(waitUntil([&] { return manager().getSubscriptionCount() == 0; }));
}

// The subscriptions of one local peer (one uid, over all its WebSockets) are
// limited to a share of the service's: another peer still subscribes and
// gets its updates. A subscribe equal to one the WebSocket holds is answered
// by that subscription, not entered a second time.
TEST_F(WebsocketSubscriptionTest, OnePeerTakesOnlyItsShareAndEqualSubscribesAreAnsweredByTheOneHeld) {
    using Ornal::Net::ClientConnectionManager;
    using Ornal::Service::SubscriptionManager;
    Poco::SharedPtr<ClientConnectionManager> clients = new ClientConnectionManager;
    ApplicationServices::getLocator()->insert(&typeid(ClientConnectionManager), Poco::Any(clients));
    struct Unregister {
        ~Unregister() { ApplicationServices::getLocator()->erase(&typeid(ClientConnectionManager)); }
    } unregister;
    // The records the server's accept would have made: the owner of each
    // client's socket.
    const auto connectAs = [&](uint32_t uid) {
        server->recordConnectionsIn(clients, uid);
        Ornal::Net::WebSocketProxy proxy(nullptr, nullptr);
        std::unique_ptr<Client> client = server->connect(&proxy);
        uint32_t recorded = 0;
        EXPECT_TRUE(clients->getPeerUid(proxy.connection(), recorded));
        EXPECT_EQ(uid, recorded);
        return client;
    };
    std::unique_ptr<Client> first = connectAs(1000);
    std::unique_ptr<Client> second = connectAs(1000);
    std::unique_ptr<Client> other = connectAs(2000);

    const std::string element = "/svc/r/" + E1;
    std::vector<std::string> events(5, element);
    for (int i = 0; i < 400; ++i) {
        events.push_back(element + "#" + std::to_string(i));
    }
    const Answers held = subscribeAll(*first, events);
    EXPECT_EQ(405, held.acks);
    EXPECT_EQ(0, held.refusals) << held.refusal;
    EXPECT_EQ(401u, manager().getSubscriptionCount());

    std::vector<std::string> more;
    for (int i = 0; i < 150; ++i) {
        more.push_back(element + "#more-" + std::to_string(i));
    }
    const Answers beyond = subscribeAll(*second, more);
    EXPECT_EQ(static_cast<int>(SubscriptionManager::N_EVENT_PEER_MAX) - 401, beyond.acks);
    EXPECT_EQ(150 + 401 - static_cast<int>(SubscriptionManager::N_EVENT_PEER_MAX), beyond.refusals);
    EXPECT_EQ("N_EVENT_PEER_MAX limit reached", beyond.refusal);
    EXPECT_EQ(SubscriptionManager::N_EVENT_PEER_MAX, manager().getSubscriptionCount());

    // Another peer subscribes and gets its first update and the next change.
    const Answers own = subscribeAll(*other, {"/svc/r/" + E2});
    EXPECT_EQ(1, own.acks) << own.refusal;
    ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E2); }));
    trigger->change("r", E2, json(R"({"name":"two","v":9})"));
    bool updated = false;
    for (std::string frame = other->receive(); !frame.empty() && !updated; frame = other->receive()) {
        updated = frame.find("\"v\":9") != std::string::npos;
    }
    EXPECT_TRUE(updated);
    first->close();
    second->close();
    other->close();
    EXPECT_TRUE(waitUntil([&] { return manager().getSubscriptionCount() == 0; }));
}

TEST_F(WebsocketSubscriptionTest, BadRequestsAreAnsweredAndCreateNothing) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    const std::string event = "/svc/r/" + E1;
    const std::vector<Case> cases = {
        {"empty object", "{}", R"({"code":400,"event":"","message":"Bad subscription.","type":"error"})"},
        {"no JSON", "subscribe me", R"({"code":400,"event":"","message":"Bad subscription.","type":"error"})"},
        {"interval as text", R"({"type":"subscribe","event":")" + event + R"(","interval":"100"})",
         R"("message":"Bad subscription.")"},
        {"negative interval", R"({"type":"subscribe","event":")" + event + R"(","interval":-5})",
         R"("message":"Bad subscription.")"},
        {"negative update limit", R"({"type":"subscribe","event":")" + event + R"(","updatelimit":-1})",
         R"("message":"Bad subscription.")"},
        {"interval beyond the time range", R"({"type":"subscribe","event":")" + event +
                                               R"(","interval":9223372036854775807})",
         R"("message":"Bad subscription.")"},
        {"type in other case", R"({"type":"Subscribe","event":")" + event + R"("})",
         R"("message":"Bad subscription.")"},
        {"data type", R"({"type":"data","event":")" + event + R"("})",
         R"({"code":400,"event":")" + event +
             R"(","message":"The service registry can emit 'data' events but does not receive those.","type":"error"})"},
        {"free-text search", R"({"type":"subscribe","event":"/svc/r?$q=x"})", R"("message":"Bad subscription.")"},
        {"unknown service", R"({"type":"subscribe","event":"/nosvc/r"})",
         R"({"code":404,"event":"/nosvc/r","message":"service not found","type":"error"})"},
    };
    std::string script = "REQUESTS = [\n";
    for (const Case& c : cases) {
        std::string quoted;
        for (char ch : c.request) {
            quoted += ch == '\\' || ch == '\'' ? std::string("\\") + ch : std::string(1, ch);
        }
        script += "    '" + quoted + "',\n";
    }
    script += R"(]
async def main():
    async with websockets.connect(URL) as ws:
        for request in REQUESTS:
            await ws.send(request)
            print(await asyncio.wait_for(ws.recv(), 20), flush=True)
asyncio.run(main())
)";
    const std::string output = runClient(script).get();
    std::istringstream answers(output);
    for (const Case& c : cases) {
        std::string answer;
        std::getline(answers, answer);
        EXPECT_NE(std::string::npos, answer.find(c.answer)) << c.name << ": " << answer;
    }
    EXPECT_EQ(0u, manager().getSubscriptionCount());
    EXPECT_FALSE(log.linesWith("Bad data received: ").empty());
}

TEST_F(WebsocketSubscriptionTest, CredentialsOfARequestNeverReachTheLog) {
    Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
    const std::string secret = "Bearer s3cr3t-t0ken";
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"(", Authorization=")" + secret + R"("))
        await recv(ws)
        await recv(ws)
        await ws.send(json.dumps({"type": "subscribe", "event": "/nosvc/r", "Authorization": ")" + secret + R"("}))
        await recv(ws)
        await ws.send(json.dumps({"type": "bogus", "event": "/svc/r", "Authorization": ")" + secret + R"("}))
        await recv(ws)
        await ws.send(json.dumps({"type": "unsubscribe", "event": "/svc/r/)" + E1 + R"(", "Authorization": ")" + secret + R"("}))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    ASSERT_EQ(1u, lines(client.get()).size());
    for (const char* expected : {"New subscription: ", "Unable to add subscription: ", "Bad data received: ",
                                 "Subscription removed: "}) {
        EXPECT_FALSE(log.linesWith(expected).empty()) << expected;
    }
    EXPECT_TRUE(log.linesWith("s3cr3t").empty());
}

TEST_F(WebsocketSubscriptionTest, AnInvalidFirstUpdateRemovesOnlyTheNewSubscription) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"("))
        await recv(ws)
        await recv(ws)
        await ws.send(sub("/svc/r/)" + E1 + R"(?$offset=99"))
        out(json.dumps(await recv(ws)))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    ASSERT_TRUE(waitUntil([&] {
        return log.linesWith("checkForValidSubscription::Invalid Subscription").size() == 1 &&
               manager().getSubscriptionCount() == 1;
    }));
    trigger->change("r", E1, json(R"({"name":"one","v":3})"));
    auto messages = lines(client.get());
    ASSERT_EQ(2u, messages.size());
    // The refusal may still be on its way when the change is sent: the two
    // come in either order.
    if (!messages[0]->has("code")) {
        std::swap(messages[0], messages[1]);
    }
    EXPECT_EQ(404, messages[0]->optValue<int>("code", 0));
    EXPECT_EQ("Subscriptions are not allowed with invalid offset.", messages[0]->optValue<std::string>("message", ""));
    EXPECT_EQ("data", messages[1]->optValue<std::string>("type", ""));
    ASSERT_TRUE(messages[1]->getObject("data"));
    EXPECT_EQ(3, messages[1]->getObject("data")->getValue<int>("v"));
}

TEST_F(WebsocketSubscriptionTest, ASubscriptionWhoseDataCannotBeLoadedIsRefusedAndLeavesNothing) {
    trigger->failFetches = true;
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"("))
        out(json.dumps(await recv(ws)))
        await ws.send(sub("/svc/r/)" + E1 + R"(", interval=300))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    const auto messages = lines(client.get());
    ASSERT_EQ(2u, messages.size());
    for (const auto& message : messages) {
        EXPECT_EQ("error", message->optValue<std::string>("type", ""));
        EXPECT_EQ(404, message->optValue<int>("code", 0));
        EXPECT_EQ("Subscriptions are not allowed with invalid offset.", message->optValue<std::string>("message", ""));
    }
    EXPECT_EQ(0u, manager().getSubscriptionCount());
    EXPECT_EQ(0u, manager().getUpdaterCount());
    EXPECT_EQ(2, trigger->fetches.load());
}

// The service hears of a subscription as accepted only when it is: one
// refused after its check (its data cannot be
// loaded, its first update is an error) is never handed over, so the
// service starts no work for it.
TEST_F(WebsocketSubscriptionTest, OnlyAcceptedSubscriptionsAreHandedToTheServiceAsAccepted) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"(?$offset=99"))
        out(json.dumps(await recv(ws)))
        await ws.send(sub("/svc/nothing/)" + E1 + R"("))
        out(json.dumps(await recv(ws)))
        await ws.send(sub("/svc/r/)" + E2 + R"("))
        out(json.dumps(await recv(ws)))
        await recv(ws)
asyncio.run(main())
)");
    // The first two are refused (an offset beyond the data, a resource that
    // cannot be loaded); only the third reaches the service as accepted.
    const std::string output = client.get();
    const auto messages = lines(output);
    ASSERT_EQ(3u, messages.size()) << output;
    EXPECT_EQ(404, messages[0]->optValue<int>("code", 0)) << output;
    EXPECT_NE(0, messages[1]->optValue<int>("code", 0)) << output;
    EXPECT_EQ("ok", messages[2]->optValue<std::string>("status", "")) << output;
    EXPECT_EQ(std::vector<std::string>{"/svc/r/" + E2}, trigger->accepted());

    trigger->failFetches = true;
    auto refused = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"("))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    const auto refusal = lines(refused.get());
    ASSERT_EQ(1u, refusal.size());
    EXPECT_EQ(404, refusal[0]->optValue<int>("code", 0));
    EXPECT_EQ(std::vector<std::string>{"/svc/r/" + E2}, trigger->accepted());
}

TEST_F(WebsocketSubscriptionTest, AFailedLoadSendsNothingAndWaitsForTheNextChangeLoggingOncePerStreak) {
    auto client = runClient(R"(
async def main():
    async with websockets.connect(URL) as ws:
        await ws.send(sub("/svc/r/)" + E1 + R"(", updatelimit=0))
        await recv(ws)
        await recv(ws)
        out(json.dumps(await recv(ws)))
        out(json.dumps(await recv(ws)))
asyncio.run(main())
)");
    ASSERT_TRUE(waitUntil([&] { return initialized("/svc/r/" + E1); }));
    std::vector<SubscriptionList> groups;
    manager().getTree().searchSubscriptions(HttpRequest::REQUEST_POST,
                                            Ornal::Command::RequestBase("/svc/r/" + E1), groups);
    ASSERT_EQ(1u, groups.size());
    ASSERT_EQ(1u, groups[0].size());
    const auto* onChange = dynamic_cast<const Ornal::Service::OnChangeSubscriptionObject*>(groups[0][0].get());
    ASSERT_NE(nullptr, onChange);
    const std::string failed = "Error: Failed to retrieve subscription data for subscription";
    trigger->failFetches = true;
    const int before = trigger->fetches;
    for (int change = 1; change <= 3; ++change) {
        trigger->change("r", E1, json(R"({"name":"one","v":4})"));
        ASSERT_EQ(before + change, trigger->fetches.load());
        // Not retried until the next change: nothing is left pending.
        EXPECT_FALSE(onChange->isChangePending());
    }
    EXPECT_EQ(1u, log.linesWith(failed).size());
    trigger->failFetches = false;
    trigger->change("r", E1, json(R"({"name":"one","v":5})"));
    // A new run of failures is told again.
    trigger->failFetches = true;
    trigger->change("r", E1, json(R"({"name":"one","v":6})"));
    EXPECT_FALSE(onChange->isChangePending());
    EXPECT_EQ(2u, log.linesWith(failed).size());
    trigger->failFetches = false;
    trigger->change("r", E1, json(R"({"name":"one","v":7})"));
    const auto messages = lines(client.get());
    ASSERT_EQ(2u, messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(messages[i]->has("data"));
    }
    EXPECT_EQ(5, messages[0]->getObject("data")->getValue<int>("v"));
    EXPECT_EQ(7, messages[1]->getObject("data")->getValue<int>("v"));
}

TEST_F(WebsocketSubscriptionTest, SubsystemRegistersItsServicesAndTakesThemAwayAgain) {
    EXPECT_TRUE(subsystem->initializeSystem());
    EXPECT_TRUE(ApplicationServices::getService<Ornal::Service::SubscriptionTrigger>());
    EXPECT_TRUE(ApplicationServices::getService<Ornal::Net::WebsocketConnectionManager>());
    std::unique_ptr<WebsocketSubsystem> second(WebsocketSubsystem::create(new MemoryTrigger, nullptr));
    EXPECT_THROW(second->initializeSystem(), Poco::AssertionViolationException);
    EXPECT_FALSE(second->isInitialized());
    EXPECT_EQ(nullptr, WebsocketSubsystem::create(nullptr, nullptr));

    subsystem->uninitializeSystem();
    EXPECT_FALSE(subsystem->isInitialized());
    EXPECT_FALSE(ApplicationServices::getService<Ornal::Service::SubscriptionTrigger>());
    EXPECT_FALSE(ApplicationServices::getService<Ornal::Net::WebsocketConnectionManager>());
    EXPECT_FALSE(trigger->changedElement(HttpRequest::REQUEST_POST, "svc", "r", E1, nullptr));
    EXPECT_FALSE(subsystem->initializeSystem());
    EXPECT_TRUE(log.waitFor("Subscription subsystem is disabled."));
    while (ApplicationServices::getLocator()->erase(&typeid(Ornal::Net::WebsocketConnectionManager))) {
    }
}

}  // namespace
}  // namespace ornal_service_test
