// The adapter as the program makes it, on the daemon's fixed socket path,
// inside the sandbox.

#include "kelvard/TlsAlertsIf.h"

#include "support/KelvardTestSupport.h"
#include "support/TlsAlertTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvard {
namespace {

using namespace std::chrono_literals;

// Keeps only the latest alert. The callback and Wait share the mutex, but the test reads the two
// public members without it, which works because it sends a single alert and reads after Wait has
// returned true.
class Machine : public TlsAlertsCbIf {
public:
    void TlsAlertNotifyCb(std::string operationId, tls_alert_if::ETlsAlertCode code) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mOperationId = std::move(operationId);
        mCode = static_cast<unsigned>(code);
        mChanged.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        // Code 0 stands for "nothing yet", so an alert with code 0 would not end the wait. The
        // predicate also covers an alert that came before the call.
        return mChanged.wait_for(lock, 30s, [&] { return mCode != 0; });
    }
    std::string mOperationId;
    unsigned mCode = 0;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
};

class TlsAlertsE2ETest : public kelvard_test::LoggedTest {};

TEST_F(TlsAlertsE2ETest, AdapterOnTheFixedSocketPassesARevocationToTheMachine) {
    ASSERT_TRUE(lumo_test::InSandbox());
    lumo_test::TempDirectory temp("tlsalerts-e2e");
    kelvard_test::TlsAlertDaemon daemon("", temp.Path() + "/control.sock");
    ASSERT_TRUE(daemon.Ready());
    Machine machine;
    auto alerts = TlsAlertsIf::Create();
    alerts->Start(&machine);
    // The alert goes out only after the daemon has a listener, so the test does not depend on how
    // fast the adapter connects.
    ASSERT_TRUE(daemon.WaitListening(1));
    daemon.Alert("Pyrm-Registration-C001", 44);
    ASSERT_TRUE(machine.Wait());
    EXPECT_EQ(machine.mOperationId, "Pyrm-Registration-C001");
    EXPECT_EQ(machine.mCode, 44U);
    alerts->Stop();
    alerts.reset();
}

}  // namespace
}  // namespace kelvard
