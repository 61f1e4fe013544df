// The token service as a process with its real vehicle user management
// client: the Tolm server simulator plays, on the fixed registry address
// [::1]:80 of the sandbox, both the registry and the service
// "VehicleUserManagement" (and answers the web interface's own service
// registration). Users appear, change and go; the simulator is killed and
// started again while the service runs; and a table of scenes checks what
// the secure storage holds at the end.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "lumo_test/VehicleUserRecords.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
constexpr char kLogFile[] = "/tmp/sarvind.log";
// The token cache's line for a users list (the active user's line ends
// the same way, so the blank in front tells them apart).
const std::string kUsersProcessed = " UserObjectUpdated: processing";
const std::string kUser1 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kUser2 = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
const std::string kUser3 = "2b3c4d5e-6f7a-4b2c-8d3e-4f5a6b7c8d9e";
const std::string kUser4 = "3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e0f";
const std::string kUser5 = "4d5e6f7a-8b9c-4d4e-8f5a-6b7c8d9e0f1a";
const std::string kUser0 = "5e6f7a8b-9c0d-4e5f-9a6b-7c8d9e0f1a2b";
const std::string kUser7 = "6f7a8b9c-0d1e-4f6a-8b7c-8d9e0f1a2b3c";
const std::string kStorageDir = "/var/lib/lumo/secvault";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string UpperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

using lumo_test::ActiveVehicleUser;
using lumo_test::VehicleUser;

class VumProcessE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)"; }
    void TearDown() override {
        if (mProgram) {
            mProgram->Stop(30s);
        }
    }

    // The simulator on [::1]:80 with the users' service in its registry and
    // the web interface's registration answered as the registry does.
    void StartTolm(const std::string& users) {
        // A killed simulator leaves its control socket behind: each start
        // has its own.
        const std::string controlPath = "/tmp/tolm-" + std::to_string(++mTolmStarts) + ".ctl";
        mTolm = lumo_test::SimProcess::StartSim("tolm_server.py", {"--port", "80", "--hosts", "::1"}, controlPath);
        ASSERT_TRUE(mTolm);
        auto& control = mTolm->Control();
        control.Ok(R"({"cmd": "script", "method": "PUT", "status": 201, "count": -1,)"
                   R"( "headers": {"Location": "/5b0c2a9e-7d41-4f3a-9e1b-2c3d4e5f6a7b"}, "json": {}})");
        control.Ok(R"({"cmd": "script", "method": "HEAD", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "script", "method": "DELETE", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "services", "entries": [{"id": "vum", "name": "VehicleUserManagement", )"
                   R"("uri": "/VehicleUserManagement", "port": 80}]})");
        control.Ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "elements": )" +
                   users + "}");
        control.Ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "activeUsers", )"
                   R"("elements": [)" +
                   ActiveVehicleUser("u1") + "]}");
    }

    void StartProgram() {
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
        std::ofstream(kConfigFile) << "backend-socks-oid=oid.backend\nconnection-state-tid=TID_BACKEND\n";
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        mProgram = lumo_test::SimProcess::Start(
            {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, SARVIND_PROGRAM});
        ASSERT_TRUE(mProgram);
    }

    static std::string Log() { return ReadFile(kLogFile); }
    // The server dies; the program notices.
    void KillTolm() {
        const int lost = CountOf(Log(), "VehicleUserMgmtJorrin: VehicleUserManagement service disconnected");
        mTolm->Signal(SIGKILL);
        mTolm->Stop(10s);
        mTolm.reset();
        ASSERT_TRUE(WaitCount("VehicleUserMgmtJorrin: VehicleUserManagement service disconnected", lost + 1))
            << Log();
    }
    static bool WaitCount(const std::string& part, int count, std::chrono::milliseconds limit = 60s) {
        return lumo_test::WaitFor([&] { return CountOf(Log(), part) >= count; }, limit);
    }

    int Descriptors() const {
        int count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(mProgram->Pid()) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    int mTolmStarts = 0;
    std::unique_ptr<lumo_test::SimProcess> mTolm;
    std::unique_ptr<lumo_test::SimProcess> mOidScope;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
};

TEST_F(VumProcessE2ETest, UsersReachTheTokenCacheAndComeBackAfterTheServerWasKilled) {
    StartTolm("[" + VehicleUser("u1", kUser1) + "]");
    StartProgram();
    ASSERT_TRUE(WaitCount("Sarvind running", 1)) << Log();
    ASSERT_TRUE(WaitCount(kUsersProcessed, 1)) << Log();
    ASSERT_TRUE(WaitCount("ActiveUserObjectUpdated: processing", 1)) << Log();

    // A new user reaches the cache as a new list.
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                        R"("element": )" +
                        VehicleUser("u2", kUser2) + "}");
    ASSERT_TRUE(WaitCount(kUsersProcessed, 2)) << Log();

    int settled = 0;
    for (int round = 1; round <= 2; ++round) {
        const int lists = CountOf(Log(), kUsersProcessed);
        KillTolm();
        StartTolm("[" + VehicleUser("u1", kUser1) + ", " + VehicleUser("u2", kUser2) + "]");
        ASSERT_TRUE(WaitCount(kUsersProcessed, lists + 1)) << Log();
        // No descriptor is left behind by a lost server.
        ASSERT_TRUE(lumo_test::WaitFor([&] { return round == 1 || Descriptors() <= settled; }, 30s))
            << Descriptors() << " > " << settled;
        settled = Descriptors();
    }
    EXPECT_TRUE(mProgram->Running());
    // SSO ids stay out of the log lines of the client.
    EXPECT_EQ(Log().find("UsersNotification UUID: u1 SSOID: " + kUser1), std::string::npos);

    const int status = mProgram->Stop(30s);
    mProgram.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Log();
}

TEST_F(VumProcessE2ETest, UsersMissingFromTheListDownToTheLastOneAreDeletedWithTheirRefreshTokens) {
    // Refresh tokens of "user-0" and "user-1" from an earlier run.
    const std::string probe = std::string(SARVIND_STORAGE_PROBE) + " /var/lib/lumo/secvault ";
    int status = -1;
    lumo_test::RunCommand(probe + "write 2 v1", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    StartTolm("[" + VehicleUser("u1", kUser1) + "]");
    StartProgram();
    ASSERT_TRUE(WaitCount("SVNDSecureStorage: Processing command: 1", 1)) << Log();
    ASSERT_TRUE(WaitCount(kUsersProcessed, 1)) << Log();
    // A second list; neither stored user is in it. Whichever comes last,
    // the list or the stored tokens read from storage, the two stored users
    // are found missing: by the list ("deleting user") or by the read
    // ("obsolete refresh token found").
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                        R"("element": )" +
                        VehicleUser("u2", kUser2) + "}");
    ASSERT_TRUE(WaitCount(kUsersProcessed, 2)) << Log();
    for (const std::string stored : {"user-0", "user-1"}) {
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] {
                const std::string log = Log();
                return CountOf(log, "deleting user: " + stored) > 0 ||
                       CountOf(log, "obsolete refresh token found, SSOID: " + stored) > 0;
            },
            60s))
            << stored << "\n"
            << Log();
    }
    // Removing every user reaches the cache as an empty list.
    for (const char* id : {"u1", "u2"}) {
        mTolm->Control().Ok(R"({"cmd": "element_remove", "service": "VehicleUserManagement", "resource": "users", )"
                            R"("id": ")" +
                            std::string(id) + R"("})");
    }
    ASSERT_TRUE(WaitCount("deleting user: " + kUser2, 1)) << Log();
    ASSERT_TRUE(WaitCount("deleting user: " + kUser1, 1)) << Log();
    status = mProgram->Stop(30s);
    mProgram.reset();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Log();
    const std::string stored = lumo_test::RunCommand(probe + "read", &status);
    EXPECT_EQ(stored.find("user-0"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("user-1"), std::string::npos) << stored;
}

// What the service says of its users, in what order, while the program
// runs, is down, or the service is unreachable; and what the secure storage
// holds at the end. The check of every row: exactly the refresh tokens of
// the users in the service's final list are left.
class VumUsersSceneTest;

struct UsersScene {
    const char* name;
    // SSO ids with a stored refresh token before the program starts.
    std::vector<std::string> stored;
    // The users resource when the server starts (a JSON array).
    std::string users;
    // Set up before the program starts (simulator commands).
    std::vector<std::string> before;
    // What happens while the program runs; returns when the program has
    // heard the service's final list.
    std::function<void(VumUsersSceneTest&)> play;
    std::vector<std::string> final;
};

void PrintTo(const UsersScene& scene, std::ostream* out) { *out << scene.name; }

class VumUsersSceneTest : public VumProcessE2ETest, public ::testing::WithParamInterface<UsersScene> {
protected:
    void SetUp() override {
        VumProcessE2ETest::SetUp();
        // Each row starts from an empty storage and log.
        std::error_code error;
        std::filesystem::remove_all(kStorageDir, error);
        std::filesystem::remove(kLogFile, error);
    }

    static std::string Probe() { return std::string(SARVIND_STORAGE_PROBE) + " " + kStorageDir + " "; }
    static std::set<std::string> Stored() {
        int status = -1;
        std::istringstream lines(lumo_test::RunCommand(Probe() + "read", &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::set<std::string> ssoids;
        std::string ssoid;
        std::string token;
        while (lines >> ssoid >> token) {
            ssoids.insert(ssoid);
        }
        return ssoids;
    }

public:
    static std::string Logged() { return Log(); }
    // The program read the stored tokens and handled users lists.
    void WaitLists(int count) {
        ASSERT_TRUE(WaitCount("SVNDSecureStorage: Processing command: 1", 1)) << Log();
        ASSERT_TRUE(WaitCount(kUsersProcessed, count)) << Log();
    }
    // The simulator now running saw this many subscriptions of the users.
    void WaitSubscribed(int count) {
        Tolm(R"({"cmd": "wait", "log": "ws", "match": {"type": "subscribe", "event~": "/users"}, "count": )" +
             std::to_string(count) + R"(, "timeout_ms": 60000})");
    }
    // The program took count users answers of this size (over the run).
    void WaitAnswers(int size, int count) {
        ASSERT_TRUE(WaitCount("SubscribeUsers update vector size: " + std::to_string(size) + "\n", count)) << Log();
    }
    void WaitLogged(const std::string& text) { ASSERT_TRUE(WaitCount(text, 1)) << Log(); }
    void RemoveUser(const std::string& id) {
        Tolm(R"({"cmd": "element_remove", "service": "VehicleUserManagement", "resource": "users", "id": ")" + id +
             R"("})");
    }
    void PutUser(const std::string& element) {
        Tolm(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", "element": )" +
             element + "}");
    }
    using VumProcessE2ETest::KillTolm;
    void Tolm(const std::string& command) { mTolm->Control().Ok(command); }
    void TolmTry(const std::string& command) { mTolm->Control().Command(command); }
    using VumProcessE2ETest::StartTolm;
};

TEST_P(VumUsersSceneTest, StorageEndsWithTheTokensOfTheServicesFinalUsers) {
    const UsersScene& scene = GetParam();
    for (const std::string& ssoid : scene.stored) {
        int status = -1;
        lumo_test::RunCommand(Probe() + "put " + ssoid + " token-" + ssoid, &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    StartTolm(scene.users);
    for (const std::string& command : scene.before) {
        Tolm(command);
    }
    StartProgram();
    scene.play(*this);
    if (HasFatalFailure()) {
        return;
    }
    // Every stored user who is not in the final list is found missing, by
    // the list or by the read of the storage, and its token removal asked
    // for after that.
    std::size_t last = 0;
    bool removed = false;
    for (const std::string& ssoid : scene.stored) {
        if (std::find(scene.final.begin(), scene.final.end(), ssoid) != scene.final.end()) {
            continue;
        }
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] {
                const std::string log = Log();
                for (const std::string& line :
                     {"deleting user: " + ssoid, "obsolete refresh token found, SSOID: " + ssoid}) {
                    const std::size_t at = log.find(line);
                    if (at != std::string::npos) {
                        removed = true;
                        last = std::max(last, at);
                        return true;
                    }
                }
                return false;
            },
            60s))
            << ssoid << "\n"
            << Log();
    }
    ASSERT_TRUE(!removed ||
                lumo_test::WaitFor([&] { return Log().find("RemoveRefreshTokens", last) != std::string::npos; }, 60s))
        << Log();
    const int status = mProgram->Stop(30s);
    mProgram.reset();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Log();
    EXPECT_EQ(Stored(), std::set<std::string>(scene.final.begin(), scene.final.end())) << Log();
}

// More users lists than the client queues (10000), pushed in one frame on
// the users subscription while the client waits for the first active-user
// answer; the last one no longer holds u1. (The client takes them in about
// a second; on a machine so loaded that it takes more than the wait's 5 s,
// the queue does not fill and the row checks less, never wrongly.)
std::string FullQueuePush() {
    const std::string both = R"({"type": "data", "data": [{"id": "u1", "ssoId": ")" + kUser1 +
                             R"("}, {"id": "u2", "ssoId": ")" + kUser2 + R"("}]})";
    std::string messages;
    for (int i = 0; i < 10050; ++i) {
        messages += both + ", ";
    }
    messages += R"({"type": "data", "data": [{"id": "u2", "ssoId": ")" + kUser2 + R"("}]})";
    return R"({"cmd": "ws_push", "match": "/users", "join": true, "messages": [)" + messages + "]}";
}

const std::string kBothUsers = "[" + VehicleUser("u1", kUser1) + ", " + VehicleUser("u2", kUser2) + "]";

const std::string kAllThreeUsers = "[" + VehicleUser("u1", kUser1) + ", " + VehicleUser("u2", kUser2) + ", " +
                                   VehicleUser("u3", kUser3) + "]";
const std::string kOnlyUser3 = VehicleUser("u3", kUser3);

const std::string kFiveUsers = "[" + VehicleUser("u1", kUser1) + ", " + VehicleUser("u2", kUser2) + ", " +
                                VehicleUser("u3", kUser3) + ", " + VehicleUser("u4", kUser4) + ", " +
                                VehicleUser("u5", kUser5) + "]";

// The simulator's command that makes the users resource `elements` (a JSON
// list), its answers paged `pageSize` elements at a time (0: not paged).
std::string UsersResource(const std::string& elements, int pageSize = 0) {
    return R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", )" +
           (pageSize > 0 ? R"("page_size": )" + std::to_string(pageSize) + ", " : std::string()) +
           R"("elements": )" + elements + "}";
}

// The list U0 to U4, as the five users' list becomes when U0 comes at its
// front and U5 goes.
const std::string kUser0ToUser4 = "[" + VehicleUser("u0", kUser0) + ", " + VehicleUser("u1", kUser1) + ", " +
                                  VehicleUser("u2", kUser2) + ", " + VehicleUser("u3", kUser3) + ", " +
                                  VehicleUser("u4", kUser4) + "]";

// The service's users resource becomes U1 and U2 5 s from now: until then
// it answers that it has none, as a service that does not know its users
// yet.
std::string BothUsersLater() {
    return R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "after_ms": 5000, )"
           R"("elements": )" +
           kBothUsers + "}";
}

// The n-th of many users: element id "m<n>" and an ssoId of its own.
std::string ManyUser(int n) {
    const std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// Users 1 to count, pushed on the subscription 500 a page and read over
// REST 10 a page (whatever the read asks for).
std::string ManyUsersPaged(int count) {
    std::string elements = "[";
    for (int n = 1; n <= count; ++n) {
        elements += (n > 1 ? ", " : "") + VehicleUser("m" + std::to_string(n), ManyUser(n));
    }
    return R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "page_size": 500, )"
           R"("rest_page_size": 10, "elements": )" +
           elements + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Users, VumUsersSceneTest,
    ::testing::Values(
        UsersScene{"EmptyForItsFirstSecondsAtAStart",
                   {kUser1, kUser2},
                   "[]",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitSubscribed(1);
                       test.Tolm(BothUsersLater());
                       test.WaitAnswers(2, 1);
                       test.WaitLists(1);
                   },
                   {kUser1, kUser2}},
        UsersScene{"EmptyForItsFirstSecondsAfterARestartOfTheService",
                   {kUser1, kUser2},
                   kBothUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.KillTolm();
                       test.StartTolm("[]");
                       test.WaitSubscribed(1);
                       test.Tolm(BothUsersLater());
                       test.WaitAnswers(2, 2);
                       test.WaitLists(2);
                   },
                   {kUser1, kUser2}},
        // Empty answers before the service listed anyone (here pushed as
        // changes) are not its word either.
        UsersScene{"EmptyChangesBeforeTheServiceListedUsers",
                   {kUser1, kUser2},
                   "[]",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitSubscribed(1);
                       test.WaitAnswers(0, 1);
                       test.Tolm(R"({"cmd": "ws_push", "match": "/users", )"
                                 R"("messages": [{"type": "data", "data": []}]})");
                       test.WaitAnswers(0, 2);
                       test.Tolm(UsersResource(kBothUsers));
                       test.WaitAnswers(2, 1);
                       test.WaitLists(1);
                   },
                   {kUser1, kUser2}},
        UsersScene{"LastUsersRemovedAsAChangeOnTheLiveSubscription",
                   {kUser1, kUser2},
                   kBothUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       for (const char* id : {"u1", "u2"}) {
                           test.Tolm(R"({"cmd": "element_remove", "service": "VehicleUserManagement", )"
                                     R"("resource": "users", "id": ")" +
                                     std::string(id) + R"("})");
                       }
                       test.WaitLists(3);
                   },
                   {}},
        UsersScene{"UsersRemovedWhileTheProgramIsDownGoWithTheServicesNextList",
                   {kUser1, kUser2, kUser3},
                   "[]",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitSubscribed(1);
                       test.WaitAnswers(0, 1);
                       test.PutUser(kOnlyUser3);
                       test.WaitLists(1);
                   },
                   {kUser3}},
        UsersScene{"UsersRemovedWhileTheServiceIsUnreachableGoWithItsNextList",
                   {kUser1, kUser2, kUser3},
                   kAllThreeUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.KillTolm();
                       // Back with no users: its first answer is the empty list.
                       test.StartTolm("[]");
                       test.WaitSubscribed(1);
                       test.WaitAnswers(0, 1);
                       test.PutUser(kOnlyUser3);
                       test.WaitLists(2);
                   },
                   {kUser3}},
        // Elements that name no known user (no readable id; an ssoId that
        // is a number, of a user not listed before) leave doubt about who
        // left: the readable users are added, nobody is removed, and the
        // hold is logged once. The next whole list removes.
        UsersScene{"UnreadableUsersInAFirstListRemoveNobodyUntilAWholeList",
                   {kUser1, kUser2},
                   "[" + VehicleUser("u1", kUser1) + R"(, {"id": "u3", "name": 5, "ssoId": ")" + kUser3 +
                       R"("}, {"id": 4, "name": "user", "ssoId": ")" + kUser3 + R"("}, {"id": "u5", "ssoId": 5}])",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLogged("users list with 2 elements that name no known user: nobody removed");
                       test.WaitLogged("UserObjectsAdded: processing");
                       EXPECT_EQ(CountOf(test.Logged(), "callback timeout"), 0) << test.Logged();
                       EXPECT_EQ(CountOf(test.Logged(), kUsersProcessed), 0) << test.Logged();
                       test.Tolm(UsersResource("[" + VehicleUser("u1", kUser1) + "]"));
                       test.WaitLists(1);
                   },
                   {kUser1}},
        // A listed user's element turns unreadable: still a user.
        UsersScene{"AnSsoIdThatTurnsANumberBesideListedUsers",
                   {kUser1, kUser2, kUser3},
                   kAllThreeUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.PutUser(R"({"id": "u3", "name": "user", "uri": "/VehicleUserManagement/users/u3", )"
                                    R"("ssoId": 7})");
                       test.WaitLists(2);
                   },
                   {kUser1, kUser2, kUser3}},
        // The service pages its list two at a time: the first user's
        // removal moves every later user a place forward, page by page.
        UsersScene{"AFirstUserRemovedLiveFromAListPagedTwoAtATime",
                   {kUser1, kUser2, kUser3, kUser4, kUser5},
                   kFiveUsers,
                   {UsersResource(kFiveUsers, 2)},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.RemoveUser("u1");
                       test.WaitLists(2);
                   },
                   {kUser2, kUser3, kUser4, kUser5}},
        // The list paged two at a time gets a user at its front and loses
        // its last in one change: the total stays, and joins of new and old
        // pages hold every id once.
        UsersScene{"AnAdditionAtTheFrontAndARemovalAtTheEndOfAListPagedTwoAtATime",
                   {kUser1, kUser2, kUser3, kUser4, kUser5},
                   kFiveUsers,
                   {UsersResource(kFiveUsers, 2)},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.Tolm(UsersResource(kUser0ToUser4, 2));
                       test.WaitLogged("deleting user: " + kUser5);
                   },
                   // U0 has no stored token.
                   {kUser1, kUser2, kUser3, kUser4}},
        // The same change while the service answers the read that would
        // confirm it with an empty list (as when not ready yet): the read
        // confirms nothing and is tried again, and no listed user's token
        // goes.
        UsersScene{"AnEmptyReadDoesNotConfirmAJoinOfAListPagedTwoAtATime",
                   {kUser1, kUser2, kUser3, kUser4, kUser5},
                   kFiveUsers,
                   {UsersResource(kFiveUsers, 2)},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.Tolm(R"({"cmd": "clear_logs"})");
                       // (With or without the separator after the resource.)
                       for (const std::string path : {"/VehicleUserManagement/users", "/VehicleUserManagement/users/"}) {
                           test.Tolm(R"({"cmd": "script", "method": "GET", "path": ")" + path +
                                     R"(", "status": 200, "json": {"data": []}, "count": -1})");
                       }
                       test.Tolm(UsersResource(kUser0ToUser4, 2));
                       // Read, empty, and read again.
                       test.Tolm(R"({"cmd": "wait", "log": "requests", "match": {"method": "GET", )"
                                 R"("path~": "/VehicleUserManagement/users"}, "count": 2, "timeout_ms": 60000})");
                       test.Tolm(R"({"cmd": "clear_scripts"})");
                       test.WaitLogged("deleting user: " + kUser5);
                   },
                   {kUser1, kUser2, kUser3, kUser4}},
        // The first list after a start names the active user beside a user
        // whose ssoId is a number: the active user is served, and nobody's
        // token goes.
        UsersScene{"AFirstListWithTheActiveUserBesideAnSsoIdThatIsANumber",
                   {kUser1, kUser2},
                   "[" + VehicleUser("u1", kUser1) +
                       R"(, {"id": "u2", "name": "user", "uri": "/VehicleUserManagement/users/u2", "ssoId": 7}])",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLogged("setting active user: " + kUser1);
                       test.WaitLogged("SVNDSecureStorage: Processing command: 1");
                       EXPECT_EQ(CountOf(test.Logged(), "deleting user: "), 0) << test.Logged();
                       EXPECT_EQ(CountOf(test.Logged(), "obsolete refresh token found"), 0) << test.Logged();
                   },
                   {kUser1, kUser2}},
        // An element whose id can be read names its user, whatever its
        // name: U7 (its name null) beside U1 while U2 is removed.
        UsersScene{"AUserWithANullNameBesideTheFirstWhileTheSecondIsRemoved",
                   {kUser1, kUser2},
                   kBothUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.Tolm(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", )"
                                 R"("elements": [)" +
                                 VehicleUser("u1", kUser1) +
                                 R"(, {"id": "u7", "name": null, "uri": "/VehicleUserManagement/users/u7", )"
                                 R"("ssoId": ")" +
                                 kUser7 + R"("}]})");
                       test.WaitLists(2);
                   },
                   {kUser1}},
        // The users subscription's first answer comes too late: the
        // subscription is made again on the same connection.
        UsersScene{"AFirstAnswerLaterThanFiveSecondsThenAUserRemoved",
                   {kUser1, kUser2},
                   kBothUsers,
                   {R"({"cmd": "subscribe_answer", "contains": "/users", "kind": "resource", "initial": false,)"
                    R"( "count": 1})"},
                   [](VumUsersSceneTest& test) {
                       test.WaitSubscribed(2);
                       test.WaitLists(1);
                       test.RemoveUser("u2");
                       test.WaitLists(2);
                   },
                   {kUser1}},
        // The server ends the users subscription ("Gone"); the service
        // then lists U1 only.
        UsersScene{"GoneOnTheUsersThenTheServiceBackListingU1Only",
                   {kUser1, kUser2},
                   kBothUsers,
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       test.Tolm(R"({"cmd": "resource_remove", "service": "VehicleUserManagement", )"
                                 R"("resource": "users"})");
                       test.WaitSubscribed(2);
                       test.Tolm(UsersResource("[" + VehicleUser("u1", kUser1) + "]"));
                       test.WaitLists(2);
                   },
                   {kUser1}},
        // The service writes U1's ssoId in upper case: the same user.
        UsersScene{"AListedUsersSsoIdInUpperCase",
                   {kUser1, kUser2},
                   "[" + VehicleUser("u1", UpperCase(kUser1)) + ", " + VehicleUser("u2", kUser2) + "]",
                   {},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       // (U1 is the active user: its line comes after the list's.)
                       test.WaitLogged("ActiveUserObjectUpdated: processing");
                       for (const std::string line : {"deleting user: ", "obsolete refresh token found, SSOID: "}) {
                           EXPECT_EQ(CountOf(test.Logged(), line + kUser1), 0) << test.Logged();
                       }
                   },
                   {kUser1, kUser2}},
        // 1,001 users, one of them removed: the read that confirms the
        // removal takes 101 pages of 10.
        UsersScene{"OneOfAThousandAndOneUsersRemovedWhileTheServiceReadsTenAPage",
                   {ManyUser(1), ManyUser(2), ManyUser(1001)},
                   "[]",
                   {ManyUsersPaged(1001)},
                   [](VumUsersSceneTest& test) {
                       test.WaitLists(1);
                       const auto removed = std::chrono::steady_clock::now();
                       test.RemoveUser("m2");
                       test.WaitLogged("deleting user: " + ManyUser(2));
                       std::cout << "[ FIGURE   ] removal of one of 1,001 users confirmed after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - removed)
                                        .count()
                                 << " ms, " << CountOf(test.Logged(), "removal not confirmed")
                                 << " failed reads before" << std::endl;
                   },
                   {ManyUser(1), ManyUser(1001)}},
        UsersScene{"AFullQueueKeepsTheNewestList",
                   {kUser1, kUser2},
                   kBothUsers,
                   {R"({"cmd": "subscribe_answer", "contains": "activeUsers", "kind": "resource", "initial": false,)"
                    R"( "count": 1})"},
                   [](VumUsersSceneTest& test) {
                       test.Tolm(R"({"cmd": "wait", "log": "ws", "match": {"type": "subscribe", )"
                                 R"("event~": "/activeUsers"}, "count": 1, "timeout_ms": 60000})");
                       test.Tolm(FullQueuePush());
                       // The active user's first answer comes after all of them
                       // (unless the client gave up waiting for it first: the
                       // subscription is then gone, and so is the push).
                       test.TolmTry(R"({"cmd": "ws_push", "match": "/activeUsers", "messages": [{"type": "data", )"
                                 R"("data": [)" +
                                 ActiveVehicleUser("u2") + "]}]}");
                       test.WaitLists(2);
                   },
                   {kUser2}}),
    [](const ::testing::TestParamInfo<UsersScene>& info) { return std::string(info.param.name); });

}  // namespace
