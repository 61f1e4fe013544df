#ifndef ORNAL_SERVICE_ONCHANGESUBSCRIPTIONOBJECT_H
#define ORNAL_SERVICE_ONCHANGESUBSCRIPTIONOBJECT_H

// A subscription that sends when the subscribed data changed, at most once
// per update limit, and only data that differ from the last update written.
// A change inside the update limit stays pending and the updater retries it.
// A change whose data could not be loaded is dropped: the next change loads
// again, so a failing data source is not asked over and over. Reports its
// timings to the subscription surveillance from construction to destruction.

#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

namespace Ornal {
namespace Service {

class OnChangeSubscriptionObject : public SubscriptionObject {
public:
    OnChangeSubscriptionObject(const Net::WebSocketProxy& proxy, const Command::WebSocketRequestObject& request);
    ~OnChangeSubscriptionObject() override;

    UpdatePtr subscribedDataChanged(const UpdatePtr& given) override;
    std::uint32_t getIdleTime() const override;
    bool tryToSendUpdate() override;
    bool canSendNow() const override;
    void handleNewScheduler() const override;

    bool isNewNotification(const UpdatePtr& update) const;
    bool sendUpdate(UpdatePtr update);
    bool isChangePending() const;

private:
    void initializeDataCompare(const Command::WebSocketRequestObject& request);
    UpdatePtr loadSurveyed();

    std::int64_t m_updateLimit;  // microseconds
    bool m_changePending = false;
    bool (*m_compareData)(const UpdatePtr&, const UpdatePtr&) = nullptr;
};

}  // namespace Service
}  // namespace Ornal

#endif
