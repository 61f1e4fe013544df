// The exchanges of the service registry protocol against the registry
// simulator on a free loopback port: what a registration and a removal put
// on the wire, how answers are judged, hostile service names, the bounds of
// time and size; and the reading of service list answers.

#include "Ornal/ServiceRegistryConnection.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/RegistrySimTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::ServiceRegistryConnection;
using Ornal::ServiceRegistrySession;
using ornal_test::RegistrySim;
using Clock = std::chrono::steady_clock;

const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The null id and empty URI mark a service that is not registered yet, so a test can tell whether
// an id was taken over. The version makes one list in the JSON body non-empty.
MicroServiceInfo Service(const std::string& name, unsigned short port = 29777) {
    MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), name, port, "served by the token service");
    info.setVersions(MicroServiceInfo::TextArray(std::vector<std::string>{"1.0.0"}));
    return info;
}

std::string Field(const Poco::JSON::Array::Ptr& requests, unsigned int index, const std::string& key) {
    return requests->getObject(index)->getValue<std::string>(key);
}

std::string Header(const Poco::JSON::Array::Ptr& requests, unsigned int index, const std::string& name) {
    return requests->getObject(index)->getObject("headers")->optValue<std::string>(name, "<none>");
}

class ServiceRegistryConnectionTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so the simulator is already up. The level has to be
    // Trace because some tests count "Trace: " lines.
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
        m_log->clear();
    }

    ornal_test::LogCapture* m_log = nullptr;
    RegistrySim m_registry;
    // Must stay declared after m_registry: members are initialised in order of declaration, and
    // this initialiser reads the port of the running simulator.
    ServiceRegistrySession m_session{ServiceRegistryConnection::ADDRESS, m_registry.port()};
};

TEST_F(ServiceRegistryConnectionTest, ARegistrationPutsTheDescriptionChunkedAndTakesTheIdFromLocation) {
    MicroServiceInfo info = Service("tokenmanagement");
    ASSERT_TRUE(Ornal::registerServicePriv(m_session, info));

    const auto requests = m_registry.requests();
    ASSERT_EQ(1u, requests->size());
    EXPECT_EQ("PUT", Field(requests, 0, "method"));
    EXPECT_EQ("/tokenmanagement", Field(requests, 0, "target"));
    EXPECT_EQ("HTTP/1.1", Field(requests, 0, "version"));
    EXPECT_TRUE(requests->getObject(0)->getValue<bool>("chunked"));
    // The body is compared as a whole, including the line break at its end. It still carries the
    // null id, since the registry assigns the real one.
    EXPECT_EQ(R"({"description":"served by the token service","id":"00000000-0000-0000-0000-000000000000",)"
              R"("name":"tokenmanagement","port":29777,"privileges":[],"serviceCategories":[],"uri":"",)"
              R"("versions":["1.0.0"]})"
              "\n",
              Field(requests, 0, "body"));

    const auto entries = m_registry.entries();
    ASSERT_EQ(1u, entries->size());
    // The id in the object must be the one the registry stored. The check below rules out that
    // both are merely still null.
    EXPECT_EQ(entries->getObject(0)->getValue<std::string>("id"), info.getIdString());
    EXPECT_NE("00000000-0000-0000-0000-000000000000", info.getIdString());
    EXPECT_EQ("", info.getUriString()) << "only the id is taken over";
    EXPECT_EQ(1u, m_log->linesWith("Info: Registered Service with Name: tokenmanagement").size());
    EXPECT_EQ(1u, m_log->linesWith("Trace: 201 Created").size());
    EXPECT_EQ(1u, m_log->linesWith("Trace: Location:/" + info.getIdString()).size());
}

TEST_F(ServiceRegistryConnectionTest, TheAnswerDecidesWhetherARegistrationSucceeded) {
    struct Case {
        const char* what;
        int status;
        std::string headers;
        bool registered;
        std::string error;
        // Nothing stored for sure: only a 4xx or a 503 says so; any other
        // failed answer may come from a registry that stored the entry.
        bool refused;
    };
    // Success takes both status 201 and a Location whose first path segment is a UUID. A 200 with
    // a perfect Location fails, and so does a 201 with the UUID in the second segment. Those
    // failures are still not "refused", because the registry may have stored the entry; of the
    // statuses here only 503 and 400 set that flag.
    const std::vector<Case> cases = {
        {"relative location", 201, R"({"Location": "/)" + kUuid + R"("})", true, "", false},
        {"absolute location with more segments", 201, R"({"Location": "http://[::1]/)" + kUuid + R"(/details"})",
         true, "", false},
        {"uuid in the second segment", 201, R"({"Location": "/services/)" + kUuid + R"("})", false,
         "Error: Registering service failed. Server responded with status HTTP_CREATED but did not provide UUID "
         "information in the correct format. Location info is: '/services/" +
             kUuid + "'",
         false},
        {"empty location", 201, R"({"Location": ""})", false, "Location info is: ''", false},
        {"no location", 201, "{}", false, "Error: Not found: Location", false},
        {"location no URI", 201, R"({"Location": "http://[::1/x"})", false,
         "Error: Bad URI syntax: unterminated IPv6 address", false},
        {"refused", 503, "{}", false, "Error: Registering service failed. Server responded with status 503", true},
        {"bad request", 400, "{}", false, "Server responded with status 400", true},
        {"server error", 500, "{}", false, "Server responded with status 500", false},
        {"gateway time-out", 504, "{}", false, "Server responded with status 504", false},
        {"ok is not created", 200, R"({"Location": "/)" + kUuid + R"("})", false,
         "Server responded with status 200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log->clear();
        // The scripted answer is used up by one request, so each case meets its own answer and
        // none is left for the next.
        m_registry.script("PUT", c.status, 1, c.headers);
        MicroServiceInfo info = Service("svc");
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the check. For the 503 case it starts false and must become true.
        bool refused = !c.refused;
        EXPECT_EQ(c.registered, Ornal::registerServicePriv(m_session, info, &refused));
        EXPECT_EQ(c.refused, refused);
        if (c.registered) {
            EXPECT_EQ(kUuid, info.getIdString());
        } else {
            // A failed registration must leave the object untouched, even where the answer carried
            // a usable UUID, as in the 200 case.
            EXPECT_EQ("00000000-0000-0000-0000-000000000000", info.getIdString()) << "the id stays";
            EXPECT_EQ(1u, m_log->linesWith(c.error).size()) << c.error;
        }
    }
}

TEST_F(ServiceRegistryConnectionTest, HostileServiceNamesStayOneEncodedPathSegment) {
    struct Case {
        std::string name;
        std::string target;  // empty: refused, nothing sent
    };
    // Everything that could end or split the segment is percent-encoded: "a/b" becomes "/a%2Fb",
    // and "../admin" keeps its dots but loses its slash. The percent sign is encoded too, so
    // "%2e%2e" goes out as "%252e%252e" and cannot decode to two dots. Bytes above 0x7f pass in
    // encoded form, whereas control characters, including DEL, are refused. The NUL case states
    // its length of 8 because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"token management", "/token%20management"},
        {"a/b", "/a%2Fb"},
        {"../admin", "/..%2Fadmin"},
        {"x?name=y#z", "/x%3Fname%3Dy%23z"},
        {"%2e%2e", "/%252e%252e"},
        {"caf\xc3\xa9", "/caf%C3%A9"},
        {"x HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /", ""},
        {"line\nbreak", ""},
        {"tab\there", ""},
        {"del\x7f", ""},
        {std::string("nul\0byte", 8), ""},
    };
    // Counts only the names that reached the wire. The simulator's list grows over the whole loop,
    // so the newest request is at index sent - 1.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        m_log->clear();
        MicroServiceInfo info = Service(c.name);
        const bool registered = Ornal::registerServicePriv(m_session, info);
        EXPECT_EQ(!c.target.empty(), registered);
        // A refused name must leave its error line. That nothing was sent shows in the final count
        // of entries.
        if (c.target.empty()) {
            EXPECT_EQ(1u, m_log->linesWith("Error: Registering service failed. The service name holds control "
                                           "characters")
                              .size());
            continue;
        }
        ++sent;
        const auto requests = m_registry.requests();
        ASSERT_EQ(sent, requests->size()) << "one request per name";
        EXPECT_EQ(c.target, Field(requests, static_cast<unsigned int>(sent - 1), "target"));
        // The decoded path must give back the exact name, so the encoding loses nothing and the
        // registry sees the same service.
        EXPECT_EQ("/" + c.name, Field(requests, static_cast<unsigned int>(sent - 1), "path"));
    }
    // The accepted names are all different, so each must have left an entry of its own.
    EXPECT_EQ(sent, m_registry.entries()->size());
}

TEST_F(ServiceRegistryConnectionTest, ARemovalDeletesTheIdAndNeedsStatus200) {
    MicroServiceInfo info = Service("svc");
    ASSERT_TRUE(Ornal::registerServicePriv(m_session, info));
    // A removal leaves the id in the object, which is why the same info can be removed again below
    // and its id can still be compared with the request target.
    ASSERT_TRUE(Ornal::unregisterServicePriv(m_session, info));
    auto requests = m_registry.requests();
    ASSERT_EQ(2u, requests->size());
    EXPECT_EQ("DELETE", Field(requests, 1, "method"));
    EXPECT_EQ("/" + info.getIdString(), Field(requests, 1, "target"));
    EXPECT_EQ("0", Header(requests, 1, "content-length"));
    EXPECT_EQ(0u, m_registry.entries()->size());
    EXPECT_EQ(1u, m_log->linesWith("Debug: De-register service on ServiceRegistry with name: svc").size());

    // An id the registry does not hold (404) is removed already.
    m_log->clear();
    EXPECT_TRUE(Ornal::unregisterServicePriv(m_session, info));
    EXPECT_EQ(1u, m_log->linesWith("Info: Service registration for service svc is not known to ServiceRegistry").size());
    EXPECT_TRUE(m_log->linesWith("Error").empty());

    // Apart from the 404 above, only 200 counts as removed. Even 204, a success in HTTP terms, is
    // reported as a failure.
    for (int status : {500, 503, 403, 204}) {
        SCOPED_TRACE(status);
        m_log->clear();
        m_registry.script("DELETE", status);
        EXPECT_FALSE(Ornal::unregisterServicePriv(m_session, info));
        EXPECT_EQ(1u, m_log->linesWith("Error: Failed to remove service registration for service svc").size());
    }

    m_log->clear();
    MicroServiceInfo without(-1);
    EXPECT_FALSE(Ornal::unregisterServicePriv(m_session, without));
    EXPECT_EQ(1u, m_log->linesWith("Error: Missing attribute 'id' in service object").size());
    // One PUT, the two DELETEs that were answered with 200 and 404, and the four scripted ones
    // make seven. The attempt without an id must not add an eighth.
    EXPECT_EQ(7u, m_registry.requests()->size()) << "nothing sent without an id";

    m_log->clear();
    m_registry.listen(false);
    // A new session holds no connection yet, so it has to connect to the port that was just
    // closed. m_session may still have a connection from the exchanges before.
    ServiceRegistrySession down(ServiceRegistryConnection::ADDRESS, m_registry.port());
    EXPECT_FALSE(Ornal::unregisterServicePriv(down, info));
    // A failed connection gives two error lines, the exception itself and then the same general
    // failure as a bad status. No exception reaches the caller.
    EXPECT_EQ(1u, m_log->linesWith("Error: Exception occured while removal of service registration: ").size());
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to remove service registration for service svc").size());
}

TEST_F(ServiceRegistryConnectionTest, ASlowRegistryIsGivenUpWithinTheExchangeTimeout) {
    struct Case {
        const char* what;
        int delayMs;
        int dribbleMs;
    };
    // Either alone would hold a reader far longer than the time-out: the
    // delay exceeds it, and the dribble keeps every single read short.
    const std::vector<Case> cases = {{"silent", 30000, 0}, {"one byte at a time", 0, 250}};
    // Converts Poco's time span to a chrono duration, so that it can be compared with the measured
    // time.
    const auto limit = std::chrono::microseconds(ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMicroseconds());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_registry.slow(c.delayMs, c.dribbleMs);
        // A session per case, so bytes still trickling in from the previous answer cannot be taken
        // for the start of this one.
        ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
        MicroServiceInfo info = Service("svc");
        const auto start = Clock::now();
        EXPECT_FALSE(Ornal::registerServicePriv(session, info));
        const auto took = Clock::now() - start;
        // The lower bound shows that the time limit ended the exchange and not some earlier
        // failure; 100 ms allow for differences between clocks. The upper bound leaves five
        // seconds for a busy machine and is still far below the 30 seconds of the silent case.
        EXPECT_GE(took, limit - std::chrono::milliseconds(100));
        EXPECT_LT(took, limit + std::chrono::seconds(5));
    }
    // The log is not cleared between the cases, so both time-outs are counted together.
    EXPECT_EQ(2u, m_log->linesWith("Error: Timeout: ServiceRegistry exchange exceeded its time limit").size());
}

// Does nothing on purpose. Having a handler at all is the point: SIGUSR1 would end the process by
// default, while a handled signal only interrupts the waiting call.
void Handled(int) {}

// An exchange cut by the session's limit fails only once the limit has
// passed, wherever within a millisecond the limit falls, also where a signal
// that the waiting thread handles comes during the wait: its owner reads the
// same clock to tell an exchange that ran out of time from one that failed.
TEST(ServiceRegistrySessionLimitTest, AnExchangeCutByTheLimitFailsNoEarlierThanTheLimit) {
    // The empty braces zero the structure, so sa_flags lacks SA_RESTART and the system is not
    // asked to resume interrupted calls by itself.
    struct sigaction handled {};
    handled.sa_handler = Handled;
    sigemptyset(&handled.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &handled, &before));
    // A peer that takes the connection and never answers.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    for (const bool signalled : {false, true}) {
        // Ten limits, from 0 to 900 µs past a whole millisecond, each tried without and with a
        // signal.
        for (int offsetUs = 0; offsetUs < 1000; offsetUs += 100) {
            SCOPED_TRACE(std::string(signalled ? "a signal during the wait, " : "") + std::to_string(offsetUs) +
                         " µs into the millisecond");
            ServiceRegistrySession session("127.0.0.1", silent.address().port());
            Poco::Clock end;
            // Poco's clock counts microseconds, so the limit lies 100 ms plus the offset ahead.
            // With an offset of 300 that is 100300 µs; a wait rounded down to 100 ms would give up
            // 300 µs too early.
            end += 100 * 1000 + offsetUs;
            session.limitTo(end);
            // Succeeds although nothing accepts the connection, because the kernel completes the
            // handshake for a listening socket. The only long wait is therefore the one for the
            // answer.
            session.socket().connect(silent.address());
            const std::string request = "DELETE /" + kUuid + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
            const int size = static_cast<int>(request.size());
            ASSERT_EQ(size, session.socket().sendBytes(request.data(), size));
            // Atomic because the loop below reads it while the thread is running. leftAtCut needs
            // no such care, as it is read only after join().
            std::atomic<bool> cut{false};
            Poco::Clock::ClockDiff leftAtCut = 0;
            std::atomic<pid_t> waiter{0};
            std::thread waiting([&] {
                // The kernel's thread id is needed because the directories under /proc/self/task
                // are named by it and not by the pthread handle. Until the thread has run this
                // line, waiter is 0.
                waiter = static_cast<pid_t>(::syscall(SYS_gettid));
                char answer[64];
                try {
                    session.socket().receiveBytes(answer, sizeof answer);
                } catch (const Poco::TimeoutException&) {
                    cut = true;
                    // The clock is read right after the exception. A positive difference would
                    // mean that the exchange was cut while that much of its time remained.
                    leftAtCut = end - Poco::Clock();
                }
            });
            if (signalled) {
                // Once the thread sleeps in its wait, which then goes on
                // with what is left (hardly ever whole milliseconds).
                const auto sleeping = [&] {
                    std::ifstream stat("/proc/self/task/" + std::to_string(waiter.load()) + "/stat");
                    std::string text;
                    // Reading up to a NUL takes in the whole file, even if the thread name in it
                    // should contain a line break.
                    std::getline(stat, text, '\0');
                    // The state follows the thread name, which stands in parentheses and may
                    // itself contain a closing one, so the last one is searched for. In "12 (name)
                    // S 1" the three characters behind it are " S ", an interruptible sleep.
                    const std::size_t name = text.rfind(')');
                    return waiter.load() != 0 && name != std::string::npos && text.compare(name + 1, 3, " S ") == 0;
                };
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Also ends once the exchange has been cut or ten seconds have passed, so a sleep
                // that is never observed cannot hang the test.
                while (!sleeping() && !cut && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                // Directed at the one thread, since a signal to the process could be handled by
                // another. The handle is still valid even if the thread has finished, because it
                // has not been joined yet.
                pthread_kill(waiting.native_handle(), SIGUSR1);
            }
            waiting.join();
            // Needed beside the next check: without a time-out leftAtCut keeps its initial 0 and
            // would pass.
            EXPECT_TRUE(cut);
            EXPECT_LE(leftAtCut, 0) << "µs still left when the exchange was given up";
        }
    }
    // Signal actions belong to the whole process, so the earlier one is put back for the tests
    // that follow.
    sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(ServiceRegistryConnectionTest, AnOversizedAnswerIsCutAndTheSessionStaysUsable) {
    // The filler is 100000 bytes longer than the limit: 1048576 + 100000 = 1148576. Status and
    // Location come before the body, so the registration can be judged without reading all of it.
    m_registry.script("PUT", 201, 1, R"({"Location": "/)" + kUuid + R"("})", "",
                      ServiceRegistryConnection::MAX_ANSWER_SIZE + 100000);
    // With keep-alive the session would like to reuse its connection. Unread filler left on it
    // would then be taken for the start of the second answer, which is what the second
    // registration checks.
    m_session.setKeepAlive(true);
    MicroServiceInfo first = Service("first");
    EXPECT_TRUE(Ornal::registerServicePriv(m_session, first)) << "the registration itself was accepted";
    EXPECT_EQ(1u, m_log->linesWith("Warning: Answer of ServiceRegistry exceeds 1048576 bytes").size());
    MicroServiceInfo second = Service("second");
    EXPECT_TRUE(Ornal::registerServicePriv(m_session, second));
    // A scripted answer changes nothing in the simulator, so only "second" is stored, although
    // both calls reported success.
    EXPECT_EQ(1u, m_registry.entries()->size());
}

// The registry's answer is one trace line whatever it holds: a line break in
// it cannot start a line of the registry's choosing.
TEST_F(ServiceRegistryConnectionTest, AnAnswerBodyGoesToTheTraceLogAsOneLine) {
    m_registry.script("DELETE", 200, 1, "{}", "first line\nsecond line");
    MicroServiceInfo info = Service("svc");
    // Gives the object an id without registering it, because a removal is not sent without one.
    info.updateServiceId(Poco::UUID(kUuid));
    EXPECT_TRUE(Ornal::unregisterServicePriv(m_session, info));
    // In the log the line break appears as the four characters \x0a, so both halves of the body
    // stay on one line.
    const auto body = m_log->linesWith("first line\\x0asecond line");
    ASSERT_EQ(1u, body.size());
    EXPECT_EQ(32, body[0].level);
    EXPECT_EQ(std::string::npos, body[0].text.find("Trace: ")) << "the body carries no level tag";
    for (const auto& line : m_log->lines()) {
        // rfind() with position 0 matches only at the very start, so this fails just when a log
        // line begins with the second half of the body.
        EXPECT_NE(0u, line.text.rfind("second line", 0)) << line.text;
    }
}

// Reading service list answers needs no registry.
class ServiceListTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    // Appends to m_out and does not replace it, so a test that runs several bodies has to clear
    // the list in between.
    bool Extract(const std::string& body) {
        std::istringstream in(body);
        return Ornal::extractMicroServiceInfosFromResponse(m_out, in);
    }

    ornal_test::LogCapture* m_log = nullptr;
    std::vector<MicroServiceInfo> m_out;
};

TEST_F(ServiceListTest, ValidEntriesAreAppendedAndInvalidOnesSkippedOrFatal) {
    const std::string valid = R"({"name": "a", "description": "d", "port": 1, "id": ")" + kUuid + R"("})";
    const std::string noPort = R"({"name": "b", "description": "d"})";
    struct Case {
        const char* what;
        std::string body;
        bool result;
        std::size_t entries;
        const char* error;
    };
    // A missing "data" or one that is no array counts as an empty list. An object that is no valid
    // description is skipped and the rest is kept, giving 2 entries. An element that is no object
    // ends the reading with false, but entries read before it stay: valid, null, valid leaves 1.
    // The last body is well-formed JSON whose padding alone reaches the limit, so only its size
    // can be the reason for the failure.
    const std::vector<Case> cases = {
        {"no data", R"({"items": []})", true, 0, nullptr},
        {"data no array", R"({"data": {"name": "a"}})", true, 0, nullptr},
        {"empty data", R"({"data": []})", true, 0, nullptr},
        {"one entry without port", R"({"data": [)" + valid + "," + noPort + "," + valid + "]}", true, 2,
         "Error: Invalid JSON object for MicroServiceInfo - "},
        {"null element", R"({"data": [)" + valid + ", null, " + valid + "]}", false, 1,
         "Error: Invalid service list returned from ServiceRegistry: Invalid access: Can not extract empty value."},
        {"text element", R"({"data": ["a"]})", false, 0, "Error: Invalid service list returned from ServiceRegistry: "},
        {"no JSON", "<html>busy</html>", false, 0, "Error: Failed to parse response from ServiceRegistry."},
        {"array at the top", "[" + valid + "]", false, 0, "Error: Failed to parse response from ServiceRegistry."},
        {"empty body", "", false, 0, "Error: Failed to parse response from ServiceRegistry."},
        {"too large", R"({"data": [], "pad": ")" + std::string(ServiceRegistryConnection::MAX_ANSWER_SIZE, 'x') + "\"}",
         false, 0, "Error: Service list from ServiceRegistry exceeds 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_out.clear();
        m_log->clear();
        EXPECT_EQ(c.result, Extract(c.body));
        EXPECT_EQ(c.entries, m_out.size());
        // A null error stands for a silent case, in which not a single error line may appear.
        if (c.error != nullptr) {
            EXPECT_EQ(1u, m_log->linesWith(c.error).size()) << c.error;
        } else {
            EXPECT_TRUE(m_log->linesWith("Error").empty());
        }
    }
}

TEST_F(ServiceListTest, EntriesAreAppendedToWhatTheListHolds) {
    m_out.push_back(MicroServiceInfo(Poco::UUID::null(), Poco::URI(), "kept", 1, "d"));
    ASSERT_TRUE(Extract(R"({"data": [{"name": "a", "description": "d", "port": 2, "privileges": ["x"]}]})"));
    ASSERT_EQ(2u, m_out.size());
    // The earlier entry must keep its place at the front, with the new one behind it.
    EXPECT_EQ("kept", m_out[0].getName());
    EXPECT_EQ("a", m_out[1].getName());
    EXPECT_EQ(std::vector<std::string>{"x"}, m_out[1].getPrivileges());
}

TEST(ServiceRegistryLocationTest, TheFirstPathSegmentMustBeAUuid) {
    struct Case {
        std::string location;
        bool found;
    };
    // The leading slash is optional, and scheme, host, later segments and the query are ignored. A
    // UUID in the second segment does not count, and an empty path or other text gives false.
    const std::vector<Case> cases = {
        {"/" + kUuid, true},
        {kUuid, true},
        {"http://[::1]:80/" + kUuid + "/x/y?q=1", true},
        {"/x/" + kUuid, false},
        {"/", false},
        {"", false},
        {"/not-a-uuid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // A new object for each case, so an id found earlier cannot make a later check pass.
        Poco::UUID id;
        EXPECT_EQ(c.found, ServiceRegistryConnection::uuidFromLocation(c.location, id));
        if (c.found) {
            EXPECT_EQ(kUuid, id.toString());
        }
    }
    Poco::UUID id;
    // A location that is no URI at all throws instead of returning false, so callers have to
    // handle both. A registration turns this exception into its "Bad URI syntax" error line.
    EXPECT_THROW(ServiceRegistryConnection::uuidFromLocation("http://[::1", id), Poco::SyntaxException);
}

}  // namespace
