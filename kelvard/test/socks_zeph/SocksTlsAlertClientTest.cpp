/*
 * Runs the alert client against a simulated daemon on a Unix socket and checks delivery,
 * reconnects and stopping. The client connects, sends one request, which the daemon records as
 * "01", and then reads alerts on a thread of its own, handing them to a Recorder. The test thread
 * waits on that Recorder and asks the daemon over a separate control socket what it has seen.
 * Alerts are sent only once the daemon counts a listener, except where a test wants one to be
 * lost.
 */
#include "socks_zeph/SocksTlsAlertClientImpl.h"

#include "lumo_test/LogPace.h"
#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"
#include "support/TlsAlertTestSupport.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace socks_zeph {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using Alert = std::pair<std::string, unsigned>;

// Short enough that several reconnects take about a second. Tests that must show a pause was not
// waited out pass 10 or 60 seconds instead.
constexpr auto kDelay = 300ms;

// Records what the client delivers, and on which thread.
class Recorder : public SocksTlsAlertClientCallbackIf {
public:
    void SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) override {
        // Callbacks arrive on the client's thread while the test thread reads, so every access to
        // the lists takes the mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        // The code is kept as a plain number, so tests can compare values such as 200 without a
        // name for them.
        mAlerts.emplace_back(std::move(operationId), static_cast<unsigned>(code));
        mChanged.notify_all();
    }
    void SocksTlsAlertError() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mErrors;
        mChanged.notify_all();
    }
    // Returns true once at least count alerts have arrived since the last Reset, including those
    // that came before the call, and false after 30 seconds. More may have arrived, so tests
    // compare Alerts() to rule out extra ones.
    bool WaitAlerts(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mAlerts.size() >= count; });
    }
    bool WaitErrors(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mErrors >= count; });
    }
    std::vector<Alert> Alerts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAlerts;
    }
    int Errors() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mErrors;
    }
    // Call this only when no client is running, or a late callback would be counted in the next
    // round.
    void Reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mAlerts.clear();
        mErrors = 0;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Alert> mAlerts;
    int mErrors = 0;
};

class SocksTlsAlertClientTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_FALSE(mDirectory.empty());
        chmod(mDirectory.c_str(), 0777);  // a simulator under another user lives here too
        mSocket = mDirectory + "/alert.sock";
    }
    void TearDown() override {
        // The client goes first, so that the daemon's end does not reach it as a lost connection.
        mClient.reset();
        mDaemon.reset();
        LoggedTest::TearDown();
    }
    void StartDaemon(unsigned asUser = 0) {
        // A user id of 0 keeps the test's own user; any other id runs the daemon under that user,
        // which needs the right to switch users.
        mDaemon = std::make_unique<kelvard_test::TlsAlertDaemon>(mSocket, mDirectory + "/control.sock", asUser);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(mDaemon->Ready());
    }
    void StartClient(std::chrono::milliseconds delay = kDelay) {
        mClient = std::make_unique<SocksTlsAlertClientImpl>(
            std::make_shared<zoltry_socket::UnixStreamClientConnector>(mSocket, -1, "SocksTlsAlertClient"), delay);
        ASSERT_EQ(mClient->StartListening(&mRecorder), 0);
    }
    // Every reconnect came at least the delay after the one before, by the
    // times the client logged its tries at (the daemon's accepts would do
    // too, but a daemon the machine holds up accepts one late and the next
    // in time: a gap shorter than the client's).
    // Every connection the daemon took is among the tries.
    void ExpectReconnectsWaited(std::chrono::milliseconds delay) {
        const int accepted = mDaemon->Accepted();
        // Two connections are the least that have a gap between them to measure.
        ASSERT_GE(accepted, 2) << "no reconnect seen";
        lumo_test::ExpectLinesApart("SocksTlsAlertClient: Try to EstablishConnection to socks-zeph",
                                    static_cast<std::size_t>(accepted), delay);
    }

    lumo_test::TempDirectory mTemp{"tlsalert-client"};
    // Initialised from mTemp, so it must stay declared after it.
    std::string mDirectory = mTemp.Path();
    std::string mSocket;
    std::unique_ptr<kelvard_test::TlsAlertDaemon> mDaemon;
    // Declared before the client, which is given a bare pointer to it: members are destroyed in
    // reverse order, so the recorder outlives the client.
    Recorder mRecorder;
    std::unique_ptr<SocksTlsAlertClientImpl> mClient;
};

TEST_F(SocksTlsAlertClientTest, AsksOnceAndDeliversEveryAlertInOrderUnchanged) {
    StartDaemon();
    StartClient();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    EXPECT_EQ(mDaemon->Requests(), std::vector<std::string>{"01"});
    mDaemon->Alert("Pyrm-Registration-C001", 44);
    mDaemon->Alert("", 48);
    mDaemon->Alert("x", 200);
    // Written octet by octet: 02 is the message id, 0002 the length of the operation id, 41 42 its
    // text "AB", and ff the code 255.
    mDaemon->Ok(R"({"cmd": "raw", "hex": "0200024142ff"})");
    ASSERT_TRUE(mRecorder.WaitAlerts(4));
    EXPECT_EQ(mRecorder.Alerts(), (std::vector<Alert>{{"Pyrm-Registration-C001", 44}, {"", 48}, {"x", 200},
                                                      {"AB", 255}}));
    EXPECT_EQ(mRecorder.Errors(), 0);
    // A second start while the client is listening is refused with 2 and opens no further
    // connection.
    EXPECT_EQ(mClient->StartListening(&mRecorder), 2);
    EXPECT_EQ(mDaemon->Accepted(), 1);
}

TEST_F(SocksTlsAlertClientTest, DaemonStartedLaterIsFoundByTheRetries) {
    StartClient();
    // Two logged tries prove that one attempt failed and the client came back, all before a daemon
    // existed.
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("SocksTlsAlertClient: Try to EstablishConnection to socks-zeph") >= 2; }, 30s));
    StartDaemon();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("op", 51);
    ASSERT_TRUE(mRecorder.WaitAlerts(1));
    EXPECT_EQ(mRecorder.Alerts(), (std::vector<Alert>{{"op", 51}}));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SocksTlsAlertClient: Connection established to socks-zeph"));
}

// After a connection that carried alerts the client is back at once;
// the ten-second pause would fail the limit.
TEST_F(SocksTlsAlertClientTest, ClosedOrBrokenConnectionReportsOneErrorAndReconnectsAtOnce) {
    struct Case {
        std::string name;
        std::string command;
    };
    // Each command ruins a connection that already works. The cut alert announces 5 octets and
    // brings only 3, 41 42 43.
    const std::vector<Case> cases = {
        {"closed by the daemon", R"({"cmd": "drop"})"},
        {"unknown message id", R"({"cmd": "raw", "hex": "07"})"},
        {"alert cut short", R"({"cmd": "raw", "hex": "020005414243"})"},
    };
    for (const Case& c : cases) {
        StartDaemon();
        StartClient(10s);
        ASSERT_TRUE(mDaemon->WaitListening(1)) << c.name;
        mDaemon->Alert("before", 44);
        ASSERT_TRUE(mRecorder.WaitAlerts(1)) << c.name;
        mDaemon->Ok(c.command);
        // The client is still waiting for the missing octets, so the cut shows only when the
        // connection ends.
        if (c.name == "alert cut short") {
            mDaemon->Ok(R"({"cmd": "drop"})");
        }
        ASSERT_TRUE(mRecorder.WaitErrors(1)) << c.name;
        ASSERT_TRUE(mDaemon->WaitAccepted(2, 5s)) << c.name;
        // The daemon may notice the broken connection only after the client
        // is back: wait until the new one alone is open, and listening.
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] {
                const auto status = mDaemon->Ok(R"({"cmd": "status"})");
                return status->getValue<int>("open") == 1 && status->getValue<int>("listening") == 1;
            },
            30s))
            << c.name;
        // The request belongs to the connection: after a reconnect the client has to ask again.
        EXPECT_EQ(mDaemon->Requests(), (std::vector<std::string>{"01", "01"})) << c.name;
        mDaemon->Alert("after", 46);
        ASSERT_TRUE(mRecorder.WaitAlerts(2)) << c.name;
        EXPECT_EQ(mRecorder.Alerts().back(), (Alert{"after", 46})) << c.name;
        EXPECT_EQ(mRecorder.Errors(), 1) << c.name;
        // The client is stopped before the recorder is emptied, so nothing from this round leaks
        // into the next. The fresh daemon starts its counts anew.
        mClient.reset();
        mDaemon.reset();
        mRecorder.Reset();
    }
}

// A daemon that ends every connection at once must not be asked again and
// again without pause.
TEST_F(SocksTlsAlertClientTest, DaemonClosingEveryConnectionIsRetriedOnlyAfterTheDelay) {
    StartDaemon();
    // Switched on before the client starts, so that the first connection is closed as well.
    mDaemon->Ok(R"({"cmd": "close_each", "on": true})");
    StartClient();
    ASSERT_TRUE(mDaemon->WaitAccepted(4));
    ExpectReconnectsWaited(kDelay);
    // By the fourth accept the first three connections have ended and been reported; the fourth
    // may still be open.
    EXPECT_GE(mRecorder.Errors(), 3);
    mDaemon->Ok(R"({"cmd": "close_each", "on": false})");
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("op", 44);
    ASSERT_TRUE(mRecorder.WaitAlerts(1));
}

TEST_F(SocksTlsAlertClientTest, DaemonOfAnotherUserIsRefusedAndNeverAsked) {
    StartDaemon(65534);
    StartClient();
    // The daemon accepts before the client has looked at the peer's user id, so accepts are
    // counted even though no request follows. A refused peer is logged but not reported as an
    // error to the callback.
    ASSERT_TRUE(mDaemon->WaitAccepted(3));
    EXPECT_TRUE(mDaemon->Requests().empty());
    EXPECT_TRUE(Logged(LogLevel::kError, "SocksTlsAlertClient: peer not trusted, connection refused, uid: 65534"));
    ExpectReconnectsWaited(kDelay);
    EXPECT_EQ(mRecorder.Errors(), 0);
}

TEST_F(SocksTlsAlertClientTest, OperationIdsThatCannotGoToTheBackendAreDroppedWithoutLosingStep) {
    StartDaemon();
    StartClient();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    // An "a" followed by a blank, a newline or a zero octet, then a non-ASCII letter in UTF-8 and
    // the delete character. They are given in hex so that the octets arrive exactly as meant.
    for (const std::string hex : {"6120", "610a", "6100", "c3a4", "7f"}) {
        mDaemon->Ok(R"({"cmd": "alert", "code": 44, "operation_id_hex": ")" + hex + "\"}");
    }
    // 128 octets is the longest id accepted, so 129 is dropped and 128 is delivered.
    mDaemon->Alert(std::string(129, 'a'), 44);
    mDaemon->Alert(std::string(128, 'b'), 44);
    mDaemon->Alert("~!#", 200);
    ASSERT_TRUE(mRecorder.WaitAlerts(2));
    EXPECT_EQ(mRecorder.Alerts(), (std::vector<Alert>{{std::string(128, 'b'), 44}, {"~!#", 200}}));
    // Five ids with a forbidden octet and one too long make six. The alerts after them arrive
    // intact on the same connection, so a dropped alert is still read to its end.
    EXPECT_EQ(CountContaining("SocksTlsAlertClient: alert dropped, unacceptable operation id of "), 6);
    EXPECT_TRUE(Logged(LogLevel::kError, "SocksTlsAlertClient: alert dropped, unacceptable operation id of 129 octets"));
    EXPECT_EQ(mDaemon->Accepted(), 1);
    EXPECT_EQ(mRecorder.Errors(), 0);
}

TEST_F(SocksTlsAlertClientTest, StopEndsTheWaitAndTheReadAtOnceAndTheClientStartsAgain) {
    // In the wait between attempts (no daemon), with a delay far beyond the limit.
    StartClient(60s);
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return CountContaining("SocksTlsAlertClient: Try to EstablishConnection to socks-zeph") >= 1; }));
    // Makes sure the stop meets the client asleep between attempts and not in the middle of one.
    // Returning within 5 seconds then proves that the 60-second wait was cut short.
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    auto started = std::chrono::steady_clock::now();
    mClient->StopListening();
    mClient.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // In a blocking read: no error reaches the callback just removed.
    StartDaemon();
    StartClient(60s);
    ASSERT_TRUE(mDaemon->WaitListening(1));
    started = std::chrono::steady_clock::now();
    mClient->StopListening();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The daemon may notice the closed connection a little after the stop returns, so its count is
    // polled before the alert that nobody should receive is sent.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mDaemon->Listening() == 0; }, 30s));
    EXPECT_EQ(mRecorder.Errors(), 0);
    mDaemon->Alert("lost", 44);

    // Started again: a new thread, a new connection, a new request.
    ASSERT_EQ(mClient->StartListening(&mRecorder), 0);
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("again", 44);
    ASSERT_TRUE(mRecorder.WaitAlerts(1));
    EXPECT_EQ(mRecorder.Alerts(), (std::vector<Alert>{{"again", 44}}));
    // One request for each of the two connections; the stop in between sent none.
    EXPECT_EQ(mDaemon->Requests(), (std::vector<std::string>{"01", "01"}));
}

}  // namespace
}  // namespace socks_zeph
