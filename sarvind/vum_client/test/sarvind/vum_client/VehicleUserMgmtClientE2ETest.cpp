// The vehicle user management client against the Tolm server simulator,
// which plays the registry service and the service "VehicleUserManagement"
// on one port: users added and removed, the active user, the service lost
// and found, the client stopped and started again.

#include "VehicleUserMgmtClient.h"
#include "VumTestSupport.h"
#include "thread_handler/ThreadHandler.h"
#include "tolm/TolmSim.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {
namespace {

using test::TokenCacheRecorder;

std::string User(const std::string& id, const std::string& ssoid) {
    return R"({"id": ")" + id + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + id +
           R"(", "ssoId": ")" + ssoid + R"(", "isPersonalizedOnlineAccessPossible": true})";
}

std::string ActiveUser(const std::string& userId) {
    return R"({"id": "a1", "name": "active", "uri": "/VehicleUserManagement/activeUsers/a1", "user": {"id": ")" +
           userId + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + userId + R"("}})";
}

class VehicleUserMgmtClientE2ETest : public test::VumLoggedTest {
protected:
    void SetUp() override {
        VumLoggedTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        PutService();
        Resource("users", "[" + User("u1", "s1") + ", " + User("u2", "s2") + "]");
        Resource("activeUsers", "[" + ActiveUser("u1") + "]");
    }
    void TearDown() override {
        client.reset();
        handler->Stop();
        VumLoggedTest::TearDown();
    }

    void PutService() {
        sim.ok(R"({"cmd": "service_put", "entry": {"id": "vum", "name": "VehicleUserManagement", )"
               R"("uri": "/VehicleUserManagement", "port": )" +
               std::to_string(sim.port()) + "}}");
    }
    void Resource(const std::string& resource, const std::string& elements) {
        sim.ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": ")" + resource +
               R"(", "elements": )" + elements + "}");
    }
    void PutUser(const std::string& element) {
        sim.ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", "element": )" +
               element + "}");
    }
    // The server goes away with every connection, and the client notices.
    void LoseServer() {
        sim.ok(R"({"cmd": "listen", "on": false, "drop": true})");
        ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: VehicleUserManagement service disconnected"));
    }
    void RemoveUser(const std::string& id) {
        sim.ok(R"({"cmd": "element_remove", "service": "VehicleUserManagement", "resource": "users", "id": ")" +
               id + R"("})");
    }

    tolm::test::TolmSim sim;
    std::shared_ptr<thread_handler::ThreadHandler> handler = std::make_shared<thread_handler::ThreadHandler>();
    std::unique_ptr<VehicleUserMgmtClient> client =
        std::make_unique<VehicleUserMgmtClient>(handler, sim.baseUri());
    TokenCacheRecorder cache;
};

TEST_F(VehicleUserMgmtClientE2ETest, UsersAndTheActiveUserReachTheTokenCache) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    EXPECT_EQ(cache.WaitFor(2), (std::vector<std::string>{"users s1 s2", "active s1"}));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kInfo, "VehicleUserMgmtJorrin: VehicleUserManagement service connected"));
}

TEST_F(VehicleUserMgmtClientE2ETest, AddedAndRemovedUsersReachTheCacheDownToTheLastOne) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    PutUser(User("u3", "s3"));
    ASSERT_TRUE(cache.WaitForEvent("users s1 s2 s3"));
    RemoveUser("u1");
    ASSERT_TRUE(cache.WaitForEvent("users s2 s3"));
    RemoveUser("u2");
    RemoveUser("u3");
    // The last removal reaches the cache as an empty list, so that it lets
    // the removed users' refresh tokens go.
    EXPECT_TRUE(cache.WaitForEvent("users"));
}

// An empty first answer may only mean that the service does not know its
// users yet, at a start as after a reconnection: the cache does not hear
// it, and hears the service's next list.
TEST_F(VehicleUserMgmtClientE2ETest, AnEmptyFirstAnswerIsNotTakenForNoUsersAtAStartOrAfterAReconnection) {
    Resource("users", "[]");
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeUsers update vector size: 0"));
    PutUser(User("u1", "s1"));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    EXPECT_EQ(cache.Events(), (std::vector<std::string>{"users s1", "active s1"}));

    LoseServer();
    const std::size_t before = cache.Events().size();
    Resource("users", "[]");
    sim.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(lumo_test::WaitFor(
        [] { return CountContaining("VehicleUserMgmtJorrin: SubscribeUsers update vector size: 0") >= 2; },
        std::chrono::seconds(30)));
    PutUser(User("u2", "s2"));
    ASSERT_TRUE(cache.WaitForEvent("users s2", before));
    // (The active user's new first answer may come too, in any order.)
    const std::vector<std::string> events = cache.Events();
    EXPECT_EQ(std::count(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), "users"), 0);
}

TEST_F(VehicleUserMgmtClientE2ETest, ActiveUserChangeReportsTheNewUsersSsoId) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    sim.ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", "element": )" +
           ActiveUser("u2") + "}");
    EXPECT_TRUE(cache.WaitForEvent("active s2"));
}

TEST_F(VehicleUserMgmtClientE2ETest, ServerLostAndBackIsSubscribedAgain) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    // The server goes away and comes back changed.
    LoseServer();
    const std::size_t before = cache.Events().size();
    Resource("users", "[" + User("u2", "s2") + "]");
    Resource("activeUsers", "[" + ActiveUser("u2") + "]");
    sim.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(cache.WaitForEvent("users s2", before));
    EXPECT_TRUE(cache.WaitForEvent("active s2", before));
    PutUser(User("u4", "s4"));
    EXPECT_TRUE(cache.WaitForEvent("users s2 s4", before));
}

TEST_F(VehicleUserMgmtClientE2ETest, StartAfterStopSubscribesAgain) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    client->Stop();
    const std::size_t before = cache.Events().size();
    Resource("users", "[" + User("u2", "s2") + "]");
    ASSERT_TRUE(client->Start(nullptr, cache));
    EXPECT_TRUE(cache.WaitForEvent("users s2", before));
}

TEST_F(VehicleUserMgmtClientE2ETest, UsersWithoutAnIdAreSkippedAndAListOfNoneStillReachesTheCache) {
    struct Case {
        const char* name;
        std::string users;
        const char* expected;
        int skipped;
        // Elements that could not be read at all.
        int unreadable = 0;
    };
    const std::string noId = R"({"name": "user", "ssoId": "s9"})";
    const std::string good = User("u1", "s1");
    const std::vector<Case> cases = {
        {"every user without an id", "[" + noId + ", " + noId + "]", "users", 2},
        {"one of two without an id", "[" + noId + ", " + good + "]", "users s1", 1},
        {"an empty id", R"([{"id": "", "ssoId": "s8"}])", "users", 1},
        {"an id that is a number", R"([{"id": 7, "name": "user", "ssoId": "s7"}, )" + good + "]", "users s1", 0, 1},
        {"a name that is a number", R"([{"id": "u7", "name": 7, "ssoId": "s7"}, )" + good + "]", "users s1", 0, 1},
        {"a uri that is a list", "[" + good + R"(, {"id": "u7", "uri": [], "ssoId": "s7"}])", "users s1", 0, 1},
        {"an ssoId that is a number", R"([{"id": "u7", "name": "user", "ssoId": 7}, )" + good + "]", "users s1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Resource("users", c.users);
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, sim.baseUri());
        ASSERT_TRUE(one.Start(nullptr, recorder));
        const std::vector<std::string> events = recorder.WaitFor(1);
        one.Stop();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), c.expected);
        EXPECT_EQ(CountContaining("VehicleUserMgmtJorrin: SubscribeUsers: invalid element received"), c.skipped);
        EXPECT_EQ(CountContaining("VehicleUserMgmtJorrin: element left out of users answer"), c.unreadable);
        // The subscription delivered: its first answer came.
        EXPECT_EQ(CountContaining("callback timeout"), 0);
    }
}

// The service answers the users subscription only after the client gave
// up: the subscription is ended, what comes later is not taken, and the
// cache hears nothing of the users until the next connection.
TEST_F(VehicleUserMgmtClientE2ETest, AFirstAnswerLaterThanFiveSecondsEndsTheSubscriptionUntilTheNextConnection) {
    sim.ok(R"({"cmd": "subscribe_answer", "contains": "users", "kind": "resource", "initial": false, "count": 1})");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: callback timeout"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    // The subscription that timed out is ended on the wire.
    sim.ok(R"({"cmd": "wait", "log": "ws", "match": {"type": "unsubscribe", "event~": "/users"}, "count": 1, )"
           R"("timeout_ms": 20000})");
    // The active user still comes, but without a users list it resolves to
    // nobody; a change of the users is not heard.
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeActiveUser update"));
    PutUser(User("u3", "s3"));
    sim.ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", "element": )" +
           ActiveUser("u3") + "}");
    ASSERT_TRUE(lumo_test::WaitFor(
        [] { return CountContaining("VehicleUserMgmtClient: ActiveUserNotification UUID: u3") > 0; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(cache.Events().empty());
    // The next connection subscribes anew.
    LoseServer();
    sim.ok(R"({"cmd": "listen", "on": true})");
    EXPECT_TRUE(cache.WaitForEvent("users s1 s2 s3"));
    EXPECT_TRUE(cache.WaitForEvent("active s3"));
}

}  // namespace
}  // namespace vum_client
}  // namespace sarvind
