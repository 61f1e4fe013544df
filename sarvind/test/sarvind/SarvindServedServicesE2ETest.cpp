// The served services of the running program, through real clients (curl,
// Python's http.client, python3-websockets) with every simulator behind it:
// a missing token is queued, fetched and then served from the cache, a
// subscriber receives the renewed token, every authentication refusal, the
// factory reset and its subscription, and a registry that goes down, comes
// back and forgets the services. No token appears in the log. And what the
// served services' web servers owe every client: an idle subscriber costs no
// CPU, the port is the service's alone, a refused body ends its connection,
// and a connection from the same source to another port is a client of its
// own.

#include "SarvindProcessTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

    // A GET whose request target and "X-SWID" may hold any bytes.
    static Answer RawGet(const std::string& target, const std::string& swid) {
        return Parse(lumo_test::RunCommand(Client() + "rawget 29777 " + Hex(target) + " " + Hex(swid)));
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
    constexpr int kLifetimeMs = 16000;
    mBackend->Ok(R"({"cmd": "defaults", "expiresInSeconds": 16})");
    mBackend->Ok(R"({"cmd": "script", "answers": [{"fields": {"accessToken": "issued-token-1"}},)"
                 R"( {"fields": {"accessToken": "issued-token-2"}}]})");
    Start("token-expiry-horizon=8\ntoken-expiry-check-period=2\n");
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
    const long receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    std::string all;
    for (const std::string& update : updates) {
        all += update + "\n";
    }
    EXPECT_NE(all.find("issued-token-2"), std::string::npos) << all;
    // The backend's clock is this one (both monotonic): the first token was
    // issued after its request arrived, and the renewed one has reached the
    // subscriber before that token's lifetime ran out.
    const Poco::JSON::Array::Ptr requests = Poco::JSON::Parser()
                                                .parse(mBackend->Ok(R"({"cmd": "token_requests"})"))
                                                .extract<Poco::JSON::Object::Ptr>()
                                                ->getArray("requests");
    ASSERT_TRUE(requests && requests->size() >= 2);
    EXPECT_LT(receivedMs - requests->getObject(0)->getValue<long>("at_ms"), kLifetimeMs);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(Log().find("issued-token-"), std::string::npos);
}

// A subscriber of a token that is still missing is let in, has the token
// asked for and receives it, while other clients GET the same token side by
// side: the subscription waits for the message worker, the GETs read beside
// it, and neither holds the other up.
TEST_F(SarvindServedServicesE2ETest, ASubscriberOfAMissingTokenReceivesItWhileGetsOfItGoOn) {
    // The first answer comes late enough for the subscription to come while
    // the token is missing. Every answer carries the same token (the
    // simulator's own for the scope): should the first come after the
    // service's wait for it has run out (a busy machine) and the service
    // ask again, the answer it takes still holds that token.
    const std::string token = "at-scope-a";
    mBackend->Ok(R"({"cmd": "script", "answers": [{"delay_ms": 2000}]})");
    Start();
    const Answer element = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_TRUE(element.Element()) << element.body;
    EXPECT_EQ(element.Element()->optValue<std::string>("token", ""), "");
    const std::string event = "/tokenmanagement/accessTokens/" + element.Element()->getValue<std::string>("id");

    std::atomic<bool> subscribed{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {
            while (!subscribed.load()) {
                const Answer answer = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
                ++(answer.status == 200 && answer.Element() ? answered : failed);
            }
        });
    }
    const std::vector<std::string> updates = Subscribe(event, kClient, 10, 60, token);
    subscribed = true;
    for (std::thread& client : clients) {
        client.join();
    }
    std::string all;
    for (const std::string& update : updates) {
        all += update + "\n";
    }
    EXPECT_NE(all.find(token), std::string::npos) << all;
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(failed.load(), 0);

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(Log().find(token), std::string::npos);
}

// Text a client chooses (the query, decoded, and "X-SWID", with line breaks,
// terminal escapes and other control bytes) reaches the log escaped, one
// line per log call, whether the client is a stranger or a known one.
TEST_F(SarvindServedServicesE2ETest, ClientTextCannotBreakOrForgeALogLine) {
    Start();
    const std::string stamp = "2026-01-01T00:00:00.000000Z";
    const std::string forged = "%0D%0A" + stamp + "%20LUMO%20SVND%20error%20FORGED%1B%5B31m";
    struct Case {
        const char* what;
        std::string target;
        std::string swid;
    };
    const std::vector<Case> cases = {
        {"stranger", "/tokenmanagement/accessTokens?name=oid.a" + forged, "SVND_ZEPH.other.client\x1b[2J\x01\x7f"},
        {"known client", "/tokenmanagement/accessTokens?name=oid.a" + forged, kClient},
        {"user tokens", "/tokenmanagement/userTokens?name=oid.a" + forged + "&ssoid=u" + forged, kClient},
        {"raw bytes in the request target", "/tokenmanagement/accessTokens?name=oid.a\x1b[2J\x01", kClient},
        {"folded X-SWID", "/tokenmanagement/accessTokens?name=oid.a", kClient + "\r\n " + stamp + " FORGED"},
    };
    for (const Case& c : cases) {
        const Answer answer = RawGet(c.target, c.swid);
        EXPECT_NE(answer.status, 200) << c.what << ": " << answer.body;
    }
    // The last request has been logged once its answer came; the escaped
    // query shows that the client's text did reach the log.
    EXPECT_TRUE(WaitLogged("\\x0d\\x0a" + stamp + " LUMO SVND error FORGED\\x1b[31m")) << Log();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();

    std::istringstream log(Log());
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_NE(line.rfind(stamp, 0), 0U) << "forged line: " << line;
        for (const char byte : line) {
            const unsigned char code = static_cast<unsigned char>(byte);
            ASSERT_FALSE(code < 0x20 || code == 0x7f) << "raw control byte " << int(code) << " in: " << line;
        }
    }
    EXPECT_GT(lines, 0);
}

// What a WebSocket client sends (an event whose query holds a line break, a
// "type" holding one, a refused subscribe with one in its query, an
// unsubscribe) reaches the log escaped, one line per log call: from a client
// that names itself and from strangers, whose lines are written before
// anyone is identified.
TEST_F(SarvindServedServicesE2ETest, WebSocketClientTextCannotBreakOrForgeALogLine) {
    Start();
    const std::string stamp = "2026-01-01T00:00:00.000000Z LUMO SVND error FORGED";
    lumo_test::TempDirectory scripts("ws-forger");
    const std::string script = scripts.Path() + "/forge.py";
    std::ofstream(script) << R"(
import asyncio, json, sys
import websockets

who, swid = sys.argv[1], sys.argv[2]
headers = {"X-SWID": swid} if swid != "-" else {}
planted = "a\r\n)" << stamp << R"(-" + who + "\x1b[31m\x01\x7f\x1b]0;title\x07"

async def exchange(service, message):
    async with websockets.connect("ws://[::1]:29777/" + service, extra_headers=headers,
                                  open_timeout=20) as ws:
        await ws.send(json.dumps(message))
        answer = await asyncio.wait_for(ws.recv(), 30)
        print(who, service, answer.replace("\n", " ")[:160], flush=True)

async def main():
    await exchange("FactoryReset", {"type": "subscribe", "event": "/FactoryReset/resets?x=" + planted})
    await exchange("tokenmanagement",
                   {"type": "subscribe", "event": "/tokenmanagement/accessTokens/unknown?x=" + planted})
    await exchange("tokenmanagement", {"type": "subscribe\n" + planted, "event": "/tokenmanagement/accessTokens"})
    await exchange("FactoryReset", {"type": "unsubscribe", "event": "/FactoryReset/resets?x=" + planted})

asyncio.run(main())
)";
    // All run under this uid: a client of another uid is one whose
    // "X-SWID" names an identity bound to another uid, or one that sends
    // none and so is never identified.
    struct Client {
        const char* who;
        std::string swid;
    };
    const std::vector<Client> clients = {
        {"known", kClient}, {"anonymous", "-"}, {"stranger", "SVND_ZEPH.other.client"}};
    for (const Client& client : clients) {
        int status = -1;
        const std::string out = lumo_test::RunCommand(
            std::string(LUMO_PYTHON3) + " " + script + " " + client.who + " '" + client.swid + "' 2>&1", &status);
        EXPECT_TRUE(ExitedWith(status, 0)) << client.who << ": " << out;
        EXPECT_EQ(CountOf(out, "\n"), 4) << out;
        // The client's text did reach the log: escaped, inside a line.
        EXPECT_TRUE(WaitLogged("a\\x0d\\x0a" + stamp + "-" + client.who + "\\x1b[31m\\x01\\x7f\\x1b]0;title\\x07"))
            << client.who << "\n" << Log();
    }
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();

    std::istringstream log(Log());
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_NE(line.rfind(stamp, 0), 0U) << "forged line: " << line;
        const std::size_t planted = line.find(stamp);
        if (planted != std::string::npos) {
            EXPECT_TRUE(planted >= 4 && line.compare(planted - 4, 4, "\\x0a") == 0)
                << "planted text not behind its escaped line break: " << line;
        }
        for (const char byte : line) {
            const unsigned char code = static_cast<unsigned char>(byte);
            ASSERT_FALSE(code < 0x20 || code == 0x7f) << "raw control byte " << int(code) << " in: " << line;
        }
    }
    EXPECT_GT(lines, 0);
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

// CPU time (user and system) of all threads of a process so far.
std::chrono::milliseconds CpuTimeOf(int pid) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A subscriber that has its answer and waits costs the service next to no
// CPU (the reactor used to poll the connection for writability without
// pause), and the next update still reaches it.
TEST_F(SarvindServedServicesE2ETest, AnIdleSubscriberCostsTheServiceNoCpuAndStillGetsItsUpdate) {
    Start();
    lumo_test::TempDirectory marks("idle-subscriber");
    const std::string answered = marks.Path() + "/answered";
    std::string output;
    std::thread subscriber([&] {
        output = lumo_test::RunPython(R"(
import asyncio, json, websockets
async def main():
    async with websockets.connect("ws://[::1]:29777/FactoryReset", extra_headers={"X-SWID": ")" + kClient +
                                      R"("}, open_timeout=20, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "subscribe", "event": "/FactoryReset/resets"}))
        first = await asyncio.wait_for(ws.recv(), 60)
        print("error" not in json.loads(first).get("status", ""), flush=True)
        open(")" + answered + R"(", "w").close()
        second = await asyncio.wait_for(ws.recv(), 120)
        print("isFactoryDefault" in second, flush=True)
asyncio.run(main())
)");
    });
    const bool subscribed = lumo_test::WaitFor([&] { return std::filesystem::exists(answered); }, 60s);
    std::chrono::milliseconds cpu{0};
    std::chrono::milliseconds wall{0};
    if (subscribed) {
        const auto wallStart = std::chrono::steady_clock::now();
        const auto cpuStart = CpuTimeOf(mProgram->Pid());
        std::this_thread::sleep_for(3s);  // the window measured, not a wait for something
        cpu = CpuTimeOf(mProgram->Pid()) - cpuStart;
        wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallStart);
    }
    const Answer reset = Post("/FactoryReset/resets", kClient, R"({"isFactoryDefault": true})");
    subscriber.join();
    ASSERT_TRUE(subscribed) << output << Log();
    EXPECT_EQ(reset.status, 202) << reset.body;
    EXPECT_EQ(output, "True\nTrue\n");
    std::cout << "[ figures  ] sarvind with one idle subscriber: " << cpu.count() << " ms CPU in " << wall.count()
              << " ms" << std::endl;
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own background thread spends CPU in the process.
    EXPECT_LT(cpu.count() * 100, wall.count() * 10) << cpu.count() << " ms CPU in " << wall.count() << " ms";
#endif
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// Another process of the same user (a stale second instance) cannot bind the
// service's port beside it, however it asks, so it gets none of the
// connections; the services that share the port share its one server.
TEST_F(SarvindServedServicesE2ETest, TheServicePortCannotBeBoundAgainWhileTheServiceRuns) {
    Start();
    EXPECT_EQ(lumo_test::RunPython(R"(
import errno, socket
for options in ((socket.SO_REUSEADDR,), (socket.SO_REUSEADDR, socket.SO_REUSEPORT)):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    for option in options:
        s.setsockopt(socket.SOL_SOCKET, option, 1)
    try:
        s.bind(("::1", 29777))
        s.listen(8)
        print("bound")
    except OSError as error:
        print(errno.errorcode[error.errno])
    s.close()
)"),
              "EADDRINUSE\nEADDRINUSE\n");
    EXPECT_EQ(Get("/FactoryReset/resets", "").status, 200);
    EXPECT_EQ(Get("/tokenmanagement/accessTokens?name=oid.a", kClient).status, 200);
    EXPECT_EQ(Log().find("Unable to start server"), std::string::npos) << Log();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A body refused for its size before it was read to its end (an endless
// chunked one) ends its connection after the 413: its rest is not parsed as
// a request of its own.
TEST_F(SarvindServedServicesE2ETest, ARefusedEndlessBodyEndsItsConnectionAfterThe413) {
    Start();
    const std::string output = lumo_test::RunPython(R"(
import socket, threading
def exchange(head, feed):
    s = socket.create_connection(("::1", 29777), timeout=30)
    s.sendall(head)
    stop = threading.Event()
    def sender():
        try:
            while not stop.is_set() and feed(s):
                pass
        except OSError:
            pass
    writer = threading.Thread(target=sender)
    writer.start()
    answer = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    except ConnectionResetError:
        pass
    except socket.timeout:
        answer += b"\r\n<still open>"
    stop.set()
    s.close()
    writer.join()
    print(" | ".join(l.decode() for l in answer.split(b"\r\n") if l.startswith(b"HTTP/1.1 ") or l == b"<still open>"))
chunk = b"10000\r\n" + b"}" * 0x10000 + b"\r\n"
exchange(b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nX-SWID: )" + kClient +
                                                    R"(\r\nTransfer-Encoding: chunked\r\n\r\n",
         lambda s: s.sendall(chunk) is None)
# A body announced over the cap that carries requests of its own.
body = b"GET /FactoryReset/resets HTTP/1.1\r\nHost: x\r\n\r\n" * 40000
sent = []
def once(s):
    if not sent:
        sent.append(1)
        s.sendall(body)
    return False
exchange(b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body), once)
# A chunk announced beyond the cap, refused before any of its data is read,
# whose data is a whole request of its own.
inner = b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nX-SWID: )" + kClient +
                                                    R"(\r\nContent-Length: 0\r\n\r\n"
exchange(b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nX-SWID: )" + kClient +
                                                    R"(\r\nTransfer-Encoding: chunked\r\n\r\n",
         lambda s: s.sendall(b"ffffffff\r\nX" + inner))
)");
    EXPECT_EQ(output, "HTTP/1.1 413 Request Entity Too Large\nHTTP/1.1 413 Request Entity Too Large\n"
                      "HTTP/1.1 413 Request Entity Too Large\n");
    EXPECT_EQ(Get("/FactoryReset/resets", "").status, 200);
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// With the services on two ports, a local process that connects to the
// second port from the source address and port of a client's connection to
// the first (Linux hands the same source port out towards another port) is
// a client of its own: it does not inherit the client's declared software
// id and attested owner, and its close leaves the client's connection known.
TEST_F(SarvindServedServicesE2ETest, AConnectionFromTheSameSourceToAnotherPortIsNotTheClientItFollows) {
    Start("factory-reset-listen-port=29778\n");
    ASSERT_TRUE(lumo_test::WaitFor([] { return lumo_test::CanConnect("::1", 29778); }, 60s)) << Log();
    const std::string output = lumo_test::RunPython(R"(
import http.client, json, socket
def connect(port, source):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1", source))
    s.connect(("::1", port))
    c = http.client.HTTPConnection("::1", port, timeout=30)
    c.sock = s
    return c, s.getsockname()[1]
def ask(c, headers={}):
    c.request("GET", "/tokenmanagement/accessTokens?name=oid.a", headers=headers)
    r = c.getresponse()
    r.read()
    return r.status
client, source = connect(29777, 0)
print(ask(client, {"X-SWID": ")" + kClient + R"("}))
follower, same = connect(29778, source)
print(same == source, ask(follower))
follower.close()
print(ask(client))
)");
    EXPECT_EQ(output, "200\nTrue 400\n200\n") << Log();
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
import asyncio, datetime, json, time
import websockets

async def main():
    async with websockets.connect("ws://[::1]:29777/tokenmanagement", extra_headers={"X-SWID": ")" + kClient +
                                                 R"("}, open_timeout=20) as ws:
        for _ in range(200):
            await ws.send(json.dumps({"type": "subscribe", "event": ")" + event + R"("}))
        answers = [json.loads(await asyncio.wait_for(ws.recv(), 60)) for _ in range(200)]
        print("refused", sum(1 for a in answers if a.get("code") == 404), flush=True)
        print("acknowledged", sum(1 for a in answers if a.get("status") == "ok"), flush=True)
        # The window is told by each line's time stamp (the time of its log
        # call), not by where the file ended at this moment: lines logged
        # before the last answer may still be on their way to the file.
        answered = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ").encode()
        deadline = time.monotonic() + 15
        later = 0
        while time.monotonic() < deadline:
            try:
                await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
                later += 1
            except asyncio.TimeoutError:
                break
        print("later", later, flush=True)
        # The user-management client's own lines (it retries the Tolm
        # registry, which this fixture does not serve) are not the
        # subscriptions' doing.
        window = [l for l in open(")" + std::string(kLogFile) + R"(", "rb").read().splitlines() if l[:27] >= answered]
        print("window", sum(1 for l in window if b"VUM:" not in l), flush=True)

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

// A subscription that is refused starts no backend work, not even for a
// token that is missing: 200 subscribes of an element whose token the
// backend failed to give, each refused (its data cannot be loaded), leave
// the backend without a request and the log without a "requesting" line.
TEST_F(SarvindServedServicesE2ETest, ARefusedSubscriptionOfAMissingTokenAsksTheBackendForNothing) {
    // An error that ends the request at its first answer and is not
    // persistent: the token stays missing, and a subscription that was
    // accepted would ask for it again.
    mBackend->Ok(R"({"cmd": "script", "answers": [{"status": 403, "reason": "Forbidden", "error": {"errorCode": 1,)"
                 R"( "errorDescription": "down", "transactionID": "t1"}}]})");
    Start();
    const Answer element = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_TRUE(element.Element()) << element.status << " " << element.body;
    // The request of the GET has had its answer: nothing of it is under way.
    ASSERT_TRUE(WaitLogged("Attempt number: 1 for token request failed with status: 403")) << Log();
    const int requestsBefore = TokenRequests();
    ASSERT_EQ(requestsBefore, 1);
    const std::string event =
        "/tokenmanagement/accessTokens/" + element.Element()->getValue<std::string>("id") + "?n=1";
    const std::size_t logBefore = Log().size();
    const std::string out = lumo_test::RunPython(R"(
import asyncio, json
import websockets

async def main():
    async with websockets.connect("ws://[::1]:29777/tokenmanagement", extra_headers={"X-SWID": ")" + kClient +
                                                 R"("}, open_timeout=20) as ws:
        for _ in range(200):
            await ws.send(json.dumps({"type": "subscribe", "event": ")" + event + R"("}))
        answers = [json.loads(await asyncio.wait_for(ws.recv(), 60)) for _ in range(200)]
        print("refused", sum(1 for a in answers if a.get("code") == 404), flush=True)

asyncio.run(main())
)");
    EXPECT_NE(out.find("refused 200"), std::string::npos) << out;
    // A request started by a subscribe would have reached the backend by the
    // time the service stopped.
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    const std::string written = Log().substr(logBefore);
    EXPECT_EQ(CountOf(written, "requesting new from backend"), 0) << written.substr(0, 6000);
    EXPECT_EQ(TokenRequests() - requestsBefore, 0) << "token requests caused by the refused subscriptions";
}

// The protobuf runtime's complaint about a backend answer whose string field
// holds invalid UTF-8 is a line of the service's log, in its format, and
// nothing of the runtime's own output reaches stderr.
TEST_F(SarvindServedServicesE2ETest, TheRuntimesComplaintAboutABackendAnswerIsALineOfTheLog) {
    mBackend->Ok(R"({"cmd": "script", "answers": [{"fields": {"ssoid_hex": "c328"}}, {"fields": {"ssoid_hex": "c328"}},)"
                 R"( {"fields": {"ssoid_hex": "c328"}}]})");
    Start();
    const Answer element = Get("/tokenmanagement/accessTokens?name=oid.a", kClient);
    ASSERT_TRUE(element.Element()) << element.status << " " << element.body;
    // Either form of the complaint names the field.
    ASSERT_TRUE(WaitLogged("TokenResponse.ssoid")) << Log();
    const std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("\n[0-9T:.-]+Z LUMO SVND error libprotobuf [^\n]+:[0-9]+: [^\n]*"
                                                  "'domain\\.backend\\.oauth_v2\\.proto\\.TokenResponse\\.ssoid'"
                                                  "[^\n]*invalid UTF-8")))
        << log;
    EXPECT_EQ(log.find("[libprotobuf"), std::string::npos) << log;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// The well-behaved client: each once, on a fresh connection, a WebSocket
// subscribe, a GET and a POST; prints "<worst> subscribe <s> get <status> <s>
// post <status> <s>", or what went wrong. Gives up after 40 s.
const char* const kWellBehaved = R"(
import asyncio, http.client, json, socket, time, websockets
def ask(method, body=None):
    start = time.time()
    c = http.client.HTTPConnection("::1", 29777, timeout=40)
    c.request(method, "/FactoryReset/resets", body=body, headers={"X-SWID": "well.behaved"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, time.time() - start
async def subscribe():
    start = time.time()
    async with websockets.connect("ws://[::1]:29777/FactoryReset", extra_headers={"X-SWID": "well.behaved"},
                                  open_timeout=40, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "subscribe", "event": "/FactoryReset/resets"}))
        await asyncio.wait_for(ws.recv(), 40)
    return time.time() - start
try:
    ws = asyncio.run(subscribe())
    get = ask("GET")
    post = ask("POST", json.dumps({"isFactoryDefault": False}))
    print("%.2f subscribe %.2f get %d %.2f post %d %.2f" % (max(ws, get[1], post[1]), ws, get[0], get[1], post[0],
                                                             post[1]))
except Exception as error:
    print("failed", type(error).__name__, error)
)";

double WorstOf(const std::string& answer) {
    std::istringstream fields(answer);
    double seconds = 1e9;
    fields >> seconds;
    return fields ? seconds : 1e9;
}

// An application that sends its requests' bodies slowly, or leaves one
// without a length open, one load at a time; beside it a well-behaved client
// is answered within a bound taken from its own round trip without the load.
// (All run under this uid.) Each hostile script
// creates STARTED once its load is under way and stops once STOP exists;
// ANSWERED holds what the service answered its requests.
TEST_F(SarvindServedServicesE2ETest, ARequestBodyThatComesSlowlyHoldsOnlyItsOwnConnection) {
    Start();
    struct Row {
        const char* name;
        std::string script;
        // Whether the hostile request must have been refused on its own
        // connection (408) before the row ends.
        bool refused = false;
    };
    const std::string common = R"(
import os, socket, sys, threading, time
def post(head):
    s = socket.create_connection(("::1", 29777), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(head)
    return s
def answer_of(s):
    try:
        s.settimeout(0)
        data = s.recv(4096)
        return data.split(b"\r\n")[0].decode() if data else "closed"
    except BlockingIOError:
        return None
    except OSError as error:
        return type(error).__name__
def drip(sockets, byte=b"x"):
    answered = {}
    while not os.path.exists(STOP) and len(answered) < len(sockets):
        for i, s in enumerate(sockets):
            if i in answered:
                continue
            got = answer_of(s)
            if got is not None:
                answered[i] = got
                continue
            try:
                s.setblocking(True)
                if byte:
                    s.sendall(byte)
            except OSError as error:
                answered[i] = type(error).__name__
        time.sleep(0.5)
    with open(ANSWERED, "w") as f:
        f.write(" | ".join(sorted(set(answered.values()))))
DRIPPING = b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"
UNFRAMED = b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n{"
)";
    const std::vector<Row> rows = {
        {"a POST body that drips", R"(
s = post(DRIPPING)
open(STARTED, "w").close()
drip([s])
)",
         true},
        {"a POST without a length left open", R"(
s = post(UNFRAMED)
open(STARTED, "w").close()
drip([s], b"")
)",
         true},
        {"five such connections", R"(
sockets = [post(DRIPPING) for i in range(3)] + [post(UNFRAMED) for i in range(2)]
open(STARTED, "w").close()
drip(sockets)
)"},
    };
    // The client's round trip without any load, measured now on this
    // machine in this build: the bound is taken from it.
    double control = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string answer = lumo_test::RunPython(kWellBehaved);
        ASSERT_LT(WorstOf(answer), 40) << answer << Log();
        control = std::max(control, WorstOf(answer));
    }
    // About a second on an idle machine; room for a loaded one and for the
    // slowest build. A client held by another's request waited for as long
    // as that request lasted (18 s and more).
    const double bound = 3.0 + 4 * control;
    std::cout << "[ figures  ] well-behaved client without load: " << control << " s; bound " << bound << " s"
              << std::endl;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumo_test::TempDirectory marks("hostile-application");
        const std::string started = marks.Path() + "/started";
        const std::string stop = marks.Path() + "/stop";
        const std::string answered = marks.Path() + "/answered";
        std::string all;
        std::thread hostile([&] {
            all = lumo_test::RunPython("STARTED = \"" + started + "\"\nSTOP = \"" + stop + "\"\nANSWERED = \"" +
                                       answered + "\"\n" + common + row.script);
        });
        const bool underWay = lumo_test::WaitFor([&] { return std::filesystem::exists(started); }, 60s);
        const std::string answer = underWay ? lumo_test::RunPython(kWellBehaved) : "load never started";
        if (row.refused) {
            EXPECT_TRUE(lumo_test::WaitFor([&] { return std::filesystem::exists(answered); }, 60s));
        }
        std::ofstream(stop).close();
        hostile.join();
        const std::string refusal = ReadFile(answered);
        std::cout << "[ figures  ] " << row.name << ": " << answer.substr(0, answer.find('\n')) << " (hostile: "
                  << refusal << ")" << std::endl;
        EXPECT_LT(WorstOf(answer), bound) << answer << all;
        EXPECT_NE(answer.find(" get 200 "), std::string::npos) << answer;
        if (row.refused) {
            EXPECT_EQ(refusal.rfind("HTTP/1.1 408 ", 0), 0u) << refusal << all;
        }
    }
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// The program's connections on the served port (its listening socket not
// counted), from the kernel's socket tables and its descriptors.
int ServedConnectionsOf(int pid) {
    std::set<std::string> served;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 29777 is 7451 in the table's hexadecimal.
            if (local.size() > 5 && local.substr(local.size() - 5) == ":7451" && state != "0A") {
                served.insert("socket:[" + inode + "]");
            }
        }
    }
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), unreadable);
        if (!unreadable && served.count(target.string()) != 0) {
            ++count;
        }
    }
    return count;
}

// What a hoarding program says and what the service held for it.
struct Hoard {
    std::string said;
    int held = 0;
};

// Runs a program that holds its share of connections (50, each answered),
// then hides, Python that may keep further sockets in "hidden" and put its
// own words in "said", then opens one connection more, which must be
// refused beyond the share: once it is, every earlier one has been taken
// (they are taken in turn). Counts the service's connections while the
// program still holds its sockets. It prints "<answered> <last refused>"
// and said.
Hoard HoardThen(int pid, const std::string& hides) {
    Hoard hoard;
    std::thread program([&] {
        hoard.said = lumo_test::RunPython(R"(
import os, socket, struct, time
ask = b"GET /FactoryReset/resets HTTP/1.1\r\nHost: x\r\n\r\n"
def answered(s):
    try:
        s.sendall(ask)
        return s.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False
plain = [socket.create_connection(("::1", 29777), timeout=20) for i in range(50)]
shown = sum(answered(s) for s in plain)
hidden = []
said = ""
)" + hides + R"(
last = socket.create_connection(("::1", 29777), timeout=20)
refused = not answered(last)
open("/tmp/hoard-ready", "w").close()
while not os.path.exists("/tmp/hoard-stop"):
    time.sleep(0.05)
print(shown, refused, said)
)");
    });
    EXPECT_TRUE(lumo_test::WaitFor([] { return std::filesystem::exists("/tmp/hoard-ready"); }, 120s));
    hoard.held = ServedConnectionsOf(pid);
    std::ofstream("/tmp/hoard-stop");
    program.join();
    return hoard;
}

// A program that holds its share of connections and then binds each further
// socket, right after its connect, to a device index no device has (no
// privilege needed; such a socket can no longer talk, but its connection
// would be held): its owner is found by no question, and a living
// connection of this machine whose owner is not found is refused, so none
// is held as an unnamed peer's.
TEST_F(SarvindServedServicesE2ETest, AProgramThatBindsItsSocketsToAnAbsentDeviceHoldsNoMoreThanItsShare) {
    Start();
    const Hoard hoard = HoardThen(mProgram->Pid(), R"(
for i in range(50):
    s = socket.create_connection(("::1", 29777), timeout=20)
    s.setsockopt(socket.SOL_SOCKET, 62, struct.pack("i", 9999))  # SO_BINDTOIFINDEX
    hidden.append(s)
)");
    EXPECT_EQ(hoard.said, "50 True \n");
    EXPECT_EQ(hoard.held, 50) << "connections held for the program";
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A closed client's leftover socket never admits a hidden living one, and
// every ordinary local client is still served. The ordinary ones: plain,
// half-closed after its request, from a fixed source port, bound to the
// loopback device, and one whose socket its parent passed to a child and
// closed. Then a program holds its share of connections and tries the
// hiding trick: socket A, bound to the loopback device, connects and
// closes; its leftover (held by no process, bound to the loopback device)
// keeps the addresses and ports; socket B, bound to no device, connects
// with the same ones (its first SYN resets the service's end of A's
// connection) and binds itself to an index no device has. B's accept finds
// only A's leftover: admitted as unnamed, B would be held beyond the
// program's share. A try counts once A's leftover still waits after B has
// hidden (the service may close its end of A first, and A's leftover then
// ends); the program tries until five have counted, since the service may
// also take B before it has hidden (and then names it, beyond its share).
// A last connection, refused beyond the share, shows that every earlier
// one has been taken.
TEST_F(SarvindServedServicesE2ETest, AClosedClientsLeftoverNeverAdmitsAHiddenLivingConnection) {
    Start();
    const std::string ordinary = lumo_test::RunPython(R"(
import os, socket
ask = b"GET /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
def served(s, halfClose=False):
    try:
        s.sendall(ask)
        if halfClose:
            s.shutdown(socket.SHUT_WR)
        return s.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False
    finally:
        s.close()
def fresh():
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(20)
    return s
plain = socket.create_connection(("::1", 29777), timeout=20)
halfClosed = socket.create_connection(("::1", 29777), timeout=20)
probe = fresh()
probe.bind(("::1", 0))
fixedPort = probe.getsockname()[1]
probe.close()
fixed = fresh()
fixed.bind(("::1", fixedPort))
fixed.connect(("::1", 29777))
onLoopback = fresh()
onLoopback.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
onLoopback.connect(("::1", 29777))
passed = socket.create_connection(("::1", 29777), timeout=20)
child = os.fork()
if child == 0:
    os._exit(0 if served(passed) else 1)
passed.close()
print("plain", served(plain))
print("half-closed", served(halfClosed, True))
print("fixed source port", served(fixed))
print("bound to lo", served(onLoopback))
print("passed to a child", os.waitpid(child, 0)[1] == 0)
)");
    EXPECT_EQ(ordinary, "plain True\nhalf-closed True\nfixed source port True\nbound to lo True\n"
                        "passed to a child True\n");
    EXPECT_TRUE(lumo_test::WaitFor([&] { return ServedConnectionsOf(mProgram->Pid()) == 0; }, 60s));
    const Hoard hoard = HoardThen(mProgram->Pid(), R"(
def reusing():
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s
# A's leftover: from its port to the service's, FIN_WAIT1 or FIN_WAIT2, no inode.
def leftover(port):
    with open("/proc/net/tcp6") as table:
        for line in table.readlines()[1:]:
            f = line.split()
            if (int(f[1].split(":")[1], 16) == port and int(f[2].split(":")[1], 16) == 29777 and
                    f[3] in ("04", "05") and f[9] == "0"):
                return True
    return False
counted = 0
tries = 0
while counted < 5 and tries < 100:
    tries += 1
    a = reusing()
    a.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
    a.bind(("::1", 0))
    a.connect(("::1", 29777))
    port = a.getsockname()[1]
    a.close()
    b = reusing()
    b.bind(("::1", port))
    try:
        b.connect(("::1", 29777))
    except OSError:
        b.close()
        continue
    b.setsockopt(socket.SOL_SOCKET, 62, struct.pack("i", 9999))  # SO_BINDTOIFINDEX
    hidden.append(b)
    counted += leftover(port)
said = "5 counted" if counted >= 5 else "%d counted of %d tries" % (counted, tries)
)");
    EXPECT_EQ(hoard.said, "50 True 5 counted\n");
    EXPECT_EQ(hoard.held, 50) << "connections held for the program after " << hoard.said;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// Thousands of clients that subscribe with a short interval and vanish with
// a reset leave nothing of theirs in the service: none of their connections
// stays held and no line about unknown connections is written.
TEST_F(SarvindServedServicesE2ETest, ClientsThatSubscribeAndResetLeaveNoSocketOrLogLineBehind) {
    Start();
    ASSERT_EQ(Get("/FactoryReset/resets", "").status, 200);
    const int before = Descriptors();
    const std::string output = lumo_test::RunPython(R"(
import base64, json, os, socket, struct, threading
def frame(opcode, payload):
    head = struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) if len(payload) < 126 else \
        struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, len(payload))
    return head + b"\0\0\0\0" + payload
subscribe = frame(1, json.dumps({"type": "subscribe", "event": "/FactoryReset/resets", "interval": 100}).encode())
ping = frame(9, b"p")
done = []
def cycles(count):
    made = 0
    for i in range(count):
        try:
            s = socket.create_connection(("::1", 29777), timeout=20)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET /FactoryReset HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nX-SWID: cycling\r\n\r\n" % key).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                part = s.recv(1)
                if not part:
                    break
                head += part
            s.sendall(subscribe + ping)
            if i % 2:
                s.recv(1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            made += 1
        except OSError:
            pass
    done.append(made)
threads = [threading.Thread(target=cycles, args=(250,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(done))
)");
    std::cout << "[ figures  ] cycles made: " << output;
    EXPECT_GE(std::atoi(output.c_str()), 1900) << output;
    // Closed connections are let go at once; a minute leaves room for a
    // loaded machine.
    int after = 0;
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] {
            after = ServedConnectionsOf(mProgram->Pid());
            return after == 0;
        },
        60s))
        << after << " connections still held";
    const int descriptors = Descriptors();
    const std::string log = Log();
    std::size_t unknown = 0;
    for (std::size_t at = log.find("Can not find ConnectionData"); at != std::string::npos;
         at = log.find("Can not find ConnectionData", at + 1)) {
        ++unknown;
    }
    std::cout << "[ figures  ] served connections held after the cycles: " << after << "; descriptors " << before
              << " -> " << descriptors << "; lines about unknown connections: "
              << unknown << std::endl;
    EXPECT_EQ(unknown, 0u);
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A POST whose client closes its sending side before the body it announced
// is complete: the part that came is no request. Each row's body, as far as
// it comes, is a whole factory reset of an allowed client, which the handler
// would carry out.
// A body cut short, and one framed two ways (whose end, and so where the
// next request begins, depends on the reader).
TEST_F(SarvindServedServicesE2ETest, ABodyCutShortOrFramedTwoWaysIsAnswered400AndNeverReachesTheHandler) {
    Start();
    struct Row {
        const char* name;
        std::string request;  // sent whole, then the sending side is shut
    };
    const std::string body = R"({"isFactoryDefault": true})";
    const std::string head = "POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "X-SWID: " + kClient + "\r\n";
    std::ostringstream size;
    size << std::hex << body.size();
    const std::vector<Row> rows = {
        {"a length of 1000 with 26 bytes sent", head + "Content-Length: 1000\r\n\r\n" + body},
        {"a length one byte longer than the body", head + "Content-Length: 27\r\n\r\n" + body},
        {"chunks without the last one", head + "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body +
                                            "\r\n"},
        {"a chunk cut in its middle", head + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + body},
        {"the last chunk without its closing line", head + "Transfer-Encoding: chunked\r\n\r\n" + size.str() +
                                                        "\r\n" + body + "\r\n0\r\n"},
        {"a Content-Length beside chunked framing", head + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                        size.str() + "\r\n" + body + "\r\n0\r\n\r\n"},
        {"two different Content-Lengths", head + "Content-Length: " + std::to_string(body.size()) +
                                              "\r\nContent-Length: 5\r\n\r\n" + body},
    };
    // The handler's first line for each request it is given.
    const auto handled = [] { return TimesLogged("FactoryResetHandler::OnPost\n"); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = handled();
        // Prints the status line, then "closed" once the service has ended
        // the connection.
        const std::string answer = lumo_test::RunPython(R"(
import socket
s = socket.create_connection(("::1", 29777), timeout=30)
s.sendall(bytes.fromhex(")" + Hex(row.request) + R"("))
s.shutdown(socket.SHUT_WR)
answer = b""
try:
    while True:
        part = s.recv(65536)
        if not part:
            break
        answer += part
    print(answer.split(b"\r\n")[0].decode())
    print("closed")
except OSError as error:
    print(answer.split(b"\r\n")[0].decode())
    print(type(error).__name__)
)");
        std::cout << "[ figures  ] " << row.name << ": " << answer.substr(0, answer.find('\n')) << std::endl;
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("\nclosed"), std::string::npos) << answer;
        EXPECT_EQ(handled(), before) << Log();
        // The service goes on serving the others.
        const std::string other = lumo_test::RunPython(kWellBehaved);
        EXPECT_NE(other.find(" get 200 "), std::string::npos) << other;
    }
    // The same body whole is carried out.
    const std::size_t before = handled();
    EXPECT_EQ(Post("/FactoryReset/resets", kClient, body).status, 202);
    EXPECT_EQ(handled(), before + 1) << Log();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A client that resets its WebSocket and connects again from the same source
// port: each new connection is another one, and its subscribe is served
// however many connections from that port have closed before. A memory
// allocator that hands out freed memory again at once (as a release build's
// does) lets the new connection's objects take the places of the old one's.
TEST_F(SarvindServedServicesE2ETest, AClientThatResetsAndReconnectsFromItsSourcePortHasEverySubscribeServed) {
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string kept = sanitizer != nullptr ? sanitizer : "";
    ::setenv("ASAN_OPTIONS", (kept.empty() ? "" : kept + ":").append("quarantine_size_mb=0").c_str(), 1);
    Start();
    if (sanitizer != nullptr) {
        ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    const std::string output = lumo_test::RunPython(R"(
import base64, json, os, socket, struct, time
def frame(opcode, payload):
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + b"\0\0\0\0" + payload
subscribe = frame(1, json.dumps({"type": "subscribe", "event": "/FactoryReset/resets"}).encode())
def exactly(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError("connection ended")
        data += part
    return data
def text_of(s):
    while True:
        first, second = exactly(s, 2)
        n = second & 0x7f
        if n == 126:
            n = struct.unpack("!H", exactly(s, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", exactly(s, 8))[0]
        payload = exactly(s, n)
        if first & 0x0f == 1:
            return payload.decode("utf-8", "replace")
        if first & 0x0f == 8:
            return "close frame"
# An upgrade refused while the service has not yet seen the last reset (one
# WebSocket per client) is made again.
def upgraded(port):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(30)
        try:
            s.bind(("::1", port))
            s.connect(("::1", 29777))
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET /FactoryReset HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nX-SWID: SVND_ZEPH.demo.client\r\n"
                       "\r\n" % key).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += exactly(s, 1)
            if head.startswith(b"HTTP/1.1 101 "):
                return s
        except (OSError, EOFError):
            pass
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        time.sleep(0.05)
    raise OSError("no upgrade from source port %d" % port)
port = 0
served = 0
refusals = []
for cycle in range(40):
    s = upgraded(port)
    port = s.getsockname()[1]
    s.sendall(subscribe)
    answer = text_of(s)
    if '"error"' in answer or answer == "close frame":
        refusals.append(answer)
    else:
        served += 1
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print(served, "of 40 served;", len(refusals), "refused", refusals[:1])
)");
    std::cout << "[ figures  ] subscribes from one source port: " << output;
    EXPECT_EQ(output.rfind("40 of 40 served;", 0), 0u) << output << Log();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// Linux still hands the service what a client sent before it reset its
// connection, and the client's source port is free again at once. Whatever
// such a late request carries acts for the connection that carried it, and
// that one has ended: another client that connects from the same port at
// once neither loses its own software id to the late one's (A) nor has a
// late factory reset carried out in its name (B).
TEST_F(SarvindServedServicesE2ETest, ALateRequestOfAResetConnectionNeverActsForTheNextClientFromItsPort) {
    Start();
    const auto resets = [] { return TimesLogged("FactoryResetHandler::OnPost: HTTP_ACCEPTED"); };
    struct Scene {
        const char* name;
        // What the resetting client sends behind its slow POST.
        const char* late;
    };
    const std::vector<Scene> scenes = {
        {"A: a GET declaring the resetting client's own software id",
         R"(b"GET /tokenmanagement/accessTokens?name=oid.a HTTP/1.1\r\nHost: x\r\n"
                 b"X-SWID: SVND_ZEPH.other.client\r\n\r\n")"},
        {"B: a factory reset without a software id",
         R"(b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 26\r\n\r\n{\"isFactoryDefault\": true}")"},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        const std::size_t before = resets();
        const std::string output = lumo_test::RunPython(std::string("LATE = (") + scene.late + R"()
import socket, struct, time
CLIENT = (b"GET /tokenmanagement/accessTokens?name=oid.a HTTP/1.1\r\nHost: x\r\n"
          b"X-SWID: SVND_ZEPH.demo.client\r\n\r\n")
BODY = b'{"isFactoryDefault": false}'
SLOW = (b"POST /FactoryReset/resets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n" % len(BODY))
def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
# The reset frees the port at once; the retries only cover another
# connection's connect() taking the freed port for a moment.
def from_port(port):
    deadline = time.monotonic() + 60
    while True:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(30)
        try:
            s.bind(("::1", port))
            s.connect(("::1", 29777))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
def status(s):
    data = b""
    try:
        while b"\r\n" not in data:
            part = s.recv(4096)
            if not part:
                return "closed"
            data += part
    except OSError as error:
        return type(error).__name__
    return data.split(b"\r\n")[0].decode()
answers = []
for round in range(20):
    # The resetting client binds a port of its own before it connects. A
    # port that connect() picks may also carry this machine's connections to
    # other peers, and one of them in TIME_WAIT would refuse the next
    # client's bind for up to a minute.
    hostile = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    hostile.settimeout(30)
    hostile.bind(("::1", 0))
    hostile.connect(("::1", 29777))
    port = hostile.getsockname()[1]
    hostile.sendall(SLOW + BODY[:5])
    time.sleep(0.3)
    hostile.sendall(BODY[5:] + LATE)
    reset(hostile)
    client = from_port(port)
    client.sendall(CLIENT)
    answers.append(status(client))
    client.close()
served = sum(1 for answer in answers if answer.startswith("HTTP/1.1 200 "))
print(served, "of 20 served;", sorted(set(answers)))
)");
        std::cout << "[ figures  ] " << scene.name << ": " << output << std::flush;
        EXPECT_EQ(output.rfind("20 of 20 served;", 0), 0u) << output;
        // Once the service holds none of these connections, each late
        // request has been carried out, refused or dropped.
        EXPECT_TRUE(lumo_test::WaitFor([&] { return ServedConnectionsOf(mProgram->Pid()) == 0; }, 60s));
        EXPECT_EQ(resets(), before) << Log();
    }
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A program may connect to the service on ::1 from any address of this
// machine. One that holds 60 connections from fd00::7 is still named by the
// owner of its sockets and holds its own share; a well-behaved client of
// another uid connecting from fd00::8 is answered. This suite's sandbox maps
// a second uid (sim/sandbox --uids); without one the row fails.
TEST_F(SarvindServedServicesE2ETest, AClientOfAnotherUidIsServedWhileAProgramHoldsConnectionsFromAnotherAddress) {
    int status = 0;
    const std::string refused =
        lumo_test::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>&1", &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << "uid 65534 cannot be taken (the sandbox maps no second uid: sim/sandbox "
                                          "--uids, which needs root): "
                                       << refused;
    lumo_test::RunCommand("ip -6 addr add fd00::7/128 dev lo nodad 2>&1 && ip -6 addr add fd00::8/128 dev lo nodad 2>&1",
                          &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << "fd00::7 and fd00::8 could not be added";
    Start();
    lumo_test::TempDirectory marks("other-address");
    std::filesystem::permissions(marks.Path(), std::filesystem::perms::all);
    const std::string stop = marks.Path() + "/stop";
    std::string held;
    std::thread hostile([&] {
        held = lumo_test::RunPython("import os, socket, time\nSTOP = \"" + stop + R"("
held = []
for i in range(60):
    try:
        held.append(socket.create_connection(("::1", 29777), timeout=20, source_address=("fd00::7", 0)))
    except OSError:
        pass
open(STOP + ".started", "w").close()
while not os.path.exists(STOP):
    time.sleep(0.1)
print(len(held))
)");
    });
    // The service has taken the program's connections up to its share.
    const bool full = WaitLogged("hold(s) the share of");
    const std::string path = marks.Path() + "/victim.py";
    std::ofstream(path) << R"(
import socket
s = socket.create_connection(("::1", 29777), timeout=20, source_address=("fd00::8", 0))
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
try:
    answer = s.recv(100)
except OSError as e:
    answer = repr(e).encode()
print(answer.split(b"\r\n")[0].decode(errors="replace") or "closed without an answer")
)";
    const std::string victim = lumo_test::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                                     std::string(LUMO_PYTHON3) + " " + path + " 2>&1");
    EXPECT_TRUE(lumo_test::WaitFor([&] { return std::filesystem::exists(stop + ".started"); }, 60s));
    std::ofstream(stop).close();
    hostile.join();
    EXPECT_TRUE(full) << Log();
    EXPECT_EQ(0u, victim.rfind("HTTP/1.1 ", 0)) << victim << " (the program held " << held << ")";
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

}  // namespace
