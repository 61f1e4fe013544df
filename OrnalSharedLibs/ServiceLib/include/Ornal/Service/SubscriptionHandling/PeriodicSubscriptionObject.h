#ifndef ORNAL_SERVICE_PERIODICSUBSCRIPTIONOBJECT_H
#define ORNAL_SERVICE_PERIODICSUBSCRIPTIONOBJECT_H

// A subscription that sends its latest data once per interval, changed or
// not, with a fresh time stamp. It stays in the updater's schedule for its
// whole life; a data change only replaces the data sent at the next period.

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

private:
    std::int64_t m_interval;  // microseconds
    UpdatePtr m_latestData;
};

}  // namespace Service
}  // namespace Ornal

#endif
