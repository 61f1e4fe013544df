// The served services of the running program, through real clients (curl,
// Python's http.client, python3-websockets) with every simulator behind it:
// a missing token is queued, fetched and then served from the cache, a
// subscriber receives the renewed token, every authentication refusal, the
// factory reset and its subscription, and a registry that goes down, comes
// back and forgets the services. No token appears in the log.

#include "SarvindProcessTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sarvind_test;

const std::string kClient = "SVND_ZEPH.demo.client";

struct Answer {
    int status = 0;
    std::string body;
    Poco::JSON::Object::Ptr Json() const {
        try {
            return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
        } catch (const Poco::Exception&) {
            return new Poco::JSON::Object();
        }
    }
    // The first element of a "data" answer, empty when there is none.
    Poco::JSON::Object::Ptr Element() const {
        Poco::JSON::Array::Ptr data = Json()->getArray("data");
        return data && data->size() > 0 ? data->getObject(0) : Poco::JSON::Object::Ptr();
    }
};

class SarvindServedServicesE2ETest : public SarvindProcessTest {
protected:
    void SetUp() override {
        SarvindProcessTest::SetUp();
        StartPeers();
        mOidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0},)"
                                R"( {"oid": "oid.b", "scope": "scope-b", "level": 0}]})");
        mBackend = std::make_unique<lumo_test::SimControl>("/tmp/http.ctl");
        ASSERT_TRUE(mBackend->Connect(10s));
        std::filesystem::create_directories("/run/permwell");
        std::ofstream("/run/permwell/policy") << "allow demo.client oid.a\nallow demo.client FactoryReset\n"
                                              << "bind demo.client " << getuid() << "\n"
                                              << "allow other.client oid.a\nbind other.client " << getuid() + 1
                                              << "\n";
        std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
    }

    void Start(const std::string& extraConfig = "") {
        std::ofstream(kConfigFile) << "backend-socks-oid=" << kBackendOid
                                   << "\nconnection-state-tid=TID_BACKEND\n" << extraConfig;
        StartProgram();
        int status = -1;
        lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                              &status);
        ASSERT_TRUE(ExitedWith(status, 0)) << Log();
        // Token requests are answered 503 until the OID list has come.
        ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list")) << Log();
    }

    static std::string Client() {
        return std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/sarvind/test/sarvind/served_client.py ";
    }

    static Answer Parse(const std::string& out) {
        Answer answer;
        const size_t newline = out.find('\n');
        if (newline == std::string::npos) {
            return answer;
        }
        answer.status = std::atoi(out.substr(0, newline).c_str());
        answer.body = out.substr(newline + 1);
        return answer;
    }

    static Answer Get(const std::string& path, const std::string& swid) {
        return Parse(lumo_test::RunCommand(Client() + "get 29777 '" + path + "' '" + (swid.empty() ? "-" : swid) + "'"));
    }

    static Answer Post(const std::string& path, const std::string& swid, const std::string& body) {
        return Parse(lumo_test::RunCommand(Client() + "post 29777 '" + path + "' '" + (swid.empty() ? "-" : swid) +
                                           "' '" + body + "'"));
    }

    // The first count messages of a subscription (one a line).
    // With until, also ends at the first message that contains it.
    static std::vector<std::string> Subscribe(const std::string& event, const std::string& swid, int count,
                                              int limitSeconds = 60, const std::string& until = "") {
        std::istringstream out(lumo_test::RunCommand(Client() + "subscribe 29777 '" + event + "' '" +
                                                     (swid.empty() ? "-" : swid) + "' " + std::to_string(count) + " " +
                                                     std::to_string(limitSeconds) +
                                                     (until.empty() ? "" : " '" + until + "'")));
        std::vector<std::string> messages;
        for (std::string line; std::getline(out, line);) {
            messages.push_back(line);
        }
        return messages;
    }

    int TokenRequests() {
        const std::string reply = mBackend->Ok(R"({"cmd": "token_requests"})");
        Poco::JSON::Array::Ptr requests =
            Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getArray("requests");
        return requests ? static_cast<int>(requests->size()) : 0;
    }

    std::unique_ptr<lumo_test::SimControl> mBackend;
};

TEST_F(SarvindServedServicesE2ETest, AMissingTokenIsQueuedFetchedAndThenServedFromTheCache) {
    mBackend->Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "issued-token-1"}}]})");
    Start();
    const Answer first = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_TRUE(first.Element()) << first.body;
    EXPECT_EQ(first.Element()->optValue<std::string>("token", ""), "");

    mBackend->Ok(R"({"cmd": "wait_token_requests", "count": 1, "timeout_ms": 60000})");
    Answer served;
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            served = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
            return served.Element() && served.Element()->optValue<std::string>("token", "") == "issued-token-1";
        },
        60s))
        << served.body;
    const Answer again = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    EXPECT_EQ(again.Element()->optValue<std::string>("token", ""), "issued-token-1");
    EXPECT_EQ(TokenRequests(), 1);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(Log().find("issued-token-1"), std::string::npos);
}

TEST_F(SarvindServedServicesE2ETest, EveryAuthenticationRefusalIsAnsweredWithoutAToken) {
    Start();
    struct Case {
        const char* what;
        std::string swid;
        std::string oid;
        int status;
    };
    const std::vector<Case> cases = {
        {"no X-SWID", "", "oid.a", 400},
        {"wrong prefix", "OTHER.demo.client", "oid.a", 403},
        {"FQN not bound to the peer", "SVND_ZEPH.other.client", "oid.a", 403},
        {"OID not allowed", kClient, "oid.b", 403},
    };
    for (const Case& c : cases) {
        const Answer answer = Get("/tokenmanagement/accessTokens?name=" + c.oid, c.swid);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.Json()->optValue<std::string>("status", ""), "error") << c.what;
    }
    EXPECT_EQ(TokenRequests(), 0);
}

TEST_F(SarvindServedServicesE2ETest, ASubscriberReceivesTheRenewedTokenAndStrangersAreRefused) {
    mBackend->Ok(R"({"cmd": "defaults", "expiresInSeconds": 12})");
    mBackend->Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "issued-token-1"}},)"
                 R"( {"fields": {"accessToken": "issued-token-2"}}]})");
    Start("token-expiry-horizon=6\ntoken-expiry-check-period=2\n");
    const Answer element = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_TRUE(element.Element()) << element.body;
    const std::string event = "/tokenmanagement/accessTokens/" + element.Element()->getValue<std::string>("id");

    const std::vector<std::string> refused = Subscribe(event, "SVND_ZEPH.other.client", 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("403"), std::string::npos) << refused[0];

    // Updates until the renewed token arrives: the fetched one, the token
    // emptied while it is renewed, then the renewed one before the first
    // expires.
    const std::vector<std::string> updates = Subscribe(event, kClient, 10, 90, "issued-token-2");
    std::string all;
    for (const std::string& update : updates) {
        all += update + "\n";
    }
    EXPECT_NE(all.find("issued-token-2"), std::string::npos) << all;

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(Log().find("issued-token-"), std::string::npos);
}

TEST_F(SarvindServedServicesE2ETest, FactoryResetIsShownToAllAndAskedForAndHeardOnlyByAllowedClients) {
    Start();
    const Answer state = Get("/FactoryReset/resets", "");
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(Post("/FactoryReset/resets", "SVND_ZEPH.other.client", R"({"isFactoryDefault": true})").status, 403);
    EXPECT_EQ(Post("/FactoryReset/resets", "", R"({"isFactoryDefault": true})").status, 400);

    const std::vector<std::string> refused = Subscribe("/FactoryReset/resets", "SVND_ZEPH.other.client", 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("403"), std::string::npos) << refused[0];
    const std::vector<std::string> accepted = Subscribe("/FactoryReset/resets", kClient, 1);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].find("\"error\""), std::string::npos) << accepted[0];

    const Answer reset = Post("/FactoryReset/resets", kClient, R"({"isFactoryDefault": true})");
    EXPECT_EQ(reset.status, 202) << reset.body;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

TEST_F(SarvindServedServicesE2ETest, ARegistryThatGoesDownAndForgetsTheServicesGetsThemAgain) {
    Start();
    auto entries = [this] {
        return Poco::JSON::Parser()
            .parse(mRegistry->Control().Ok(R"({"cmd": "status"})"))
            .extract<Poco::JSON::Object::Ptr>()
            ->getValue<int>("entries");
    };
    ASSERT_TRUE(lumo_test::WaitFor([&] { return entries() == 3; }, 60s)) << Log();
    mRegistry->Control().Ok(R"({"cmd": "listen", "on": false})");
    ASSERT_TRUE(WaitLogged("ServiceRegistry not reachable", 120s)) << Log();
    mRegistry->Control().Ok(R"({"cmd": "clear"})");
    mRegistry->Control().Ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(WaitLogged("Registering SVND again", 120s)) << Log();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return entries() == 3; }, 60s)) << Log();
    EXPECT_EQ(Get("/tokenmanagement/accessTokens?name=oid.a", kClient).status, 200);
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(entries(), 0);
}

// A subscription whose data cannot be loaded is refused at once; nothing of
// it is left to retry and log. 200 of them on one connection; the log lines
// they leave are printed as a figure, and none come in the 15 s after the
// last answer beyond the service's own.
TEST_F(SarvindServedServicesE2ETest, SubscriptionsWhoseDataCannotBeLoadedAreRefusedAndLeaveTheLogQuiet) {
    mBackend->Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "issued-token-1"}}]})");
    Start();
    const Answer element = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_TRUE(element.Element()) << element.body;
    const std::string event = "/tokenmanagement/accessTokens/" + element.Element()->getValue<std::string>("id") + "?n=1";
    const std::size_t logBefore = Log().size();
    const std::string out = lumo_test::RunPython(R"(
import asyncio, json, time
import websockets

async def main():
    async with websockets.connect("ws://[::1]:29777/tokenmanagement", extra_headers={"X-SWID": ")" + kClient +
                                                 R"("}, open_timeout=20) as ws:
        for _ in range(200):
            await ws.send(json.dumps({"type": "subscribe", "event": ")" + event + R"("}))
        answers = [json.loads(await asyncio.wait_for(ws.recv(), 60)) for _ in range(200)]
        print("refused", sum(1 for a in answers if a.get("code") == 404), flush=True)
        print("acknowledged", sum(1 for a in answers if a.get("status") == "ok"), flush=True)
        answered = open(")" + std::string(kLogFile) + R"(", "rb").read().count(b"\n")
        deadline = time.monotonic() + 15
        later = 0
        while time.monotonic() < deadline:
            try:
                await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
                later += 1
            except asyncio.TimeoutError:
                break
        print("later", later, flush=True)
        print("window", open(")" + std::string(kLogFile) + R"(", "rb").read().count(b"\n") - answered, flush=True)

asyncio.run(main())
)");
    const std::string written = Log().substr(logBefore);
    const int lines = CountOf(written, "\n");
    std::printf("200 subscriptions that cannot load: %d log lines from the first subscribe to 15 s after the "
                "last answer\n%s",
                lines, out.c_str());
    EXPECT_NE(out.find("refused 200"), std::string::npos) << out;
    EXPECT_NE(out.find("later 0"), std::string::npos) << out;
    // The lines of each subscribe and its refusal, and nothing afterwards.
    EXPECT_LT(lines, 200 * 20) << written.substr(0, 6000);
    // The service's own periodic lines may fall in the window; a retry of
    // 200 subscriptions would write thousands.
    const std::size_t window = out.find("window ");
    ASSERT_NE(window, std::string::npos) << out;
    EXPECT_LT(std::atoi(out.c_str() + window + 7), 20) << out;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

}  // namespace
