#include "sc_zeph/OidScopeClientImpl.h"
#include "sc_zeph/OidScopeProtocol.h"
#include "sc_zeph/OidScopeTestSupport.h"

#include "lumo_test/LogPace.h"
#include "support/CoreTestSupport.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sc_zeph {

inline bool operator==(const OidScopeClientIf::OidScope& a, const OidScopeClientIf::OidScope& b) {
    return a.oid == b.oid && a.scope == b.scope && a.authLevel == b.authLevel;
}

inline void PrintTo(const OidScopeClientIf::OidScope& entry, std::ostream* out) {
    *out << "{" << entry.oid << ", " << entry.scope << ", " << static_cast<int>(entry.authLevel) << "}";
}

namespace test {
namespace {

using ara::log::LogLevel;
using List = std::vector<OidScopeClientIf::OidScope>;
using namespace std::chrono_literals;

constexpr auto kDelay = 300ms;
const List kDefaultList = {{"OID_VEHICLE", "scope:vehicle", 0}};

class OidScopeClientTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_FALSE(mDirectory.empty());
        chmod(mDirectory.c_str(), 0777);  // a simulator under another user lives here too
        mSocket = mDirectory + "/oidscope.sock";
    }
    void TearDown() override {
        mClient.reset();
        mDaemon.reset();
        LoggedTest::TearDown();
    }

    void StartDaemon(unsigned asUser = 0) {
        mDaemon = std::make_unique<OidScopeDaemon>(mSocket, mDirectory + "/control.sock", asUser);
        ASSERT_TRUE(mDaemon->Ready());
    }
    void StartClient(std::chrono::milliseconds delay = kDelay) {
        mClient = std::make_unique<OidScopeClientImpl>(
            std::make_shared<zoltry_socket::UnixStreamClientConnector>(mSocket, -1, "OidScopeClient"),
            std::make_shared<OidScopeProtocol>(), delay, geteuid());
        ASSERT_TRUE(mClient->SubscribeOperationTypesAndScopes(mLists.Callback()));
    }
    void Script(const std::string& connections) {
        mDaemon->Ok(R"({"cmd": "script", "connections": )" + connections + "}");
    }
    void SetList(const std::string& entries) { mDaemon->Ok(R"({"cmd": "list", "entries": )" + entries + "}"); }
    // Every reconnect comes at least the delay after the connection before.
    // Measured between the client's own connections, by the times it logged
    // them opened at: the simulator may see a close late, and a pause
    // measured from it would look short; it may accept one connection late
    // and the next in time, and a pause between its accepts would too. The
    // connections here are brief, so a reconnect without the pause still
    // shows.
    // Every connection the daemon took is among those measured (the client
    // logs a connection once its connect returned, which may be after the
    // daemon took it).
    void ExpectReconnectsWaited(std::chrono::milliseconds delay) {
        const int accepted = mDaemon->Accepted();
        lumo_test::WaitFor(
            [&] { return CountContaining("OidScopeClientConnector: Connection opened") >= accepted; },
            std::chrono::seconds(30));
        ASSERT_GE(accepted, 2) << "no reconnect seen";
        lumo_test::ExpectLinesApart("OidScopeClientConnector: Connection opened", static_cast<std::size_t>(accepted),
                                    delay);
    }

    lumo_test::TempDirectory mTemp{"oidscope-client"};
    std::string mDirectory = mTemp.Path();
    std::string mSocket;
    std::unique_ptr<OidScopeDaemon> mDaemon;
    ListRecorder mLists;
    std::unique_ptr<OidScopeClientImpl> mClient;
};

TEST_F(OidScopeClientTest, SubscribesOnceAndDeliversEveryListInOrder) {
    StartDaemon();
    SetList(R"([{"oid": "OID_P", "scope": "scope:user", "level": 1}])");
    StartClient();
    EXPECT_EQ(mLists.List(1), (List{{"OID_P", "scope:user", 1}}));
    SetList(R"([{"oid": "A", "scope": "a", "level": 0}, {"oid": "B", "scope": "", "level": 1}])");
    mDaemon->Ok(R"({"cmd": "publish"})");
    EXPECT_EQ(mLists.List(2), (List{{"A", "a", 0}, {"B", "", 1}}));
    const auto requests = mDaemon->Ok(R"({"cmd": "requests"})")->getArray("requests");
    ASSERT_EQ(requests->size(), 1U);
    EXPECT_EQ(requests->getObject(0)->getValue<std::string>("hex"), "03");
    EXPECT_FALSE(mClient->SubscribeOperationTypesAndScopes(mLists.Callback()));
    EXPECT_EQ(mDaemon->Accepted(), 1);
}

// Answers after which the connection stays in step: the next response on
// the same connection is delivered.
TEST_F(OidScopeClientTest, FailureStatusAndEmptyListAreSkippedOnTheSameConnection) {
    StartDaemon();
    Script(R"([{"answers": [{"status": 1}, "count0", {"status": 255}, "list"]}])");
    StartClient();
    EXPECT_EQ(mLists.List(1), kDefaultList);
    EXPECT_EQ(mLists.Count(), 1);
    EXPECT_EQ(mDaemon->Accepted(), 1);
    EXPECT_EQ(CountContaining("OidScopeClient: response with failure status ignored"), 2);
    EXPECT_EQ(CountContaining("OidScopeClient: empty list ignored"), 1);
}

// Answers that leave the connection out of step, or end it: nothing of
// them is delivered, the client disconnects, waits, and subscribes again.
TEST_F(OidScopeClientTest, BrokenAnswersEndTheConnectionAndTheClientReconnectsAfterTheDelay) {
    struct Case {
        std::string name;
        std::string connection;
        std::string log;
        // A daemon that closes at once may be gone before the request is
        // written: then the write is what fails.
        std::string otherLog = {};
    };
    const std::vector<Case> cases = {
        {"level 2", R"({"answers": [{"level": 2}, "list"]})", "OidScopeClient: malformed list, disconnecting"},
        // Cut off, then closed: the short read ends the wait for the rest.
        {"truncated list", R"({"answers": [{"truncate": 9}], "after": "close"})",
         "OidScopeClient: malformed list, disconnecting"},
        {"count beyond the entries", R"({"answers": [{"raw": "04000002"}], "after": "close"})",
         "OidScopeClient: malformed list, disconnecting"},
        {"unknown message id", R"({"answers": [{"id": 7}, "list"]})", "OidScopeClient: connection ended, message id: 6"},
        {"closed after answering", R"({"answers": [], "after": "close"})",
         "OidScopeClient: connection ended, message id: 5"},
        {"closed on accept", R"({"accept": "close"})", "OidScopeClient: connection ended, message id: 5",
         "OidScopeClient: sending the subscription failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        StartDaemon();
        Script("[" + c.connection + "]");
        ListRecorder lists;
        mClient = std::make_unique<OidScopeClientImpl>(
            std::make_shared<zoltry_socket::UnixStreamClientConnector>(mSocket, -1, "OidScopeClient"),
            std::make_shared<OidScopeProtocol>(), kDelay, geteuid());
        ASSERT_TRUE(mClient->SubscribeOperationTypesAndScopes(lists.Callback()));
        // The second connection is served normally.
        EXPECT_EQ(lists.List(1), kDefaultList);
        EXPECT_EQ(lists.Count(), 1);
        EXPECT_EQ(mDaemon->Accepted(), 2);
        EXPECT_TRUE(Logged(LogLevel::kError, c.log) || Logged(LogLevel::kInfo, c.log) ||
                    (!c.otherLog.empty() && Logged(LogLevel::kError, c.otherLog)))
            << c.log;
        ExpectReconnectsWaited(kDelay);
        mClient.reset();
        mDaemon.reset();
    }
}

// A daemon that accepts and then fails every time is retried at the pace of
// the delay, not in a busy loop.
TEST_F(OidScopeClientTest, DaemonThatKeepsFailingIsRetriedOnlyAfterEachDelay) {
    StartDaemon();
    Script(R"([{"accept": "close"}, {"answers": [], "after": "close"}, {"accept": "close"}, {"answers": [{"id": 9}]}])");
    StartClient();
    EXPECT_EQ(mLists.List(1), kDefaultList);
    EXPECT_EQ(mDaemon->Accepted(), 5);
    ExpectReconnectsWaited(kDelay);
}

TEST_F(OidScopeClientTest, AbsentDaemonIsTriedAfterEachDelayUntilItListens) {
    StartDaemon();
    mDaemon->Ok(R"({"cmd": "listen", "on": false})");
    const auto start = std::chrono::steady_clock::now();
    StartClient();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("OidScopeClientConnector: Connection failed") >= 3; }, 30s));
    // Two delays, each of which may end up to a millisecond early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kDelay - 2ms);
    mDaemon->Ok(R"({"cmd": "listen", "on": true})");
    EXPECT_EQ(mLists.List(1), kDefaultList);
}

TEST_F(OidScopeClientTest, DestroyingTheClientEndsAStalledReadAndAReconnectWaitAtOnce) {
    StartDaemon();
    Script(R"([{"accept": "stall"}])");
    StartClient(60s);
    ASSERT_TRUE(mDaemon->WaitAccepted(1, 30s));
    auto start = std::chrono::steady_clock::now();
    mClient.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // Now waiting 60 s to reconnect after a closed connection.
    Script(R"([{"accept": "close"}])");
    StartClient(60s);
    // Ended by the read or, when the daemon was quicker, by the write.
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            return CountContaining("message id: 5") + CountContaining("sending the subscription failed") >= 1;
        },
        30s));
    start = std::chrono::steady_clock::now();
    mClient.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(OidScopeClientTest, DaemonOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the simulator under another user";
    }
    StartDaemon(65534);
    StartClient();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            return CountContaining("OidScopeClient: peer not trusted, connection refused, uid: 65534") >= 2;
        },
        30s));
    EXPECT_EQ(mLists.Count(), 0);
    // Nothing was asked of it.
    EXPECT_EQ(mDaemon->Ok(R"({"cmd": "requests"})")->getArray("requests")->size(), 0U);
    ExpectReconnectsWaited(kDelay);
}

TEST(OidScopePeerTest, OnlyRootAndTheServiceUserAreTrusted) {
    struct Case {
        uid_t peer;
        uid_t service;
        bool trusted;
    };
    for (const Case& c : std::vector<Case>{{0, 1000, true}, {1000, 1000, true}, {1001, 1000, false},
                                           {65534, 0, false}, {0, 0, true}}) {
        ucred peer{};
        peer.uid = c.peer;
        EXPECT_EQ(IsTrustedPeer(peer, c.service), c.trusted) << c.peer << " " << c.service;
    }
}

}  // namespace
}  // namespace test
}  // namespace sc_zeph
