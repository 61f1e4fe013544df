// The registry monitor on its own timer against the registry simulator on
// [::1]:80 (each case in its own sandbox), with shortened periods: the
// status reports of a lasting outage and of the return, the entry check
// while the registry answers, and destruction during a check; and the test
// seam that runs the checks on command instead.

#include "Ornal/Service/SRServiceMonitor.h"

#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "lumo_test/SimProcess.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ornal::ServiceRegistryConnection;
using Ornal::Service::SRServiceMonitor;
using Status = SRServiceMonitor::SRStatus;
using Clock = std::chrono::steady_clock;

const std::string kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

SRServiceMonitor::Timing Fast() {
    SRServiceMonitor::Timing timing;
    timing.startDelay = 50;
    timing.period = 300;
    timing.retryDelay = 50;
    timing.retryFactor = 6;  // 300 ms after the limit
    return timing;
}

// Records the events and lets the test wait for them.
class Events {
public:
    void onStatus(const void*, Status& status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    void onGone(const void*, std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone.push_back(id);
        m_changed.notify_all();
    }
    bool waitStatuses(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_statuses.size() >= count; });
    }
    bool waitStatus(Status status) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(m_statuses.begin(), m_statuses.end(), status) != m_statuses.end();
        });
    }
    bool waitGone(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_gone.size() >= count; });
    }
    std::vector<Status> statuses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    std::vector<std::string> gone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_gone;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Status> m_statuses;
    std::vector<std::string> m_gone;
};

class SRServiceMonitorE2ETest : public ornal_test::RegistryE2ETest {
protected:
    void TearDown() override { m_monitor.reset(); }

    void startMonitor() {
        m_monitor = std::make_unique<SRServiceMonitor>(Fast());
        m_monitor->m_statusChangedEvent += Poco::delegate(&m_events, &Events::onStatus);
        m_monitor->m_serviceEntryGoneEvent += Poco::delegate(&m_events, &Events::onGone);
    }

    Events m_events;
    std::unique_ptr<SRServiceMonitor> m_monitor;
};

TEST_F(SRServiceMonitorE2ETest, ALastingOutageIsReportedAfterEveryFifthFailureAndTheReturnOnce) {
    ornal_test::RegistrySim& registry = *m_registry;
    registry.listen(false);
    startMonitor();
    ASSERT_TRUE(m_events.waitStatuses(1));
    EXPECT_EQ(SRServiceMonitor::SR_NOT_REACHABLE, m_events.statuses()[0]);
    ASSERT_TRUE(m_events.waitStatuses(2));
    EXPECT_EQ(SRServiceMonitor::SR_NOT_REACHABLE, m_events.statuses()[1]);
    // Written right after the event.
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] { return m_log->linesWith("ServiceRegistry N_ReadSR_Retry reached.").size() >= 2u; },
        std::chrono::seconds(20)));
    EXPECT_GE(m_log->linesWith("Trace: SRServiceMonitor::checkSRFailed ServiceRegistry unavailable. (retry count: 4)")
                  .size(),
              2u);

    registry.listen(true);
    ASSERT_TRUE(m_events.waitStatus(SRServiceMonitor::SR_AVAILABLE));
    // Further successful checks report nothing more.
    const std::size_t heads = registry.requests()->size();
    ASSERT_TRUE(registry.waitRequests(heads + 2));
    const auto statuses = m_events.statuses();
    EXPECT_EQ(SRServiceMonitor::SR_AVAILABLE, statuses.back());
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), SRServiceMonitor::SR_AVAILABLE));
}

TEST_F(SRServiceMonitorE2ETest, TheFirstAnsweredCheckReportsAvailableAndMissingIdsFollow) {
    ornal_test::RegistrySim& registry = *m_registry;
    startMonitor();
    m_monitor->addUUID(kId);
    ASSERT_TRUE(m_events.waitStatuses(1));
    EXPECT_EQ(SRServiceMonitor::SR_AVAILABLE, m_events.statuses()[0]);
    ASSERT_TRUE(m_events.waitGone(1));
    EXPECT_EQ(std::vector<std::string>{kId}, m_events.gone());
    EXPECT_TRUE(m_log->waitFor("SRServiceMonitor::checkServiceEntries Remove id " + kId + " from SRMonitor."));

    // Reported once: the id is no longer asked for.
    const std::size_t before = registry.requests()->size();
    ASSERT_TRUE(registry.waitRequests(before + 2));
    EXPECT_EQ(1u, m_events.gone().size());
    const auto requests = registry.requests();
    for (std::size_t i = before; i < requests->size(); ++i) {
        EXPECT_EQ("/", requests->getObject(static_cast<unsigned int>(i))->getValue<std::string>("target"));
    }
}

TEST_F(SRServiceMonitorE2ETest, DestructionWaitsForARunningCheckAndStartsNoOther) {
    ornal_test::RegistrySim& registry = *m_registry;
    registry.slow(1000);
    startMonitor();
    ASSERT_TRUE(registry.waitRequests(1)) << "a check is running";
    const auto start = Clock::now();
    m_monitor.reset();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::microseconds(ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMicroseconds()) +
                        std::chrono::seconds(5));
    const std::size_t sent = registry.requests()->size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // longer than two periods: nothing may come
    EXPECT_EQ(sent, registry.requests()->size());
}

// With the service's own 10 s period: a check that is answered after 1 s,
// the monitor destroyed during it. The destruction waits for that check and
// plans no further one.
TEST_F(SRServiceMonitorE2ETest, DestructionDuringASlowSuccessfulCheckTakesNoLongerThanThatCheck) {
    ornal_test::RegistrySim& registry = *m_registry;
    registry.slow(1000);
    SRServiceMonitor::Timing timing;
    timing.startDelay = 50;
    m_monitor = std::make_unique<SRServiceMonitor>(timing);
    ASSERT_TRUE(registry.waitRequests(1)) << "a check is running";
    const auto start = Clock::now();
    m_monitor.reset();
    const auto took = Clock::now() - start;
    // What is left of the check is bounded by one exchange; a check planned
    // anew would add the period.
    EXPECT_LT(took, std::chrono::microseconds(ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMicroseconds()) +
                        std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(1u, registry.requests()->size());
}

// The test seam: with a period of 1 ms a running timer would add checks
// between the commanded ones; each command makes exactly one check, whose
// reports are in before it returns.
TEST_F(SRServiceMonitorE2ETest, OnCommandEveryCheckIsACommandOneAndReportsBeforeItReturns) {
    ornal_test::RegistrySim& registry = *m_registry;
    SRServiceMonitor::Timing timing;
    timing.startDelay = 1;
    timing.period = 1;
    timing.retryDelay = 1;
    timing.onCommand = std::make_shared<SRServiceMonitor::CheckOnCommand>();
    m_monitor = std::make_unique<SRServiceMonitor>(timing);
    m_monitor->m_statusChangedEvent += Poco::delegate(&m_events, &Events::onStatus);
    m_monitor->m_serviceEntryGoneEvent += Poco::delegate(&m_events, &Events::onGone);
    m_monitor->addUUID(kId);

    ASSERT_TRUE(timing.onCommand->checkNow());
    EXPECT_EQ(std::vector<Status>{SRServiceMonitor::SR_AVAILABLE}, m_events.statuses());
    EXPECT_EQ(std::vector<std::string>{kId}, m_events.gone());
    EXPECT_EQ(2u, registry.requests()->size()) << "the registry, then the id";

    ASSERT_TRUE(timing.onCommand->checkNow());
    EXPECT_EQ(3u, registry.requests()->size()) << "the registry only: the id was reported";

    registry.listen(false);
    for (int i = 0; i < SRServiceMonitor::N_ReadSR_Retry; ++i) {
        EXPECT_TRUE(m_events.statuses().size() == 1u) << "a failure short of the limit reports nothing";
        ASSERT_TRUE(timing.onCommand->checkNow());
    }
    EXPECT_EQ(SRServiceMonitor::SR_NOT_REACHABLE, m_events.statuses().back());

    m_monitor.reset();
    EXPECT_FALSE(timing.onCommand->checkNow()) << "no monitor is attached";
}

// The entry check asks the registry with no lock held: while it waits for a
// registry that answers each exchange late (as a stop's removals may come
// during a check), taking the ids out of the monitor returns at once, and
// the check asks about no id taken out and reports none.
TEST_F(SRServiceMonitorE2ETest, TakingTheIdsOutDuringALateEntryCheckWaitsForNoAnswer) {
    ornal_test::RegistrySim& registry = *m_registry;
    SRServiceMonitor::Timing timing;
    timing.onCommand = std::make_shared<SRServiceMonitor::CheckOnCommand>();
    m_monitor = std::make_unique<SRServiceMonitor>(timing);
    m_monitor->m_serviceEntryGoneEvent += Poco::delegate(&m_events, &Events::onGone);
    const std::vector<std::string> ids = {kId, "6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                                          "6ba7b812-9dad-11d1-80b4-00c04fd430c8"};
    for (const std::string& id : ids) {
        m_monitor->addUUID(id);
    }
    registry.slow(2000);
    std::thread checking([&] { timing.onCommand->checkNow(); });
    // The registry's check, then the first id's.
    ASSERT_TRUE(registry.waitRequests(2, std::chrono::seconds(30))) << "the entry check is running";
    const auto start = Clock::now();
    m_monitor->removeUUIDs();
    const auto took = Clock::now() - start;
    checking.join();
    // A lock held through the exchange would keep it for the rest of that
    // answer's 2 s at least.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000) << "ms";
    EXPECT_EQ(2u, registry.requests()->size()) << "no id taken out is asked about";
    EXPECT_TRUE(m_events.gone().empty()) << "no id taken out is reported";
}

// A commanded check under way holds the destruction until it has ended, its
// reports delivered.
TEST_F(SRServiceMonitorE2ETest, OnCommandDestructionWaitsForTheCheckUnderWay) {
    ornal_test::RegistrySim& registry = *m_registry;
    registry.slow(1000);
    SRServiceMonitor::Timing timing;
    timing.onCommand = std::make_shared<SRServiceMonitor::CheckOnCommand>();
    m_monitor = std::make_unique<SRServiceMonitor>(timing);
    m_monitor->m_statusChangedEvent += Poco::delegate(&m_events, &Events::onStatus);
    std::thread checking([&] { timing.onCommand->checkNow(); });
    ASSERT_TRUE(registry.waitRequests(1)) << "a check is running";
    m_monitor.reset();
    EXPECT_EQ(std::vector<Status>{SRServiceMonitor::SR_AVAILABLE}, m_events.statuses());
    checking.join();
}

}  // namespace
