/*
 * Runs the TlsAlerts adapter with the real socket client against a test daemon on a socket in a
 * temporary directory. The daemon sends alerts, the adapter filters them by code, and Machine
 * collects what gets through. Since alerts arrive asynchronously, the tests wait for listeners,
 * alert counts or log lines before they check results. The daemon and adapter start separately, so
 * a test can choose their order.
 */
#include "kelvard/TlsAlerts.h"
#include "socks_zeph/SocksTlsAlertClientImpl.h"

#include "support/KelvardTestSupport.h"
#include "support/TlsAlertTestSupport.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using Alert = std::pair<std::string, unsigned>;

class Machine : public TlsAlertsCbIf {
public:
    void TlsAlertNotifyCb(std::string operationId, tls_alert_if::ETlsAlertCode code) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mAlerts.emplace_back(std::move(operationId), static_cast<unsigned>(code));
        mChanged.notify_all();
    }
    // Waits for a total since construction, not for new alerts: after Wait(1), the next alert
    // needs Wait(2). Returns false if the total is not reached within 30 seconds.
    bool Wait(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mAlerts.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while further alerts
    // arrive.
    std::vector<Alert> Alerts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAlerts;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Alert> mAlerts;
};

class TlsAlertsTest : public kelvard_test::LoggedTest {
protected:
    // The adapter goes first, while the daemon it talks to still exists, and both are gone before
    // the base class cleans up.
    void TearDown() override {
        mAlerts.reset();
        mDaemon.reset();
        LoggedTest::TearDown();
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void StartDaemon() {
        mDaemon = std::make_unique<kelvard_test::TlsAlertDaemon>(mSocket, mTemp.Path() + "/control.sock");
        ASSERT_TRUE(mDaemon->Ready());
    }
    void StartAdapter() {
        mAlerts = std::make_shared<TlsAlerts>(std::make_shared<socks_zeph::SocksTlsAlertClientImpl>(
            std::make_shared<zoltry_socket::UnixStreamClientConnector>(mSocket, -1, "SocksTlsAlertClient"), 300ms));
        // Cleared just before Start, so the tests' log checks see nothing logged while the objects
        // were built.
        ClearLog();
        mAlerts->Start(&mMachine);
    }

    lumo_test::TempDirectory mTemp{"tlsalerts"};
    // Initialised from mTemp, so it must stay declared after it.
    std::string mSocket = mTemp.Path() + "/alert.sock";
    std::unique_ptr<kelvard_test::TlsAlertDaemon> mDaemon;
    // Declared before mAlerts, which holds a pointer to it after Start, so the machine is
    // destroyed later than the adapter.
    Machine mMachine;
    std::shared_ptr<TlsAlerts> mAlerts;
};

TEST_F(TlsAlertsTest, OnlyRevokedDecryptErrorAndTheDaemonsOwnCodeReachTheMachine) {
    StartDaemon();
    StartAdapter();
    std::vector<std::string> filters;
    for (const auto& text : Texts(LogLevel::kDebug)) {
        if (text.rfind("TlsAlerts: ", 0) == 0) {
            filters.push_back(text);
        }
    }
    EXPECT_EQ(filters, (std::vector<std::string>{"TlsAlerts: Setting Filter for 44", "TlsAlerts: Setting Filter for 200",
                                                 "TlsAlerts: Setting Filter for 51"}));
    ASSERT_TRUE(mDaemon->WaitListening(1));
    // 48, 46 and 0 have no filter, and they are mixed with the accepted codes so that one ignored
    // alert does not hide a later one. 51 comes last, so the machine's third alert shows that the
    // sequence was worked through to its end.
    for (const unsigned code : {48U, 44U, 46U, 200U, 0U, 51U}) {
        mDaemon->Alert("op" + std::to_string(code), code);
    }
    ASSERT_TRUE(mMachine.Wait(3));
    // The machine never hears of ignored alerts, so the log is the only place where all six can be
    // counted.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining("TlsAlerts: Received Alert") == 6; }));
    EXPECT_EQ(mMachine.Alerts(), (std::vector<Alert>{{"op44", 44}, {"op200", 200}, {"op51", 51}}));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Received Alert: OperationId='op48', TlsAlertCode=48"));
    EXPECT_EQ(CountContaining("TlsAlerts: TLS alert ignored"), 3);
    EXPECT_EQ(CountContaining("TlsAlerts: TLS alert accepted"), 3);
}

TEST_F(TlsAlertsTest, StartWithoutDaemonStillSaysConnectedAndTheFirstAlertArrivesLater) {
    StartAdapter();
    // Start does not wait for a daemon, so this line is no proof of a connection.
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Connected to Socks-ZEPH!"));
    StartDaemon();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("late", 44);
    ASSERT_TRUE(mMachine.Wait(1));
}

TEST_F(TlsAlertsTest, DaemonErrorIsOnlyLoggedAndAlertsGoOnAfterTheReconnect) {
    StartDaemon();
    StartAdapter();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("a", 44);
    ASSERT_TRUE(mMachine.Wait(1));
    mDaemon->Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return Logged(LogLevel::kDebug, "TlsAlerts: Socks-ZEPH Error, socks will start reconnecting"); }));
    // The count includes the first connection, so 2 means the client has come back. Waiting for a
    // listener alone could be satisfied by the dropped connection.
    ASSERT_TRUE(mDaemon->WaitAccepted(2));
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mDaemon->Alert("b", 51);
    ASSERT_TRUE(mMachine.Wait(2));
    EXPECT_EQ(mMachine.Alerts().size(), 2U);
}

TEST_F(TlsAlertsTest, AfterStopNoAlertReachesTheMachine) {
    StartDaemon();
    StartAdapter();
    ASSERT_TRUE(mDaemon->WaitListening(1));
    mAlerts->Stop();
    mDaemon->Alert("late", 44);
    // Called directly, as by an alert that was already under way.
    mAlerts->SocksTlsAlertOccured("racing", tls_alert_if::ETlsAlertCode::kCertificateRevoked);
    EXPECT_TRUE(Logged(LogLevel::kWarn, "TlsAlerts: Callback not set, TLS Alert is ignored"));
    // Waits until the daemon has lost its listener before checking that neither the sent alert nor
    // the direct call got through.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mDaemon->Listening() == 0; }));
    EXPECT_TRUE(mMachine.Alerts().empty());
}

}  // namespace
}  // namespace kelvard
