/*
 * Sends subscription updates from one background activity. Registered subscriptions are held in a
 * map; schedule queues one of them and wakes the activity, which is started when there is
 * something to do. Each pass of processSchedule takes over the queue, adds the waiting
 * subscriptions that are due and lets each try to send; one that is not done waits for its idle
 * time. m_mutex guards the map and the queue, and is released before a method of a subscription is
 * called.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionUpdater.h"

#include "DebugUtils/DebugUtils.h"
#include "Logging/Log.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <unordered_map>

namespace Ornal {
namespace Service {

SubscriptionUpdater::SubscriptionUpdater() : m_wakeUp(Poco::Event::EVENT_AUTORESET), m_activity(this, &SubscriptionUpdater::processSchedule) {}

SubscriptionUpdater::~SubscriptionUpdater() {
    ORNAL_LOG_TRACE("SubscriptionUpdater::dtor");
    {
        // With the map emptied, the last pass finds none of its remaining entries and drops them.
        // Setting the event ends a wait in progress, so the destructor does not sit out the
        // timeout.
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_subscriptions.clear();
        m_activity.stop();
        m_wakeUp.set();
    }
    // Outside the lock: the activity takes it for every step of its last pass.
    m_activity.wait();
}

bool SubscriptionUpdater::shuttingDown() const {
    // An activity that has not been started also reports stopped, so isStopped alone would refuse
    // the first subscription.
    return m_activity.isRunning() && m_activity.isStopped();
}

void SubscriptionUpdater::add(const SubscriptionObjectPtr& subscription) {
    if (!subscription) {
        return;
    }
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (shuttingDown()) {
            return;
        }
        m_subscriptions.emplace(subscription.get(), subscription);
    }
    // After releasing m_mutex: setScheduler takes the subscription's mutex,
    // and subscriptions take m_mutex while they hold theirs (schedule).
    SubscriptionObjectPtr(subscription)->setScheduler(this);
}

void SubscriptionUpdater::remove(const SubscriptionObjectPtr& subscription) {
    ORNAL_LOG_TRACE("SubscriptionUpdater::remove");
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        // A null pointer is never registered, so it is logged as not found and then throws below,
        // after the lock is released.
        if (m_subscriptions.erase(subscription.get()) == 0) {
            ORNAL_LOG_DEBUG("SubscriptionUpdater::remove: subscription not found");
        }
    }
    if (!subscription) {
        throw Poco::NullPointerException("SubscriptionUpdater::remove");
    }
    SubscriptionObjectPtr(subscription)->setScheduler(nullptr);
}

void SubscriptionUpdater::clear() {
    ORNAL_LOG_TRACE("SubscriptionUpdater::clear");
    std::map<const SubscriptionObject*, SubscriptionObjectPtr> removed;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        // The swap empties the map under the lock; the setScheduler calls follow without it, for
        // the same lock order as in add. The local map keeps the objects alive until then.
        removed.swap(m_subscriptions);
    }
    for (auto& entry : removed) {
        entry.second->setScheduler(nullptr);
    }
}

std::size_t SubscriptionUpdater::registeredCount() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_subscriptions.size();
}

void SubscriptionUpdater::schedule(const SubscriptionObject* subscription) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    addToSchedule(subscription);
    m_wakeUp.set();
}

// The caller must hold m_mutex, which also keeps two threads from both starting the activity.
// m_scheduled keeps the queue free of duplicates: three calls before the next pass leave one
// entry.
void SubscriptionUpdater::addToSchedule(const SubscriptionObject* subscription) {
    if (shuttingDown()) {
        ORNAL_LOG_DEBUG("addToSchedule" << ": SubscriptionUpdater is shutting down.");
        return;
    }
    if (m_subscriptions.find(subscription) == m_subscriptions.end()) {
        ORNAL_LOG_WARNING("addToSchedule" << ": subscription not registered.");
        return;
    }
    if (!m_scheduled.insert(subscription).second) {
        ORNAL_LOG_TRACE("subscription already scheduled");
    } else {
        ORNAL_LOG_TRACE("subscription scheduled");
        m_schedule.push_back(subscription);
    }
    if (!m_activity.isRunning() && !m_schedule.empty()) {
        m_activity.start();
    }
}

void SubscriptionUpdater::processSchedule() {
    static std::atomic<bool> named{false};
    if (!named.exchange(true)) {
        DebugUtils::setThreadName("SubscrUpdt", "SubscriptionUpdater::processSchedule");
    }
    ORNAL_LOG_TRACE("started processSchedule");
    std::deque<const SubscriptionObject*> pending;
    // Subscriptions that are not done, by the time they want the next
    // attempt: a wake-up tries only those that are due (and the newly
    // scheduled ones), not every subscription of the updater.
    std::multimap<std::int64_t, const SubscriptionObject*> waiting;
    std::unordered_map<const SubscriptionObject*, std::multimap<std::int64_t, const SubscriptionObject*>::iterator>
        waitingAt;
    // Multimap iterators stay valid while other entries come and go, which is why waitingAt can
    // store them and erase without a search by time.
    const auto stopWaiting = [&](const SubscriptionObject* subscription) {
        const auto found = waitingAt.find(subscription);
        if (found != waitingAt.end()) {
            waiting.erase(found->second);
            waitingAt.erase(found);
        }
    };
    long timeout = 0;
    try {
        for (;;) {
            // A timeout and a wake-up are treated alike: both lead to a full pass. The first
            // timeout is 0, so entries queued before the start are handled at once.
            m_wakeUp.tryWait(timeout);
            {
                Poco::Mutex::ScopedLock lock(m_mutex);
                pending.swap(m_schedule);
                // Cleared together with the queue, so that a subscription can be scheduled again
                // while this pass is still running.
                m_scheduled.clear();
            }
            for (const SubscriptionObject* entry : pending) {
                // Newly scheduled ones leave the waiting list, or one that is also due would be
                // tried twice in this pass.
                stopWaiting(entry);
            }
            const std::int64_t now = Poco::Clock().microseconds();
            while (!waiting.empty() && waiting.begin()->first <= now) {
                pending.push_back(waiting.begin()->second);
                waitingAt.erase(waiting.begin()->second);
                waiting.erase(waiting.begin());
            }
            if (!pending.empty()) {
                if (Logging::Log::IsLogLevelActive(Poco::Message::PRIO_TRACE)) {
                    ORNAL_LOG_TRACE("check for update for " << pending.size() << " scheduled subscriptions ("
                                                            << registeredCount() << " registered)");
                }
                while (!pending.empty()) {
                    SubscriptionObjectPtr subscription;
                    {
                        Poco::Mutex::ScopedLock lock(m_mutex);
                        const SubscriptionObject* entry = pending.front();
                        pending.pop_front();
                        const auto found = m_subscriptions.find(entry);
                        // Up to this lookup an entry is only an address used as a key. remove and
                        // clear leave such entries in the queue and the waiting list, so one
                        // without a registration is dropped here.
                        if (found == m_subscriptions.end()) {
                            continue;
                        }
                        // This copy keeps the subscription alive while it sends without m_mutex
                        // held.
                        subscription = found->second;
                    }
                    try {
                        if (!subscription->tryToSendUpdate()) {
                            const std::int64_t idle = subscription->getIdleTime();
                            ORNAL_LOG_DEBUG("re-schedule subscription");
                            ORNAL_LOG_TRACE("subscription scheduled");
                            stopWaiting(subscription.get());
                            // The idle time is in milliseconds, the clock in microseconds: an idle
                            // time of 250 gives now + 250000.
                            waitingAt[subscription.get()] =
                                waiting.emplace(Poco::Clock().microseconds() + idle * 1000, subscription.get());
                        }
                    } catch (const Poco::Exception& exception) {
                        {
                            // A failed subscription goes back into the queue without setting the
                            // event, so it is tried again in a later pass, when the timeout ends
                            // or something else wakes the loop.
                            Poco::Mutex::ScopedLock lock(m_mutex);
                            addToSchedule(subscription.get());
                        }
                        ORNAL_LOG_ERROR("SubscriptionUpdater::" << "processSchedule" << ": Caught '"
                                                                << exception.displayText()
                                                                << "' while call of update subscription");
                    }
                }
            }
            // The wait runs to a point in time: a long pass does not add its
            // own length to it.
            timeout = kIdleTimeoutMs;
            if (!waiting.empty()) {
                const std::int64_t left = waiting.begin()->first - Poco::Clock().microseconds();
                // Rounded up so as not to wake too early: 1500 microseconds left give 2 ms, while
                // 1 ms would end before the entry is due and cost an extra pass.
                timeout = left <= 0 ? 0 : static_cast<long>(std::min<std::int64_t>((left + 999) / 1000, kIdleTimeoutMs));
            }
            if (m_activity.isStopped()) {
                break;
            }
        }
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("SubscriptionUpdater::" << "processSchedule" << " caught " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("SubscriptionUpdater::" << "processSchedule" << " caught " << exception.what());
    } catch (...) {
        ORNAL_LOG_ERROR("SubscriptionUpdater::" << "processSchedule" << " caught UNKNOWN exception");
    }
    ORNAL_LOG_TRACE("stopped processSchedule");
}

}  // namespace Service
}  // namespace Ornal
