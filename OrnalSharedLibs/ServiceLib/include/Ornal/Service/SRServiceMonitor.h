#ifndef ORNAL_SERVICE_SRSERVICEMONITOR_H
#define ORNAL_SERVICE_SRSERVICEMONITOR_H

// Watches the local service registry while the services run: on its own
// timer thread it asks the registry whether it answers (HEAD "/" over
// HTTP/1.0) and, while it does, whether each monitored service id is still
// registered (HEAD "/" + id). It reports
//   - m_statusChangedEvent: SR_AVAILABLE when a check succeeds after any
//     other status, SR_NOT_REACHABLE when N_ReadSR_Retry checks in a row
//     have failed (retried 500 ms apart, then 10 s later again);
//   - m_serviceEntryGoneEvent: a monitored id the registry no longer knows;
//     the id is no longer monitored.
// Both events fire on the timer thread with a null sender, and with no lock
// of the monitor held: a subscriber may call any operation of the monitor
// and wait for other threads that do.
//
// Owns the timer thread: it starts with the constructor (first check after
// 10 s, then every 10 s; none with the test seam Timing::onCommand) and ends
// in the destructor, which waits for a running check and no longer (each exchange is bounded, see
// ServiceRegistrySession). addUUID, removeUUID and removeUUIDs may be called
// from any thread; they never wait for an exchange: the entries are asked
// for with no lock held (a stop's removals keep their whole time).

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timer.h>
#include <Poco/Types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

class SRServiceMonitor {
public:
    enum SRStatus : Poco::UInt32 {
        SR_AVAILABLE = 0,
        SR_NOT_REACHABLE = 1,
        SR_PENDING = 2,
    };

    // Failed checks in a row that make the registry "not reachable".
    static const Poco::UInt8 N_ReadSR_Retry = 5;

    // Test seam: the checks of the monitor it is given come when its holder
    // asks, not on a timer, so that a test decides when each report comes.
    // Shared between the test and the monitor; the monitor attaches itself
    // in its constructor and detaches in its destructor, which waits for a
    // check under way.
    class CheckOnCommand {
    public:
        // One check (the registry, then the entries while it answers), on
        // the calling thread: its reports are delivered before it returns.
        // False when no monitor is attached. Its lock is held through the
        // check, the reports included: a subscriber must not destroy the
        // monitor (as with the timer's checks).
        bool checkNow();

    private:
        friend class SRServiceMonitor;
        std::mutex m_mutex;
        SRServiceMonitor* m_monitor = nullptr;
    };

    // When checks come, in milliseconds. The defaults are the service's;
    // tests shorten them.
    struct Timing {
        long startDelay = 10000;
        Poco::UInt32 period = 10000;
        Poco::UInt32 retryDelay = 500;
        // The pause after the failure limit, in units of retryDelay.
        Poco::UInt32 retryFactor = 20;
        // Test seam: when set, no timer runs and every check is this
        // holder's checkNow() (the delays above go unused).
        std::shared_ptr<CheckOnCommand> onCommand;
    };

    SRServiceMonitor();
    explicit SRServiceMonitor(const Timing& timing);
    virtual ~SRServiceMonitor();

    SRServiceMonitor(const SRServiceMonitor&) = delete;
    SRServiceMonitor& operator=(const SRServiceMonitor&) = delete;

    // Monitors one more id (UUID text); duplicates are monitored twice.
    void addUUID(const std::string& id);
    // Stops monitoring the first entry equal to id, when there is one.
    void removeUUID(const std::string& id);
    void removeUUIDs();

    SRStatus getStatus() const { return m_status; }

    Poco::BasicEvent<SRStatus> m_statusChangedEvent;
    Poco::BasicEvent<std::string> m_serviceEntryGoneEvent;

    // The steps of one check, on the timer thread (tests may call them
    // directly while no timer check can run).
    void onCheckInterval(Poco::Timer& timer);
    // HEAD "/": 200 makes the status SR_AVAILABLE and resets the failure
    // count; anything else sets interval to checkSRFailed(). Nothing while
    // interval is 0.
    void checkServiceRegistry(Poco::Net::HTTPClientSession& session, unsigned int& interval);
    // Counts one failed check; returns the delay of the next check.
    unsigned int checkSRFailed();
    // HEAD "/" + id for each monitored id, asked with no lock held: ids
    // answered with another status than 200, 302 or 307 and still monitored
    // then are removed and reported in order (an id removed meanwhile is
    // neither asked about nor reported). An id whose exchange failed stays.
    void checkServiceEntries(Poco::Net::HTTPClientSession& session);

private:
    // The entry check, when the registry answered and ids are monitored.
    void checkEntriesWhileAvailable(Poco::Net::HTTPClientSession& session);
    void fireStatus(SRStatus status);
    // Whether id is still watched (under m_uuidMutex, briefly).
    bool monitored(const std::string& id);
    // One HEAD "/" + id, with no lock held: true when answered with another
    // status than 200, 302 or 307; false too when not answered.
    bool askedMissing(Poco::Net::HTTPClientSession& session, const std::string& id);

    // Lock order: m_uuidMutex and m_timerMutex are never held together, and
    // neither during an exchange, while an event is delivered or while the
    // timer is stopped.
    // Guards m_uuids.
    Poco::Mutex m_uuidMutex;
    std::vector<std::string> m_uuids;

    Poco::Timer m_timer;
    // Guards m_period and every restart of m_timer, so that the destructor's
    // 0 and a check's restart cannot cross.
    std::mutex m_timerMutex;
    // 0 once the destructor runs: no further check is planned.
    Poco::UInt32 m_period;
    const Poco::UInt32 m_retryDelay;
    // The checking thread only (read by getStatus).
    std::atomic<SRStatus> m_status{SR_PENDING};
    Poco::UInt8 m_retryCount = 0;
    const Poco::UInt32 m_retryFactor;
    // Set: the test seam's checks instead of the timer's.
    const std::shared_ptr<CheckOnCommand> m_onCommand;
};

}  // namespace Service
}  // namespace Ornal

#endif
