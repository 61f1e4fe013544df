// What works beside the WebSocket manager's connection: the reconnect
// back-off sequences, the factory's sharing of managers, the subscription
// handle, incoming data and error messages of every shape (pushed by the
// simulator), and a subscribe whose request cannot leave.

#include "tolm/ConnectionBackoffSequence.h"
#include "tolm/DefaultWebsocketManagerFactory.h"

#include "FakeRegistryTransport.h"
#include "WebsocketTestSupport.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <thread>

namespace tolm {
namespace {

using namespace std::chrono_literals;
using test::ListCollector;
using test::ObjectCollector;
using ::testing::HasSubstr;
using L = tolmutil::ILogger::LogLevel;

// ---------------------------------------------------------------- back-off

TEST(ConnectionBackoffTest, FibonacciGrowsToTwoSecondsAndStartsAgainAfterReset) {
    FibonacciConnectionBackoffSequence sequence;
    // Each value is the sum of the two before it until the cap: 500 + 800 gives 1300, and 800 +
    // 1300 would give 2100 but is held at 2000. The repeated 2000 shows that the sequence stays at
    // the cap.
    const std::vector<std::int64_t> want = {100, 100, 200, 300, 500, 800, 1300, 2000, 2000, 2000};
    for (auto value : want) {
        EXPECT_EQ(sequence.next(), value);
    }
    sequence.reset();
    EXPECT_EQ(sequence.next(), 100);
}

TEST(ConnectionBackoffTest, OrnalGivesFourShortThenOneLongAndResetRestartsTheShortRun) {
    // Four short waits on a base of 500. The second round runs without a reset, which shows that
    // the short run starts again by itself after the long wait.
    OrnalConnectionBackoffSequence sequence(4, 500);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            const auto value = sequence.next();
            EXPECT_GE(value, 500);
            // A short wait is the base plus a varying part of at most 99.
            EXPECT_LE(value, 599);
        }
        const auto value = sequence.next();
        EXPECT_GE(value, 10000);
        // A long wait is twenty times a short one: 20 x 500 = 10000 and 20 x 599 = 11980. That is
        // also why the value must divide by 20.
        EXPECT_LE(value, 11980);
        EXPECT_EQ(value % 20, 0);
    }
    // Three of the four short waits are used up before the reset. Without a restart the second of
    // the next four values would be the long one, at least 10000, and the loop below would catch
    // it.
    sequence.next();
    sequence.next();
    sequence.next();
    sequence.reset();
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(sequence.next(), 599);
    }
    // With no short waits configured the very first value is a long one.
    OrnalConnectionBackoffSequence longOnly(0, 500);
    EXPECT_GE(longOnly.next(), 10000);
}

// ---------------------------------------------------------------- factory

class WebsocketFactoryTest : public test::WebsocketFixture {};

TEST_F(WebsocketFactoryTest, OneManagerPerOriginNamedAfterTheFirstServiceAndAPickerPerService) {
    auto factory = std::make_shared<DefaultWebsocketManagerFactory>();
    // Without a logger no manager is made, and the caller gets null instead of an exception.
    EXPECT_EQ(factory->createWebsocketManager(config(), executor, nullptr), nullptr);
    factory->setConnectionBackoffPicker([](const std::string& service) -> std::shared_ptr<tolmutil::INumberSequence> {
        if (service == "fib") {
            return std::make_shared<FibonacciConnectionBackoffSequence>();
        }
        // The picker may decline by returning null. The manager for "third" takes this path and
        // must still be able to connect and wait.
        return nullptr;
    });
    auto first = config();
    first.serviceName = "fib";
    auto second = config();
    second.serviceName = "other";
    auto third = config();
    third.serviceName = "third";
    // Another port makes another origin, so this configuration cannot share the manager of the
    // first two.
    third.serverBaseUri = "http://127.0.0.1:1";
    auto a = factory->createWebsocketManager(first, executor, logs);
    auto b = factory->createWebsocketManager(second, executor, logs);
    auto c = factory->createWebsocketManager(third, executor, logs);
    // The origin decides the sharing, not the service name: "fib" and "other" differ in name but
    // point to the same server. The shared manager's thread keeps the name of the service that
    // came first.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::dynamic_pointer_cast<DefaultWebsocketManager2>(a)->getThreadName(), "MA_WS_fib");
    EXPECT_EQ(std::dynamic_pointer_cast<DefaultWebsocketManager2>(c)->getThreadName(), "MA_WS_third");
    EXPECT_TRUE(logs->has(L::Info, "DefaultWebsocketManager: reusing Websocket Manager for service=other, origin=" +
                                       sim.baseUri()));
    // Gives the manager a connection attempt in progress, so that destroying it has something to
    // end.
    c->connectToWebsocketAndThen([] {}, [] {});
    ASSERT_TRUE(logs->waitFor("Connection refused to http://127.0.0.1:1"));
    factory->destroyWebsocketManager("third");  // a service name finds nothing
    // Managers are found by origin, so this call ends the manager, where the one above with the
    // service name did nothing.
    factory->destroyWebsocketManager(third.serverBaseUri);
    EXPECT_EQ(c->getConnectionState(), DISCONNECTED);
    auto d = factory->createWebsocketManager(third, executor, logs);
    // The test still holds c, so its address cannot be reused for d and the comparison proves that
    // a new manager was made.
    EXPECT_NE(c, d);
    factory->stopAndClearAll();
    auto e = factory->createWebsocketManager(first, executor, logs);
    EXPECT_NE(a, e);
}

TEST_F(WebsocketFactoryTest, ThePickedSequenceDrivesTheWaits) {
    auto factory = std::make_shared<DefaultWebsocketManagerFactory>();
    factory->setConnectionBackoffPicker(
        [](const std::string&) { return std::make_shared<FibonacciConnectionBackoffSequence>(); });
    auto refused = config();
    // With connections refused, each attempt fails and asks the picked sequence for the next wait.
    sim.ok(R"({"cmd": "refuse", "on": true})");
    auto manager = factory->createWebsocketManager(refused, executor, logs);
    manager->connectToWebsocketAndThen([] {}, [] {});
    // 300 is the fourth value of the sequence 100, 100, 200, 300, so once it is logged the three
    // waits checked below are in the log as well.
    ASSERT_TRUE(logs->waitFor("waiting 300 ms"));
    std::vector<std::string> waits;
    for (const auto& line : logs->lines()) {
        auto at = line.text.find("waiting ");
        if (at != std::string::npos) {
            // Cuts the text from "waiting " up to the unit, so a line with "waiting 100 ms" yields
            // "waiting 100".
            waits.push_back(line.text.substr(at, line.text.find(" ms", at) - at));
        }
    }
    // An assertion and not an expectation, because the lines below index into the list.
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(waits[0], "waiting 100");
    EXPECT_EQ(waits[1], "waiting 100");
    EXPECT_EQ(waits[2], "waiting 200");
    factory->stopAndClearAll();
}

TEST_F(WebsocketFactoryTest, ManyThreadsShareTheFactoryWithoutLosingAManager) {
    auto factory = std::make_shared<DefaultWebsocketManagerFactory>();
    std::vector<std::thread> threads;
    // One slot per thread, sized in advance, so the threads write their results without a lock and
    // without the vector moving.
    std::vector<std::shared_ptr<IWebsocketManager>> got(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto configuration = config();
            configuration.serviceName = "s" + std::to_string(t);
            // t % 2 spreads the eight threads over two origins, ports 1 and 2, so four threads
            // compete for each manager.
            configuration.serverBaseUri = "http://127.0.0.1:" + std::to_string(1 + t % 2);
            for (int i = 0; i < 50; ++i) {
                got[static_cast<size_t>(t)] = factory->createWebsocketManager(configuration, executor, logs);
                // Destroys at i = 9, 19, 29, 39 and 49, so managers vanish while other threads are
                // asking for the same origin.
                if (i % 10 == 9) {
                    factory->destroyWebsocketManager(configuration.serverBaseUri);
                }
            }
        });
    }
    for (auto& thread : threads) {
        // The threads use the factory and the slots by reference, so they have to end before
        // either is touched again here.
        thread.join();
    }
    factory->activateLogLevelInfoOnWebsocketCommunication();
    factory->stopAndClearAll();
}

// ---------------------------------------------------------------- handle

TEST(SubscriptionHandleTest, EndsOnceAndOutlivesItsManagerQuietly) {
    auto descriptor = std::make_shared<XObjectDescriptor>("demo", "items");
    // Built without a manager, as if it had already gone: both calls to unsubscribe must then
    // return quietly.
    auto handle = std::make_shared<Subscription>(nullptr, descriptor, Subscription::ELEMENT, "/k#1", false);
    // The descriptor has no id yet, so there is no element to name.
    EXPECT_THROW(handle->getUuidOfElement(), std::runtime_error);
    handle->unsubscribe();
    handle->unsubscribe();
    // The descriptor is shared, so it can be given its id after the first handle was built. The
    // root subscription below then reports that id.
    descriptor->setId("e1");
    const std::chrono::milliseconds limit(500);
    // This constructor takes interval and limit as pointers, where null means not given: the
    // interval stays unset and the limit holds 500 ms.
    Subscription root(nullptr, descriptor, Subscription::ROOT, "/k#2", nullptr, &limit, true);
    EXPECT_EQ(root.getUuidOfElement(), "e1");
    EXPECT_EQ(root.getUpdateLimit().getValue(), limit);
    EXPECT_FALSE(root.getInterval().isSet());
}

// A manager that counts its unsubscribes and may throw from them.
class UnsubscribeCountingManager : public test::FakeManager {
public:
    explicit UnsubscribeCountingManager(bool throws) : m_throws(throws) {}
    void unsubscribe(const std::string& key, bool isBase) override {
        // Recorded before the throw, so a call that fails is counted like one that succeeds.
        calls.emplace_back(key, isBase);
        if (m_throws) {
            throw std::runtime_error("cannot lock");
        }
    }
    std::vector<std::pair<std::string, bool>> calls;

private:
    bool m_throws;
};

// The subscription ends exactly once: by the first unsubscribe or by the
// release of the last reference, also when the manager's unsubscribe throws.
TEST(SubscriptionHandleTest, EndsExactlyOnceByUnsubscribeOrByRelease) {
    struct Case {
        const char* what;
        bool throws;
        int explicitCalls;
    };
    // explicitCalls says how often unsubscribe is called before the release. With 0 the single
    // call the manager sees must come from the release itself.
    const std::vector<Case> cases{{"released only", false, 0}, {"unsubscribed twice, then released", false, 2},
                                  {"throwing manager, released only", true, 0},
                                  {"throwing manager, unsubscribed twice", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = std::make_shared<UnsubscribeCountingManager>(c.throws);
        auto handle = std::make_shared<Subscription>(manager, std::make_shared<XObjectDescriptor>("demo", "items"),
                                                     Subscription::RESOURCE, "/demo/items/#7", true);
        for (int i = 0; i < c.explicitCalls; ++i) {
            EXPECT_NO_THROW(handle->unsubscribe());
            // Checked after each round: the first call reaches the manager and the second adds
            // nothing, even when the first one threw.
            EXPECT_EQ(manager->calls.size(), 1u);
        }
        // Drops the last reference. An exception leaving a destructor would end the whole program,
        // so the manager's throw has to be caught inside.
        EXPECT_NO_THROW(handle.reset());
        // Asserted so that the element read next exists.
        ASSERT_EQ(manager->calls.size(), 1u);
        // The key and the base flag must arrive just as they were given to the subscription's
        // constructor.
        EXPECT_EQ(manager->calls[0], std::make_pair(std::string("/demo/items/#7"), true));
    }
}

// ---------------------------------------------------------------- incoming messages

class IncomingMessageTest : public test::WebsocketFixture {
protected:
    // A manager connected to the server at `base`.
    std::shared_ptr<DefaultWebsocketManager2> connectedTo(const std::string& base) {
        auto configuration = config();
        configuration.serverBaseUri = base;
        auto manager = makeManager(configuration);
        // An ASSERT cannot be used in a function that returns a value, so a failed connect is only
        // noted here. Callers check HasFailure before they go on.
        EXPECT_TRUE(connect(manager));
        return manager;
    }
};

TEST_F(IncomingMessageTest, ElementArraysErrorsAndUnknownEventsAreHandledAsTheyCome) {
    resource(R"([{"id": "e1", "v": 0}])");
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    ObjectCollector objects;
    auto handle = manager->subscribeElement(
        [] {
            auto d = std::make_shared<XObjectDescriptor>("demo", "items");
            d->setId("e1");
            return d;
        }(),
        objects.callback());
    // The first object is the resource's state at subscription, v = 0. The pushed messages start
    // at index 1.
    ASSERT_TRUE(objects.waitFor(1));
    const std::string key = handle->getSubscriptionKey();
    // An open command: each use appends the list of messages and the closing brace. The match on
    // "e1" directs the push to this subscription.
    const std::string push = R"({"cmd": "ws_push", "match": "e1", "messages": )";
    sim.ok(push + R"([{"type": "data", "data": [{"v": 1}, {"v": 2}]}]})");
    // Two elements were pushed but one callback is due, with the first element's v = 1.
    ASSERT_TRUE(objects.waitFor(2));
    EXPECT_EQ(objects.object(1)->getInt("v"), 1);
    EXPECT_TRUE(logs->has(L::Error, " array with more than one element  provided, use only first"));
    // An empty list causes no callback, so the log line is what shows that the message was
    // handled.
    sim.ok(push + R"([{"type": "data", "data": []}]})");
    ASSERT_TRUE(logs->waitFor(" but empty array provided (or no object in array) -> do nothing"));
    // Errors: without event and text; a lower-case "gone" removes nothing.
    sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "error"}]})");
    // Sent with different case on purpose. The data message with v = 3 below still arrives, which
    // proves that the subscription survived.
    sim.ok(push + R"([{"type": "error", "message": "gone"}]})");
    ASSERT_TRUE(logs->waitFor("message=gone"));
    EXPECT_TRUE(logs->has(L::Warning, "event=noEvent"));
    EXPECT_TRUE(logs->has(L::Warning, "message=noMessage"));
    sim.ok(push + R"([{"type": "data", "data": {"v": 3}}]})");
    ASSERT_TRUE(objects.waitFor(3));
    // "Gone" under "data" ends it.
    sim.ok(push + R"([{"type": "error", "data": "Gone"}, {"type": "data", "data": {"v": 4}}, {"type": "unsubscribe"}]})");
    ASSERT_TRUE(logs->waitFor("Got unsubscribe confirmation"));
    // Still the 3 from before: the object with v = 4 was not delivered.
    EXPECT_EQ(objects.count(), 3);
    // Removing the key once more is the probe: the log line that it was not found shows that
    // "Gone" had already removed the callback.
    manager->removeCallback(key);
    EXPECT_TRUE(logs->has(L::Info, "could not find callback for key=" + key));
    // Neither the error messages nor the malformed data have cost the connection.
    EXPECT_EQ(manager->getConnectionState(), CONNECTED);
}

TEST_F(IncomingMessageTest, ListsForUnknownEventsAreDroppedWithAWarning) {
    auto manager = makeManager(config());
    ASSERT_TRUE(connect(manager));
    // No subscription has this key, so the list has nowhere to go. The warning must name the
    // event.
    sim.ok(R"({"cmd": "ws_push", "messages": [{"type": "data", "event": "/nobody#1", "data": []}]})");
    ASSERT_TRUE(logs->waitFor("WS -> No callback found for incoming data, event = /nobody#1"));
}

// ---------------------------------------------------------------- a send that cannot leave

// A WebSocket peer that completes the handshake and then reads nothing, so
// that the client's socket stops being writable. Its thread may outlive the
// server that started it: it shares the flag that releases it.
class DeafHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit DeafHandler(std::shared_ptr<std::atomic<bool>> release) : m_release(std::move(release)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        Poco::Net::WebSocket websocket(request, response);
        // Staying in this loop keeps the WebSocket open without reading from it. Returning would
        // destroy the local object and close the connection, and the client would see a loss
        // instead of a full buffer.
        while (!*m_release) {
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    const std::shared_ptr<std::atomic<bool>> m_release;
};

class DeafFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit DeafFactory(std::shared_ptr<std::atomic<bool>> release) : m_release(std::move(release)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The HTTP server takes ownership of the returned handler and deletes it after the
        // request.
        return new DeafHandler(m_release);
    }

private:
    const std::shared_ptr<std::atomic<bool>> m_release;
};

// The deaf peer on a loopback port whose accepted sockets have a small
// receive buffer, so that a few large subscribes fill the way to it.
class DeafServer {
public:
    DeafServer() {
        // Port 0 lets the system choose a free port, which base reads back from the socket.
        m_socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
        // Before listen: the accepted sockets take it over.
        m_socket.setReceiveBufferSize(4096);
        m_socket.listen();
        // The server takes ownership of the factory and the parameters. Its copy of the socket
        // refers to the same underlying one, so m_socket still gives the address.
        m_server = std::make_unique<Poco::Net::HTTPServer>(new DeafFactory(m_release), m_socket,
                                                           new Poco::Net::HTTPServerParams);
        m_server->start();
    }
    // The flag is raised before the server is stopped, so a handler in its loop leaves at its next
    // check, about 10 ms later.
    ~DeafServer() {
        *m_release = true;
        m_server->stopAll(true);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_socket.address().port()); }

private:
    const std::shared_ptr<std::atomic<bool>> m_release = std::make_shared<std::atomic<bool>>(false);
    Poco::Net::ServerSocket m_socket;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Subscribes elements with long ids until one cannot be sent; returns what
// that one threw (empty when none failed within the limit).
std::string subscribeUntilOneFails(const std::shared_ptr<DefaultWebsocketManager2>& manager,
                                   std::vector<std::shared_ptr<Subscription>>& sent) {
    // Each subscribe carries an id of about 60 kB against a receive buffer requested at 4 kB, so
    // the buffers on the way fill after a limited number of them.
    const std::string longId(60000, 'i');
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        auto descriptor = std::make_shared<XObjectDescriptor>("demo", "items");
        // The index makes each id distinct, so each round is a subscription of its own.
        descriptor->setId(longId + std::to_string(i));
        try {
            // The handles are kept because releasing the last reference to one would unsubscribe
            // it and put more messages on the same connection. The call that throws adds nothing
            // to the list.
            sent.push_back(manager->subscribeElement(descriptor, [](std::shared_ptr<tolmutil::JsonObject>) {}));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }
    return std::string();
}

TEST_F(IncomingMessageTest, ASubscribeThatCannotBeSentIsUndoneAndReported) {
    DeafServer server;
    auto manager = connectedTo(server.base());
    // Stops here if connectedTo could not connect, since its own expectation does not end the
    // test.
    ASSERT_FALSE(HasFailure());
    std::vector<std::shared_ptr<Subscription>> sent;
    // The first that fails meets a connection still up: it is reported as
    // not sent, under its own key.
    const std::string message = subscribeUntilOneFails(manager, sent);
    ASSERT_FALSE(message.empty()) << "every subscribe reported success";
    EXPECT_THAT(message, HasSubstr("could not send subscribe message, event="));
    // 6 is the length of "event=". The key is taken as everything up to the end of the message, so
    // nothing may follow it there.
    const std::string key = message.substr(message.find("event=") + 6);
    // Clears the earlier lines, so the one looked for below can only come from the removal that
    // follows.
    logs->clear();
    // Not finding the key shows that the failed subscribe took its callback back. A callback left
    // behind would be removed silently and fail the check.
    manager->removeCallback(key);
    EXPECT_TRUE(logs->has(L::Info, "could not find callback for key=" + key)) << "the callback stayed";
    manager->disconnect();
}

// A send that cannot leave ends the connection, as any loss does: the
// subscriptions are made anew on a new one, and the sends after it fail at
// once instead of each waiting on a peer that does not read (on the callback
// executor, where a connect callback makes its subscriptions, ten sends
// waited ten seconds).
TEST_F(IncomingMessageTest, ASendThatCannotLeaveEndsTheConnectionAndNoLaterSendWaitsOnThePeer) {
    DeafServer server;
    auto manager = connectedTo(server.base());
    ASSERT_FALSE(HasFailure());
    std::vector<std::shared_ptr<Subscription>> sent;
    ASSERT_THAT(subscribeUntilOneFails(manager, sent), HasSubstr("could not send subscribe message, event="));
    // Ten subscribes in one task of the callback executor, then a probe.
    std::atomic<int> failed{0};
    const auto began = std::chrono::steady_clock::now();
    // Shared with the task, so the promise stays valid even if the test gives up waiting and
    // returns before the probe runs.
    auto probe = std::make_shared<std::promise<void>>();
    executor->add(tolmutil::Task(
        [manager, &failed] {
            for (int i = 0; i < 10; ++i) {
                auto descriptor = std::make_shared<XObjectDescriptor>("demo", "items");
                // Short ids this time: these subscribes are small, so their failure comes from the
                // state of the connection and not from their size.
                descriptor->setId("e" + std::to_string(i));
                try {
                    manager->subscribeElement(descriptor, [](std::shared_ptr<tolmutil::JsonObject>) {});
                } catch (const std::runtime_error&) {
                    ++failed;
                }
            }
        },
        "ten subscribes"));
    // Queued behind the ten subscribes, so the probe marks the moment the executor is free again.
    executor->add(tolmutil::Task([probe] { probe->set_value(); }, "probe"));
    ASSERT_EQ(probe->get_future().wait_for(120s), std::future_status::ready);
    const auto heldMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::cout << "[ FIGURE   ] ten subscribes after a send that could not leave held the callback executor "
              << heldMs << " ms" << std::endl;
    EXPECT_EQ(failed, 10);
    // Each failed at once (one waiting for room took a second).
    EXPECT_LT(heldMs, 3000);
    // The connection ended, as at any loss: the disconnect callback ran.
    EXPECT_TRUE(disconnects.waitFor(1)) << "the connection to the peer that does not read stayed";
    manager->disconnect();
}

}  // namespace
}  // namespace tolm
