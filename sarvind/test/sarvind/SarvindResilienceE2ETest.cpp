// The running program under stress: clients keep asking for an access token
// while every peer (the connector's daemons, the backend, the OID/scope
// daemon and the service registry) is killed and started again, and a
// factory reset whose removal of the stored refresh tokens survives a
// SIGKILL and a new start.

#include "SarvindProcessTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sarvind_test;

const std::string kClient = "SVND_ZEPH.demo.client";
const std::string kTokenPath = "/tokenmanagement/accessTokens?name=oid.a";
const char kOidList[] = R"({"cmd": "list", "entries": [{"oid": "oid.a", "scope": "scope-a", "level": 0}]})";

// A served request never waits for the backend (a missing token is answered
// at once and fetched behind it), so an answer only waits for a busy,
// sanitised process on a loaded machine: this bound is loose on purpose,
// and a hang would exceed it by far.
constexpr auto kAnswerBound = 30s;

// What the load's clients saw.
struct LoadRecord {
    std::mutex mutex;
    std::map<int, int> statuses;     // HTTP status -> count
    std::vector<std::string> faults;  // requests without an HTTP answer in time
    std::chrono::milliseconds slowest{0};
    std::atomic<int> answered{0};

    void Answer(int status, std::chrono::milliseconds took) {
        std::lock_guard<std::mutex> lock(mutex);
        ++statuses[status];
        slowest = std::max(slowest, took);
        ++answered;
    }
    void Fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(what);
    }
    std::string Summary() {
        std::lock_guard<std::mutex> lock(mutex);
        std::ostringstream out;
        out << "answered " << answered << ", slowest " << slowest.count() << " ms, statuses:";
        for (const auto& [status, count] : statuses) {
            out << " " << status << "x" << count;
        }
        out << ", faults " << faults.size();
        for (std::size_t i = 0; i < faults.size() && i < 5; ++i) {
            out << "\n  " << faults[i];
        }
        return out.str();
    }
};

// One client of the load: GETs of the access token, either on one
// keep-alive connection or on a new connection each time, until stopped.
void RunClient(bool keepAlive, const std::atomic<bool>& stop, LoadRecord& record) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    auto fresh = [&] {
        session = std::make_unique<Poco::Net::HTTPClientSession>("::1", 29777);
        session->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::seconds>(kAnswerBound).count(), 0));
        session->setKeepAlive(keepAlive);
    };
    auto once = [&]() -> int {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, kTokenPath, Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("X-SWID", kClient);
        request.setKeepAlive(keepAlive);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        std::ostringstream sink;
        Poco::StreamCopier::copyStream(body, sink);
        return static_cast<int>(response.getStatus());
    };
    fresh();
    while (!stop) {
        if (!keepAlive) {
            fresh();
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            const int status = once();
            record.Answer(status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start));
        } catch (const Poco::Exception& error) {
            if (!keepAlive) {
                record.Fault(std::string("new connection: ") + error.displayText());
                continue;
            }
            // A server may close a kept-alive connection between requests;
            // the request is then asked again once on a new connection, and
            // that one must be answered.
            fresh();
            try {
                const int status = once();
                record.Answer(status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start));
            } catch (const Poco::Exception& again) {
                record.Fault(std::string("keep-alive, asked again: ") + again.displayText());
                fresh();
            }
        }
    }
}

class SarvindResilienceE2ETest : public SarvindProcessTest {
protected:
    void SetUp() override {
        SarvindProcessTest::SetUp();
        StartPeers();
        mBackend = std::make_unique<lumo_test::SimControl>("/tmp/http.ctl");
        ASSERT_TRUE(mBackend->Connect(10s));
        std::filesystem::create_directories("/run/permwell");
        std::ofstream("/run/permwell/policy") << "allow demo.client oid.a\nallow demo.client FactoryReset\n"
                                              << "bind demo.client " << getuid() << "\n";
    }

    void StartServing(const std::string& extraConfig = "") {
        WriteConfig(extraConfig);
        StartProgram();
        WaitServing();
    }

    void WaitServing() {
        int status = -1;
        lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                              &status);
        ASSERT_TRUE(ExitedWith(status, 0)) << Log();
    }

    static int Post(const std::string& path, const std::string& body) {
        const std::string out = lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR +
                                                      "/sarvind/test/sarvind/served_client.py post 29777 '" + path +
                                                      "' '" + kClient + "' '" + body + "'");
        return std::atoi(out.c_str());
    }

    static std::string StoredTokens() {
        int status = -1;
        const std::string stored = lumo_test::RunCommand(StorageProbe() + "read", &status);
        return ExitedWith(status, 0) ? stored : "<probe failed>";
    }

    std::unique_ptr<lumo_test::SimControl> mBackend;
};

// A peer of the program that the test can kill and start again.
struct Peer {
    const char* name;
    std::function<void()> kill;
    std::function<void()> start;
};

TEST_F(SarvindResilienceE2ETest, PeersKilledUnderALoadOfGetsLeaveNoHangCrashOrLeakedDescriptor) {
    // Short-lived tokens, so the renewals keep meeting the backend while
    // its road is being killed.
    const char kDefaults[] = R"({"cmd": "defaults", "expiresInSeconds": 12})";
    mBackend->Ok(kDefaults);
    StartServing("token-expiry-horizon=6\ntoken-expiry-check-period=2\n");
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();
    ASSERT_TRUE(WaitLogged("WenraTokenClientConnector: Connection opened")) << Log();
    // The first token fetched: every connection of the steady state is open.
    lumo_test::RunCommand("curl -s -m 30 -H 'X-SWID: " + kClient + "' 'http://[::1]:29777" + kTokenPath + "'");
    mBackend->Ok(R"({"cmd": "wait_token_requests", "count": 1, "timeout_ms": 60000})");
    const int before = SettledDescriptors();

    auto& road = *mRoad;
    auto killed = [](std::unique_ptr<lumo_test::SimProcess>& sim) {
        sim->Signal(SIGKILL);
        sim->Stop(10s);
        sim.reset();
    };
    std::vector<Peer> peers = {
        {"identity token daemon", [&] { killed(road.mWenra); },
         [&] {
             road.mWenra =
                 lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
         }},
        {"service controller", [&] { killed(road.mServiceController); },
         [&] {
             road.mServiceController = lumo_test::SimProcess::StartSim(
                 "sc_daemon.py", {"--url", std::string(kBackendOid) + "=" + SimulatedBackendRoad::kBackendUrl},
                 "/tmp/sc.ctl");
         }},
        {"SOCKS daemon", [&] { killed(road.mSocks); },
         [&] {
             road.mSocks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                           "/tmp/socks.ctl");
         }},
        {"OID/scope daemon", [&] { killed(mOidScope); },
         [&] {
             mOidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
             mOidScope->Control().Ok(kOidList);
         }},
        {"backend", [&] { killed(road.mBackend); },
         [&] {
             road.mBackend = lumo_test::SimProcess::StartSim(
                 "http_backend.py", {"--listen", "127.0.0.1:8080", "--proto-dir", SARVIND_BACKEND_PROTO_DIR},
                 "/tmp/http.ctl");
             road.mBackend->Control().Ok(kDefaults);
         }},
        {"registry", [&] { killed(mRegistry); },
         [&] { mRegistry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl"); }},
    };

    const int lists = CountOf(Log(), "Received OID-scope list");
    LoadRecord record;
    std::atomic<bool> stop{false};
    const auto begun = std::chrono::steady_clock::now();
    auto seconds = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(RunClient, i % 2 == 0, std::cref(stop), std::ref(record));
    }
    auto answeredMore = [&](int count) {
        const int from = record.answered;
        return lumo_test::WaitFor([&] { return record.answered >= from + count || !mProgram->Running(); }, 120s);
    };

    // Three rounds; each kills the peers in another order and at another
    // point of the load. Every other peer stays down until the next one has
    // been killed too, so the program also meets several peers gone at once.
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4, 5}, {4, 2, 0, 5, 3, 1}, {5, 3, 1, 4, 0, 2}};
    for (std::size_t round = 0; round < orders.size(); ++round) {
        Peer* down = nullptr;
        for (std::size_t step = 0; step < orders[round].size(); ++step) {
            Peer& peer = peers[orders[round][step]];
            ASSERT_TRUE(answeredMore(20 + static_cast<int>((round * 37 + step * 23) % 80)))
                << peer.name << "\n" << record.Summary();
            peer.kill();
            ASSERT_TRUE(answeredMore(10 + static_cast<int>(step * 15))) << peer.name << "\n" << record.Summary();
            ASSERT_TRUE(mProgram->Running()) << "after killing the " << peer.name << "\n" << Log();
            if (down) {
                down->start();
                down = nullptr;
            }
            if ((round + step) % 2 == 0) {
                peer.start();
            } else {
                down = &peer;
            }
        }
        if (down) {
            down->start();
        }
    }
    stop = true;
    const auto loaded = std::chrono::steady_clock::now();
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_TRUE(mProgram->Running()) << Log();
    const std::string summary = record.Summary();
    EXPECT_TRUE(record.faults.empty()) << summary;
    EXPECT_LE(record.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBound)) << summary;
    for (const auto& [status, count] : record.statuses) {
        EXPECT_TRUE(status == 200 || status >= 500) << "status " << status << "\n" << summary;
    }
    EXPECT_GT(record.statuses[200], 0) << summary;

    // The program is back with every peer: the OID/scope list was received
    // again from the new daemon and the services are registered again with
    // the new registry, which knew none of them.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return CountOf(Log(), "Received OID-scope list") > lists; }, 120s))
        << Log();
    const auto listed = seconds(loaded);
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            return Poco::JSON::Parser()
                       .parse(mRegistry->Control().Ok(R"({"cmd": "status"})"))
                       .extract<Poco::JSON::Object::Ptr>()
                       ->getValue<int>("entries") == 3;
        },
        120s))
        << Log();
    const auto registered = seconds(loaded);
    // Descriptors of connections the peers' deaths ended are given back.
    // Slack of two: one daemon connection may be in the middle of being made
    // again when counted, and the server may not yet have seen the close of
    // the last client connection. The count is polled rather than waited
    // still, because the short-lived tokens' renewals open and close backend
    // connections every few seconds; a leak never comes down again, and it
    // grows by every kill (18 here).
    int after = 0;
    EXPECT_TRUE(lumo_test::WaitFor([&] { return (after = Descriptors()) <= before + 2; }, 60s))
        << "before " << before << ", after " << after;

    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    std::cout << "load: " << summary << ", descriptors " << before << " -> " << after << "; load "
              << std::chrono::duration_cast<std::chrono::seconds>(loaded - begun).count()
              << " s, OID-scope list again after " << listed << " s, registered again after " << registered << " s"
              << std::endl;
}

TEST_F(SarvindResilienceE2ETest, AFactoryResetRemovesStoredRefreshTokensForGood) {
    ASSERT_TRUE(StoreRefreshTokens("v1"));
    ASSERT_EQ(StoredTokens(), "user-0 secret-0-v1\nuser-1 secret-1-v1\n");
    StartServing();
    ASSERT_TRUE(WaitLogged("SVNDSecureStorage: Processing command: 1")) << Log();
    ASSERT_TRUE(WaitLogged("application state kRunning reported")) << Log();

    ASSERT_EQ(Post("/FactoryReset/resets", R"({"isFactoryDefault": true})"), 202) << Log();
    ASSERT_TRUE(WaitLogged("FactoryReset done", 60s)) << Log();
    std::string stored;
    EXPECT_TRUE(lumo_test::WaitFor([&] { return (stored = StoredTokens()).empty(); }, 60s)) << stored;

    // Killed with no chance to write anything more, and started again: the
    // tokens stay gone, and the new run reads an empty storage.
    mProgram->Signal(SIGKILL);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !mProgram->Running(); }, 30s));
    mProgram->Stop(0ms);
    const int reads = CountOf(Log(), "SVNDSecureStorage: Processing command: 1");
    StartProgram();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return CountOf(Log(), "SVNDSecureStorage: Processing command: 1") > reads; }, 60s))
        << Log();
    WaitServing();
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    EXPECT_EQ(StoredTokens(), "");
    EXPECT_EQ(Log().find("secret-"), std::string::npos);
}

}  // namespace
