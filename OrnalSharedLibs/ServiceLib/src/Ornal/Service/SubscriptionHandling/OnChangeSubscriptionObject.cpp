/*
 * Reports data changes to a WebSocket client, at most once per m_updateLimit and only when the
 * data differ from the last notification. A change enters through subscribedDataChanged, which
 * sends it at once if it can and otherwise hands the object to the scheduler; tryToSendUpdate
 * later loads the data afresh and tries again. Both paths end in sendUpdate. m_changePending,
 * guarded by m_mutex, links them: it is set when a change arrives and cleared once the change is
 * sent, found unchanged or given up.
 */
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"

#include "Logging/Log.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionSurveillance.h"

#include <limits>

namespace Ornal {
namespace Service {

namespace {

// Whole milliseconds of a remaining time in microseconds, at least 0.
std::uint32_t remainingMs(std::int64_t limitUs, std::int64_t elapsedUs) {
    if (elapsedUs >= limitUs) {
        return 0;
    }
    // Division cuts off the fraction: with a limit of 500000 and 200500 elapsed, 299500 us are
    // left and the result is 299. Less than 1000 us left gives 0.
    const std::int64_t ms = (limitUs - elapsedUs) / 1000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

}  // namespace

OnChangeSubscriptionObject::OnChangeSubscriptionObject(const Net::WebSocketProxy& proxy,
                                                       const Command::WebSocketRequestObject& request)
    : SubscriptionObject(proxy, request), m_updateLimit(getUpdateLimitTimeSpan()) {
    initializeDataCompare(request);
}

OnChangeSubscriptionObject::~OnChangeSubscriptionObject() {
    subscriptionSurveillance().remove(this);
}

// Picks the comparison that isNewNotification uses: root, service and resource paths compare as
// data lists, the others as single data. It also enters the object in the surveillance, which the
// destructor undoes.
void OnChangeSubscriptionObject::initializeDataCompare(const Command::WebSocketRequestObject& request) {
    switch (request.getUrlPath().getCharacteristic()) {
        case Command::UrlPath::ROOT:
        case Command::UrlPath::SERVICE:
        case Command::UrlPath::RESOURCE:
            m_compareData = &SubscriptionObject::isEqualDataList;
            break;
        default:
            m_compareData = &SubscriptionObject::isEqualData;
            break;
    }
    subscriptionSurveillance().add(this);
}

bool OnChangeSubscriptionObject::canSendNow() const {
    return elapsedSinceLastUpdate() >= m_updateLimit;
}

// Before initialisation there is no last update to measure from, so a fixed 10 ms is returned;
// afterwards it is the rest of the update limit.
std::uint32_t OnChangeSubscriptionObject::getIdleTime() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_initialized) {
        return 10;
    }
    return remainingMs(m_updateLimit, elapsedSinceLastUpdate());
}

// Nothing to do: this object is scheduled by subscribedDataChanged when a change could not be sent
// directly.
void OnChangeSubscriptionObject::handleNewScheduler() const {}

bool OnChangeSubscriptionObject::isNewNotification(const UpdatePtr& update) const {
    if (m_compareData == nullptr) {
        return true;
    }
    return !m_compareData(getLastNotificationData(), update);
}

bool OnChangeSubscriptionObject::isChangePending() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_changePending;
}

// Called without m_mutex held by either caller, so a slow data source does not block
// isChangePending or getIdleTime.
UpdatePtr OnChangeSubscriptionObject::loadSurveyed() {
    subscriptionSurveillance().update(this, SubscriptionSurveillance::LoadingStart);
    UpdatePtr update = loadNotificationData();
    subscriptionSurveillance().update(this, SubscriptionSurveillance::LoadingEnd);
    return update;
}

// The returned update is meant for the next subscription of the group, which passes it in as given
// and so needs no load of its own. It is null if this object is not initialised, is still within
// its limit with nothing given, or could not load.
UpdatePtr OnChangeSubscriptionObject::subscribedDataChanged(const UpdatePtr& given) {
    subscriptionSurveillance().update(this, SubscriptionSurveillance::TotalStart);
    UpdatePtr update;
    bool loaded = false;
    if (isInitialized()) {
        if (given) {
            update = adoptUpdate(given);
        } else if (canSendNow()) {
            update = loadSurveyed();
            loaded = true;
        }
    } else {
        ORNAL_LOG_WARNING("subscribedDataChanged" << ": can't send update yet - subscription is not fully initialised");
    }
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Set before sendUpdate, which treats a cleared flag as nothing to do and would drop the
    // change. The mutex is recursive, so sendUpdate can lock it again.
    m_changePending = true;
    if (update && sendUpdate(update)) {
        return update;
    }
    if (loaded && !update) {
        // Loading failed: the change is dropped rather than retried at once,
        // which would only fail again; the next change loads afresh.
        subscriptionSurveillance().update(this, SubscriptionSurveillance::Reset);
        m_changePending = false;
        return update;
    }
    ORNAL_LOG_DEBUG("subscribedDataChanged" << ": can't send update directly - forward it to scheduler");
    schedule();
    return update;
}

// True means that the change needs no further attempt, not that something was sent; false means
// that the limit has not elapsed and the change stays pending.
bool OnChangeSubscriptionObject::sendUpdate(UpdatePtr update) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_changePending) {
        subscriptionSurveillance().update(this, SubscriptionSurveillance::Reset);
        return true;
    }
    if (update) {
        ORNAL_LOG_DEBUG("OnChangeSubscriptionObject: send update for " << update->getEvent().toString());
    }
    if (!canSendNow()) {
        ORNAL_LOG_DEBUG("sendUpdate" << ": can't send now - keep scheduled.");
        return false;
    }
    if (!update) {
        // Nothing could be loaded: the change is dealt with. Keeping it
        // pending would have the updater load again and again for as long as
        // the data source fails.
        subscriptionSurveillance().update(this, SubscriptionSurveillance::Reset);
        m_changePending = false;
        return true;
    }
    // Ends the total time before the comparison, so unchanged data are measured as well.
    subscriptionSurveillance().update(this, SubscriptionSurveillance::TotalEnd);
    if (isNewNotification(update)) {
        ORNAL_LOG_TRACE("sendUpdate" << ": data is changed - send update");
        send(update);
    } else {
        ORNAL_LOG_TRACE("sendUpdate" << ": data is unchanged - skip update");
    }
    subscriptionSurveillance().update(this, SubscriptionSurveillance::Reset);
    m_changePending = false;
    return true;
}

bool OnChangeSubscriptionObject::tryToSendUpdate() {
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (!m_changePending) {
            ORNAL_LOG_WARNING("tryToSendUpdate" << ": no change pending.");
            return true;
        }
        if (!m_initialized) {
            ORNAL_LOG_WARNING("tryToSendUpdate" << ": subscription is not fully initialised yet.");
            return false;
        }
        ORNAL_LOG_DEBUG("tryToSendUpdate" << ": will load the subscription before trying to send it.");
    }
    // Tested before loading, so no data are fetched that the limit would hold back. The lock is
    // released by now; sendUpdate therefore tests the pending flag and the limit again.
    if (!canSendNow()) {
        return false;
    }
    return sendUpdate(loadSurveyed());
}

}  // namespace Service
}  // namespace Ornal
