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
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {
namespace {

using test::TokenCacheRecorder;

std::string User(const std::string& id, const std::string& ssoid) {
    return R"({"id": ")" + id + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + id +
           R"(", "ssoId": ")" + test::SsoidOf(ssoid) + R"(", "isPersonalizedOnlineAccessPossible": true})";
}

// An element's "ssoId" field of the named user (see SsoidOf).
std::string SsoIdField(const std::string& name) { return R"("ssoId": ")" + test::SsoidOf(name) + "\""; }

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

// An active-user answer that names nobody (the active user gone, and the
// first answer after a reconnection while the service has none) tells the
// cache that nobody is active: the user named before is served no more.
TEST_F(VehicleUserMgmtClientE2ETest, AnActiveUserAnswerThatNamesNobodyEndsTheActiveUser) {
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    std::size_t from = cache.Events().size();
    sim.ok(R"({"cmd": "element_remove", "service": "VehicleUserManagement", "resource": "activeUsers", "id": "a1"})");
    ASSERT_TRUE(cache.WaitForEvent("active ", from)) << "the removed active user stays active";
    sim.ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", "element": )" +
           ActiveUser("u2") + "}");
    ASSERT_TRUE(cache.WaitForEvent("active s2", from));

    LoseServer();
    from = cache.Events().size();
    Resource("activeUsers", "[]");
    sim.ok(R"({"cmd": "listen", "on": true})");
    EXPECT_TRUE(cache.WaitForEvent("active ", from)) << "the user active before the service dropped off stays active";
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

// An element names its user when its id can be read, whatever its other
// fields. A users answer with an element that names no known user (no
// readable id; an ssoId that is no string or no UUID, of a user not listed
// before)
// adds its readable users and removes nobody, and the hold is logged once
// with the count; a removal lands with the next list without such an
// element.
TEST_F(VehicleUserMgmtClientE2ETest, OnlyElementsThatNameNoKnownUserHoldARemovalBack) {
    struct Case {
        const char* name;
        std::string users;
        const char* expected;
        // The count of the warning, 0 for none.
        int held;
    };
    const std::string noId = R"({"name": "user", )" + SsoIdField("s9") + "}";
    const std::string good = User("u1", "s1");
    const std::vector<Case> cases = {
        {"every user without an id", "[" + noId + ", " + noId + "]", "added", 2},
        {"one of two without an id", "[" + noId + ", " + good + "]", "added s1", 1},
        {"an empty id", R"([{"id": "", )" + SsoIdField("s8") + "}]", "added", 1},
        {"an id that is a number", R"([{"id": 7, "name": "user", )" + SsoIdField("s7") + "}, " + good + "]", "added s1", 1},
        {"a name that is a number", R"([{"id": "u7", "name": 7, )" + SsoIdField("s7") + "}, " + good + "]", "users s7 s1", 0},
        {"a name that is null", R"([{"id": "u7", "name": null, )" + SsoIdField("s7") + "}, " + good + "]", "users s7 s1", 0},
        {"a uri that is a list", "[" + good + R"(, {"id": "u7", "uri": [], )" + SsoIdField("s7") + "}]", "users s1 s7", 0},
        {"an ssoId that is a number", R"([{"id": "u7", "name": "user", "ssoId": 7}, )" + good + "]", "added '' s1",
         1},
        // An ssoId that keys to no user the token service keeps names
        // nobody, as one that is no string.
        {"an ssoId in braces", R"([{"id": "u7", "name": "user", "ssoId": "{)" + test::SsoidOf("s7") + R"(}"}, )" +
                                   good + "]",
         "added '' s1", 1},
        {"an ssoId that is no UUID", R"([{"id": "u7", "name": "user", "ssoId": "s7"}, )" + good + "]",
         "added '' s1", 1},
        // The listed user's own element turns unreadable: it keeps its token.
        {"a listed user's ssoId turned a number", R"([{"id": "u2", "name": "user", "ssoId": 7}, )" + good + "]",
         "users s2 s1", 0},
        {"a listed user's ssoId put in braces",
         R"([{"id": "u2", "name": "user", "ssoId": "{)" + test::SsoidOf("s2") + R"(}"}, )" + good + "]",
         "users s2 s1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource("users", "[" + User("u2", "s2") + "]");
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, sim.baseUri());
        ASSERT_TRUE(one.Start(nullptr, recorder));
        ASSERT_TRUE(recorder.WaitForEvent("users s2"));
        ClearLog();
        const std::size_t before = recorder.Events().size();
        Resource("users", c.users);
        const std::vector<std::string> events = recorder.WaitFor(before + 1);
        ASSERT_GT(events.size(), before);
        EXPECT_EQ(events[before], c.expected);
        EXPECT_EQ(CountContaining("elements that name no known user"), c.held == 0 ? 0 : 1);
        EXPECT_EQ(CountContaining("users list with " + std::to_string(c.held) + " elements that name no known user"),
                  c.held == 0 ? 0 : 1);
        // The next list without such an element is the word on who left.
        Resource("users", "[" + good + "]");
        EXPECT_TRUE(recorder.WaitForEvent("users s1", before + 1));
        one.Stop();
        EXPECT_EQ(CountContaining("callback timeout"), 0);
    }
}

// A first list with an element that names no known user, and no list
// before it: its readable users are added (the cache would take a whole
// list for every user and let the stored tokens of the others go), and the
// active user among them is served at once.
TEST_F(VehicleUserMgmtClientE2ETest, AFirstListWithAnUnreadableUserAddsTheOthersAndServesTheActiveUser) {
    Resource("users", R"([{"id": "u2", "name": "user", "ssoId": 7}, )" + User("u1", "s1") + "]");
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    EXPECT_EQ(cache.Events().front(), "added '' s1");
    // The element is mended in its place.
    PutUser(User("u2", "s2"));
    ASSERT_TRUE(cache.WaitForEvent("users s2 s1"));
}

// The users P1..P5 (ssoids s1..s5, or those named) as the service pages
// them, two a page; more members of the resource command after them.
std::string PagedUsers(const std::vector<int>& numbers, const std::string& more = std::string()) {
    std::string elements;
    for (int n : numbers) {
        elements += (elements.empty() ? "" : ", ") + User("p" + std::to_string(n), "s" + std::to_string(n));
    }
    return R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "page_size": 2, )"
           R"("elements": [)" +
           elements + "]" + more + "}";
}

// No users list that the cache takes whole leaves out a listed user.
void ExpectEveryWholeListHolds(const std::vector<std::string>& events, std::size_t from,
                               const std::vector<std::string>& listed) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].rfind("users", 0) != 0) {
            continue;
        }
        for (const std::string& ssoid : listed) {
            EXPECT_NE((events[i] + " ").find(" " + ssoid + " "), std::string::npos) << events[i];
        }
    }
}

// A list joined from pages may mix two answers of the server whatever its
// count: an addition at the front and a removal at the end keep the total
// and repeat no id. Its removals wait for a read of the whole users
// resource that is one answer, whether the service answers that read on
// one page or pages it too (read twice, alike).
TEST_F(VehicleUserMgmtClientE2ETest, AJoinedListRemovesAUserOnlyOnceAReadOfTheWholeListConfirmsIt) {
    struct Case {
        const char* name;
        std::string more;
    };
    const std::vector<Case> cases = {
        {"the read on one page", ""},
        {"the read paged three at a time", R"(, "rest_page_size": 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ok(PagedUsers({1, 2, 3, 4, 5}, c.more));
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, sim.baseUri());
        ASSERT_TRUE(one.Start(nullptr, recorder));
        ASSERT_TRUE(recorder.WaitForEvent("users s1 s2 s3 s4 s5"));
        const std::size_t before = recorder.Events().size();
        sim.ok(PagedUsers({0, 1, 2, 3, 4}, c.more));
        ASSERT_TRUE(recorder.WaitForEvent("users s0 s1 s2 s3 s4", before));
        ExpectEveryWholeListHolds(recorder.Events(), 0, {"s1", "s2", "s3", "s4"});
        one.Stop();
    }
}

// The read that would confirm a removal confirms nothing: it fails, it is
// empty (as a service not ready yet answers), or it holds an element that
// is not an object (left out by the library, it names nobody). The removal
// waits; the read is tried again (logged again unless it holds the same
// elements that name nobody), and the removal lands once a read succeeds.
TEST_F(VehicleUserMgmtClientE2ETest, ARemovalWaitsWhileTheReadThatWouldConfirmItConfirmsNothing) {
    struct Case {
        const char* name;
        std::string answer;
        const char* logged;
        bool loggedAgain;
    };
    std::string fourAndANumber;
    for (int n : {1, 2, 3, 4}) {
        fourAndANumber += User("p" + std::to_string(n), "s" + std::to_string(n)) + ", ";
    }
    fourAndANumber += "42";
    const std::vector<Case> cases = {
        {"a failed read", R"("status": 500)", "removal not confirmed", true},
        {"an empty read", R"("status": 200, "json": {"data": []})", "removal not confirmed", true},
        {"an element that is not an object", R"("status": 200, "json": {"data": [)" + fourAndANumber + "]}",
         "users list with 1 elements that name no known user", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ok(PagedUsers({1, 2, 3, 4, 5}));
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, sim.baseUri());
        const int logged = CountContaining(c.logged);
        ASSERT_TRUE(one.Start(nullptr, recorder));
        ASSERT_TRUE(recorder.WaitForEvent("users s1 s2 s3 s4 s5"));
        const std::size_t before = recorder.Events().size();
        // (With or without the separator after the resource.)
        for (const std::string path : {"/VehicleUserManagement/users", "/VehicleUserManagement/users/"}) {
            sim.ok(R"({"cmd": "script", "method": "GET", "path": ")" + path + R"(", )" + c.answer +
                   R"(, "count": -1})");
        }
        sim.ok(PagedUsers({1, 2, 3, 4}));
        const int wanted = logged + (c.loggedAgain ? 2 : 1);
        ASSERT_TRUE(lumo_test::WaitFor([&c, wanted] { return CountContaining(c.logged) >= wanted; },
                                       std::chrono::seconds(30)));
        ExpectEveryWholeListHolds(recorder.Events(), before, {"s1", "s2", "s3", "s4", "s5"});
        sim.ok(R"({"cmd": "clear_scripts"})");
        EXPECT_TRUE(recorder.WaitForEvent("users s1 s2 s3 s4", before));
        one.Stop();
    }
}

// A read that the service never answers: the removal waits, and a stop
// does not wait out the read.
TEST_F(VehicleUserMgmtClientE2ETest, AStopDoesNotWaitForAConfirmationThatNeverComes) {
    sim.ok(PagedUsers({1, 2, 3, 4, 5}));
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("users s1 s2 s3 s4 s5"));
    const std::size_t before = cache.Events().size();
    for (const std::string path : {"/VehicleUserManagement/users", "/VehicleUserManagement/users/"}) {
        sim.ok(R"({"cmd": "script", "method": "GET", "path": ")" + path +
               R"(", "fault": "stall", "stall_ms": 30000, "count": -1})");
    }
    sim.ok(PagedUsers({1, 2, 3, 4}));
    sim.ok(R"({"cmd": "wait", "log": "requests", "match": {"fault": "stall"}, "count": 1, "timeout_ms": 30000})");
    // The worker leaves the read at once; the set-up's tear-down then waits
    // for the library's own bound on the stalled request.
    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [this] { client->Stop(); });
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtClient: thread stopped"));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    sim.ok(R"({"cmd": "release"})");
    ExpectEveryWholeListHolds(cache.Events(), before, {"s1", "s2", "s3", "s4", "s5"});
    EXPECT_LT(took, 3000) << "ms";
}

// The library ends the active-user subscription (an unreadable message made
// the connection again, and within the window the fresh read of the next one
// fails too): the subscription is made again, and the next change of the
// active user reaches the cache without waiting for a loss of the service.
TEST_F(VehicleUserMgmtClientE2ETest, AnActiveUserSubscriptionTheLibraryEndedStillBringsTheNextChange) {
    const std::string unreadable = R"({"type": "data", "data": 5})";
    ASSERT_TRUE(client->Start(nullptr, cache));
    ASSERT_TRUE(cache.WaitForEvent("active s1"));
    std::size_t from = cache.Events().size();
    const int answered = CountContaining("SubscribeActiveUser update");
    sim.ok(R"({"cmd": "ws_push", "match": "activeUsers", "messages": [)" + unreadable + "]}");
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: VehicleUserManagement service disconnected"));
    ASSERT_TRUE(cache.WaitForEvent("active s1", from));
    // The users list of the new connection may tell the active user known
    // before while the active-user subscription is still to be made: wait
    // for that subscription's own first answer.
    ASSERT_TRUE(lumo_test::WaitFor([answered] { return CountContaining("SubscribeActiveUser update") > answered; },
                                   std::chrono::seconds(30)));
    sim.ok(R"({"cmd": "subscribe_answer", "contains": "activeUsers", "message": )" + unreadable +
           R"(, "count": 1})");
    sim.ok(R"({"cmd": "ws_push", "match": "activeUsers", "messages": [)" + unreadable + "]}");
    ASSERT_TRUE(WaitLogged("subscription ended by the library"));
    from = cache.Events().size();
    sim.ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", "element": )" +
           ActiveUser("u2") + "}");
    EXPECT_TRUE(cache.WaitForEvent("active s2", from)) << "the active user's change never reaches the cache";
    EXPECT_EQ(CountContaining("VehicleUserManagement service disconnected"), 1);
}

// While the service stays connected, a users subscription that ended (its
// first answer came too late, or the server said "Gone") is made again, and
// the changes after it reach the cache without a new connection.
TEST_F(VehicleUserMgmtClientE2ETest, AUsersSubscriptionThatEndsIsMadeAgainWhileConnected) {
    struct Case {
        const char* name;
        // Before the start.
        std::vector<std::string> before;
        // Ends the first subscription; returns when it did, with the number
        // of cache events from which the new subscription's are looked for.
        std::function<std::size_t(TokenCacheRecorder&)> end;
    };
    const std::vector<Case> cases = {
        {"first answer later than 5 s",
         {R"({"cmd": "subscribe_answer", "contains": "users", "kind": "resource", "initial": false, "count": 1})"},
         [this](TokenCacheRecorder&) -> std::size_t {
             EXPECT_TRUE(WaitLogged("VehicleUserMgmtJorrin: callback timeout"));
             // The subscription that timed out is ended on the wire.
             sim.ok(R"({"cmd": "wait", "log": "ws", "match": {"type": "unsubscribe", "event~": "/users"}, )"
                         R"("count": 1, "timeout_ms": 20000})");
             return 0;
         }},
        {"Gone, then the resource back",
         {},
         [this](TokenCacheRecorder& recorder) -> std::size_t {
             EXPECT_TRUE(recorder.WaitForEvent("users s1 s2"));
             const std::size_t from = recorder.Events().size();
             sim.ok(R"({"cmd": "resource_remove", "service": "VehicleUserManagement", "resource": "users"})");
             EXPECT_TRUE(WaitLogged("VehicleUserMgmtJorrin: users subscription ended"));
             Resource("users", "[" + User("u1", "s1") + ", " + User("u2", "s2") + "]");
             return from;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        sim.ok(R"({"cmd": "clear_logs"})");
        Resource("users", "[" + User("u1", "s1") + ", " + User("u2", "s2") + "]");
        for (const std::string& command : c.before) {
            sim.ok(command);
        }
        TokenCacheRecorder recorder;
        VehicleUserMgmtClient one(handler, sim.baseUri());
        ASSERT_TRUE(one.Start(nullptr, recorder));
        const std::size_t from = c.end(recorder);
        // A new subscription, and what it hears.
        sim.ok(R"({"cmd": "wait", "log": "ws", "match": {"type": "subscribe", "event~": "/users"}, "count": 2, )"
               R"("timeout_ms": 30000})");
        ASSERT_TRUE(recorder.WaitForEvent("users s1 s2", from));
        const std::size_t heard = recorder.Events().size();
        RemoveUser("u2");
        EXPECT_TRUE(recorder.WaitForEvent("users s1", heard));
        EXPECT_EQ(CountContaining("VehicleUserManagement service disconnected"), 0);
        one.Stop();
    }
}

}  // namespace
}  // namespace vum_client
}  // namespace sarvind
