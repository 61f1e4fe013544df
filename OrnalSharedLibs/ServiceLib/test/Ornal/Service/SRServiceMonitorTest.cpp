// The steps of one registry monitor check, driven directly against the
// registry simulator on a free port while the monitor's own timer waits:
// counting failures (only failures in a row reach the limit), the status
// events, and the entry check of monitored ids.

#include "Ornal/Service/SRServiceMonitor.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Ornal::ServiceRegistryConnection;
using Ornal::ServiceRegistrySession;
using Ornal::Service::SRServiceMonitor;
using Status = SRServiceMonitor::SRStatus;

const std::string kGone = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kAlsoGone = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A monitor whose timer does not fire during a test.
SRServiceMonitor::Timing Idle() {
    SRServiceMonitor::Timing timing;
    // One hour in milliseconds (3,600,000). The other timings keep their defaults; the retry delay
    // shows up below as an interval of 500.
    timing.startDelay = 3600 * 1000;
    return timing;
}

// Records what the monitor reports. The tests read the two lists without the mutex right after a
// check returns, which relies on events being delivered before that return and on the timer
// staying idle.
class Events {
public:
    void onStatus(const void*, Status& status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        statuses.push_back(status);
    }
    void onGone(const void*, std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        gone.push_back(id);
        // The id is recorded first, so a hook that throws still leaves its entry. The hook runs
        // with m_mutex held and therefore must not cause another event to reach this object on the
        // same thread.
        if (m_onGone) {
            m_onGone(id);
        }
    }
    std::vector<Status> statuses;
    std::vector<std::string> gone;
    std::function<void(const std::string&)> m_onGone;

private:
    std::mutex m_mutex;
};

class SRServiceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        // Several tests count Trace lines, which a higher threshold would keep out of the log.
        Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
        m_monitor.m_statusChangedEvent += Poco::delegate(&m_events, &Events::onStatus);
        m_monitor.m_serviceEntryGoneEvent += Poco::delegate(&m_events, &Events::onGone);
        // Drops what the capture holds so far, so the line counts in a test cover that test alone.
        m_log->clear();
    }

    // One registry check on a fresh session, as the timer runs it; the
    // interval it asks for.
    unsigned int check() {
        ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
        // Passed in and out: a failure short of the limit lowers it to 500. It must start above 0,
        // because a check given 0 sends no request.
        unsigned int interval = 10000;
        m_monitor.checkServiceRegistry(session, interval);
        return interval;
    }

    // A successful check, or a failed one (the registry refusing to connect).
    unsigned int check(bool reachable) {
        m_registry.listen(reachable);
        return check();
    }

    ornal_test::LogCapture* m_log = nullptr;
    ornal_test::RegistrySim m_registry;
    Events m_events;
    // Declared last and so destroyed first, while the m_events its delegates point to still
    // exists.
    SRServiceMonitor m_monitor{Idle()};
};

TEST_F(SRServiceMonitorTest, FiveFailuresInARowReportNotReachableAndPauseTheChecks) {
    EXPECT_EQ(SRServiceMonitor::SR_PENDING, m_monitor.getStatus());
    for (int i = 0; i < 4; ++i) {
        // Failures one to four ask for a quick retry after 500 and leave the status pending; the
        // fifth reaches the limit and asks for 10000 again.
        EXPECT_EQ(500u, check(false));
        EXPECT_EQ(SRServiceMonitor::SR_PENDING, m_monitor.getStatus());
    }
    EXPECT_TRUE(m_events.statuses.empty());
    EXPECT_EQ(10000u, check(false));
    EXPECT_EQ(SRServiceMonitor::SR_NOT_REACHABLE, m_monitor.getStatus());
    EXPECT_EQ(std::vector<Status>{SRServiceMonitor::SR_NOT_REACHABLE}, m_events.statuses);
    EXPECT_EQ(1u, m_log->linesWith("Trace: SRServiceMonitor::checkSRFailed ServiceRegistry N_ReadSR_Retry reached.")
                      .size());
    // The logged number counts the failures before the current one, so the first failure logs 0
    // and the fifth logs 4.
    EXPECT_EQ(1u, m_log->linesWith("ServiceRegistry unavailable. (retry count: 4)").size());

    // The next failure starts a new count.
    EXPECT_EQ(500u, check(false));
    // Falling back from not reachable to pending changes the status without raising an event, so
    // the list keeps its single entry.
    EXPECT_EQ(SRServiceMonitor::SR_PENDING, m_monitor.getStatus());
    EXPECT_EQ(1u, m_events.statuses.size());
}

TEST_F(SRServiceMonitorTest, ASuccessfulCheckStartsTheFailureCountAfresh) {
    // Three failures, a success, then two failures: the failures are not in
    // a row, so the registry is not reported unreachable.
    for (bool reachable : {false, false, false, true, false, false}) {
        // The failure count runs 1, 2, 3, back to 0 on the success, then 1, 2. Without that reset
        // the second failure after the success would be the fifth and would be reported.
        check(reachable);
    }
    EXPECT_EQ(std::vector<Status>{SRServiceMonitor::SR_AVAILABLE}, m_events.statuses);
    // The failures after the success have moved the status from available to pending, again
    // without an event.
    EXPECT_EQ(SRServiceMonitor::SR_PENDING, m_monitor.getStatus());
    // Two failures are already counted, so these three bring the row to 2 + 3 = 5, the limit.
    for (int i = 0; i < 3; ++i) {
        check(false);
    }
    EXPECT_EQ((std::vector<Status>{SRServiceMonitor::SR_AVAILABLE, SRServiceMonitor::SR_NOT_REACHABLE}),
              m_events.statuses)
        << "five in a row after the success";
}

TEST_F(SRServiceMonitorTest, OnlyAChangeToAvailableIsReported) {
    EXPECT_EQ(10000u, check(true));
    // The status is available by now, so this check raises no event, but it is still sent and
    // logged: hence one status entry against two log lines and two requests.
    EXPECT_EQ(10000u, check(true));
    EXPECT_EQ(std::vector<Status>{SRServiceMonitor::SR_AVAILABLE}, m_events.statuses)
        << "the first success reports, though the registry was never unreachable";
    EXPECT_EQ(2u, m_log->linesWith("Trace: SRServiceMonitor::checkServiceRegistry Check for Service Registry, "
                                   "result: 200")
                      .size());
    const auto requests = m_registry.requests();
    ASSERT_EQ(2u, requests->size());
    EXPECT_EQ("HEAD", requests->getObject(0)->getValue<std::string>("method"));
    EXPECT_EQ("/", requests->getObject(0)->getValue<std::string>("target"));
    EXPECT_EQ("HTTP/1.0", requests->getObject(0)->getValue<std::string>("version"));
}

TEST_F(SRServiceMonitorTest, AnErrorStatusIsAFailedCheck) {
    // The registry accepts the connection here, unlike in check(false). A 503 answer counts as a
    // failure just as a refused connection does, so the interval drops to 500 and the count starts
    // at 0.
    m_registry.script("HEAD", 503, -1);
    EXPECT_EQ(500u, check());
    EXPECT_EQ(1u, m_log->linesWith("Trace: SRServiceMonitor::checkServiceRegistry ServiceRegistry unavailable. "
                                   "(retry count: 0)")
                      .size());
    unsigned int stopped = 0;
    ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
    m_monitor.checkServiceRegistry(session, stopped);
    EXPECT_EQ(1u, m_registry.requests()->size()) << "no check once the interval is 0";
}

TEST_F(SRServiceMonitorTest, IdsTheRegistryNoLongerKnowsAreDroppedAndReportedInOrder) {
    m_monitor.addUUID(kGone);
    m_monitor.addUUID("kept-because-found");
    m_monitor.addUUID(kAlsoGone);
    // Duplicates are kept as separate entries, so one round sends four requests. The 404 for the
    // first kGone may take out one copy only; if it took both, the fourth request would not be
    // made.
    m_monitor.addUUID(kGone);
    // Answers in request order: gone, found (a redirect), gone, found.
    for (int status : {404, 302, 404, 307}) {
        m_registry.script("HEAD", status, 1);
    }
    ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
    m_monitor.checkServiceEntries(session);
    EXPECT_EQ((std::vector<std::string>{kGone, kAlsoGone}), m_events.gone);

    const auto requests = m_registry.requests();
    ASSERT_EQ(4u, requests->size());
    EXPECT_EQ("/" + kGone, requests->getObject(0)->getValue<std::string>("target"));
    EXPECT_EQ("HTTP/1.0", requests->getObject(0)->getValue<std::string>("version"));
    EXPECT_EQ("/kept-because-found", requests->getObject(1)->getValue<std::string>("target"));
    EXPECT_EQ(1u, m_log->linesWith("Info: SRServiceMonitor::checkServiceEntries Service with id " + kGone +
                                   " not found in service registry.")
                      .size());

    // What is left: the found id and the second copy of the first one.
    m_events.gone.clear();
    // The four scripted answers are used up, so the simulator now answers from what it knows
    // itself, and both remaining ids are reported gone.
    m_monitor.checkServiceEntries(session);
    const auto again = m_registry.requests();
    // The request record is cumulative: four from the first round plus two from this one, so the
    // new ones sit at indexes 4 and 5.
    ASSERT_EQ(6u, again->size());
    EXPECT_EQ("/kept-because-found", again->getObject(4)->getValue<std::string>("target"));
    EXPECT_EQ("/" + kGone, again->getObject(5)->getValue<std::string>("target"));
    EXPECT_EQ((std::vector<std::string>{"kept-because-found", kGone}), m_events.gone) << "the simulator knows neither";
}

TEST_F(SRServiceMonitorTest, ASubscriberMayChangeTheIdsAndItsExceptionsAreLogged) {
    m_monitor.addUUID(kGone);
    m_monitor.addUUID(kAlsoGone);
    // The hook calls back into the monitor from inside checkServiceEntries, so the round has to
    // cope with its id list changing while it works through the ids.
    m_events.m_onGone = [this](const std::string& id) {
        m_monitor.removeUUID(id);  // already gone: changes nothing
        if (id == kGone) {
            // An id added during a round waits for the next one. This round asks about kGone and
            // kAlsoGone only, so the new id becomes the third request, at index 2.
            m_monitor.addUUID("re-registered");
            // The exception must end at the monitor, which logs it as a warning and goes on to the
            // next id.
            throw Poco::RuntimeException("subscriber failed");
        }
    };
    ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
    m_monitor.checkServiceEntries(session);
    EXPECT_EQ((std::vector<std::string>{kGone, kAlsoGone}), m_events.gone) << "the second is reported all the same";
    EXPECT_EQ(1u, m_log->linesWith("Warning: SRServiceMonitor::checkServiceEntries Exception Runtime exception").size());

    m_events.m_onGone = nullptr;
    // A 200 keeps the new id monitored, and with the hook cleared nothing else changes the list in
    // this round.
    m_registry.script("HEAD", 200, 1);
    m_monitor.checkServiceEntries(session);
    const auto requests = m_registry.requests();
    ASSERT_EQ(3u, requests->size());
    EXPECT_EQ("/re-registered", requests->getObject(2)->getValue<std::string>("target"));
}

TEST_F(SRServiceMonitorTest, AnIdWhoseCheckFailedStaysMonitored) {
    m_monitor.addUUID(kGone);
    // A refused connection raises an exception instead of giving a 404. It says nothing about the
    // id, so dropping it here would lose a service that may still be registered.
    m_registry.listen(false);
    ServiceRegistrySession session(ServiceRegistryConnection::ADDRESS, m_registry.port());
    m_monitor.checkServiceEntries(session);
    EXPECT_TRUE(m_events.gone.empty());
    EXPECT_EQ(1u, m_log->linesWith("Warning: SRServiceMonitor::checkServiceEntries Exception ").size());

    m_registry.listen(true);
    // The same session is used again after its failed exchange. This time the registry answers
    // that it does not know the id, and only now is it reported.
    m_monitor.checkServiceEntries(session);
    EXPECT_EQ(std::vector<std::string>{kGone}, m_events.gone);
}

}  // namespace
