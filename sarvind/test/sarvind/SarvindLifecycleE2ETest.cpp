// The program's lifecycle as a process: SIGTERM at every point of the start,
// with and without its peers, and state management's "kPrepSD" and "kOn"
// interleaved with SIGTERM. State requests come through the state
// notification stand-in of a harness build of the very same program; its
// requests and confirmations are read back from the log.

#include "SarvindProcessTestSupport.h"
#include "lumo_test/RunQueue.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace sarvind_test;

constexpr char kStateRequests[] = "/tmp/sarvind-state-requests";

// What the stand-in logged as confirmed: sequence number -> state.
std::map<unsigned int, std::string> Confirmations(const std::string& log) {
    std::map<unsigned int, std::string> confirmed;
    const std::regex line(R"(request (\d+) confirmed by sarvind: (\w+), result 0)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        confirmed[static_cast<unsigned int>(std::stoul((*it)[1]))] = (*it)[2];
    }
    return confirmed;
}

class SarvindLifecycleE2ETest : public SarvindProcessTest {
protected:
    void StartHarness() {
        ASSERT_EQ(mkfifo(kStateRequests, 0600), 0);
        ASSERT_EQ(setenv("SARVIND_STATE_REQUESTS", kStateRequests, 1), 0);
        StartProgram({}, SARVIND_STATE_HARNESS);
    }

    // Sends one state request as state management does and waits until the
    // program's handler has returned. Its sequence number, or 0 when the
    // process no longer takes requests.
    unsigned int Request(const std::string& state) {
        const int before = CountOf(Log(), "state request harness: ");
        int fd = -1;
        // No reader yet (the harness has not opened the pipe) or no process.
        lumo_test::WaitFor(
            [&] {
                fd = open(kStateRequests, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 || !mProgram->Running();
            },
            30s);
        if (fd < 0) {
            return 0;
        }
        const std::string line = state + "\n";
        const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        if (!written) {
            return 0;
        }
        lumo_test::WaitFor([&] { return CountOf(Log(), "state request harness: ") > before || !mProgram->Running(); },
                           60s);
        // The harness's answer to this request is its line number `before`.
        const std::string log = Log();
        const std::regex harness("state request harness: ([^\n]*)");
        int index = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), harness), end; it != end; ++it, ++index) {
            std::smatch handled;
            const std::string answer = (*it)[1];
            if (index == before &&
                std::regex_match(answer, handled, std::regex("request (\\d+) " + state + " handled"))) {
                return static_cast<unsigned int>(std::stoul(handled[1]));
            }
        }
        return 0;
    }

    // The registry's stored entries.
    Poco::JSON::Array::Ptr RegistryEntries() {
        const auto reply = Poco::JSON::Parser()
                               .parse(mRegistry->Control().Ok(R"({"cmd": "entries"})"))
                               .extract<Poco::JSON::Object::Ptr>();
        const auto entries = reply->getArray("entries");
        return entries ? entries : Poco::JSON::Array::Ptr(new Poco::JSON::Array);
    }

    // name -> number of the registry's entries of that name.
    std::map<std::string, int> Entries() {
        std::map<std::string, int> names;
        const auto entries = RegistryEntries();
        for (unsigned int i = 0; i < entries->size(); ++i) {
            ++names[entries->getObject(i)->getValue<std::string>("name")];
        }
        return names;
    }

    // Whether the registry has been asked a request that `matches` (an
    // object with "method", "target" and "headers"), answered yet or not.
    template <typename Matches>
    bool RegistryAsked(const Matches& matches) {
        const auto requests = Poco::JSON::Parser()
                                  .parse(mRegistry->Control().Ok(R"({"cmd": "requests"})"))
                                  .extract<Poco::JSON::Object::Ptr>()
                                  ->getArray("requests");
        for (unsigned int i = 0; requests && i < requests->size(); ++i) {
            if (matches(*requests->getObject(i))) {
                return true;
            }
        }
        return false;
    }

    // SIGTERM, then the clean exit within the vehicle's 15 s; prints and
    // returns how long it took.
    std::chrono::milliseconds TerminateWithinTheBound() {
        const TimedStop stop = TerminateTimed();
        EXPECT_TRUE(ExitedWith(stop.status, 0)) << Log();
        EXPECT_TRUE(EndedWithinTheBound(stop)) << Log();
        std::cout << "SIGTERM took " << stop.took.count() << " ms\n";
        return stop.took;
    }

    // SIGTERM, and the wait until the program has taken it (false when it
    // had ended already).
    bool SendSigterm() {
        if (!mProgram->Running()) {
            return false;
        }
        const int before = CountOf(Log(), "Sarvind received ProcessLifecycleAdapterTerminate");
        mProgram->Signal(SIGTERM);
        return lumo_test::WaitFor(
            [&] {
                return CountOf(Log(), "Sarvind received ProcessLifecycleAdapterTerminate") > before ||
                       !mProgram->Running();
            },
            30s);
    }
};

// Every point of the start, with every peer up or none at all (then the
// backend's and the listener's connections are being retried): SIGTERM ends
// the process in bounded time, with status 0 and the closing lines in order.
TEST_F(SarvindLifecycleE2ETest, ASigtermAtEachStartPhaseEndsTheProcessWithOrWithoutPeers) {
    const std::vector<std::string> phases = {
        "SVNDConfigurationManager: Reading configuration file",  // lifecycle machine not started yet
        "Sarvind started",
        "AddFsm: BackendRequestHandlerFsm",
        "AddFsm: OidScopeListenerFsm",
        "Sarvind running",  // the dispatcher not running yet
        "ProcessLifecycleAdapterApiImpl::Initialize",
        "component sarvind registered for state requests",
        "application state kRunning reported",
    };
    WriteConfig();
    for (const bool peers : {false, true}) {
        if (peers) {
            StartPeers();
        }
        for (const auto& phase : phases) {
            const std::string where = phase + (peers ? ", with peers" : ", without peers");
            std::filesystem::remove(kLogFile);
            StartProgram();
            ASSERT_TRUE(WaitLogged(phase)) << where << "\n" << Log();
            const auto sent = std::chrono::steady_clock::now();
            const int status = Terminate(60s);
            // Loosely bounded: the stop joins threads, but waits for no peer.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s) << where;
            EXPECT_TRUE(ExitedWith(status, 0)) << where << "\n" << Log();
            const std::string log = Log();
            const std::size_t stopping = log.find("Sarvind stopping");
            ASSERT_NE(stopping, std::string::npos) << where << "\n" << log;
            EXPECT_LT(stopping, log.find("Sarvind stopped")) << where;
            EXPECT_EQ(log.find("Sarvind stopping with a failure"), std::string::npos) << where << "\n" << log;
            // A stop requested before the loop runs still goes through the
            // lifecycle machine, so that every component is stopped.
            EXPECT_NE(log.find("SarvindPlaFsm: Handling shutdown"), std::string::npos) << where << "\n" << log;
        }
    }
}

// SIGTERM while the service registry refuses the registration (the web
// interface retries it, or gives the start up): the process ends in bounded
// time either way, with the status and the reason that belong to the road.
TEST_F(SarvindLifecycleE2ETest, ASigtermWhileTheRegistryRefusesTheRegistrationEndsTheProcess) {
    StartPeers();
    mRegistry->Control().Ok(R"({"cmd": "script", "method": "PUT", "status": 503, "count": -1})");
    WriteConfig();
    StartProgram();
    mRegistry->Control().Ok(R"({"cmd": "wait_requests", "count": 1, "timeout_ms": 30000})");
    const int status = Terminate(60s);
    const std::string log = Log();
    if (log.find("Sarvind failed to register with ServiceRegistry") != std::string::npos) {
        EXPECT_TRUE(ExitedWith(status, 1)) << log;
    } else {
        EXPECT_TRUE(ExitedWith(status, 0)) << log;
        EXPECT_EQ(log.find("Sarvind stopping with a failure"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Sarvind stopped"), std::string::npos) << log;
}

// The memory locked for secrets is bounded to what they need, unless the
// operator says otherwise; they are still locked. (The sanitizers make
// locking a no-op, so their builds see none at all.)
TEST_F(SarvindLifecycleE2ETest, MemoryLockedForSecretsIsBoundedAndAnOperatorsSettingWins) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kLockingWorks = false;
#elif defined(__has_feature)
    // clang names the sanitizers this way.
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kLockingWorks = false;
#else
    constexpr bool kLockingWorks = true;
#endif
#else
    constexpr bool kLockingWorks = true;
#endif
    ASSERT_TRUE(StoreRefreshTokens("v1"));
    WriteConfig();
    for (const auto& [setting, expectedKiB] : std::vector<std::pair<std::string, long>>{{"", 64}, {"128", 128}}) {
        if (setting.empty()) {
            unsetenv("BOTAN_MLOCK_POOL_SIZE");
        } else {
            setenv("BOTAN_MLOCK_POOL_SIZE", setting.c_str(), 1);
        }
        std::filesystem::remove(kLogFile);
        StartProgram();
        // The storage has read the refresh tokens into its secure buffers.
        ASSERT_TRUE(WaitLogged("CacheController::SetRefreshTokens")) << Log();
        const std::string status = "\n" + ReadFile("/proc/" + std::to_string(mProgram->Pid()) + "/status");
        const std::size_t field = status.find("\nVmLck:");
        ASSERT_NE(field, std::string::npos);
        const long locked = std::stol(status.substr(field + 7));
        EXPECT_EQ(locked, kLockingWorks ? expectedKiB : 0) << "setting \"" << setting << "\"";
        EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
    }
}

// A connection to the service's port; -1 when refused. A small receive
// buffer makes an answer that nobody reads hold the program's write.
int ConnectToService(bool smallBuffer) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (smallBuffer) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(29777);
    address.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// SIGTERM while a burst of connections is in flight at the service's port
// (connections just opened, requests half sent, token requests whose
// answers nobody reads, and more connections still coming), and the
// registry answers each exchange 2.5 s late, so that the stop's exchanges
// with it take their whole 10 s: the program still ends within its 15 s
// with status 0.
TEST_F(SarvindLifecycleE2ETest, ASigtermWithABurstOfConnectionsInFlightEndsWithinTheBound) {
    TimeTheStop();
    StartPeers();
    WriteConfig();
    StartProgram();
    int status = -1;
    lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                          &status);
    ASSERT_TRUE(ExitedWith(status, 0)) << Log();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return RegistryEntries()->size() == 3; }, 60s)) << Log();
    mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 2500})");
    const std::string half = "GET /tokenmanagement/accessTokens?name=oid.a HTTP/1.1\r\nHost: x\r\n";
    const std::string whole = half + "X-SWID: SVND_ZEPH.demo.client\r\n\r\n";
    std::vector<int> open;
    for (int i = 0; i < 45; ++i) {
        const int fd = ConnectToService(i % 3 == 2);
        if (fd < 0) {
            continue;
        }
        if (i % 3 != 0) {
            send(fd, (i % 3 == 1 ? half : whole).data(), (i % 3 == 1 ? half : whole).size(), MSG_NOSIGNAL);
        }
        open.push_back(fd);
    }
    // More keep coming, the oldest of them closed as they do, so that the
    // program keeps taking new ones (a client has 50 at a time) until it
    // stops listening.
    std::atomic<bool> ended{false};
    std::atomic<int> made{0};
    std::vector<std::thread> bursts;
    for (int client = 0; client < 4; ++client) {
        bursts.emplace_back([&] {
            std::deque<int> coming;
            // Until the program no longer listens: its stop is under way.
            while (!ended) {
                const int fd = ConnectToService(false);
                if (fd < 0) {
                    break;
                }
                send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                coming.push_back(fd);
                ++made;
                if (coming.size() > 4) {
                    close(coming.front());
                    coming.pop_front();
                }
            }
            for (int fd : coming) {
                close(fd);
            }
        });
    }
    lumo_test::WaitFor([&] { return made >= 200; }, 60s);
    const TimedStop stop = TerminateTimed();
    ended = true;
    for (std::thread& burst : bursts) {
        burst.join();
    }
    EXPECT_TRUE(ExitedWith(stop.status, 0)) << Log();
    EXPECT_TRUE(EndedWithinTheBound(stop)) << Log();
    std::cout << "SIGTERM took " << stop.took.count() << " ms with " << open.size() + made << " connections made\n";
    for (int fd : open) {
        close(fd);
    }
}

// One exchange on a connection of its own, which the program closes after
// its answer: the answer's status, 0 when the connection ended without one
// (the program stopping), -1 when the program no longer takes connections.
// The answer itself, head and body, into text when asked for.
int Exchange(const std::string& request, std::string* text = nullptr) {
    const int fd = ConnectToService(false);
    if (fd < 0) {
        return -1;
    }
    // Bounds only a client left waiting for good, which the row judges anyway.
    const timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got = 0; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (text != nullptr) {
        *text = answer;
    }
    std::smatch status;
    return std::regex_search(answer, status, std::regex(R"(^HTTP/1\.1 (\d{3}) )")) ? std::stoi(status[1]) : 0;
}

// A WebSocket client of the event's service that subscribes to the event and
// reads the first bytes of the answer: 101 once upgraded, 0 when the
// connection ended before, -1 as above.
int SubscribeOnce(const std::string& event, const std::string& swid) {
    const int fd = ConnectToService(false);
    if (fd < 0) {
        return -1;
    }
    const timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string upgrade = "GET " + event.substr(0, event.find('/', 1)) +
                                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "X-SWID: " + swid + "\r\n\r\n";
    std::string head;
    char byte = 0;
    send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
        head += byte;
    }
    int status = 0;
    if (head.rfind("HTTP/1.1 101 ", 0) == 0) {
        status = 101;
        // A text frame, masked with a zero key (the payload as it is).
        const std::string payload = R"({"type": "subscribe", "event": ")" + event + R"("})";
        std::string frame = {'\x81'};
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += {'\xfe', static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
        }
        frame += std::string(4, '\0') + payload;
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char answer[512];
        recv(fd, answer, sizeof(answer), 0);
    }
    close(fd);
    return status;
}

// Steady ordinary traffic of every kind of request the program serves, from
// several clients each, while it gets SIGTERM, again and again: access-token
// GETs of a token still missing (each has a token requested on the data
// cache's worker, whose answer the backend keeps back), the lists, deletes
// of the token, the factory reset's state and resets, refresh-token
// requests of a known user (each handed to the backend's dispatcher), and
// subscriptions of every service.
// Every stop ends within its 15 s with status 0 and leaves no serving thread
// busy: whatever a request waits for ends with the stop, and nothing waits
// for the dispatcher's hand-over while the dispatcher runs the stop.
// How long a request waits for the dispatcher's answer before it logs that
// it got none.
constexpr auto kHandOverWait = 3s;

// The hand-overs of a log that went unanswered, and how many of them the
// machine made: the dispatcher (the program's main thread) waited for a
// processor for at least half of the wait that ended in the line, and for
// twice as long as it ran.
struct Unanswered {
    int count = 0;
    int starved = 0;
    std::string figures;
};

Unanswered UnansweredHandOvers(const std::string& log, const lumo_test::RunQueueLooks& looks, pid_t dispatcher) {
    Unanswered unanswered;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("no answer from the dispatcher thread") == std::string::npos) {
            continue;
        }
        ++unanswered.count;
        // "2026-12-18T01:41:47.827509Z ...", the time of the log call.
        std::tm time{};
        long micros = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%ldZ", &time.tm_year, &time.tm_mon, &time.tm_mday,
                        &time.tm_hour, &time.tm_min, &time.tm_sec, &micros) != 7) {
            unanswered.figures += "a line without its time; ";
            continue;
        }
        time.tm_year -= 1900;
        time.tm_mon -= 1;
        const auto at = lumo_test::RunQueueLooks::Clock::from_time_t(timegm(&time)) + std::chrono::microseconds(micros);
        const lumo_test::RunQueueLooks::Stretch stretch = looks.Of(dispatcher, at - kHandOverWait, at);
        unanswered.starved += stretch.Starved() ? 1 : 0;
        unanswered.figures += "at " + line.substr(0, 27) + " the dispatcher waited " +
                              std::to_string(stretch.queued.count()) + " ms for a processor and ran " +
                              std::to_string(stretch.ran.count()) + " ms of " + std::to_string(stretch.span.count()) +
                              " ms; ";
    }
    return unanswered;
}

TEST_F(SarvindLifecycleE2ETest, ASigtermUnderSteadyTrafficOfEveryKindEndsWithinTheBoundAndLeavesNoThreadBusy) {
    TimeTheStop();
    const std::string user = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    StartPeers();
    std::string held;
    for (int i = 0; i < 200; ++i) {
        held += std::string(i == 0 ? "" : ", ") + R"({"delay_ms": 60000})";
    }
    std::filesystem::create_directories("/run/permwell");
    std::ofstream("/run/permwell/policy") << "allow demo.client oid.a\nallow demo.client FactoryReset\n"
                                          << "bind demo.client " << getuid() << "\nbind jvm.0107 " << getuid()
                                          << "\n";
    WriteConfig();
    const std::string client = "\r\nHost: x\r\nConnection: close\r\nX-SWID: SVND_ZEPH.demo.client\r\n";
    const std::string online = "\r\nHost: x\r\nConnection: close\r\nX-SWID: SVND_ZEPH.jvm.0107\r\n";
    const auto post = [](const std::string& path, const std::string& swid, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-SWID: " + swid +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    const std::string tokenGet = "GET /tokenmanagement/accessTokens?name=oid.a HTTP/1.1" + client + "\r\n";
    // Rounds with real resets (which forget the user until the next start)
    // and rounds whose reset requests are answered without one.
    const std::vector<bool> rounds = {false, true, false, true, false};
    // A round whose only miss is a hand-over the machine kept the program
    // from answering is made again, while the rounds left still fit in the
    // case's time (at the pace of the longest round so far).
    const auto caseStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestRound{0};
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        const auto roundStart = std::chrono::steady_clock::now();
        const bool resets = rounds[round];
        const std::string where = resets ? "with resets" : "without resets";
        // Held answers, afresh for each round (a round with resets uses some).
        mRoad->mBackend->Control().Ok(R"({"cmd": "script", "answers": [)" + held + "]}");
        ASSERT_TRUE(StoreRefreshToken(user, user + ":rt-stored"));
        std::filesystem::remove(kLogFile);
        StartProgram();
        // The program's main thread, which runs the dispatcher.
        const pid_t dispatcher = mProgram->Pid();
        lumo_test::RunQueueLooks looks(dispatcher);
        int status = -1;
        lumo_test::RunCommand(std::string(LUMO_PYTHON3) + " " + LUMO_SOURCE_DIR + "/scripts/demo.py wait 29777 60",
                              &status);
        ASSERT_TRUE(ExitedWith(status, 0)) << Log();
        ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list")) << Log();
        ASSERT_TRUE(WaitLogged("RefreshTokenMgmtOrnalCache: adding user: " + user)) << Log();
        // The element's id, which the subscriptions name.
        std::string id;
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] {
                std::string answer;
                Exchange(tokenGet, &answer);
                std::smatch found;
                if (std::regex_search(answer, found, std::regex(R"re("id"\s*:\s*"([^"]+)")re"))) {
                    id = found[1];
                }
                return !id.empty();
            },
            60s))
            << Log();
        const std::string identity = R"({"ssoid": ")" + user + R"(", "token": ")" + user + R"(:id-token"})";
        const std::vector<std::pair<std::string, std::function<int()>>> kinds = {
            {"access-token GET", [&] { return Exchange(tokenGet); }},
            {"access-token list", [&] { return Exchange("GET /tokenmanagement/accessTokens HTTP/1.1" + client + "\r\n"); }},
            {"refresh-token list",
             [&] { return Exchange("GET /RefreshTokenManagement/refreshTokenMetadata HTTP/1.1" + online + "\r\n"); }},
            {"token DELETE",
             [&] {
                 return Exchange("DELETE /tokenmanagement/accessTokens/" + id + "?$fields=token HTTP/1.1" + client +
                                 "\r\n");
             }},
            {"factory-reset GET", [&] { return Exchange("GET /FactoryReset/resets HTTP/1.1" + client + "\r\n"); }},
            {"factory-reset POST",
             [&] {
                 return Exchange(post("/FactoryReset/resets", "SVND_ZEPH.demo.client",
                                      resets ? R"({"isFactoryDefault": true})" : R"({"isFactoryDefault": false})"));
             }},
            {"refresh-token POST",
             [&] { return Exchange(post("/RefreshTokenManagement/identityTokens", "SVND_ZEPH.jvm.0107", identity)); }},
            {"token subscribe",
             [&] { return SubscribeOnce("/tokenmanagement/accessTokens/" + id, "SVND_ZEPH.demo.client"); }},
            {"factory-reset subscribe", [&] { return SubscribeOnce("/FactoryReset/resets", "SVND_ZEPH.demo.client"); }},
            {"refresh-token subscribe",
             [&] { return SubscribeOnce("/RefreshTokenManagement/refreshTokenMetadata", "SVND_ZEPH.jvm.0107"); }},
        };
        constexpr int kClientsEach = 3;
        std::atomic<bool> ended{false};
        std::vector<std::atomic<int>> answered(kinds.size());
        std::mutex statusesMutex;
        std::vector<std::set<int>> statuses(kinds.size());
        std::vector<std::thread> clients;
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            for (int each = 0; each < kClientsEach; ++each) {
                clients.emplace_back([&, kind] {
                    // Until the program no longer listens: its stop is under way.
                    while (!ended) {
                        const int answer = kinds[kind].second();
                        if (answer < 0) {
                            break;
                        }
                        if (answer > 0) {
                            ++answered[kind];
                            std::lock_guard<std::mutex> lock(statusesMutex);
                            statuses[kind].insert(answer);
                        }
                    }
                });
            }
        }
        const bool steady = lumo_test::WaitFor(
            [&] {
                return std::all_of(answered.begin(), answered.end(), [](const std::atomic<int>& n) { return n >= 10; });
            },
            120s);
        const TimedStop stop = TerminateTimed();
        looks.Stop();
        ended = true;
        for (std::thread& thread : clients) {
            thread.join();
        }
        std::ostringstream figures;
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            figures << (kind == 0 ? "" : ", ") << kinds[kind].first << " " << answered[kind] << " (";
            for (const int status : statuses[kind]) {
                figures << (status == *statuses[kind].begin() ? "" : " ") << status;
            }
            figures << ")";
        }
        std::cout << "SIGTERM " << where << " took " << stop.took.count() << " ms; answered before it: "
                  << figures.str() << "\n";
        const std::string log = Log();
        EXPECT_TRUE(steady) << where << ": " << figures.str();
        EXPECT_TRUE(ExitedWith(stop.status, 0)) << where << "\n" << log;
        EXPECT_TRUE(EndedWithinTheBound(stop)) << where << "\n" << log;
        EXPECT_EQ(log.find("still busy"), std::string::npos) << where << "\n" << log;
        EXPECT_NE(log.find("Sarvind stopped"), std::string::npos) << where << "\n" << log;
        // Nor did anything wait for the dispatcher, which runs the stop;
        // unless the machine kept the dispatcher from a processor for much
        // of that wait, which makes the round no judgement.
        const Unanswered unanswered = UnansweredHandOvers(log, looks, dispatcher);
        longestRound = std::max(longestRound, std::chrono::steady_clock::now() - roundStart);
        const auto roundsLeft = static_cast<long>(rounds.size() - round);
        if (!HasFailure() && unanswered.count > 0 && unanswered.starved == unanswered.count &&
            std::chrono::steady_clock::now() + roundsLeft * longestRound < caseStart + 250s) {
            std::cout << "[ run again ] " << where << ": " << unanswered.figures << "\n";
            --round;
            continue;
        }
        EXPECT_EQ(unanswered.count, 0) << where << ": " << unanswered.figures << "\n" << log;
        if (HasFailure()) {
            break;
        }
    }
}

// Two SIGTERMs in a row: the second is logged and changes nothing.
TEST_F(SarvindLifecycleE2ETest, ASecondSigtermChangesNothing) {
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("application state kRunning reported")) << Log();
    mProgram->Signal(SIGTERM);
    mProgram->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(60s), 0)) << Log();
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "SarvindPlaFsm: Handling shutdown"), 1) << log;
    EXPECT_EQ(CountOf(log, "BackendRequestHandlerFsm: StopFsm"), 1) << log;
    EXPECT_EQ(CountOf(log, "Sarvind stopped"), 1) << log;
}

// "kPrepSD", "kOn" and SIGTERM in any order, through the real process: it
// always ends with status 0; "kOn" is confirmed at once, the last "kPrepSD"
// once its flush is done ("confirmed" waits for that), and nothing that was
// asked after the SIGTERM is confirmed.
class SarvindStateOrderE2ETest : public SarvindLifecycleE2ETest,
                                 public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SarvindStateOrderE2ETest, EveryOrderEndsWithStatusZeroAndNothingAfterTheSigtermIsConfirmed) {
    StartPeers();
    WriteConfig();
    StartHarness();
    ASSERT_TRUE(WaitLogged("application state kRunning reported")) << Log();

    std::map<unsigned int, std::string> asked;  // before the first SIGTERM
    std::set<unsigned int> late;                 // after it
    std::vector<unsigned int> ons;
    unsigned int lastPrepare = 0;
    bool terminated = false;
    for (const auto& step : GetParam()) {
        if (step == "SIGTERM") {
            SendSigterm();
            terminated = true;
        } else if (step == "confirmed") {
            ASSERT_NE(lastPrepare, 0u);
            EXPECT_TRUE(lumo_test::WaitFor([&] { return Confirmations(Log()).count(lastPrepare) != 0; }, 30s))
                << "request " << lastPrepare << "\n"
                << Log();
        } else {
            const unsigned int seq = Request(step);
            if (terminated) {
                if (seq != 0) {
                    late.insert(seq);
                }
                continue;
            }
            ASSERT_NE(seq, 0u) << step << "\n" << Log();
            asked[seq] = step;
            if (step == "kOn") {
                ons.push_back(seq);
            } else {
                lastPrepare = seq;
            }
        }
    }
    EXPECT_TRUE(ExitedWith(WaitExit(60s), 0)) << Log();

    const std::string log = Log();
    EXPECT_LT(log.find("Sarvind stopping"), log.find("Sarvind stopped")) << log;
    EXPECT_EQ(log.find("Sarvind stopping with a failure"), std::string::npos) << log;
    const auto confirmed = Confirmations(log);
    for (const unsigned int seq : ons) {
        ASSERT_EQ(confirmed.count(seq), 1u) << "kOn " << seq << " not confirmed\n" << log;
    }
    for (const auto& [seq, state] : confirmed) {
        ASSERT_EQ(asked.count(seq), 1u) << "confirmed " << seq << " " << state << ", not asked before the SIGTERM";
        EXPECT_EQ(asked.at(seq), state) << seq;
    }
    for (const unsigned int seq : late) {
        EXPECT_EQ(confirmed.count(seq), 0u) << seq;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SarvindStateOrderE2ETest,
    ::testing::Values(std::vector<std::string>{"kPrepSD", "confirmed", "SIGTERM"},
                      std::vector<std::string>{"kPrepSD", "SIGTERM"},
                      std::vector<std::string>{"kPrepSD", "kPrepSD", "confirmed", "kOn", "SIGTERM"},
                      std::vector<std::string>{"kPrepSD", "kOn", "SIGTERM", "kPrepSD"},
                      std::vector<std::string>{"kOn", "SIGTERM", "kOn", "kPrepSD"},
                      std::vector<std::string>{"kPrepSD", "confirmed", "kOn", "kPrepSD", "SIGTERM", "SIGTERM"},
                      std::vector<std::string>{"SIGTERM", "kPrepSD", "kOn"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        std::string name;
        for (const auto& step : info.param) {
            name += (name.empty() ? "" : "_") + step;
        }
        return name;
    });

// Cycles of "kPrepSD" (with its flush) and "kOn" keep no descriptor: the
// backend's suspended connections and the storage's flushes give back what
// they took.
TEST_F(SarvindLifecycleE2ETest, PrepareAndOnCyclesLeaveNoDescriptorBehind) {
    StartPeers();
    WriteConfig();
    StartHarness();
    ASSERT_TRUE(WaitLogged("CacheController: Received OID-scope list with size: 1")) << Log();
    ASSERT_TRUE(WaitLogged("WenraTokenClientConnector: Connection opened")) << Log();
    ASSERT_NE(Request("kOn"), 0u) << Log();
    const int before = SettledDescriptors();
    for (int cycle = 0; cycle < 10; ++cycle) {
        const unsigned int prepare = Request("kPrepSD");
        ASSERT_NE(prepare, 0u) << Log();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return Confirmations(Log()).count(prepare) != 0; }, 30s))
            << "cycle " << cycle << "\n"
            << Log();
        const unsigned int on = Request("kOn");
        ASSERT_NE(on, 0u) << Log();
        // The confirmation is the stand-in's line, written on its own thread.
        ASSERT_TRUE(lumo_test::WaitFor([&] { return Confirmations(Log()).count(on) != 0; }, 30s))
            << "cycle " << cycle << "\n"
            << Log();
    }
    const int after = SettledDescriptors();
    // One connection may be under way again at a look; a leak grows by cycle.
    EXPECT_LE(after, before + 1) << before << " -> " << after;
    EXPECT_TRUE(ExitedWith(Terminate(), 0)) << Log();
}

// A registry that stores each registration but answers it only after the
// client's time-out, then (in two of the cases) answers in time again: the
// entries whose answers were lost are removed, by the next registration or
// by the stop; every service ends up registered once; SIGTERM ends the
// process within 15 s; the registry holds no entry of it afterwards.
// When, besides, every look-up fails, no clean-up can find the entries whose
// answers were lost: each service's first registration is still made, but
// while its hold runs no registration of that service follows it (each
// would be one more that nothing removes), and the stop leaves at most that
// one of each.
struct LostAnswerCase {
    const char* name;
    bool recover;       // the registry answers in time before the SIGTERM
    bool waitForRetry;  // the SIGTERM comes after the retry registered
    bool lookUpsFail;   // every GET is answered 503, throughout
};

void PrintTo(const LostAnswerCase& param, std::ostream* out) { *out << param.name; }

class SarvindLostRegistrationAnswerE2ETest : public SarvindLifecycleE2ETest,
                                             public ::testing::WithParamInterface<LostAnswerCase> {};

TEST_P(SarvindLostRegistrationAnswerE2ETest, LeavesNoEntryAtTheRegistry) {
    TimeTheStop();
    const LostAnswerCase& param = GetParam();
    StartPeers();
    // Longer than the client's 3 s exchange time-out; the entry is stored at once.
    mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 5000, "method": "PUT"})");
    if (param.lookUpsFail) {
        mRegistry->Control().Ok(R"({"cmd": "script", "method": "GET", "status": 503, "count": -1})");
    }
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("Unable to register at ServiceRegistry")) << Log();
    EXPECT_FALSE(Entries().empty()) << "the registry stored the registration whose answer was lost";
    if (param.lookUpsFail) {
        // The start's look-up, then one registration a retry until each
        // service has one in doubt, then one look-up a retry, each failing;
        // each entry in doubt holds its own service back, so each service
        // keeps the one entry stored.
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] { return CountOf(Log(), "Earlier registrations at ServiceRegistry could not be removed") >= 4; }, 150s))
            << Log();
        EXPECT_EQ(CountOf(Log(), "Unable to register at ServiceRegistry"), 3) << Log();
        EXPECT_EQ(Entries(), (std::map<std::string, int>{
                                 {"FactoryReset", 1}, {"RefreshTokenManagement", 1}, {"tokenmanagement", 1}}))
            << Log();
    }
    if (param.recover) {
        mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 0})");
    }
    if (param.waitForRetry) {
        // The retry registers the two services that have no entry, then the
        // look-up removes the entry whose answer was lost, then its service
        // is registered again: only once all three are does the pass count
        // as complete (the first "Successfully registered" is of two).
        ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: complete", 60s)) << Log();
        EXPECT_EQ(Entries(), (std::map<std::string, int>{
                                 {"FactoryReset", 1}, {"RefreshTokenManagement", 1}, {"tokenmanagement", 1}}));
    }
    const TimedStop stop = TerminateTimed();
    EXPECT_TRUE(ExitedWith(stop.status, 0)) << Log();
    EXPECT_TRUE(EndedWithinTheBound(stop)) << Log();
    if (param.lookUpsFail) {
        // The stop cannot find them either.
        for (const auto& entry : Entries()) {
            EXPECT_LE(entry.second, 1) << entry.first << "\n" << Log();
        }
    } else {
        EXPECT_TRUE(Entries().empty()) << Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SarvindLostRegistrationAnswerE2ETest,
    ::testing::Values(LostAnswerCase{"StopWhileTheRegistryIsSlow", false, false, false},
                      LostAnswerCase{"StopOnceItAnswersAgain", true, false, false},
                      LostAnswerCase{"RegisteredAgainThenStop", true, true, false},
                      LostAnswerCase{"LookUpsFailThroughout", false, false, true}),
    [](const ::testing::TestParamInfo<LostAnswerCase>& info) { return std::string(info.param.name); });

// A registry that answers every exchange 2.5 s late, just within the
// client's time-out: SIGTERM while a registration attempt is under way still
// ends the process within 15 s with status 0, whether the attempt has sent
// its look-up of earlier entries or its first registration (during which it
// holds the lock the stop takes first). The attempt's remaining exchanges
// (three registrations) and then the stop's removals would take about 20 s.
struct SigtermDuringCase {
    const char* name;
    const char* method;  // the request the registry has seen at the SIGTERM
    const char* target;  // its target, or nullptr for any
};

void PrintTo(const SigtermDuringCase& param, std::ostream* out) { *out << param.name; }

class SarvindSigtermDuringAnAttemptE2ETest : public SarvindLifecycleE2ETest,
                                            public ::testing::WithParamInterface<SigtermDuringCase> {};

TEST_P(SarvindSigtermDuringAnAttemptE2ETest, AgainstASlowRegistryEndsWithinTheBound) {
    TimeTheStop();
    const SigtermDuringCase& param = GetParam();
    StartPeers();
    mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 2500})");
    WriteConfig();
    StartProgram();
    const auto sent = [this, &param] {
        return RegistryAsked([&param](const Poco::JSON::Object& request) {
            // Not the vehicle user client's WebSocket upgrade, also a GET of "/".
            return request.getValue<std::string>("method") == param.method &&
                   (param.target == nullptr || request.getValue<std::string>("target") == param.target) &&
                   !request.getObject("headers")->has("upgrade");
        });
    };
    ASSERT_TRUE(lumo_test::WaitFor(sent, 60s)) << Log();
    TerminateWithinTheBound();
}

INSTANTIATE_TEST_SUITE_P(
    , SarvindSigtermDuringAnAttemptE2ETest,
    ::testing::Values(SigtermDuringCase{"TheLookUpOfEarlierEntries", "GET", "/"},
                      SigtermDuringCase{"TheFirstRegistration", "PUT", nullptr}),
    [](const ::testing::TestParamInfo<SigtermDuringCase>& info) { return std::string(info.param.name); });

// SIGTERM while the registry monitor checks the services' entries at a
// registry that answers every exchange 2.9 s late (each within the client's
// 3 s time-out): the check waits for its answers without holding anything
// the stop needs, so the stop's three removals have their whole time and
// none of the program's entries is left; the process ends within 15 s.
TEST_F(SarvindLifecycleE2ETest, ASigtermDuringTheMonitorsEntryCheckAtASlowRegistryLeavesNoEntry) {
    TimeTheStop();
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return Entries().size() == 3u; }, 60s)) << Log();
    mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 2900})");
    // The monitor's check of one of the ids (HEAD "/<id>"), unanswered yet.
    const auto checking = [this] {
        return RegistryAsked([](const Poco::JSON::Object& request) {
            return request.getValue<std::string>("method") == "HEAD" && request.getValue<std::string>("target") != "/";
        });
    };
    ASSERT_TRUE(lumo_test::WaitFor(checking, 60s)) << Log();
    TerminateWithinTheBound();
    EXPECT_TRUE(Entries().empty()) << "own entries left\n" << Log();
}

// Entries of the services' names that the registry holds before the start:
// another host's offers of the same services (the members the program
// writes, and "host") stay through the start and the stop; forty copies of
// what the program writes for one service, each removal answered a second
// late, hold up neither the registration nor the SIGTERM after it (the
// stop's removals: the kept entries, then what the start's clean-up had no
// time for). Either way the
// three services are registered and SIGTERM ends the process within 15 s
// with status 0.
struct LeftEntriesCase {
    const char* name;
    std::vector<std::string> services;  // one copy each of these entries...
    const char* host;                   // ...with this "host" (none: as written)
    int copies;
    int deleteDelayMs;
};

void PrintTo(const LeftEntriesCase& param, std::ostream* out) { *out << param.name; }

class SarvindLeftEntriesE2ETest : public SarvindLifecycleE2ETest,
                                  public ::testing::WithParamInterface<LeftEntriesCase> {};

TEST_P(SarvindLeftEntriesE2ETest, OtherEntriesStayAndTheStopIsBounded) {
    TimeTheStop();
    const LeftEntriesCase& param = GetParam();
    StartPeers();
    WriteConfig();
    // What the program writes: its entries of a first run.
    StartProgram();
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s)) << Log();
    std::map<std::string, Poco::JSON::Object::Ptr> written;
    const auto first = RegistryEntries();
    for (unsigned int i = 0; i < first->size(); ++i) {
        const auto entry = first->getObject(i);
        written[entry->getValue<std::string>("name")] = entry;
    }
    ASSERT_EQ(3u, written.size());
    ASSERT_TRUE(ExitedWith(Terminate(60s), 0)) << Log();
    ASSERT_TRUE(Entries().empty()) << Log();

    std::set<std::string> others;
    for (const std::string& service : param.services) {
        Poco::JSON::Object entry(*written.at(service));
        entry.remove("id");
        entry.remove("uri");
        if (param.host != nullptr) {
            entry.set("host", param.host);
        }
        std::ostringstream text;
        entry.stringify(text, 0);
        const auto reply = Poco::JSON::Parser()
                               .parse(mRegistry->Control().Ok(R"({"cmd": "add", "entry": )" + text.str() +
                                                              R"(, "count": )" + std::to_string(param.copies) + "}"))
                               .extract<Poco::JSON::Object::Ptr>();
        const auto ids = reply->getArray("ids");
        for (unsigned int i = 0; param.host != nullptr && i < ids->size(); ++i) {
            others.insert(ids->getElement<std::string>(i));
        }
    }
    if (param.deleteDelayMs > 0) {
        mRegistry->Control().Ok(R"({"cmd": "slow", "method": "DELETE", "delay_ms": )" +
                                std::to_string(param.deleteDelayMs) + "}");
    }
    std::filesystem::remove(kLogFile);
    StartProgram();
    // With the slow removals the registration goes ahead all the same
    // (a SIGTERM during an attempt has a test of its own).
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s))
        << "the removals held up the registration\n"
        << Log();
    const auto idsNow = [this] {
        std::map<std::string, std::string> ids;  // id -> name
        const auto entries = RegistryEntries();
        for (unsigned int i = 0; i < entries->size(); ++i) {
            ids[entries->getObject(i)->getValue<std::string>("id")] =
                entries->getObject(i)->getValue<std::string>("name");
        }
        return ids;
    };
    if (param.host != nullptr) {
        const auto atStart = idsNow();
        for (const std::string& id : others) {
            EXPECT_EQ(1u, atStart.count(id)) << "another host's entry removed at the start\n" << Log();
        }
        std::map<std::string, int> own;
        for (const auto& [id, name] : atStart) {
            own[name] += others.count(id) == 0 ? 1 : 0;
        }
        EXPECT_EQ(own, (std::map<std::string, int>{
                           {"FactoryReset", 1}, {"RefreshTokenManagement", 1}, {"tokenmanagement", 1}}));
    }
    TerminateWithinTheBound();
    if (param.host != nullptr) {
        std::set<std::string> left;
        for (const auto& entry : idsNow()) {
            left.insert(entry.first);
        }
        EXPECT_EQ(others, left) << "only the other host's entries are left\n" << Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SarvindLeftEntriesE2ETest,
    ::testing::Values(
        LeftEntriesCase{"AnotherHostsOffersOfTheSameServices", {"FactoryReset", "RefreshTokenManagement"}, "10.0.0.7",
                        1, 0},
        LeftEntriesCase{"FortyCopiesRemovedASecondLate", {"FactoryReset"}, nullptr, 40, 1000}),
    [](const ::testing::TestParamInfo<LeftEntriesCase>& info) { return std::string(info.param.name); });

// Other programs' entries that fill the registry's list past what one
// answer may carry (one of 1.1 MB, or 6,000 small ones) do not keep the
// program from registering: its three services are registered as quickly as
// against a small list, and none of the other entries is touched by the
// start or the stop. Nor does another host's entry of 1.1 MB under one of
// the services' own names, whose look-up therefore never answers, after the
// registry refused the first registration: the retry registers.
struct ForeignEntriesCase {
    const char* name;
    int count;
    int descriptionSize;  // bytes of the entry's description
    const char* entryName = "another.program";
    bool firstRefused = false;  // the registry answers the first registration 503
};

void PrintTo(const ForeignEntriesCase& param, std::ostream* out) { *out << param.name; }

class SarvindForeignEntriesE2ETest : public SarvindLifecycleE2ETest,
                                     public ::testing::WithParamInterface<ForeignEntriesCase> {};

TEST_P(SarvindForeignEntriesE2ETest, DoNotKeepTheServicesFromBeingRegistered) {
    const ForeignEntriesCase& param = GetParam();
    StartPeers();
    const auto reply =
        Poco::JSON::Parser()
            .parse(mRegistry->Control().Ok(R"({"cmd": "add", "entry": {"name": ")" + std::string(param.entryName) +
                                           R"(", "host": "10.0.0.7", "port": 31000, "description": ""}, "count": )" +
                                           std::to_string(param.count) +
                                           R"(, "pad": {"member": "description", "size": )" +
                                           std::to_string(param.descriptionSize) + "}}"))
            .extract<Poco::JSON::Object::Ptr>();
    if (param.firstRefused) {
        mRegistry->Control().Ok(R"({"cmd": "script", "method": "PUT", "status": 503})");
    }
    std::set<std::string> others;
    const auto ids = reply->getArray("ids");
    for (unsigned int i = 0; i < ids->size(); ++i) {
        others.insert(ids->getElement<std::string>(i));
    }
    ASSERT_EQ(static_cast<std::size_t>(param.count), others.size());
    const auto idsNow = [this] {
        std::set<std::string> now;
        const auto entries = RegistryEntries();
        for (unsigned int i = 0; i < entries->size(); ++i) {
            now.insert(entries->getObject(i)->getValue<std::string>("id"));
        }
        return now;
    };
    WriteConfig();
    const auto started = std::chrono::steady_clock::now();
    StartProgram();
    // The first attempt registers, or with it refused the first retry, 10 s
    // later; a failing one would be retried only 10 s later, and fail again.
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s)) << "not registered\n" << Log();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "[ FIGURE   ] registered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(param.firstRefused ? 1 : 0, CountOf(Log(), "seconds before retry")) << "retries\n" << Log();
    std::map<std::string, int> own;
    {
        const auto entries = RegistryEntries();
        for (unsigned int i = 0; i < entries->size(); ++i) {
            const auto entry = entries->getObject(i);
            if (others.count(entry->getValue<std::string>("id")) == 0) {
                ++own[entry->getValue<std::string>("name")];
            }
        }
    }
    EXPECT_EQ(own, (std::map<std::string, int>{
                       {"FactoryReset", 1}, {"RefreshTokenManagement", 1}, {"tokenmanagement", 1}}));
    const std::set<std::string> atStart = idsNow();
    EXPECT_TRUE(std::includes(atStart.begin(), atStart.end(), others.begin(), others.end()))
        << "another program's entry removed at the start";
    EXPECT_TRUE(ExitedWith(Terminate(60s), 0)) << Log();
    EXPECT_EQ(idsNow(), others) << "only the other program's entries are left\n" << Log();
}

INSTANTIATE_TEST_SUITE_P(, SarvindForeignEntriesE2ETest,
                         ::testing::Values(ForeignEntriesCase{"OneEntryOf1100000Bytes", 1, 1100000},
                                           ForeignEntriesCase{"SixThousandSmallEntries", 6000, 100},
                                           ForeignEntriesCase{"AnotherHostsEntryOf1100000BytesUnderAServicesNameAfter"
                                                              "ARefusedRegistration",
                                                              1, 1100000, "FactoryReset", true}),
                         [](const ::testing::TestParamInfo<ForeignEntriesCase>& info) {
                             return std::string(info.param.name);
                         });

// Two exact copies of each of the program's three entries, left by earlier
// runs, and a registry that answers every exchange 2 s late: each start's
// clean-up and each stop's sweep has time for about one removal. Over a few
// starts and stops every copy goes, of every name, and each SIGTERM ends the
// process within 15 s.
TEST_F(SarvindLifecycleE2ETest, EveryLeftCopyGoesOverSuccessiveStartsAgainstASlowRegistry) {
    TimeTheStop();
    StartPeers();
    WriteConfig();
    StartProgram();
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s)) << Log();
    std::vector<Poco::JSON::Object::Ptr> written;
    const auto first = RegistryEntries();
    for (unsigned int i = 0; i < first->size(); ++i) {
        written.push_back(first->getObject(i));
    }
    ASSERT_EQ(3u, written.size());
    ASSERT_TRUE(ExitedWith(Terminate(60s), 0)) << Log();
    ASSERT_TRUE(Entries().empty()) << Log();
    for (const auto& entry : written) {
        Poco::JSON::Object copy(*entry);
        copy.remove("id");
        copy.remove("uri");
        std::ostringstream text;
        copy.stringify(text, 0);
        mRegistry->Control().Ok(R"({"cmd": "add", "entry": )" + text.str() + R"(, "count": 2})");
    }
    ASSERT_EQ(Entries(), (std::map<std::string, int>{
                             {"FactoryReset", 2}, {"RefreshTokenManagement", 2}, {"tokenmanagement", 2}}));
    mRegistry->Control().Ok(R"({"cmd": "slow", "delay_ms": 2000})");

    // About two copies a run; the rest is room for a loaded machine.
    constexpr int kRuns = 6;
    int runs = 0;
    while (!Entries().empty() && runs < kRuns) {
        ++runs;
        SCOPED_TRACE("run " + std::to_string(runs));
        std::filesystem::remove(kLogFile);
        StartProgram();
        ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 60s)) << Log();
        TerminateWithinTheBound();
    }
    std::ostringstream left;
    for (const auto& [name, count] : Entries()) {
        left << name << " " << count << "; ";
    }
    EXPECT_TRUE(Entries().empty()) << "left after " << runs << " runs: " << left.str() << "\n" << Log();
    std::cout << "runs until no copy was left: " << runs << "\n";
}

}  // namespace
