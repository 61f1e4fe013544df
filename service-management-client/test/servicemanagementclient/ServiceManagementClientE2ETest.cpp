// The service management client through its public facade, against the
// Tolm server simulator as registry and service "servicemanagement" (the
// client configuration file, in the sandbox's own mount namespace, points
// the registry at it): connect and acknowledge, list and element
// subscriptions with and without the first-update wait, the loss of the
// service, a time-out, a user callback that throws, the event prefix, and a
// client destroyed without Stop.

#include "servicemanagementclient/ServiceManagementClient.h"

#include "ServiceManagementClientImpl.h"
#include "ornal_client/ClientServiceBase.h"

#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/IdleListener.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "tolm/TolmSim.h"
#include "tolm/UnreadableElements.h"
#include "tolmutil/DeadlineSocket.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace servicemanagementclient {
namespace {

using ara::log::LogLevel;
using Service = tolmobjects_TOLM::ServicemanagementService;

const std::string kConfig = "/var/run/lumo/config/ornal-client/ClientConfig.json";

template <typename T>
std::string Ids(const std::vector<T>& list) {
    std::string text;
    for (const T& element : list) {
        text += (text.empty() ? "" : ",") + (element.getId().isSet() ? element.getId().getValue() : "?");
    }
    return text;
}

// What the user hears, in order: "connected", "lost", "http h1,h2",
// "mqtt m1", "binary b1", "http-element h1", ...
class Recorder : public ServiceManagementCallbackIf {
public:
    void HttpErrorNotification(std::int32_t status) override { Add("http-error " + std::to_string(status)); }
    void HttpOperationTypeListNotification(std::vector<Service::HttpOperationType> list) override {
        Add("http " + Ids(list));
        if (holdHttpList) {
            Add("held");
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return !holdHttpList; });
            lock.unlock();
            Add("released");
        }
    }
    void MqttOperationTypeListNotification(std::vector<Service::MqttOperationType> list) override {
        Add("mqtt " + Ids(list));
    }
    void TransactionTypeListNotification(std::vector<Service::TransactionType> list) override {
        Add("transaction " + Ids(list));
    }
    void TransactionActivationTypeListNotification(std::vector<Service::TransactionActivationType> list) override {
        Add("activation " + Ids(list));
    }
    void ConnectionStateListNotification(std::vector<Service::ConnectionState> list) override {
        Add("state " + Ids(list));
    }
    void HttpOperationTypeNotification(Service::HttpOperationType element) override {
        Add("http-element " + Ids(std::vector<Service::HttpOperationType>{element}));
        if (throwOnHttpElement) {
            throw std::runtime_error("user callback fails");
        }
    }
    void MqttOperationTypeNotification(Service::MqttOperationType element) override {
        Add("mqtt-element " + Ids(std::vector<Service::MqttOperationType>{element}));
    }
    void TransactionTypeNotification(Service::TransactionType element) override {
        Add("transaction-element " + Ids(std::vector<Service::TransactionType>{element}));
    }
    void TransactionActivationTypeNotification(Service::TransactionActivationType element) override {
        Add("activation-element " + Ids(std::vector<Service::TransactionActivationType>{element}));
    }
    void ConnectionStateElementNotification(Service::ConnectionState element) override {
        Add("state-element " + Ids(std::vector<Service::ConnectionState>{element}));
    }
    void BinarySignedListNotification(std::vector<Service::BinarySigned> list) override {
        std::string payloads;
        for (const auto& element : list) {
            payloads += element.getSignedPayload().isSet() ? "+payload" : "";
        }
        Add("binary " + Ids(list) + payloads);
    }
    void BinarySignedNotification(Service::BinarySigned element) override {
        Add("binary-element " + Ids(std::vector<Service::BinarySigned>{element}));
    }
    void ServiceConnectionStateNotification(bool connected) override { Add(connected ? "connected" : "lost"); }

    // Waits (generously) for the event after the first `from` ones.
    bool WaitFor(const std::string& event, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return Has(event, from); });
    }
    bool Holds(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        return Has(event, 0);
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const auto& e : mEvents) {
            n += e == event ? 1 : 0;
        }
        return n;
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }

    // The test's own events, among the user's.
    void Note(const std::string& event) { Add(event); }
    // Where each event first stands (the number of events when absent).
    std::size_t IndexOf(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::size_t i = 0; i < mEvents.size(); ++i) {
            if (mEvents[i] == event) {
                return i;
            }
        }
        return mEvents.size();
    }
    // Ends the hold of a list notification.
    void Release() {
        std::lock_guard<std::mutex> lock(mMutex);
        holdHttpList = false;
        mChanged.notify_all();
    }

    std::atomic<bool> throwOnHttpElement{false};
    std::atomic<bool> holdHttpList{false};  // a list notification waits for Release

private:
    bool Has(const std::string& event, std::size_t from) const {
        for (std::size_t i = from; i < mEvents.size(); ++i) {
            if (mEvents[i] == event) {
                return true;
            }
        }
        return false;
    }
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

std::string Element(const std::string& id, const std::string& fields = "") {
    return R"({"id": ")" + id + R"(", "name": ")" + id + R"(", "uri": "/servicemanagement/x/)" + id + "\"" +
           fields + "}";
}

class ServiceManagementClientE2ETest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("QSSL", lumo_logging::ELUMOLogLevel::kVerbose);
        CapturedLogTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        signal(SIGPIPE, SIG_IGN);
        Poco::File(Poco::Path(kConfig).parent()).createDirectories();
        std::ofstream(kConfig) << R"({"serviceRegistrySettings": {"mode": "dynamic", "httpUri": ")" << sim.baseUri()
                               << R"("}})";
        sim.ok(R"({"cmd": "services", "entries": [{"id": "sm", "name": "servicemanagement", )"
               R"("uri": "/servicemanagement", "port": )" +
               std::to_string(sim.port()) + "}]}");
        Resource("httpOperationTypes", "[" + Element("h1", R"(, "authorizationLevel": "vehicle")") + ", " +
                                           Element("h2") + "]");
        Resource("mqttOperationTypes", "[" + Element("m1", R"(, "isAlwaysOnOperation": true)") + "]");
        Resource("transactionTypes", "[" + Element("t1") + "]");
        Resource("transactionActivationTypes", "[" + Element("ta1") + "]");
        // An ill-typed field: the element still arrives, the field empty.
        Resource("connectionStates", "[" + Element("c1", R"(, "connectionState": 7)") + "]");
        Resource("binarySigned", "[" + Element("b1", R"(, "signedPayload": "c2lnbmVk", "userid": "u1")") + "]");
    }
    void TearDown() override {
        if (client) {
            client->Stop();
            client.reset();
        }
        CapturedLogTest::TearDown();
    }

    void Resource(const std::string& resource, const std::string& elements) {
        sim.ok(R"({"cmd": "resource", "service": "servicemanagement", "resource": ")" + resource +
               R"(", "elements": )" + elements + "}");
    }
    void PutElement(const std::string& resource, const std::string& element) {
        sim.ok(R"({"cmd": "element_put", "service": "servicemanagement", "resource": ")" + resource +
               R"(", "element": )" + element + "}");
    }
    // Starts the client and acknowledges its first connection.
    void StartReady(const std::string& prefix = "quesseltest_") {
        client = std::make_unique<ServiceManagementClient>(&user, prefix);
        client->Start();
        ASSERT_TRUE(user.WaitFor("connected"));
        client->ConnectedNotificationAcknowledgement();
    }
    static bool WaitLogged(const std::string& text) {
        return lumo_test::WaitFor([&] { return CountContaining(text) > 0; }, std::chrono::seconds(30));
    }

    tolm::test::TolmSim sim;
    Recorder user;
    std::unique_ptr<ServiceManagementClient> client;
};

TEST_F(ServiceManagementClientE2ETest, SubscriptionsWorkOnlyAfterTheAcknowledgement) {
    client = std::make_unique<ServiceManagementClient>(&user, "quesseltest_");
    EXPECT_FALSE(client->SubscribeHttpOperationTypes());
    client->Start();
    ASSERT_TRUE(user.WaitFor("connected"));
    EXPECT_FALSE(client->SubscribeBinarySigned());
    EXPECT_TRUE(Logged(LogLevel::kError, "ServiceManagementClient not ready"));
    EXPECT_TRUE(Logged(LogLevel::kError,
                       "ServiceManagementAccess: SubscribeBinarySigned, ServiceManagementClient not ready"));
    client->ConnectedNotificationAcknowledgement();
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "Servicemanagement: ConnectedNotificationAcknowledgement, service ready to accept requests"));
    // An acknowledgement without a notification changes nothing.
    client->ConnectedNotificationAcknowledgement();
    EXPECT_TRUE(client->SubscribeHttpOperationTypes());
    EXPECT_TRUE(user.WaitFor("http h1,h2"));
}

TEST_F(ServiceManagementClientE2ETest, ListsAndElementsReachTheUserAndWaitingOnesReturnAfterDelivery) {
    StartReady();
    // The waiting ones have delivered their first update when they return.
    EXPECT_TRUE(client->SubscribeMqttOperationTypes());
    EXPECT_TRUE(user.Holds("mqtt m1"));
    EXPECT_TRUE(client->SubscribeHttpOperationType("h1"));
    EXPECT_TRUE(user.Holds("http-element h1"));
    EXPECT_TRUE(client->SubscribeMqttOperationType("m1"));
    EXPECT_TRUE(user.Holds("mqtt-element m1"));
    EXPECT_TRUE(client->SubscribeTransactionType("t1"));
    EXPECT_TRUE(user.Holds("transaction-element t1"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SubscribeTransactionType done"));

    EXPECT_TRUE(client->SubscribeTransactionTypes());
    EXPECT_TRUE(client->SubscribeTransactionActivationTypes());
    EXPECT_TRUE(client->SubscribeConnectionStates());
    EXPECT_TRUE(client->SubscribeTransactionActivationType("ta1"));
    EXPECT_TRUE(client->SubscribeConnectionState("c1"));
    EXPECT_TRUE(client->SubscribeBinarySignedElement("b1"));
    for (const char* event : {"transaction t1", "activation ta1", "state c1", "activation-element ta1",
                              "state-element c1", "binary-element b1"}) {
        EXPECT_TRUE(user.WaitFor(event)) << event;
    }

    // An update reaches every subscription of the element.
    const std::size_t before = user.Size();
    PutElement("httpOperationTypes", Element("h1", R"(, "authorizationLevel": "personalised")"));
    EXPECT_TRUE(user.WaitFor("http-element h1", before));
    // After the unsubscription an update no longer reaches the user.
    client->UnsubscribeHttpOperationType("h1");
    client->SubscribeHttpOperationTypes();
    ASSERT_TRUE(user.WaitFor("http h1,h2", before));
    const std::size_t after = user.Size();
    PutElement("httpOperationTypes", Element("h1"));
    ASSERT_TRUE(user.WaitFor("http h1,h2", after));
    EXPECT_EQ(user.Count("http-element h1"), 2);
}

// A list element the client cannot read (the shared table's rows) costs
// only itself: it is logged as left out, the rest of the update and every
// later update reach the user, and a waiting subscribe reports success
// because it delivered.
TEST_F(ServiceManagementClientE2ETest, AnUnreadableListElementIsLoggedAndTheRestOfEveryUpdateIsDelivered) {
    StartReady();
    for (const auto& row : tolm::test::UnreadableElementsOf("servicemanagement")) {
        SCOPED_TRACE(row.what);
        const std::size_t from = user.Size();
        Resource("mqttOperationTypes", "[" + Element("m1") + ", " + row.element + ", " + Element("m2") + "]");
        Resource("httpOperationTypes", "[" + Element("h1") + ", " + row.element + ", " + Element("h2") + "]");
        const int mqttBefore = CountContaining("SubscribeMqttOperationTypes, " + row.warning);
        EXPECT_TRUE(client->SubscribeMqttOperationTypes());
        EXPECT_TRUE(user.WaitFor("mqtt m1,m2", from));
        EXPECT_GT(CountContaining("SubscribeMqttOperationTypes, " + row.warning), mqttBefore);
        EXPECT_TRUE(client->SubscribeHttpOperationTypes());
        EXPECT_TRUE(user.WaitFor("http h1,h2", from));
        EXPECT_TRUE(WaitLogged("SubscribeHttpOperationTypes, " + row.warning));
        // The unreadable element stays in the list; later updates still count.
        const std::size_t later = user.Size();
        PutElement("mqttOperationTypes", Element("m3"));
        EXPECT_TRUE(user.WaitFor("mqtt m1,m2,m3", later));
        client->UnsubscribeMqttOperationTypes();
        client->UnsubscribeHttpOperationTypes();
    }
}

TEST_F(ServiceManagementClientE2ETest, BinarySignedListAsksForUserIdsOnlyAndDeliversEmptyLists) {
    StartReady();
    ASSERT_TRUE(client->SubscribeBinarySigned());
    ASSERT_TRUE(user.WaitFor("binary b1"));
    const std::string subscriptions = sim.ok(R"({"cmd": "subscriptions"})");
    EXPECT_NE(subscriptions.find("$fields=userid"), std::string::npos) << subscriptions;
    sim.ok(R"({"cmd": "element_remove", "service": "servicemanagement", "resource": "binarySigned", "id": "b1"})");
    EXPECT_TRUE(user.WaitFor("binary "));
}

TEST_F(ServiceManagementClientE2ETest, LossEndsEverySubscriptionAndANewConnectionNeedsItsAcknowledgement) {
    StartReady();
    ASSERT_TRUE(client->SubscribeHttpOperationTypes());
    ASSERT_TRUE(client->SubscribeConnectionState("c1"));
    ASSERT_TRUE(user.WaitFor("state-element c1"));
    sim.ok(R"({"cmd": "listen", "on": false, "drop": true})");
    ASSERT_TRUE(user.WaitFor("lost"));
    EXPECT_FALSE(client->SubscribeConnectionStates());
    const std::size_t before = user.Size();
    sim.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(user.WaitFor("connected", before));
    // Nothing is resubscribed by the library.
    EXPECT_FALSE(client->SubscribeConnectionStates());
    client->ConnectedNotificationAcknowledgement();
    EXPECT_TRUE(client->SubscribeConnectionStates());
    EXPECT_TRUE(user.WaitFor("state c1", before));
    EXPECT_FALSE(user.Holds("http h1,h2") && user.Count("http h1,h2") > 1);
}

// The library ends a list and an element subscription at once: an
// unreadable message made the connection again (the service lost and back,
// the user subscribed again), and within the window the next messages' fresh
// reads fail too. The client is told of each, subscribes each again after a
// bound, and the next change of each arrives.
TEST_F(ServiceManagementClientE2ETest, SubscriptionsTheLibraryEndedAreMadeAgainAndTheNextChangesArrive) {
    const std::string unreadable = R"({"type": "data", "data": 5})";
    const std::vector<std::string> targets = {"httpOperationTypes", "connectionStates/c1"};
    const auto subscribe = [this] {
        ASSERT_TRUE(client->SubscribeHttpOperationTypes());
        ASSERT_TRUE(client->SubscribeConnectionState("c1"));
    };
    StartReady();
    subscribe();
    ASSERT_TRUE(user.WaitFor("http h1,h2"));
    ASSERT_TRUE(user.WaitFor("state-element c1"));
    std::size_t from = user.Size();
    sim.ok(R"({"cmd": "ws_push", "match": "httpOperationTypes", "messages": [)" + unreadable + "]}");
    ASSERT_TRUE(user.WaitFor("lost", from));
    ASSERT_TRUE(user.WaitFor("connected", from));
    client->ConnectedNotificationAcknowledgement();
    subscribe();
    ASSERT_TRUE(user.WaitFor("http h1,h2", from));
    ASSERT_TRUE(user.WaitFor("state-element c1", from));
    // Each fresh read fails too: the library ends both.
    from = user.Size();
    for (const auto& target : targets) {
        sim.ok(R"({"cmd": "subscribe_answer", "contains": ")" + target + R"(", "message": )" + unreadable +
               R"(, "count": 1})");
        sim.ok(R"({"cmd": "ws_push", "match": ")" + target + R"(", "messages": [)" + unreadable + "]}");
    }
    EXPECT_TRUE(WaitLogged("SubscribeHttpOperationTypes subscription ended by the library"));
    EXPECT_TRUE(WaitLogged("SubscribeConnectionState subscription ended by the library"));
    // Made again: each reads the service's data afresh, then its next change.
    EXPECT_TRUE(user.WaitFor("http h1,h2", from));
    EXPECT_TRUE(user.WaitFor("state-element c1", from));
    from = user.Size();
    PutElement("httpOperationTypes", Element("h3"));
    PutElement("connectionStates", Element("c1", R"(, "connectionState": "connected")"));
    EXPECT_TRUE(user.WaitFor("http h1,h2,h3", from));
    EXPECT_TRUE(user.WaitFor("state-element c1", from));
    EXPECT_FALSE(user.Holds("lost") && user.Count("lost") > 1) << "the connection was made again only once";
}

TEST_F(ServiceManagementClientE2ETest, ConnectionLostBeforeItsAcknowledgementNeverBecomesCurrent) {
    client = std::make_unique<ServiceManagementClient>(&user, "quesseltest_");
    client->Start();
    ASSERT_TRUE(user.WaitFor("connected"));
    sim.ok(R"({"cmd": "listen", "on": false, "drop": true})");
    ASSERT_TRUE(user.WaitFor("lost"));
    // The acknowledgement of the lost connection brings the count to zero,
    // but its handle is gone with it.
    client->ConnectedNotificationAcknowledgement();
    ClearLog();
    EXPECT_FALSE(client->SubscribeHttpOperationTypes());
    EXPECT_TRUE(Logged(LogLevel::kError, "ServiceManagementClient not ready"));
    const std::size_t before = user.Size();
    sim.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(user.WaitFor("connected", before));
    client->ConnectedNotificationAcknowledgement();
    EXPECT_TRUE(client->SubscribeHttpOperationTypes());
    EXPECT_TRUE(user.WaitFor("http h1,h2"));
}

// Each connection is acknowledged on its own: with two outstanding, the
// first acknowledgement leaves the client not ready.
TEST_F(ServiceManagementClientE2ETest, TwoOutstandingConnectionsNeedTwoAcknowledgements) {
    client = std::make_unique<ServiceManagementClient>(&user, "quesseltest_");
    client->Start();
    ASSERT_TRUE(user.WaitFor("connected"));
    sim.ok(R"({"cmd": "listen", "on": false, "drop": true})");
    ASSERT_TRUE(user.WaitFor("lost"));
    const std::size_t before = user.Size();
    sim.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(user.WaitFor("connected", before));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Servicemanagement: ServiceConnected, wait acknowledgement, waiting ack count = 2"));
    client->ConnectedNotificationAcknowledgement();
    EXPECT_EQ(CountContaining("service ready to accept requests"), 0);
    ClearLog();
    EXPECT_FALSE(client->SubscribeHttpOperationTypes());
    EXPECT_TRUE(Logged(LogLevel::kError, "ServiceManagementClient not ready"));
    client->ConnectedNotificationAcknowledgement();
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "Servicemanagement: ConnectedNotificationAcknowledgement, service ready to accept requests"));
    EXPECT_TRUE(client->SubscribeHttpOperationTypes());
    EXPECT_TRUE(user.WaitFor("http h1,h2"));
}

// Without a callback object every update is logged with its operation's
// text and dropped with the missing-callback text; the waiting operations
// still return once their first update was handled.
TEST_F(ServiceManagementClientE2ETest, EachSubscriptionLogsItsUpdatesAndWithoutACallbackDropsThem) {
    using Subscribe = std::function<bool(ServiceManagementClient&)>;
    struct Case {
        const char* notification;
        const char* missingCallback;
        Subscribe subscribe;
    };
    const std::string list = "Resource Subscription notification failed, nullptr error";
    const std::string element = "Element Subscription notification failed, nullptr error";
    const std::vector<Case> cases = {
        {"ServiceManagementAccess: SubscribeHttpOperationTypes callback", list.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeHttpOperationTypes(); }},
        {"ServiceManagementAccess: SubscribeMqttOperationTypes request callback", list.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeMqttOperationTypes(); }},
        {"ServiceManagementAccess: SubscribeTransactionTypes request callback", list.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeTransactionTypes(); }},
        {"ServiceManagementAccess: SubscribeTransactionActivationTypes request callback", list.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeTransactionActivationTypes(); }},
        {"ServiceManagementAccess: SubscribeConnectionStates request callback", list.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeConnectionStates(); }},
        {"ServiceManagementAccess: SubscribeBinarySigned request callback",
         "ServiceManagementAccess: SubscribeBinarySigned, Resource Subscription notification failed, nullptr error",
         [](ServiceManagementClient& c) { return c.SubscribeBinarySigned(); }},
        {"ServiceManagementAccess: SubscribeHttpOperationType request callback", element.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeHttpOperationType("h1"); }},
        {"ServiceManagementAccess: SubscribeMqttOperationType request callback", element.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeMqttOperationType("m1"); }},
        {"ServiceManagementAccess: SubscribeTransactionType request callback", element.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeTransactionType("t1"); }},
        {"ServiceManagementAccess: SubscribeTransactionActivationType request callback", element.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeTransactionActivationType("ta1"); }},
        {"ServiceManagementAccess: SubscribeConnectionState request callback", element.c_str(),
         [](ServiceManagementClient& c) { return c.SubscribeConnectionState("c1"); }},
        {"ServiceManagementAccess: SubscribeBinarySignedElement request callback",
         "ServiceManagementAccess: SubscribeBinarySignedElement, subscription notification failed, nullptr error",
         [](ServiceManagementClient& c) { return c.SubscribeBinarySignedElement("b1"); }},
    };
    client = std::make_unique<ServiceManagementClient>(nullptr, "quesseltest_");
    client->Start();
    ASSERT_TRUE(WaitLogged("Servicemanagement: ServiceConnected, wait acknowledgement, waiting ack count = 1"));
    client->ConnectedNotificationAcknowledgement();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        ClearLog();
        EXPECT_TRUE(c.subscribe(*client));
        ASSERT_TRUE(lumo_test::WaitFor([&] { return Logged(LogLevel::kError, c.missingCallback); },
                                       std::chrono::seconds(30)));
        EXPECT_TRUE(Logged(LogLevel::kInfo, c.notification));
        EXPECT_EQ(Texts(LogLevel::kError).size(), 1u);
    }
}

TEST_F(ServiceManagementClientE2ETest, TimedOutWaitingSubscriptionEndsOnlyTheOneItMade) {
    StartReady();
    ASSERT_TRUE(client->SubscribeHttpOperationType("h1"));
    // The second subscription of the same element gets no first update.
    sim.ok(R"({"cmd": "subscribe_answer", "contains": "httpOperationTypes/h1", "initial": false, "count": 1})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->SubscribeHttpOperationType("h1"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ServiceManagementAccess: SubscribeHttpOperationType request timeout"));
    // The earlier subscription still delivers; the timed-out one does not.
    const std::size_t before = user.Size();
    PutElement("httpOperationTypes", Element("h1", R"(, "authorizationLevel": "personalised")"));
    ASSERT_TRUE(user.WaitFor("http-element h1", before));
    client->SubscribeHttpOperationTypes();
    ASSERT_TRUE(user.WaitFor("http h1,h2", before));
    EXPECT_EQ(user.Count("http-element h1"), 2);
}

// A registry that stalls holds the last client's Stop no longer than one
// exchange's limit (with room for a loaded sanitizer build; the HTTP library
// alone waits a minute), wherever it stalls: its REST look-up, the WebSocket
// upgrade, or a listener that never accepts the connection. Nor does one
// whose look-up's answer keeps moving, 4 KiB every 4.5 s (which the
// exchange's moving deadline follows for a minute): the Stop ends every
// exchange at once.
TEST_F(ServiceManagementClientE2ETest, AStalledRegistryHoldsTheLastStopNoLongerThanAnExchangesLimit) {
    const auto bound = std::chrono::milliseconds(tolmutil::SERVER_EXCHANGE_LIMIT) + std::chrono::seconds(10);
    lumo_test::IdleListener idle;
    struct Case {
        const char* what;
        std::string script;  // the simulator's stall, if any
        std::string registry;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"the registry look-up stalled", R"({"cmd": "script", "method": "GET", "fault": "stall", "count": -1})",
         sim.baseUri(), "stall"},
        {"the upgrade stalled",
         R"({"cmd": "script", "method": "GET", "upgrade": true, "fault": "stall", "count": -1})", sim.baseUri(),
         "stall"},
        {"a listener that never accepts", "", idle.baseUri(), ""},
        {"the registry look-up's answer moving 4 KiB every 4.5 s",
         R"({"cmd": "script", "method": "GET", "fault": "moving", "pace_ms": 4500, "count": -1})", sim.baseUri(),
         "moving"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(kConfig) << R"({"serviceRegistrySettings": {"mode": "dynamic", "httpUri": ")" << c.registry
                               << R"("}})";
        if (!c.script.empty()) {
            sim.ok(c.script);
        }
        ClearLog();
        ServiceManagementClient stalled(&user, "quesseltest_");
        stalled.Start();
        if (!c.script.empty()) {
            sim.ok(R"({"cmd": "wait", "log": "requests", "match": {"fault": ")" + std::string(c.fault) +
                   R"("}, "count": 1, "timeout_ms": 20000})");
        } else {
            ASSERT_TRUE(WaitLogged("trying to connect to: " + idle.baseUri()));
        }
        const auto start = std::chrono::steady_clock::now();
        stalled.Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        sim.ok(R"({"cmd": "clear_scripts"})");
        sim.ok(R"({"cmd": "release"})");
        sim.ok(R"({"cmd": "clear_logs"})");
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), bound.count());
        std::cout << "[ FIGURE   ] " << c.what << ": Stop took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
        EXPECT_FALSE(ornal_client::ClientServiceBase::getInstance()->isInitialised());
    }
}

TEST_F(ServiceManagementClientE2ETest, UserCallbackThatThrowsOnTheFirstUpdateDoesNotBlockTheWaiter) {
    StartReady();
    user.throwOnHttpElement = true;
    EXPECT_TRUE(client->SubscribeHttpOperationType("h1"));
    EXPECT_TRUE(user.Holds("http-element h1"));
}

TEST_F(ServiceManagementClientE2ETest, EventPrefixBecomesTheUserAgentAndControlCharactersAreRefused) {
    struct Case {
        std::string prefix;
        std::string userAgent;
    };
    // The first client's prefix stays when the second one's is refused.
    StartReady("goodapp_");
    ASSERT_TRUE(client->SubscribeHttpOperationTypes());
    ServiceManagementClient refused(&user, "evil\r\nX-Injected: 1_");
    EXPECT_TRUE(Logged(LogLevel::kError, "ServiceManagementClientImpl: event prefix with control characters refused"));
    const std::string requests = sim.ok(R"({"cmd": "requests"})");
    EXPECT_NE(requests.find(R"(["User-Agent", "goodapp"])"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("X-Injected"), std::string::npos);
    // Its share of the infrastructure goes back, so that the last Stop
    // ends the executors before the process exits.
    refused.Stop();
}

// A new bootstrap opens the registry's connection at once, on a thread of
// its own, while the constructor still works: that first upgrade carries the
// User-Agent however far the constructor has got. The test holds the
// constructor, after the bootstrap, until the upgrade has arrived (and then
// lets it fail, which is all that is left to do there).
TEST_F(ServiceManagementClientE2ETest, TheRegistrysFirstUpgradeCarriesTheUserAgentWhileTheConstructorStillWorks) {
    std::string upgrades;
    ServiceManagementClientImpl held(
        &user, "firstapp_",
        [&](std::shared_ptr<tolm::TolmClientServices>) -> std::shared_ptr<ServiceManagementAccess> {
            upgrades = sim.ok(R"({"cmd": "wait", "log": "requests", "match": {"upgrade": true}, "count": 1, )"
                              R"("timeout_ms": 30000})");
            throw std::runtime_error("held until the registry's upgrade arrived");
        });
    const auto records = tolm::test::TolmSim::parse(upgrades)->getArray("records");
    ASSERT_EQ(records->size(), 1u) << upgrades;
    EXPECT_NE(upgrades.find(R"(["User-Agent", "firstapp"])"), std::string::npos) << upgrades;
    held.Stop();
}

TEST_F(ServiceManagementClientE2ETest, ClientDestroyedWithoutStopIsNotReachedByTheRegistry) {
    StartReady();
    ASSERT_TRUE(client->SubscribeHttpOperationTypes());
    client.reset();
    // The registry reports the loss and the return to a listener whose
    // client is gone.
    sim.ok(R"({"cmd": "listen", "on": false, "drop": true})");
    sim.ok(R"({"cmd": "listen", "on": true})");
    ServiceManagementClient other(&user, "quesseltest_");
    other.Start();
    EXPECT_TRUE(user.WaitFor("connected", 1));
    other.Stop();
}

// The user may destroy its callback object once Stop returns: Stop waits
// for a notification in progress, and none starts after it. Another client
// keeps the shared infrastructure (and the thread that notifies) running.
TEST_F(ServiceManagementClientE2ETest, StopReturnsOnlyOnceANotificationInProgressHasEnded) {
    Recorder otherUser;
    ServiceManagementClient other(&otherUser, "quesselother_");
    other.Start();
    ASSERT_TRUE(otherUser.WaitFor("connected"));
    StartReady();
    ASSERT_TRUE(client->SubscribeHttpOperationTypes());
    ASSERT_TRUE(user.WaitFor("http h1,h2"));
    user.holdHttpList = true;
    const std::size_t before = user.Size();
    PutElement("httpOperationTypes", Element("h1", R"(, "authorizationLevel": "personalised")"));
    ASSERT_TRUE(user.WaitFor("held", before));
    std::thread stopper([&] {
        client->Stop();
        user.Note("stop returned");
    });
    // Stop must not return while the notification runs: give it the time it
    // would need, then let the notification end.
    EXPECT_FALSE(lumo_test::WaitFor([&] { return user.Holds("stop returned"); }, std::chrono::seconds(2)));
    user.Release();
    stopper.join();
    EXPECT_LT(user.IndexOf("released"), user.IndexOf("stop returned"));
    other.Stop();
}

TEST_F(ServiceManagementClientE2ETest, StopBeforeStartAndTwiceEndsQuietly) {
    client = std::make_unique<ServiceManagementClient>(&user, "quesseltest_");
    client->Stop();
    client->Stop();
    EXPECT_EQ(CountContaining("ServiceManagementClientImpl:Stop(), unsubscribe"), 1);
    EXPECT_FALSE(client->SubscribeHttpOperationTypes());
}

// The share of the infrastructure is taken when the client is made, before
// its access object: a client whose access object could not be made still
// gives its share back when stopped, once, so the last other client's Stop
// tears the infrastructure down.
TEST_F(ServiceManagementClientE2ETest, ClientWithoutAnAccessObjectGivesBackItsShareOfTheInfrastructureWhenStopped) {
    StartReady();
    const auto base = ornal_client::ClientServiceBase::getInstance();
    ASSERT_EQ(base->getUsers(), 1);
    auto failed = std::make_shared<ServiceManagementClientImpl>(
        &user, "quesseltest_",
        [](std::shared_ptr<tolm::TolmClientServices>) -> std::shared_ptr<ServiceManagementAccess> {
            throw std::runtime_error("no access object");
        });
    EXPECT_TRUE(Logged(LogLevel::kError, " Exception: no access object"));
    EXPECT_EQ(base->getUsers(), 2);
    EXPECT_FALSE(failed->SubscribeHttpOperationTypes());
    failed->Stop();
    EXPECT_EQ(base->getUsers(), 1);
    failed->Stop();
    EXPECT_EQ(base->getUsers(), 1);
    // The other client still works on the infrastructure.
    EXPECT_TRUE(base->isInitialised());
    ASSERT_TRUE(client->SubscribeHttpOperationTypes());
    ASSERT_TRUE(user.WaitFor("http h1,h2"));
    client->Stop();
    EXPECT_FALSE(base->isInitialised());
}

}  // namespace
}  // namespace servicemanagementclient
