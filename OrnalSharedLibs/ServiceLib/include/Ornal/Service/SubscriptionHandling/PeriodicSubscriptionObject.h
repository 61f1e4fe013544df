#ifndef ORNAL_SERVICE_PERIODICSUBSCRIPTIONOBJECT_H
#define ORNAL_SERVICE_PERIODICSUBSCRIPTIONOBJECT_H

// A subscription that sends its latest data once per interval, changed or
// not, with a fresh time stamp. It stays in the updater's schedule for its
// whole life; a data change only replaces the data sent at the next period.
//
// The periods keep to a fixed schedule: the first is due one interval after
// the last update sent before it (the initial one), each further one an
// interval after the previous due time, however late that one went out, so
// a slow pass of the updater does not shift the ones that follow. After a
// stall of more than an interval the missed periods are not made up: one
// update goes out, and the next is due at the first due time still ahead.

#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

namespace Ornal {
namespace Service {

class PeriodicSubscriptionObject : public SubscriptionObject {
public:
    // Shorter intervals are raised to this, so that a subscription cannot
    // keep the updater's thread busy.
    static constexpr std::int64_t kMinIntervalMs = 10;

    PeriodicSubscriptionObject(const Net::WebSocketProxy& proxy, const Command::WebSocketRequestObject& request);
    ~PeriodicSubscriptionObject() override;

    UpdatePtr subscribedDataChanged(const UpdatePtr& given) override;
    std::uint32_t getIdleTime() const override;
    bool tryToSendUpdate() override;
    bool canSendNow() const override;
    void handleNewScheduler() const override;

    // Microseconds until the next period, at least 0.
    std::int64_t nextPeriodicUpdate() const;
    std::int64_t getIntervalUs() const { return m_interval; }

    // The due time that follows one served at now: due plus whole intervals,
    // the first one after now (all in microseconds; interval > 0).
    static std::int64_t followingDue(std::int64_t due, std::int64_t interval, std::int64_t now);

protected:
    // The monotonic clock the schedule reads, in microseconds (Poco::Clock's
    // time base).
    virtual std::int64_t clockNowUs() const;

private:
    // Under m_mutex.
    std::int64_t dueUs() const;

    std::int64_t m_interval;  // microseconds
    UpdatePtr m_latestData;
    // The next period's due time, once the first period anchored it.
    std::int64_t m_due = 0;
    bool m_anchored = false;
};

}  // namespace Service
}  // namespace Ornal

#endif
