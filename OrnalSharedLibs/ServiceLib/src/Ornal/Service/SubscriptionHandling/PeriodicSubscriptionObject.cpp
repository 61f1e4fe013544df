#include "Ornal/Service/SubscriptionHandling/PeriodicSubscriptionObject.h"

#include "Logging/Log.h"

#include <algorithm>
#include <limits>

namespace Ornal {
namespace Service {

PeriodicSubscriptionObject::PeriodicSubscriptionObject(const Net::WebSocketProxy& proxy,
                                                       const Command::WebSocketRequestObject& request)
    : SubscriptionObject(proxy, request), m_interval(0) {
    if (hasInterval()) {
        m_interval = std::max(getIntervalTimeSpan(), kMinIntervalMs * 1000);
    }
}

PeriodicSubscriptionObject::~PeriodicSubscriptionObject() = default;

std::int64_t PeriodicSubscriptionObject::clockNowUs() const {
    return Poco::Clock().microseconds();
}

std::int64_t PeriodicSubscriptionObject::followingDue(std::int64_t due, std::int64_t interval, std::int64_t now) {
    if (interval <= 0) {
        return now;
    }
    const std::int64_t next = due + interval;
    if (next > now) {
        return next;
    }
    // Missed periods are skipped, not sent in a burst.
    return next + ((now - next) / interval + 1) * interval;
}

std::int64_t PeriodicSubscriptionObject::dueUs() const {
    if (m_anchored) {
        return m_due;
    }
    // Nothing sent yet: due at once.
    const std::int64_t last = m_lastUpdate.microseconds();
    return last == 0 ? clockNowUs() : last + m_interval;
}

bool PeriodicSubscriptionObject::canSendNow() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return clockNowUs() >= dueUs();
}

std::int64_t PeriodicSubscriptionObject::nextPeriodicUpdate() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const std::int64_t left = dueUs() - clockNowUs();
    return left > 0 ? left : 0;
}

std::uint32_t PeriodicSubscriptionObject::getIdleTime() const {
    // Rounded up: waking before the due time would only mean another pass.
    const std::int64_t ms = (nextPeriodicUpdate() + 999) / 1000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

UpdatePtr PeriodicSubscriptionObject::subscribedDataChanged(const UpdatePtr& given) {
    const UpdatePtr update = given ? adoptUpdate(given) : loadNotificationData();
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Data that could not be loaded do not replace the latest ones.
    if (update) {
        m_latestData = update;
    }
    return update;
}

bool PeriodicSubscriptionObject::tryToSendUpdate() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_latestData) {
        m_latestData = m_lastNotificationData;
        if (!m_latestData) {
            return false;
        }
    }
    if (!canSendNow()) {
        return false;
    }
    // The latest data may be the update another subscription of the group is
    // copying right now: renew the time stamp on a copy of our own.
    UpdatePtr update(new Command::WebSocketResponseObject(*this));
    update->copyObject(m_latestData.get());
    update->setTimeStamp();
    m_latestData = update;
    m_due = followingDue(dueUs(), m_interval, clockNowUs());
    m_anchored = true;
    send(update);
    return false;
}

void PeriodicSubscriptionObject::handleNewScheduler() const {
    schedule();
}

}  // namespace Service
}  // namespace Ornal
