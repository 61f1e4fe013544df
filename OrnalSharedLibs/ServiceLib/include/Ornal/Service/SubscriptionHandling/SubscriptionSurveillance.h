#ifndef ORNAL_SERVICE_SUBSCRIPTIONSURVEILLANCE_H
#define ORNAL_SERVICE_SUBSCRIPTIONSURVEILLANCE_H

// Diagnosis of on-change subscriptions: how long loading an update takes and
// how long a change waits until its update is handed to sending. Warns about
// single slow updates and reports the largest durations every 10 s (every
// sixth tick in full). Nothing reads its figures; it never changes when
// updates are sent.
//
// One lock guards everything; the timer callback (a thread of Poco's default
// pool) takes it too. Subscriptions may hold their own mutex when they call
// in; the surveillance never takes a subscription's. The timer is started and
// stopped outside the lock (under m_timerMutex, which the callback never
// takes), so stopping never waits under the lock for a callback that waits
// for it.

#include <Poco/Clock.h>
#include <Poco/Mutex.h>
#include <Poco/Timer.h>

#include <cstdint>
#include <map>
#include <string>

namespace Ornal {
namespace Service {

class OnChangeSubscriptionObject;

class SubscriptionSurveillance {
public:
    enum EventType { TotalStart = 0, LoadingStart = 1, LoadingEnd = 2, TotalEnd = 3, Reset = 4 };

    struct Info {
        Poco::Clock totalStart;
        Poco::Clock loadingStart;
    };

    static constexpr long kTimerPeriodMs = 10000;
    static constexpr std::uint32_t kWarnThresholdMs = 500;

    explicit SubscriptionSurveillance(long periodMs = kTimerPeriodMs);
    ~SubscriptionSurveillance();

    void add(OnChangeSubscriptionObject* subscription);
    void remove(OnChangeSubscriptionObject* subscription);
    void update(OnChangeSubscriptionObject* subscription, EventType event);
    void handleSurveillanceTimer(Poco::Timer& timer);

    // For diagnosis and tests.
    std::size_t surveyedCount() const;
    bool timerStarted() const;
    std::uint32_t recentTotalMaximum() const;
    std::uint32_t recentLoadingMaximum() const;

private:
    void evaluateLoading(const std::uint32_t& ms, OnChangeSubscriptionObject* subscription);
    void evaluateTotal(const std::uint32_t& ms, OnChangeSubscriptionObject* subscription);
    void syncTimer();

    mutable Poco::Mutex m_mutex;
    Poco::Mutex m_timerMutex;  // serialises start and stop; never held by the callback
    Poco::Timer m_timer;
    bool m_timerStarted = false;   // guarded by m_timerMutex
    bool m_timerWanted = false;    // guarded by m_mutex
    std::int32_t m_reportCountdown = 0;
    std::map<OnChangeSubscriptionObject*, Info> m_subscriptions;
    std::uint32_t m_globalLoadingMax = 0;
    std::uint32_t m_globalTotalMax = 0;
    std::uint32_t m_recentLoadingMax = 0;
    std::uint32_t m_recentTotalMax = 0;
    std::string m_slowestSubscription;
};

// The process's one surveillance of on-change subscriptions.
SubscriptionSurveillance& subscriptionSurveillance();

}  // namespace Service
}  // namespace Ornal

#endif
