/*
 * Measures how long on-change subscriptions take to load and to deliver their data, and logs the
 * slowest times. Subscriptions register with add and report their phases through update, which
 * keeps the recent maxima; a timer folds these into the global ones and writes a periodic report.
 * The timer runs only while a subscription is registered. m_mutex guards the data and m_timerMutex
 * the timer, and where both are needed m_timerMutex is taken first.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionSurveillance.h"

#include "Logging/Log.h"
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"

#include <algorithm>

namespace Ornal {
namespace Service {

namespace {

// Clock differences are in microseconds: 2500000 becomes 2500 ms.
std::uint32_t millisecondsSince(const Poco::Clock& start) {
    const std::int64_t elapsed = (Poco::Clock() - start) / 1000;
    return static_cast<std::uint32_t>(elapsed);
}

}  // namespace

// The one shared instance is created on the first call, which the language makes thread-safe.
SubscriptionSurveillance& subscriptionSurveillance() {
    static SubscriptionSurveillance surveillance;
    return surveillance;
}

SubscriptionSurveillance::SubscriptionSurveillance(long periodMs) : m_timer(periodMs, periodMs) {}

// stop waits for a running callback. That is no deadlock here, as the callback takes m_mutex and
// not the m_timerMutex held now.
SubscriptionSurveillance::~SubscriptionSurveillance() {
    Poco::Mutex::ScopedLock timerLock(m_timerMutex);
    m_timer.stop();
}

void SubscriptionSurveillance::syncTimer() {
    // Start and stop outside m_mutex: stop waits for a running callback,
    // which takes m_mutex. m_timerWanted is read again under m_timerMutex so
    // that the last of several racing add/remove calls decides.
    Poco::Mutex::ScopedLock timerLock(m_timerMutex);
    bool wanted;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        // If add and remove race and remove sets the flag last, both calls read false here and the
        // timer ends up stopped, whichever of them gets in first.
        wanted = m_timerWanted;
    }
    if (wanted && !m_timerStarted) {
        m_timer.start(Poco::TimerCallback<SubscriptionSurveillance>(*this, &SubscriptionSurveillance::handleSurveillanceTimer));
        m_timerStarted = true;
    } else if (!wanted && m_timerStarted) {
        m_timer.stop();
        m_timerStarted = false;
    }
}

// Adding a subscription twice keeps its first entry and its running times. The pointer is not
// owned, so the subscription has to be removed before it is destroyed.
void SubscriptionSurveillance::add(OnChangeSubscriptionObject* subscription) {
    if (subscription == nullptr) {
        return;
    }
    bool start = false;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        // A clock of 0 stands for a phase that has not started.
        m_subscriptions.emplace(subscription, Info{Poco::Clock(0), Poco::Clock(0)});
        start = !m_timerWanted;
        m_timerWanted = true;
    }
    if (start) {
        syncTimer();
    }
}

void SubscriptionSurveillance::remove(OnChangeSubscriptionObject* subscription) {
    if (subscription == nullptr) {
        return;
    }
    bool stop = false;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        // Only the removal that empties the map goes on to reset the maxima and stop the timer; an
        // unknown subscription changes nothing.
        if (m_subscriptions.erase(subscription) == 0 || !m_subscriptions.empty()) {
            return;
        }
        m_globalLoadingMax = 0;
        m_globalTotalMax = 0;
        m_recentLoadingMax = 0;
        m_recentTotalMax = 0;
        stop = m_timerWanted;
        m_timerWanted = false;
    }
    if (stop) {
        syncTimer();
    }
}

void SubscriptionSurveillance::update(OnChangeSubscriptionObject* subscription, EventType event) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const auto found = m_subscriptions.find(subscription);
    if (found == m_subscriptions.end()) {
        return;
    }
    Info& info = found->second;
    switch (event) {
        case TotalStart:
            // Further changes before delivery keep the first start, so the total covers the
            // longest wait. Reset has to follow a delivery, or the next total would still count
            // from the old start.
            if (info.totalStart.raw() == 0) {
                info.totalStart.update();
            }
            break;
        case LoadingStart:
            info.loadingStart.update();
            break;
        case LoadingEnd:
            // Counts from the latest LoadingStart, which has to come first, since each new one
            // restarts the clock.
            evaluateLoading(millisecondsSince(info.loadingStart), subscription);
            break;
        case TotalEnd:
            evaluateTotal(millisecondsSince(info.totalStart), subscription);
            break;
        case Reset:
            info.totalStart = Poco::Clock(0);
            info.loadingStart = Poco::Clock(0);
            break;
        default:
            break;
    }
}

// Only a new recent maximum is looked at: after 400 ms a load of 300 ms is ignored, which also
// limits repeated warnings. update holds m_mutex during the call.
void SubscriptionSurveillance::evaluateLoading(const std::uint32_t& ms, OnChangeSubscriptionObject* subscription) {
    if (subscription == nullptr || ms <= m_recentLoadingMax) {
        return;
    }
    if (ms > kWarnThresholdMs) {
        ORNAL_LOG_WARNING("SubscriptionSurveillance - high loading time: " << ms << " ms for "
                                                                          << subscription->getUri().toString());
    }
    m_recentLoadingMax = ms;
}

void SubscriptionSurveillance::evaluateTotal(const std::uint32_t& ms, OnChangeSubscriptionObject* subscription) {
    if (subscription == nullptr || ms <= m_recentTotalMax) {
        return;
    }
    const std::int64_t limit = subscription->getUpdateLimit();
    // The update limit is an intended delay and is taken off first: 1500 ms with a limit of 1000
    // counts as 500. The first test keeps negative differences out of the second.
    if (limit < static_cast<std::int64_t>(ms) && static_cast<std::int64_t>(ms) - limit > kWarnThresholdMs) {
        ORNAL_LOG_WARNING("SubscriptionSurveillance - high total time: " << ms << " ms for "
                                                                        << subscription->getUri().toString()
                                                                        << "(update limit: " << limit << " ms)");
    }
    m_recentTotalMax = ms;
    // Stored as text, so the report can still name the subscription after it has been removed.
    m_slowestSubscription = subscription->getPeerAddress().toString() + " " + subscription->getUri().toString();
}

void SubscriptionSurveillance::handleSurveillanceTimer(Poco::Timer&) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const bool report = m_reportCountdown == 0;
    // From 5 the counter needs five quiet ticks to reach 0, so every sixth tick reports.
    m_reportCountdown = report ? 5 : m_reportCountdown - 1;
    if (m_subscriptions.empty()) {
        return;
    }
    // Has to happen before the recent values are cleared below, or their peaks would be lost to
    // the global maxima.
    m_globalLoadingMax = std::max(m_globalLoadingMax, m_recentLoadingMax);
    m_globalTotalMax = std::max(m_globalTotalMax, m_recentTotalMax);
    if (report) {
        ORNAL_LOG_NOTICE("SubscriptionSurveillance - max durations (ms): "
                         << " global - loading " << m_globalLoadingMax << ", total " << m_globalTotalMax
                         << "; recent - loading " << m_recentLoadingMax << ", total " << m_recentTotalMax << " ("
                         << m_slowestSubscription << ")");
        m_recentLoadingMax = 0;
        m_recentTotalMax = 0;
        m_slowestSubscription.clear();
    } else {
        ORNAL_LOG_TRACE("SubscriptionSurveillance - max durations (ms): "
                        << " global - loading " << m_globalLoadingMax << ", total " << m_globalTotalMax
                        << "; recent - loading " << m_recentLoadingMax << ", total " << m_recentTotalMax);
    }
}

std::size_t SubscriptionSurveillance::surveyedCount() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_subscriptions.size();
}

// Answers with the wanted state, which add and remove change shortly before syncTimer acts on the
// timer itself.
bool SubscriptionSurveillance::timerStarted() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_timerWanted;
}

// Falls back to 0 after each report and when the last subscription goes.
std::uint32_t SubscriptionSurveillance::recentTotalMaximum() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_recentTotalMax;
}

std::uint32_t SubscriptionSurveillance::recentLoadingMaximum() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_recentLoadingMax;
}

}  // namespace Service
}  // namespace Ornal
