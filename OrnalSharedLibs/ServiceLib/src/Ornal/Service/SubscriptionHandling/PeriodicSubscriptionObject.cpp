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

bool PeriodicSubscriptionObject::canSendNow() const {
    return elapsedSinceLastUpdate() >= m_interval;
}

std::int64_t PeriodicSubscriptionObject::nextPeriodicUpdate() const {
    const std::int64_t elapsed = elapsedSinceLastUpdate();
    return elapsed >= m_interval ? 0 : m_interval - elapsed;
}

std::uint32_t PeriodicSubscriptionObject::getIdleTime() const {
    const std::int64_t ms = nextPeriodicUpdate() / 1000;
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
    send(update);
    return false;
}

void PeriodicSubscriptionObject::handleNewScheduler() const {
    schedule();
}

}  // namespace Service
}  // namespace Ornal
