// No secret in the log of a whole run: every identity token, access token and
// refresh token that the simulated peers handed to the program (or that it
// found in its storage) is looked for in every line it logged, as it was
// issued, in hex and in Base64.

#include "SarvindProcessTestSupport.h"

#include "Poco/Base64Encoder.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sarvind_test;

constexpr int kServicePort = 29777;

std::string Base64(const std::string& text) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    encoder.close();
    return out.str();
}

// The "text" values of a control answer's list ("tokens": [...]).
std::vector<std::string> Strings(const std::string& answer) {
    std::vector<std::string> found;
    const std::regex item(R"re("((?:[^"\\]|\\.)*)")re");
    const std::size_t list = answer.find('[');
    if (list == std::string::npos) {
        return found;
    }
    const std::string rest = answer.substr(list, answer.find(']', list) - list);
    for (std::sregex_iterator it(rest.begin(), rest.end(), item), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

class SarvindSecretsE2ETest : public SarvindProcessTest {};

TEST_F(SarvindSecretsE2ETest, NoTokenTheRunMetAppearsInAnyLogLine) {
    // Refresh tokens waiting in the storage from an earlier run.
    ASSERT_TRUE(StoreRefreshTokens("v1"));
    int status = -1;

    StartPeers();
    mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.demo", "scope": "demo-scope", "level": 0}]})");
    lumo_test::SimControl backend("/tmp/http.ctl");
    ASSERT_TRUE(backend.Connect(10s));
    // Short-lived tokens, each one new, so that a renewal is part of the run.
    backend.Ok(R"({"cmd": "defaults", "expiresInSeconds": 12})");
    backend.Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "access-token-1"}},)"
               R"( {"fields": {"accessToken": "access-token-2"}}, {"fields": {"accessToken": "access-token-3"}},)"
               R"( {"fields": {"accessToken": "access-token-4"}}]})");
    std::filesystem::create_directories("/run/permwell");
    std::ofstream("/run/permwell/policy") << "allow demo.client oid.demo\nbind demo.client " << getuid() << "\n";
    WriteConfig("token-expiry-horizon=6\ntoken-expiry-check-period=2\n");
    StartProgram();
    ASSERT_TRUE(WaitLogged("SVNDSecureStorage: Processing command: 1")) << Log();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();

    // Every road a token takes to a client: the REST answer, and the
    // WebSocket subscription that receives the renewed one.
    const std::string demo = std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py ";
    const std::string port = std::to_string(kServicePort);
    std::string out = lumo_test::RunCommand(demo + "wait " + port + " 30", &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << out << Log();
    out = lumo_test::RunCommand(demo + "rest " + port + " SVND_ZEPH.demo.client oid.demo", &status);
    EXPECT_TRUE(ExitedWith(status, 0)) << out;
    out = lumo_test::RunCommand(demo + "renewal " + port + " SVND_ZEPH.demo.client oid.demo 40", &status);
    EXPECT_TRUE(ExitedWith(status, 0)) << out;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();

    std::set<std::string> secrets;
    // The identity token of the connector's daemon.
    const std::string identity = mRoad->mWenra->Control().Ok(R"({"cmd": "token"})");
    std::smatch field;
    ASSERT_TRUE(std::regex_search(identity, field, std::regex(R"re("hex": "([0-9a-f]+)")re"))) << identity;
    const std::string hex = field[1];
    std::string token;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        token.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    secrets.insert(token);
    // Whatever the backend answered.
    const std::vector<std::string> issued = Strings(backend.Ok(R"({"cmd": "issued"})"));
    EXPECT_GE(issued.size(), 2u) << "a token and its renewal";
    secrets.insert(issued.begin(), issued.end());
    // The refresh tokens in the storage: "<user> <token>" a line.
    std::istringstream stored(lumo_test::RunCommand(StorageProbe() + "read", &status));
    ASSERT_TRUE(ExitedWith(status, 0));
    for (std::string user, token; stored >> user >> token;) {
        secrets.insert(token);
    }
    ASSERT_GE(secrets.size(), 3u);

    const std::string log = Log();
    ASSERT_NE(log.find("Sarvind stopped"), std::string::npos) << log;
    for (const auto& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(Hex(secret)), std::string::npos) << secret << " in hex";
        EXPECT_EQ(log.find(Base64(secret)), std::string::npos) << secret << " in Base64";
    }
}

}  // namespace
