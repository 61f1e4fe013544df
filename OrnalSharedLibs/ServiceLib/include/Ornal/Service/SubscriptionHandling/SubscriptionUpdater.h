#ifndef ORNAL_SERVICE_SUBSCRIPTIONUPDATER_H
#define ORNAL_SERVICE_SUBSCRIPTIONUPDATER_H

// Tries subscriptions again later: on-change subscriptions held back by their
// update limit, and every periodic subscription. One activity (a thread of
// Poco's default pool, started by the first scheduled subscription) calls
// tryToSendUpdate of each scheduled subscription, schedules again those that
// are not done and sleeps until the earliest of their idle times or until new
// work is scheduled. Joined in the destructor.
//
// m_mutex (recursive) guards the map and the schedule and is held only for
// short steps; no subscription is called while it is held (add, remove and
// clear call setScheduler after releasing it), so the order subscription
// mutex -> updater mutex is never reversed. Any thread may call in.

#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/Activity.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>

#include <deque>
#include <map>
#include <unordered_set>

namespace Ornal {
namespace Service {

class SubscriptionUpdater {
public:
    static constexpr long kIdleTimeoutMs = 5000;

    SubscriptionUpdater();
    ~SubscriptionUpdater();

    SubscriptionUpdater(const SubscriptionUpdater&) = delete;
    SubscriptionUpdater& operator=(const SubscriptionUpdater&) = delete;

    void add(const SubscriptionObjectPtr& subscription);
    // Poco::NullPointerException for an empty pointer.
    void remove(const SubscriptionObjectPtr& subscription);
    void clear();
    void schedule(const SubscriptionObject* subscription);

    std::size_t registeredCount() const;

private:
    void addToSchedule(const SubscriptionObject* subscription);
    void processSchedule();
    bool shuttingDown() const;

    mutable Poco::Mutex m_mutex;
    Poco::Event m_wakeUp;
    std::map<const SubscriptionObject*, SubscriptionObjectPtr> m_subscriptions;
    std::deque<const SubscriptionObject*> m_schedule;
    // The members of m_schedule, so that scheduling one again costs no
    // search of the queue (every periodic subscription is scheduled again
    // after each pass).
    std::unordered_set<const SubscriptionObject*> m_scheduled;
    Poco::Activity<SubscriptionUpdater> m_activity;
};

}  // namespace Service
}  // namespace Ornal

#endif
