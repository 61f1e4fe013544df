/*
 * Runs a TlsAlerts adapter with its socket client against a test daemon on a Unix socket and
 * checks which alerts pass the adapter's code filter. An alert sent by the daemon is logged by the
 * adapter; if its code is in the filter, it is also held for CheckAlerts and passed to the
 * callback, if one is set. Alerts arrive on the client's listening thread, so the tests wait for a
 * callback, a log line or a held record before judging the outcome.
 */
#include "yelvo_common/TlsAlerts.h"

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

namespace yelvo_common {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using Alert = std::pair<std::string, unsigned>;
using tls_alert_if::ETlsAlertCode;

// Records alerts on the listening thread while the test thread reads them, so mMutex guards every
// access to mAlerts.
class Machine : public TlsAlertsCbIf {
public:
    void TlsAlertNotifyCb(std::string operationId, ETlsAlertCode code) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mAlerts.emplace_back(std::move(operationId), static_cast<unsigned>(code));
        mChanged.notify_all();
    }
    // Alerts that came before the call count too, since the predicate is tested before sleeping.
    // Returns false after 30 s, so a lost alert fails the test instead of hanging it.
    bool Wait(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mAlerts.size() >= count; });
    }
    std::vector<Alert> Alerts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAlerts;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Alert> mAlerts;
};

class GorlanTlsAlertsTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        mDaemon = std::make_unique<kelvard_test::TlsAlertDaemon>(mSocket, mTemp.Path() + "/control.sock");
        ASSERT_TRUE(mDaemon->Ready());
    }
    // The adapter goes first, so its client is gone before the daemon it listens to.
    void TearDown() override {
        mAlerts.reset();
        mDaemon.reset();
        LoggedTest::TearDown();
    }
    void StartAdapter(std::vector<ETlsAlertCode> codes, TlsAlertsCbIf* callback) {
        mAlerts = std::make_unique<TlsAlerts>(
            std::make_unique<socks_zeph::SocksTlsAlertClientImpl>(
                std::make_shared<zoltry_socket::UnixStreamClientConnector>(mSocket, -1, "SocksTlsAlertClient"), 300ms),
            std::move(codes), callback);
        // An alert sent before the client is connected could miss it, so the tests send only after
        // this.
        ASSERT_TRUE(mDaemon->WaitListening(1));
    }
    // Waits until the adapter has logged the alert as received.
    bool WaitReceived(const std::string& operationId) {
        // The closing quote keeps "op-1" from also matching "op-10".
        return lumo_test::WaitFor([&] { return CountContaining("OperationId='" + operationId + "'") > 0; }, 30s);
    }

    lumo_test::TempDirectory mTemp{"gorlan-tlsalerts"};
    std::string mSocket = mTemp.Path() + "/alert.sock";
    std::unique_ptr<kelvard_test::TlsAlertDaemon> mDaemon;
    // Declared before mAlerts and so destroyed after it, because the adapter is given a plain
    // pointer to this object.
    Machine mMachine;
    std::unique_ptr<TlsAlerts> mAlerts;
};

TEST_F(GorlanTlsAlertsTest, UnknownCaAndCertificateUnknownReachTheMachineOthersAreDropped) {
    StartAdapter({ETlsAlertCode::kCertificateUnknown, ETlsAlertCode::kUnknownCa}, &mMachine);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Setting Filter for 46"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Setting Filter for 48"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Connected to Socks-ZEPH!"));
    // 44 is outside the filter and goes out first: once op-48 has arrived, op-44 has already been
    // handled, so its absence from the list shows that it was dropped.
    mDaemon->Alert("op-44", 44);
    mDaemon->Alert("op-48", 48);
    ASSERT_TRUE(mMachine.Wait(1));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "TlsAlerts: Received Alert: OperationId='op-44', TlsAlertCode=44"));
    mDaemon->Alert("op-46", 46);
    ASSERT_TRUE(mMachine.Wait(2));
    EXPECT_EQ(mMachine.Alerts(), (std::vector<Alert>{{"op-48", 48}, {"op-46", 46}}));
    // Only the last accepted alert is held, once.
    const auto record = mAlerts->CheckAlerts();
    EXPECT_TRUE(record.alertPending);
    EXPECT_EQ(record.operationId, "op-46");
    EXPECT_EQ(static_cast<unsigned>(record.code), 46U);
    const auto again = mAlerts->CheckAlerts();
    EXPECT_FALSE(again.alertPending);
    EXPECT_EQ(static_cast<unsigned>(again.code), 0U);
    EXPECT_EQ(again.operationId, "");
}

TEST_F(GorlanTlsAlertsTest, AlertWithoutCallbackIsHeldForTheQuery) {
    StartAdapter({ETlsAlertCode::kUnknownCa}, nullptr);
    mDaemon->Alert("op-1", 48);
    // The alert is logged as received before it is stored.
    TlsAlertRecord record;
    // CheckAlerts empties the held record, so the poll must keep the result that ends it; a second
    // call would find nothing pending.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return (record = mAlerts->CheckAlerts()).alertPending; }, 30s));
    EXPECT_EQ(record.operationId, "op-1");
    mAlerts->CallbackInit(&mMachine);
    mDaemon->Alert("op-2", 48);
    ASSERT_TRUE(mMachine.Wait(1));
    // op-1 is missing here because a callback set later gets only new alerts.
    EXPECT_EQ(mMachine.Alerts(), (std::vector<Alert>{{"op-2", 48}}));
}

TEST_F(GorlanTlsAlertsTest, EmptyFilterDropsEverything) {
    StartAdapter({}, &mMachine);
    mDaemon->Alert("op-1", 48);
    // A dropped alert reaches no callback, so the log line is the sign that it arrived.
    ASSERT_TRUE(WaitReceived("op-1"));
    EXPECT_FALSE(mAlerts->CheckAlerts().alertPending);
    EXPECT_TRUE(mMachine.Alerts().empty());
}

}  // namespace
}  // namespace yelvo_common
