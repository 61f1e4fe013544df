// Personal tokens of the vehicle's users, through the running program with
// its real vehicle user management client: a user who appears in the Tolm
// service "VehicleUserManagement" and becomes the active user gets the
// personal tokens that a client allowed them asks for, fetched from the
// backend with the refresh token the storage holds for that user. The Tolm
// server simulator plays, on the sandbox's fixed registry address [::1]:80,
// the registry, the users' service and the web interface's own service
// registration; the connector's daemons and the backend stand behind the
// token fetcher as in the other process tests.

#include "SarvindProcessTestSupport.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A named namespace: a unity build compiles this file in one batch with the
// other process tests, whose file-local helpers have the same names.
namespace user_tokens_e2e {

using namespace std::chrono_literals;
using namespace sarvind_test;

const std::string kClient = "SVND_ZEPH.demo.client";
const std::string kUser = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// The backend knows a user by the refresh token; its simulator reads the
// user's id from the token's start.
const std::string kStoredRefreshToken = kUser + ":rt-stored-earlier";
const std::string kIssuedToken = "issued-user-token-1";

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

Answer Get(const std::string& path, const std::string& swid) {
    const std::string out = lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR +
                                                  "/sarvind/test/sarvind/served_client.py get 29777 '" + path +
                                                  "' '" + swid + "'");
    Answer answer;
    const std::size_t newline = out.find('\n');
    if (newline != std::string::npos) {
        answer.status = std::atoi(out.substr(0, newline).c_str());
        answer.body = out.substr(newline + 1);
    }
    return answer;
}

std::string User(const std::string& id, const std::string& ssoid) {
    return R"({"id": ")" + id + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + id +
           R"(", "ssoId": ")" + ssoid + R"("})";
}

std::string ActiveUser(const std::string& userId) {
    return R"({"id": "a1", "name": "active", "uri": "/VehicleUserManagement/activeUsers/a1", "user": {"id": ")" +
           userId + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + userId + R"("}})";
}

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

    std::unique_ptr<lumo_test::SimProcess> mTolm;
};

TEST_F(SarvindUserTokensE2ETest, ANewActiveUserGetsPersonalTokensServedToAnAllowedClient) {
    ASSERT_TRUE(StoreRefreshToken(kUser, kStoredRefreshToken));
    mRoad->mBackend->Control().Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": ")" + kIssuedToken +
                                  R"("}}]})");
    StartProgram();
    int status = -1;
    lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                          &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << Log();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list", 60s)) << Log();
    // The stored token has been read, and the client watches the (still
    // empty) users.
    ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: adding user: " + kUser, 60s)) << Log();
    ASSERT_TRUE(WaitLogged("VehicleUserMgmtJorrin: SubscribeUsers update vector size: 0", 60s)) << Log();
    const std::string path = "/tokenmanagement/userTokens?name=oid.p&ssoid=" + kUser;
    // No users list yet: nobody to serve.
    EXPECT_EQ(Get(path, kClient).status, 503);

    // The user appears, then becomes the active user.
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "users", )"
                        R"("element": )" +
                        User("u7", kUser) + "}");
    ASSERT_TRUE(WaitLogged(" UserObjectUpdated: processing", 60s)) << Log();
    mTolm->Control().Ok(R"({"cmd": "element_put", "service": "VehicleUserManagement", "resource": "activeUsers", )"
                        R"("element": )" +
                        ActiveUser("u7") + "}");
    ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: setting active user: " + kUser, 60s)) << Log();

    // The first request finds no token and has it fetched; the token comes
    // from the backend for the stored refresh token and is then served.
    Answer served;
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            served = Get(path, kClient);
            return served.status == 200 && served.Token() == kIssuedToken;
        },
        90s))
        << served.status << " " << served.body << "\n"
        << Log();
    const Poco::JSON::Array::Ptr requests = Poco::JSON::Parser()
                                                .parse(mRoad->mBackend->Control().Ok(R"({"cmd": "token_requests"})"))
                                                .extract<Poco::JSON::Object::Ptr>()
                                                ->getArray("requests");
    ASSERT_TRUE(requests && requests->size() == 1u) << Log();
    const Poco::JSON::Object::Ptr request = requests->getObject(0)->getObject("decoded");
    EXPECT_EQ(request->getValue<int>("grantType"), 1) << "refresh token grant";
    EXPECT_EQ(request->getValue<std::string>("scope"), "scope-p");
    EXPECT_EQ(request->getValue<std::string>("token"), kStoredRefreshToken);

    // A client that is not allowed the OID gets no token.
    const Answer refused = Get(path, "SVND_ZEPH.other.client");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body.find(kIssuedToken), std::string::npos);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(kIssuedToken), std::string::npos);
    EXPECT_EQ(log.find("rt-stored-earlier"), std::string::npos);
    // The refresh token the backend answered with replaced the stored one.
    const std::string stored = lumo_test::RunCommand(StorageProbe() + "read", &status);
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(stored.find(kStoredRefreshToken), std::string::npos) << stored;
    EXPECT_NE(stored.find(kUser + " " + kUser + ":rt-"), std::string::npos) << stored;
}

}  // namespace user_tokens_e2e
