#include "Ornal/Service/SRServiceMonitor.h"

#include "Logging/Log.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <exception>

#define SRMONITOR_TRACE(function, expression) ORNAL_LOG_TRACE("SRServiceMonitor::" << function << expression)

namespace Ornal {
namespace Service {

const Poco::UInt8 SRServiceMonitor::N_ReadSR_Retry;

SRServiceMonitor::SRServiceMonitor() : SRServiceMonitor(Timing()) {}

SRServiceMonitor::SRServiceMonitor(const Timing& timing)
    : m_timer(timing.startDelay, static_cast<long>(timing.period)),
      m_period(timing.period),
      m_retryDelay(timing.retryDelay),
      m_retryFactor(timing.retryFactor),
      m_onCommand(timing.onCommand) {
    if (m_onCommand) {
        std::lock_guard<std::mutex> lock(m_onCommand->m_mutex);
        m_onCommand->m_monitor = this;
        return;
    }
    m_timer.start(Poco::TimerCallback<SRServiceMonitor>(*this, &SRServiceMonitor::onCheckInterval));
    SRMONITOR_TRACE("SRServiceMonitor", " Starting SRMonitor (" << "10" << "s period)");
}

bool SRServiceMonitor::CheckOnCommand::checkNow() {
    // Held through the check: the monitor's destructor waits for it here.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_monitor == nullptr) {
        return false;
    }
    unsigned int interval = 0;
    {
        std::lock_guard<std::mutex> timerLock(m_monitor->m_timerMutex);
        interval = m_monitor->m_period;
    }
    ServiceRegistrySession session;
    m_monitor->checkServiceRegistry(session, interval);
    m_monitor->checkEntriesWhileAvailable(session);
    return true;
}

SRServiceMonitor::~SRServiceMonitor() {
    {
        // A check that comes after this restarts the timer no more and skips
        // the registry check; one that restarted it before is overruled by
        // the stop below. Either way no further check is planned.
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_period = 0;
    }
    if (m_onCommand) {
        // Waits for a check under way; none comes after.
        std::lock_guard<std::mutex> lock(m_onCommand->m_mutex);
        m_onCommand->m_monitor = nullptr;
    }
    removeUUIDs();
    // Waits for a running check, no longer: its exchanges are bounded, and
    // it reports no id once the list is empty. Not under a lock: the check
    // takes m_timerMutex and m_uuidMutex.
    m_timer.stop();
}

void SRServiceMonitor::addUUID(const std::string& id) {
    Poco::Mutex::ScopedLock lock(m_uuidMutex);
    m_uuids.push_back(id);
    SRMONITOR_TRACE("addUUID", " Service id " << id << " added to SRMonitor.");
}

void SRServiceMonitor::removeUUID(const std::string& id) {
    Poco::Mutex::ScopedLock lock(m_uuidMutex);
    const auto found = std::find(m_uuids.begin(), m_uuids.end(), id);
    if (found != m_uuids.end()) {
        m_uuids.erase(found);
        SRMONITOR_TRACE("removeUUID", " Service id " << id << " removed from SRMonitor.");
    }
}

void SRServiceMonitor::removeUUIDs() {
    Poco::Mutex::ScopedLock lock(m_uuidMutex);
    m_uuids.clear();
}

void SRServiceMonitor::onCheckInterval(Poco::Timer& timer) {
    SRMONITOR_TRACE("onCheckInterval", "");
    unsigned int interval = 0;
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        interval = m_period;
        timer.restart(interval);
    }
    ServiceRegistrySession session;
    checkServiceRegistry(session, interval);
    {
        // The period may have become 0 during the check (the destructor):
        // restarting with the interval read before would plan one more
        // check, and the destructor would wait for it.
        std::lock_guard<std::mutex> lock(m_timerMutex);
        if (m_period != 0 && interval != m_period) {
            timer.restart(interval);
        }
    }
    checkEntriesWhileAvailable(session);
}

void SRServiceMonitor::checkEntriesWhileAvailable(Poco::Net::HTTPClientSession& session) {
    bool monitoring = false;
    {
        Poco::Mutex::ScopedLock lock(m_uuidMutex);
        monitoring = !m_uuids.empty();
    }
    if (m_status == SR_AVAILABLE && monitoring) {
        checkServiceEntries(session);
    }
}

void SRServiceMonitor::checkServiceRegistry(Poco::Net::HTTPClientSession& session, unsigned int& interval) {
    if (interval == 0) {
        return;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, "/", Poco::Net::HTTPMessage::HTTP_1_0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        const int status = response.getStatus();
        SRMONITOR_TRACE("checkServiceRegistry", " Check for Service Registry, result: " << status);
        if (status != Poco::Net::HTTPResponse::HTTP_OK) {
            SRMONITOR_TRACE("checkServiceRegistry", " ServiceRegistry unavailable. (retry count: "
                                                        << static_cast<unsigned int>(m_retryCount) << ")");
            interval = checkSRFailed();
            return;
        }
        // Only failures in a row count: scattered ones must not add up to a
        // false "not reachable".
        m_retryCount = 0;
        if (m_status != SR_AVAILABLE) {
            m_status = SR_AVAILABLE;
            fireStatus(SR_AVAILABLE);
        }
    } catch (const Poco::Exception&) {
        interval = checkSRFailed();
    }
}

unsigned int SRServiceMonitor::checkSRFailed() {
    SRMONITOR_TRACE("checkSRFailed", " ServiceRegistry unavailable. (retry count: "
                                         << static_cast<unsigned int>(m_retryCount) << ")");
    ++m_retryCount;
    if (m_retryCount < N_ReadSR_Retry) {
        m_status = SR_PENDING;
        return m_retryDelay;
    }
    m_status = SR_NOT_REACHABLE;
    m_retryCount = 0;
    fireStatus(SR_NOT_REACHABLE);
    SRMONITOR_TRACE("checkSRFailed", " ServiceRegistry N_ReadSR_Retry reached.");
    return m_retryFactor * m_retryDelay;
}

void SRServiceMonitor::checkServiceEntries(Poco::Net::HTTPClientSession& session) {
    // The exchanges run on a copy, with no lock held: a stop's removeUUIDs
    // (and the registration's addUUID/removeUUID) never wait for an answer
    // of the registry, however late it comes.
    std::vector<std::string> ids;
    {
        Poco::Mutex::ScopedLock lock(m_uuidMutex);
        ids = m_uuids;
    }
    std::vector<std::string> missing;
    for (const std::string& id : ids) {
        if (!monitored(id)) {
            continue;  // no longer watched: not asked about
        }
        if (!askedMissing(session, id)) {
            continue;
        }
        {
            // Applied only to an id still watched: one removed meanwhile
            // (the stop, a new registration) is not reported.
            Poco::Mutex::ScopedLock lock(m_uuidMutex);
            const auto found = std::find(m_uuids.begin(), m_uuids.end(), id);
            if (found == m_uuids.end()) {
                continue;
            }
            m_uuids.erase(found);
        }
        SRMONITOR_TRACE("checkServiceEntries", " Remove id " << id << " from SRMonitor.");
        missing.push_back(id);
    }
    // Reported once the id lock is released: a subscriber may wait for a
    // thread that is about to add an id (the token service front joins its
    // registration retry thread).
    for (std::string& id : missing) {
        try {
            m_serviceEntryGoneEvent.notify(nullptr, id);
        } catch (const std::exception& e) {
            ORNAL_LOG_WARNING("SRServiceMonitor::" << "checkServiceEntries" << " Exception " << e.what());
        }
    }
}

bool SRServiceMonitor::monitored(const std::string& id) {
    Poco::Mutex::ScopedLock lock(m_uuidMutex);
    return std::find(m_uuids.begin(), m_uuids.end(), id) != m_uuids.end();
}

bool SRServiceMonitor::askedMissing(Poco::Net::HTTPClientSession& session, const std::string& id) {
    int status = 0;
    try {
        std::string segment;
        if (!ServiceRegistryConnection::encodeName(id, segment)) {
            throw Poco::InvalidArgumentException("service id holds control characters");
        }
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, "/" + segment,
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        status = response.getStatus();
        SRMONITOR_TRACE("checkServiceEntries", " Service check for " << id << " result: " << status);
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_WARNING("SRServiceMonitor::" << "checkServiceEntries" << " Exception " << e.displayText());
        // No answer says nothing about the entry: it is checked again
        // next time rather than registered anew.
        return false;
    }
    if (status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_FOUND ||
        status == Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT) {
        return false;
    }
    ORNAL_LOG_INFO("SRServiceMonitor::" << "checkServiceEntries" << " Service with id " << id
                                        << " not found in service registry.");
    return true;
}

void SRServiceMonitor::fireStatus(SRStatus status) {
    m_statusChangedEvent.notify(nullptr, status);
}

}  // namespace Service
}  // namespace Ornal
