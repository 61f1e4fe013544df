/*
 * Checks the connector in the state it has before any session is started, and then the built
 * library as a separate program meets it. The fixture's tests build a Corvane on the stack, call
 * it directly and compare three things: the returned values, what the callback recorders hold, and
 * the captured log. The capture runs from SetUp to TearDown, so a log check is valid only in
 * between. The library tests use no fixture: they run shell commands, require exit status 0 where
 * later checks depend on it, and then search the printed text.
 */
#include "corvane/Corvane.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/TestSupport.h"
#include "PubSubWireMessage.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the statuses in the order they arrive. There is no lock, which suits these tests because
// none of them calls Start.
class SessionRecorder : public CorvSessionCallbackIf {
public:
    void CorvaneStatus(SessionStatus status) override { statuses.push_back(status); }
    std::vector<SessionStatus> statuses;
};

// The bodies are empty because only the type matters: passing it selects the overloads for this
// callback interface. It differs from PubSubV2 in the last parameter of CorvPublishReceived, a
// number here and a string there.
class PubSubV1 : public CorvPubSubCallbackIf {
public:
    void CorvPubSubConnectionState(PubSubConnectionState) override {}
    void CorvPublishReceived(const std::string&, const std::vector<std::uint8_t>&, std::uint32_t) override {}
    void CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {}
    void CorvUnsubscribeAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvPublishFailed(const std::string&, std::uint16_t) override {}
    void CorvSubscribeFailed(const std::string&, std::uint16_t) override {}
    void CorvUnsubscribeFailed(const std::string&, std::uint16_t) override {}
};

class PubSubV2 : public CorvPubSubCallbackV2If {
public:
    void CorvPubSubConnectionState(PubSubConnectionState) override {}
    void CorvPublishReceived(const std::string&, const std::vector<std::uint8_t>&, const std::string&) override {}
    void CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {}
    void CorvUnsubscribeAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvPublishFailed(const std::string&, std::uint16_t) override {}
    void CorvSubscribeFailed(const std::string&, std::uint16_t) override {}
    void CorvUnsubscribeFailed(const std::string&, std::uint16_t) override {}
};

// One object stands in for four callback interfaces and counts into one shared number, so a single
// comparison with 0 shows that none of them was called.
class Callbacks : public CorvServiceControllerCallbackIf,
                  public CorvSocketCallbackIf,
                  public CorvTokenCallbackIf,
                  public CorvPersonalizedTokenCallbackIf {
public:
    void CorvSCSessionStatus(SCSessionStatus) override { ++calls; }
    void CorvSCInvocationURL(SCUrlResult) override { ++calls; }
    void CorvSCActivationState(SCActivationStateUpdate) override { ++calls; }
    void CorvSCConnectionState(SCConnectionStateUpdate) override { ++calls; }
    void CorvSocketResult(SocketResult) override { ++calls; }
    void CorvToken(CorvTokenResult&) override { ++calls; }
    void CorvPersonalizedToken(PersonalizedTokenResult&) override { ++calls; }
    int calls = 0;
};

class CorvaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
        ara::log::capture::Start();
    }
    void TearDown() override { ara::log::capture::Stop(); }

    // Level and whole text must both be equal, so a search for "corvane stop" is not satisfied by
    // "corvane stop - exit". It looks at everything captured so far; a test that asks about later
    // lines only has to restart the capture first.
    static bool Logged(ara::log::LogLevel level, const std::string& text) {
        for (const auto& line : ara::log::capture::Snapshot()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }
};

// Without a session every operation gives its defined answer and touches no
// daemon (none exists outside the sandbox).
TEST_F(CorvaneTest, ANewObjectAnswersEveryCallAsNotStarted) {
    SessionRecorder session;
    Callbacks callbacks;
    Corvane connector(&session, nullptr);
    std::string token = "t";

    EXPECT_EQ(connector.GetSessionStatus(), kSessionIdle);
    EXPECT_EQ(connector.GetSCSessionStatus(), kSCSessionNotConnected);

    const SCUrlResult url = connector.GetInvocationUrl("x");
    EXPECT_EQ(url.status, sc_status::kNotStarted);
    // A URL result leaves the id empty here, although "x" was asked for, while the token results
    // below give "x" back. A caller cannot match this refusal to its request by id.
    EXPECT_EQ(url.operationTypeId, "");
    EXPECT_EQ(url.url, "");
    EXPECT_FALSE(connector.GetInvocationUrl("x", &callbacks));
    // 0 is the answer for a subscription that was not made, so callers must check for it before
    // they keep the value as an id.
    EXPECT_EQ(connector.SubscribeTransactionTypeState("tt", &callbacks, 7), 0u);
    EXPECT_FALSE(connector.UnsubscribeTransactionTypeState(1, 7));

    const CorvTokenResult accessToken = connector.GetToken("x");
    EXPECT_EQ(accessToken.status, token_status::kNotStarted);
    EXPECT_EQ(accessToken.operationTypeId, "x");
    EXPECT_EQ(accessToken.token, "");
    EXPECT_FALSE(connector.GetToken("x", &callbacks));
    EXPECT_FALSE(connector.RejectToken("x", token));
    const PersonalizedTokenResult personal = connector.GetPersonalizedToken("x", "sso");
    EXPECT_EQ(personal.status, personalized_token_status::kNotStarted);
    EXPECT_EQ(personal.operationTypeId, "x");
    EXPECT_EQ(personal.token, "");
    EXPECT_FALSE(connector.GetPersonalizedToken("x", "sso", &callbacks));
    EXPECT_FALSE(connector.RejectPersonalizedToken("x", "sso", token));

    // Both overloads, without and with a protocol list, are called while the list is built, before
    // the first check runs.
    for (const SocketResult& socket :
         {connector.SocketConnect("x", "host", 443), connector.SocketConnect("x", {"h2"}, "host", 443)}) {
        EXPECT_EQ(socket.status, socket_status::kNotStarted);
        // 0 is a valid file descriptor, so "no socket" has to be -1; a caller testing for 0 would
        // miss the refusal.
        EXPECT_EQ(socket.fd, -1);
        EXPECT_EQ(socket.operationTypeId, "");
        EXPECT_EQ(socket.alpnProtocol, "");
    }
    EXPECT_FALSE(connector.SocketConnect("x", "host", 443, &callbacks));
    EXPECT_FALSE(connector.SocketConnect("x", {"h2"}, "host", 443, &callbacks));

    EXPECT_EQ(connector.PubSubConnect(), kPubSubNotOpen);
    connector.PubSubDisconnect();
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    // Covers both subscribe forms, the unsubscribe and three publish overloads, which differ in
    // their number of arguments and in whether the last one is a bool or a string. The std::string
    // is spelled out because a bare literal would convert to bool more readily than to a string.
    for (const PubSubResult& result :
         {connector.PubSubSubscribe("t"), connector.PubSubSubscribe("t", true), connector.PubSubUnsubscribe("t"),
          connector.PubSubPublish("t", payload, 10, 0, Corvane::kPayloadFormatProtobuf3, "s", false),
          connector.PubSubPublish("t", payload, 0, Corvane::kPayloadFormatProtobuf3, "s", true),
          connector.PubSubPublish("t", payload, 10, 0, Corvane::kPayloadFormatProtobuf3, "s", std::string("id"))}) {
        EXPECT_EQ(result.status, pubsub_status::kNotOpen);
        EXPECT_EQ(result.packetId, 0);
        EXPECT_EQ(result.reserved, 0u);
    }
    // Comes after all the calls, so it covers each callback form above: a refused request is
    // reported by its return value alone, not by a callback as well.
    EXPECT_EQ(callbacks.calls, 0);
    EXPECT_TRUE(session.statuses.empty());
}

TEST_F(CorvaneTest, UnsubscribingWithBothIdsZeroIsRefused) {
    SessionRecorder session;
    Corvane connector(&session, nullptr);
    EXPECT_FALSE(connector.UnsubscribeTransactionTypeState(0, 0));
}

TEST_F(CorvaneTest, StopOfANewObjectReturnsIdleAndLogsBothLines) {
    SessionRecorder session;
    Corvane connector(&session, nullptr);
    EXPECT_EQ(connector.Stop(), kSessionIdle);
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "corvane stop"));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "corvane stop - exit"));
    EXPECT_TRUE(session.statuses.empty());
}

TEST_F(CorvaneTest, ANullVersion2CallbackIsWarnedAbout) {
    SessionRecorder session;
    // The cast gives the null pointer the version 2 type, which a bare nullptr would not carry.
    Corvane connector(static_cast<CorvPubSubCallbackV2If*>(nullptr), &session);
    // The blank at the end belongs to the logged text; without it the exact comparison in Logged
    // fails.
    EXPECT_TRUE(Logged(ara::log::LogLevel::kWarn, "CorvPubSubCallbackV2If is null, PubSub is not "));
}

TEST_F(CorvaneTest, ConnectingWithTheOtherKindOfCallbackReplacesTheStoredOne) {
    SessionRecorder session;
    PubSubV1 v1;
    PubSubV2 v2;
    Corvane connector(&v2, &session);
    // The stored version 2 callback is replaced even though the connect itself is refused for want
    // of a session.
    EXPECT_EQ(connector.PubSubConnect(&v1), kPubSubNotOpen);
    EXPECT_TRUE(Logged(ara::log::LogLevel::kWarn, "PubSubConnect callback given in constructor will be overwritten"));
    // Logged searches the whole capture, so the next check relies on this restart dropping the
    // first warning. The second connect passes the same v1 that is stored by now, and must not
    // warn again.
    ara::log::capture::Start();
    EXPECT_EQ(connector.PubSubConnect(&v1), kPubSubNotOpen);
    EXPECT_FALSE(Logged(ara::log::LogLevel::kWarn, "PubSubConnect callback given in constructor will be overwritten"));
}

// Programs destroy and recreate connector objects and go on using protobuf.
TEST_F(CorvaneTest, DestroyingConnectorsLeavesTheProtobufRuntimeAlone) {
    SessionRecorder session;
    for (int i = 0; i < 3; ++i) {
        // Constructed and destroyed on each of the three turns, so the message below is first used
        // after three destructor runs. A destructor that shut down the protobuf library would
        // break that use.
        Corvane connector(&session, nullptr);
    }
    domain::backend::proto::WireMessageV3 message;
    message.set_payload_schema_name("schema");
    std::string bytes;
    ASSERT_TRUE(message.SerializeToString(&bytes));
    domain::backend::proto::WireMessageV3 parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.payload_schema_name(), "schema");
    // DebugString works through the message's descriptors, so this reaches runtime data beyond
    // what parsing and reading the field show.
    EXPECT_THAT(parsed.DebugString(), HasSubstr("schema"));
}

// --- The library as a program sees it ------------------------------------------

// A program with a facade of its own: libcorvane's log calls bind to it, so
// there is one registration and one context in the process.
TEST(CorvaneLibraryTest, TheProgramsFacadeServesTheLibraryToo) {
    int status = 0;
    const std::string output = lumo_test::RunCommand(LUMO_FACADE_PROBE, &status);
    ASSERT_EQ(status, 0) << output;
    // The line end is part of the match: without it, "corvane stop - exit" would satisfy this
    // check too. In the same way "registrations|1" with its line end does not accept 12.
    EXPECT_THAT(output, HasSubstr("PRGM|corvane stop\n"));
    EXPECT_THAT(output, HasSubstr("PRGM|corvane stop - exit\n"));
    EXPECT_THAT(output, Not(HasSubstr("KRV|")));
    EXPECT_THAT(output, HasSubstr("registrations|1\n"));
}

// Only the connector's interface and the facade leave the library (template
// instantiations of the standard library, weak by nature, aside).
TEST(CorvaneLibraryTest, ExportsTheInterfaceAndTheFacadeOnly) {
    int status = 0;
    // nm prints address, type letter and demangled name, so the second column is the type. The
    // filter keeps global code (T), initialised data (D) and zeroed data (B); weak symbols carry W
    // or V and drop out.
    const std::string symbols = lumo_test::RunCommand(
        std::string("nm -DC --defined-only ") + LUMO_CORVANE_LIBRARY + " | awk '$2 ~ /^[TDB]$/'", &status);
    ASSERT_EQ(status, 0);
    // Names that end in an open bracket match whatever the parameters are, so a changed signature
    // does not fail the check, but a symbol that is no longer exported does.
    for (const char* wanted : {"corvane::Corvane::Start()", "corvane::Corvane::GetToken(",
                               "lumo_logging::LUMOLogging::LogInfo(", "lumo_logging::LUMOLogging::InitLogging(",
                               "lumo_logging::LUMOLogEntry::insertAsHex("}) {
        EXPECT_THAT(symbols, HasSubstr(wanted));
    }
    std::istringstream lines(symbols);
    std::string line;
    while (std::getline(lines, line)) {
        // The leading blank is the one nm puts before the name. "T corvane::Corvane::Stop()"
        // passes, while "T other::corvane::Corvane::f()" does not.
        const bool public_symbol = line.find(" corvane::Corvane::") != std::string::npos ||
                                   line.find(" lumo_logging::") != std::string::npos;
        EXPECT_TRUE(public_symbol) << "exported: " << line;
    }
    // Calls into the facade go through the dynamic symbol table, so a
    // program's own facade can take them over.
    const std::string relocations =
        lumo_test::RunCommand(std::string("readelf -rW ") + LUMO_CORVANE_LIBRARY + " | c++filt", &status);
    EXPECT_THAT(relocations, HasSubstr("lumo_logging::LUMOLogging::LogDebug("));
}

// Installed with its package, the library builds into a separate project.
TEST(CorvaneLibraryTest, InstallsAndLinksFromOutside) {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array,
    // and dir may be copied from it only after the call.
    char work[] = "/tmp/corvane-package-XXXXXX";
    ASSERT_NE(::mkdtemp(work), nullptr);
    const std::string dir = work;
    const std::string cmake = LUMO_CMAKE_COMMAND;
    int status = 0;
    std::string output = lumo_test::RunCommand(cmake + " --install " + LUMO_BINARY_DIR + " --prefix " + dir + "/prefix 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    // The prefix path points the consumer's configure step at the fresh install. The escaped
    // quotes keep linker flags that contain blanks together as one argument.
    output = lumo_test::RunCommand(cmake + " -S " + LUMO_CONSUMER_SOURCE + " -B " + dir + "/build -DCMAKE_PREFIX_PATH=" + dir +
                     "/prefix \"-DCMAKE_EXE_LINKER_FLAGS=" + LUMO_CONSUMER_FLAGS + "\" 2>&1",
                 &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(cmake + " --build " + dir + "/build 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = lumo_test::RunCommand(dir + "/build/consumer 2>&1", &status);
    // From here on the checks do not leave the test, so the directory is removed even if the
    // consumer fails. A failed ASSERT in an earlier step returns at once and leaves it in place.
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("consumer ok"));
    lumo_test::RunCommand("rm -rf " + dir, &status);
}

}  // namespace
}  // namespace corvane
