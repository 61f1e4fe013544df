// Personal tokens of the vehicle's users, through the running program with
// its real vehicle user management client: a user who appears in the Tolm
// service "VehicleUserManagement" and becomes the active user gets the
// personal tokens that a client allowed them asks for, fetched from the
// backend with the refresh token the storage holds for that user. The Tolm
// server simulator plays, on the sandbox's fixed registry address [::1]:80,
// the registry, the users' service and the web interface's own service
// registration; the connector's daemons and the backend stand behind the
// token fetcher as in the other process tests. The user's refresh token is
// either in the storage from an earlier run or issued for the identity token
// a client hands over when the user logs in.

#include "SarvindProcessTestSupport.h"

#include "lumo_test/VehicleUserRecords.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// A named namespace: a unity build compiles this file in one batch with the
// other process tests, whose file-local helpers have the same names.
namespace user_tokens_e2e {

using namespace std::chrono_literals;
using namespace sarvind_test;

const std::string kClient = "SVND_ZEPH.demo.client";
// The user's online account: the one client that hands over identity tokens.
const std::string kOnlineAccount = "SVND_ZEPH.jvm.0107";
const std::string kUser = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// The backend knows a user by the refresh token; its simulator reads the
// user's id from the token's start.
const std::string kStoredRefreshToken = kUser + ":rt-stored-earlier";
const std::string kIssuedToken = "issued-user-token-1";
const std::string kIdentityToken = kUser + ":identity-token";
const std::string kPath = "/tokenmanagement/userTokens?name=oid.p&ssoid=" + kUser;

struct Answer {
    int status = 0;
    std::string body;
    // The token of the first element of a "data" answer, empty when there
    // is none.
    std::string Token() const {
        try {
            Poco::JSON::Array::Ptr data =
                Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>()->getArray("data");
            return data && data->size() > 0 ? data->getObject(0)->optValue<std::string>("token", "") : "";
        } catch (const Poco::Exception&) {
            return "";
        }
    }
};

Answer Run(const std::string& arguments) {
    const std::string out = lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR +
                                                  "/sarvind/test/sarvind/served_client.py " + arguments);
    Answer answer;
    const std::size_t newline = out.find('\n');
    if (newline != std::string::npos) {
        answer.status = std::atoi(out.substr(0, newline).c_str());
        answer.body = out.substr(newline + 1);
    }
    return answer;
}

Answer Get(const std::string& path, const std::string& swid) {
    return Run("get 29777 '" + path + "' '" + swid + "'");
}

Answer Post(const std::string& path, const std::string& swid, const std::string& body) {
    return Run("post 29777 '" + path + "' '" + swid + "' '" + body + "'");
}

using lumo_test::ActiveVehicleUser;
using lumo_test::VehicleUser;

class SarvindUserTokensE2ETest : public SarvindProcessTest {
protected:
    void SetUp() override {
        SarvindProcessTest::SetUp();
        mRoad = std::make_unique<SimulatedBackendRoad>();
        ASSERT_TRUE(mRoad->Started());
        mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
        ASSERT_TRUE(mOidScope);
        mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0},)"
                                R"( {"oid": "oid.p", "scope": "scope-p", "level": 1}]})");
        StartTolm();
        std::filesystem::create_directories("/run/permwell");
        std::ofstream("/run/permwell/policy") << "allow demo.client oid.p\nbind demo.client " << getuid() << "\n"
                                              << "bind jvm.0107 " << getuid() << "\n"
                                              << "allow other.client oid.p\nbind other.client " << getuid() + 1
                                              << "\n";
        WriteConfig();
    }

    // The registry with the users' service in it, no users yet, and the
    // web interface's registration answered as its registry does.
    void StartTolm() {
        mTolm = lumo_test::SimProcess::StartSim("tolm_server.py", {"--port", "80", "--hosts", "::1"}, "/tmp/tolm.ctl");
        ASSERT_TRUE(mTolm);
        auto& control = mTolm->Control();
        control.Ok(R"({"cmd": "script", "method": "PUT", "status": 201, "count": -1,)"
                   R"( "headers": {"Location": "/5b0c2a9e-7d41-4f3a-9e1b-2c3d4e5f6a7b"}, "json": {}})");
        control.Ok(R"({"cmd": "script", "method": "HEAD", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "script", "method": "DELETE", "status": 200, "count": -1})");
        control.Ok(R"({"cmd": "services", "entries": [{"id": "vum", "name": "VehicleUserManagement", )"
                   R"("uri": "/VehicleUserManagement", "port": 80}]})");
        control.Ok(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", "elements": []})");
        control.Ok(
            R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "activeUsers", "elements": []})");
    }

    // The program, answering and with its OID list, and the client
    // watching the (still empty) users.
    void Start() {
        StartProgram();
        int status = -1;
        lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                              &status);
        ASSERT_TRUE(ExitedWith(status, 0)) << Log();
        ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list", 60s)) << Log();
        ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeUsers update vector size: 0", 60s)) << Log();
    }

    void UserAppears() {
        mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                            R"("element": )" +
                            VehicleUser("u7", kUser) + "}");
        ASSERT_TRUE(WaitLogged(" UserObjectUpdated: processing", 60s)) << Log();
    }

    void UserBecomesActive() {
        mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", )"
                            R"("element": )" +
                            ActiveVehicleUser("u7") + "}");
        ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: setting active user: " + kUser, 60s)) << Log();
    }

    // The first request finds no token and has it fetched; once the
    // backend's answer is in, the token is served.
    void ExpectServed(const std::string& token) {
        Answer served;
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] {
                served = Get(kPath, kClient);
                return served.status == 200 && served.Token() == token;
            },
            90s))
            << served.status << " " << served.body << "\n"
            << Log();
    }

    // The decoded fields of every token request the backend received.
    std::vector<Poco::JSON::Object::Ptr> TokenRequests() {
        const Poco::JSON::Array::Ptr requests = Poco::JSON::Parser()
                                                    .parse(mRoad->mBackend->Control().Ok(R"({"cmd": "token_requests"})"))
                                                    .extract<Poco::JSON::Object::Ptr>()
                                                    ->getArray("requests");
        std::vector<Poco::JSON::Object::Ptr> decoded;
        for (std::size_t i = 0; requests && i < requests->size(); ++i) {
            decoded.push_back(requests->getObject(i)->getObject("decoded"));
        }
        return decoded;
    }

    std::unique_ptr<lumo_test::SimProcess> mTolm;
};

TEST_F(SarvindUserTokensE2ETest, ANewActiveUserGetsPersonalTokensServedToAnAllowedClient) {
    ASSERT_TRUE(StoreRefreshToken(kUser, kStoredRefreshToken));
    mRoad->mBackend->Control().Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": ")" + kIssuedToken +
                                  R"("}}]})");
    Start();
    ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: adding user: " + kUser, 60s)) << Log();
    // No users list yet: nobody to serve.
    EXPECT_EQ(Get(kPath, kClient).status, 503);

    UserAppears();
    UserBecomesActive();
    ExpectServed(kIssuedToken);
    const std::vector<Poco::JSON::Object::Ptr> requests = TokenRequests();
    ASSERT_EQ(requests.size(), 1u) << Log();
    EXPECT_EQ(requests[0]->getValue<int>("grantType"), 1) << "refresh token grant";
    EXPECT_EQ(requests[0]->getValue<std::string>("scope"), "scope-p");
    EXPECT_EQ(requests[0]->getValue<std::string>("token"), kStoredRefreshToken);

    // A client not bound to its peer gets no token.
    const Answer refused = Get(kPath, "SVND_ZEPH.other.client");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body.find(kIssuedToken), std::string::npos);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(kIssuedToken), std::string::npos);
    EXPECT_EQ(log.find("rt-stored-earlier"), std::string::npos);
    // The refresh token the backend answered with replaced the stored one.
    int status = -1;
    const std::string stored = lumo_test::RunCommand(StorageProbe() + "read", &status);
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(stored.find(kStoredRefreshToken), std::string::npos) << stored;
    EXPECT_NE(stored.find(kUser + " " + kUser + ":rt-"), std::string::npos) << stored;
}

// The road scripts/run shows: a user without a refresh token logs in (the
// online account hands over the identity token), the backend issues the refresh
// token for it, and the personal token is fetched with that one.
TEST_F(SarvindUserTokensE2ETest, AUserWhoLogsInGetsARefreshTokenAndThenPersonalTokens) {
    mRoad->mBackend->Control().Ok(R"({"cmd": "script", "answers": [{}, {"fields": {"accessToken": ")" +
                                  kIssuedToken + R"("}}]})");
    Start();
    const std::string login = R"({"ssoid": ")" + kUser + R"(", "token": ")" + kIdentityToken + R"("})";
    // A user the vehicle does not list cannot log in.
    EXPECT_EQ(Post("/RefreshTokenManagement/identityTokens", kOnlineAccount, login).status, 404);

    UserAppears();
    ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: adding user: " + kUser, 60s)) << Log();
    const Answer accepted = Post("/RefreshTokenManagement/identityTokens", kOnlineAccount, login);
    ASSERT_EQ(accepted.status, 201) << accepted.body;
    ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: updating user: " + kUser, 60s)) << Log();
    UserBecomesActive();
    ExpectServed(kIssuedToken);

    const std::vector<Poco::JSON::Object::Ptr> requests = TokenRequests();
    ASSERT_EQ(requests.size(), 2u) << Log();
    EXPECT_EQ(requests[0]->getValue<int>("grantType"), 2) << "identity token grant";
    EXPECT_EQ(requests[0]->getValue<std::string>("token"), kIdentityToken);
    EXPECT_EQ(requests[1]->getValue<int>("grantType"), 1) << "refresh token grant";
    // The backend simulator numbers its refresh tokens by request.
    EXPECT_EQ(requests[1]->getValue<std::string>("token"), kUser + ":rt-1");

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    const std::string log = Log();
    for (const std::string& secret : {kIssuedToken, kIdentityToken, kUser + ":rt-1"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// The registry fails its first resolution of the users' service once, then
// stays steady (no list change, registration or loss follows): the service
// is asked about again and the users are in use within a bounded time, after
// two resolution requests in all.
struct FailedResolutionCase {
    const char* name;
    const char* script;  // the scripted answer's members
};

void PrintTo(const FailedResolutionCase& param, std::ostream* out) { *out << param.name; }

class SarvindUsersResolutionE2ETest : public SarvindUserTokensE2ETest,
                                      public ::testing::WithParamInterface<FailedResolutionCase> {};

TEST_P(SarvindUsersResolutionE2ETest, FailingOnceLeavesTheUsersServiceInUseWithinABoundedTime) {
    const std::string resolution = "/VehicleUserManagement/";
    mTolm->Control().Ok(R"({"cmd": "script", "method": "GET", "path": ")" + resolution + R"(", "count": 1, )" +
                        GetParam().script + "}");
    const auto started = std::chrono::steady_clock::now();
    StartProgram();
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeUsers update vector size: 0", 30s))
        << "the users service not in use\n"
        << Log();
    std::cout << "[ FIGURE   ] users in use after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    const Poco::JSON::Array::Ptr requests = Poco::JSON::Parser()
                                                .parse(mTolm->Control().Ok(R"({"cmd": "requests"})"))
                                                .extract<Poco::JSON::Object::Ptr>()
                                                ->getArray("requests");
    int asked = 0;
    for (unsigned int i = 0; requests && i < requests->size(); ++i) {
        const auto request = requests->getObject(i);
        asked += request->getValue<std::string>("path") == resolution && !request->getValue<bool>("upgrade") ? 1 : 0;
    }
    EXPECT_EQ(asked, 2) << "resolution requests";
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    , SarvindUsersResolutionE2ETest,
    ::testing::Values(FailedResolutionCase{"OneServiceUnavailable", R"("status": 503)"},
                      FailedResolutionCase{"OneCutByItsTimeLimit", R"("fault": "stall", "stall_ms": 20000)"}),
    [](const ::testing::TestParamInfo<FailedResolutionCase>& info) { return std::string(info.param.name); });

// The registry answers the token service's resolution of the users service
// with 4 KiB every 4.5 s, an answer that the exchange's moving deadline
// follows for a minute: SIGTERM still ends the process within its 15 s
// bound, with status 0, and the stop's removals of the registry entries
// reach the registry (a supervisor that kills at the bound would leave them
// behind).
TEST_F(SarvindUserTokensE2ETest, ASigtermWhileTheRegistryKeepsTheResolutionMovingEndsWithinTheBound) {
    TimeTheStop();
    for (const char* path : {"/VehicleUserManagement/", "/VehicleUserManagement"}) {
        mTolm->Control().Ok(R"({"cmd": "script", "method": "GET", "path": ")" + std::string(path) +
                            R"(", "fault": "moving", "pace_ms": 4500, "count": -1})");
    }
    StartProgram();
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s)) << Log();
    mTolm->Control().Ok(
        R"({"cmd": "wait", "log": "requests", "match": {"fault": "moving"}, "count": 1, "timeout_ms": 60000})");
    const auto deletes = [this] {
        const auto requests = Poco::JSON::Parser()
                                  .parse(mTolm->Control().Ok(R"({"cmd": "requests"})"))
                                  .extract<Poco::JSON::Object::Ptr>()
                                  ->getArray("requests");
        int count = 0;
        for (std::size_t i = 0; requests && i < requests->size(); ++i) {
            count += requests->getObject(i)->getValue<std::string>("method") == "DELETE" ? 1 : 0;
        }
        return count;
    };
    ASSERT_EQ(deletes(), 0);
    const TimedStop stop = TerminateTimed(90s);
    EXPECT_TRUE(ExitedWith(stop.status, 0)) << Log();
    EXPECT_TRUE(EndedWithinTheBound(stop)) << Log();
    EXPECT_GE(deletes(), 1) << "the registry entries were not removed";
    std::cout << "[ FIGURE   ] SIGTERM while the resolution moves took "
              << stop.took.count() << " ms" << std::endl;
    mTolm->Control().Ok(R"({"cmd": "release"})");
}

// The users scene table of the active user: what the users service says,
// in what order, and the active user's personal token served (or, once
// another user is active, no longer served) through the running program.
// Each row starts with the stored refresh tokens of U7 and U8.
const std::string kUser8 = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

std::string UserTokensPath(const std::string& ssoid) { return "/tokenmanagement/userTokens?name=oid.p&ssoid=" + ssoid; }

std::string UpperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class SarvindActiveUserSceneTest;

struct ActiveUserScene {
    const char* name;
    // Simulator commands before the program starts.
    std::vector<std::string> before;
    // What happens while the program runs, with its checks.
    std::function<void(SarvindActiveUserSceneTest&)> play;
};

void PrintTo(const ActiveUserScene& scene, std::ostream* out) { *out << scene.name; }

class SarvindActiveUserSceneTest : public SarvindUserTokensE2ETest,
                                   public ::testing::WithParamInterface<ActiveUserScene> {
public:
    using SarvindProcessTest::Log;
    using SarvindProcessTest::TimesLogged;
    using SarvindProcessTest::WaitLogged;
    void Tolm(const std::string& command) { mTolm->Control().Ok(command); }
    // The user's personal token is served to the allowed client; the
    // deadline is only the test's patience.
    void ExpectServedTo(const std::string& ssoid) {
        Answer served;
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] {
                served = Get(UserTokensPath(ssoid), kClient);
                return served.status == 200 && !served.Token().empty();
            },
            60s))
            << ssoid << ": " << served.status << " " << served.body << "\n"
            << Log();
    }
    // A user who is no longer active: answered as not the active user.
    void ExpectNoLongerServedTo(const std::string& ssoid) {
        const Answer answer = Get(UserTokensPath(ssoid), kClient);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(answer.Token().empty()) << answer.body;
        EXPECT_NE(answer.body.find("doesn't match current active user"), std::string::npos) << answer.body;
    }
    void MakeActive(const std::string& id) {
        Tolm(R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "activeUsers", "elements": [)" +
             ActiveVehicleUser(id) + "]}");
    }
};

TEST_P(SarvindActiveUserSceneTest, TheActiveUsersTokenIsServed) {
    ASSERT_TRUE(StoreRefreshToken(kUser, kStoredRefreshToken));
    ASSERT_TRUE(StoreRefreshToken(kUser8, kUser8 + ":rt-stored-earlier"));
    for (const std::string& command : GetParam().before) {
        Tolm(command);
    }
    StartProgram();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list", 60s)) << Log();
    GetParam().play(*this);
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

std::string UsersOf(const std::string& elements, int pageSize = 0) {
    return R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "users", )" +
           (pageSize > 0 ? R"("page_size": )" + std::to_string(pageSize) + ", " : std::string()) +
           R"("elements": )" + elements + "}";
}

const std::string kU7AndU8 = "[" + VehicleUser("u7", kUser) + ", " + VehicleUser("u8", kUser8) + "]";
const std::string kU7Active = R"({"cmd": "resource", "service": "VehicleUserManagement", "resource": "activeUsers", )"
                              R"("elements": [)" +
                              ActiveVehicleUser("u7") + "]}";

// Before the first whole list: the lists below are never whole, yet they
// name U7, the active user.
void ServedFromTheFirstAnswer(SarvindActiveUserSceneTest& test) { test.ExpectServedTo(kUser); }

// "activeUsers" keeps failing: the users list reaches the token cache all
// the same (the active user stays unknown: nobody is served).
void TheUsersListIsHandled(SarvindActiveUserSceneTest& test) {
    EXPECT_TRUE(test.WaitLogged("UserObjectUpdated: processing", 60s)) << test.Log();
}

// "activeUsers" ends (or never answers in time) while the service stays
// connected; the service then makes U8 the active user.
void ThenU8BecomesActive(SarvindActiveUserSceneTest& test) {
    test.MakeActive("u8");
    test.ExpectServedTo(kUser8);
    test.ExpectNoLongerServedTo(kUser);
}

INSTANTIATE_TEST_SUITE_P(
    Users, SarvindActiveUserSceneTest,
    ::testing::Values(
        ActiveUserScene{"AFirstListWithAnSsoIdThatIsANumber",
                        {UsersOf("[" + VehicleUser("u7", kUser) +
                                 R"(, {"id": "u2", "name": "user", "uri": "/VehicleUserManagement/users/u2", )"
                                 R"("ssoId": 7}])"),
                         kU7Active},
                        ServedFromTheFirstAnswer},
        ActiveUserScene{"AFirstListWithAnIdThatIsNotAString",
                        {UsersOf("[" + VehicleUser("u7", kUser) + R"(, {"id": 4, "name": "user", "ssoId": ")" +
                                 kUser8 + R"("}])"),
                         kU7Active},
                        ServedFromTheFirstAnswer},
        // Paged one by one: a joined list, whose removals wait for a read
        // of the users that fails for as long as the row runs.
        ActiveUserScene{"AListPagedWhileItsConfirmingReadFails",
                        {R"({"cmd": "script", "method": "GET", "path": "/VehicleUserManagement/users", )"
                         R"("status": 503, "count": -1})",
                         R"({"cmd": "script", "method": "GET", "path": "/VehicleUserManagement/users/", )"
                         R"("status": 503, "count": -1})",
                         UsersOf(kU7AndU8, 1), kU7Active},
                        ServedFromTheFirstAnswer},
        // The service writes U7's ssoId in upper case: the same user, whose
        // stored refresh token is used.
        ActiveUserScene{"TheActiveUsersSsoIdInUpperCase",
                        {UsersOf("[" + VehicleUser("u7", UpperCase(kUser)) + "]"), kU7Active},
                        [](SarvindActiveUserSceneTest& test) {
                            test.ExpectServedTo(kUser);
                            EXPECT_EQ(test.TimesLogged("deleting user: " + kUser), 0u) << test.Log();
                        }},
        ActiveUserScene{"ActiveUsersEndedByGoneThenANewActiveUser",
                        {UsersOf(kU7AndU8), kU7Active},
                        [](SarvindActiveUserSceneTest& test) {
                            test.ExpectServedTo(kUser);
                            test.Tolm(R"({"cmd": "resource_remove", "service": "VehicleUserManagement", )"
                                      R"("resource": "activeUsers"})");
                            ThenU8BecomesActive(test);
                        }},
        ActiveUserScene{"ActiveUsersFirstAnswerLateThenANewActiveUser",
                        {UsersOf(kU7AndU8), kU7Active,
                         R"({"cmd": "subscribe_answer", "contains": "activeUsers", "kind": "resource", )"
                         R"("initial": false, "count": 1})"},
                        [](SarvindActiveUserSceneTest& test) {
                            test.ExpectServedTo(kUser);
                            ThenU8BecomesActive(test);
                        }},
        ActiveUserScene{"ActiveUsersAnsweredWithAnErrorForGood",
                        {UsersOf(kU7AndU8), kU7Active,
                         R"({"cmd": "subscribe_answer", "contains": "activeUsers", "kind": "resource", )"
                         R"("error": "Not Found", "count": -1})"},
                        TheUsersListIsHandled},
        ActiveUserScene{"ActiveUsersFirstAnswerLateForGood",
                        {UsersOf(kU7AndU8), kU7Active,
                         R"({"cmd": "subscribe_answer", "contains": "activeUsers", "kind": "resource", )"
                         R"("initial": false, "count": -1})"},
                        TheUsersListIsHandled}),
    [](const ::testing::TestParamInfo<ActiveUserScene>& info) { return std::string(info.param.name); });

// The users scene table of the stored refresh tokens: what an earlier
// program left in the storage (in write order), what the users service
// lists (U7 active), and U7's refresh token the storage holds once the
// program has run: exactly one record of U7, whatever the case of its key,
// from the token kept (the newer of two).
struct StoredKeyScene {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::string users;
    // U7's personal token is served (its ssoId read as a user's).
    bool served;
    std::string kept;
};

void PrintTo(const StoredKeyScene& scene, std::ostream* out) { *out << scene.name; }

class SarvindStoredKeySceneTable : public SarvindUserTokensE2ETest,
                                   public ::testing::WithParamInterface<StoredKeyScene> {};

TEST_P(SarvindStoredKeySceneTable, AListedUsersStoredTokenIsKept) {
    const StoredKeyScene& scene = GetParam();
    for (const auto& [ssoId, token] : scene.stored) {
        ASSERT_TRUE(StoreRefreshToken(ssoId, token));
    }
    mTolm->Control().Ok(UsersOf(scene.users));
    mTolm->Control().Ok(kU7Active);
    StartProgram();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list", 60s)) << Log();
    if (scene.served) {
        Answer served;
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] {
                served = Get(UserTokensPath(kUser), kClient);
                return served.status == 200 && !served.Token().empty();
            },
            60s))
            << served.status << " " << served.body << "\n"
            << Log();
    } else {
        // Handed on whole or not, as the list is read.
        EXPECT_TRUE(lumo_test::WaitFor(
            [&] { return TimesLogged("UserObjectUpdated: processing") + TimesLogged("UserObjectsAdded: processing") > 0; },
            60s))
            << Log();
    }
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    int status = -1;
    std::istringstream stored(lumo_test::RunCommand(StorageProbe() + "read", &status));
    ASSERT_TRUE(ExitedWith(status, 0));
    std::vector<std::string> records;
    for (std::string line; std::getline(stored, line);) {
        std::string key = line.substr(0, line.find(' '));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == kUser) {
            records.push_back(line.substr(line.find(' ') + 1));
        }
    }
    // A served user's token may have been renewed since; the one the
    // backend was asked with is the one kept.
    ASSERT_EQ(records.size(), 1u) << Log();
    if (scene.served) {
        const auto requests = TokenRequests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0]->getValue<std::string>("token"), scene.kept);
    } else {
        EXPECT_EQ(records[0], scene.kept);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Users, SarvindStoredKeySceneTable,
    ::testing::Values(
        StoredKeyScene{"UnderItsKeyInUpperCase", {{UpperCase(kUser), kStoredRefreshToken}}, kU7AndU8, true,
                       kStoredRefreshToken},
        StoredKeyScene{"UnderBothCasesOfItsKeyTheNewerInUpperCase",
                       {{kUser, kUser + ":rt-older"}, {UpperCase(kUser), kUser + ":rt-newer"}},
                       kU7AndU8,
                       true,
                       kUser + ":rt-newer"},
        // The service writes U7's ssoId in braces: no key the token service
        // keeps, so it names nobody, and U7, still listed, is not removed.
        StoredKeyScene{"WhileTheListGivesItsSsoIdInBraces",
                       {{kUser, kStoredRefreshToken}},
                       "[" + VehicleUser("u7", "{" + kUser + "}") + ", " + VehicleUser("u8", kUser8) + "]",
                       false,
                       kStoredRefreshToken}),
    [](const ::testing::TestParamInfo<StoredKeyScene>& info) { return std::string(info.param.name); });

}  // namespace user_tokens_e2e
