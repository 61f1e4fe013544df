#ifndef SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTACCESS_H
#define SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTACCESS_H

// The library's Tolm client of the service "servicemanagement": counts each
// connection of the service until the user acknowledges it, makes the
// latest connection's handle current when every one is acknowledged, and
// makes the user's subscriptions on the current handle.
//
// Threads: ServiceConnected and ServiceDisconnected run on the registry's
// callback executor; acknowledgement, subscribe and unsubscribe on user
// threads; the notification functions on the Tolm client's delivering
// thread, one update after another. The current handle is read and replaced
// with the atomic shared-pointer operations; it is replaced only with
// mAckMutex held, which guards the count and the pending handle (readers
// take no lock). mSubscriptionMutex guards the subscription handles;
// neither is held while the user's callback is called, and they are never
// nested. Functions handed to the Tolm library hold this object weakly.

#include "ornal_client/OrnalCallbackSynchronisation.h"
#include "servicemanagementclient/ServiceManagementCallbackIf.h"
#include "servicemanagementclient/ServiceManagementClientIf.h"
#include "TolmDataObjects_TOLM/Servicemanagement.h"
#include "tolm/Subscription.h"
#include "tolm/TolmClient.h"
#include "tolm/TolmResponse.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace servicemanagementclient {

class ServiceManagementAccess : public tolm::TolmClient,
                                public ServiceManagementClientIf,
                                public std::enable_shared_from_this<ServiceManagementAccess> {
public:
    using Service = tolmobjects_TOLM::ServicemanagementService;
    using Sync = ornal_client::OrnalCallbackSynchronisation<std::shared_ptr<ornal_client::CBResultBase>>;

    explicit ServiceManagementAccess(std::shared_ptr<tolm::TolmClientServices> clientServices);
    ~ServiceManagementAccess() override;

    // Registers the service listener.
    void start() override;

    // The facade drives start and its own stop sequence; these do nothing.
    void Start() override;
    void Stop() override;

    bool SubscribeHttpOperationTypes() override;
    bool SubscribeMqttOperationTypes() override;
    bool SubscribeTransactionTypes() override;
    bool SubscribeTransactionActivationTypes() override;
    bool SubscribeConnectionStates() override;
    bool SubscribeHttpOperationType(const std::string& id) override;
    bool SubscribeMqttOperationType(const std::string& id) override;
    bool SubscribeTransactionType(const std::string& id) override;
    bool SubscribeTransactionActivationType(const std::string& id) override;
    bool SubscribeConnectionState(const std::string& id) override;
    bool SubscribeBinarySigned() override;
    bool SubscribeBinarySignedElement(const std::string& id) override;

    void UnsubscribeHttpOperationTypes() override;
    void UnsubscribeMqttOperationTypes() override;
    void UnsubscribeTransactionTypes() override;
    void UnsubscribeTransactionActivationTypes() override;
    void UnsubscribeConnectionStates() override;
    void UnsubscribeHttpOperationType(const std::string& id) override;
    void UnsubscribeMqttOperationType(const std::string& id) override;
    void UnsubscribeTransactionType(const std::string& id) override;
    void UnsubscribeTransactionActivationType(const std::string& id) override;
    void UnsubscribeConnectionState(const std::string& id) override;
    void UnsubscribeBinarySigned() override;
    void UnsubscribeBinarySignedElement(const std::string& id) override;

    void ConnectedNotificationAcknowledgement() override;

    void AssignCallback(ServiceManagementCallbackIf* callback);
    void ServiceConnected(std::shared_ptr<Service> service);
    void ServiceDisconnected();
    // Ends every subscription.
    void UnsubscribeAll();
    void HandleHttpErrorResponse(std::shared_ptr<const tolm::TolmResponse> response);

    // The user's callback, held for a call: Stop waits until no call runs and
    // none can start (the caller may destroy the callback once Stop returns).
    // Null when there is none (any more); the lock is held either way.
    ServiceManagementCallbackIf* HoldCallback(std::unique_lock<std::recursive_mutex>& held) {
        held = std::unique_lock<std::recursive_mutex>(mCallbackMutex);
        return mCallback.load();
    }

private:
    // Which list slot a list operation uses.
    enum ListSlot : std::size_t {
        HTTP_OPERATION_TYPES = 0,
        MQTT_OPERATION_TYPES,
        TRANSACTION_TYPES,
        TRANSACTION_ACTIVATION_TYPES,
        CONNECTION_STATES,
        BINARY_SIGNED,
        LIST_SLOTS
    };

    // Where each subscription's callback finds its own handle (guarded by
    // mSubscriptionMutex), to tell whether it is still the one held.
    using Own = std::shared_ptr<std::weak_ptr<tolm::Subscription>>;
    // replaces: a subscription the library ended, made anew here; when it is
    // no longer held (unsubscribed, replaced, gone with the service), the
    // new one ends at once and the call gives false.
    template <typename T>
    bool SubscribeList(ListSlot slot, const typename T::Desctype& descriptor, const char* name,
                       void (ServiceManagementCallbackIf::*notify)(std::vector<T>), bool waits,
                       bool deliversEmpty, const std::shared_ptr<tolm::Subscription>& replaces = nullptr);
    template <typename T>
    bool SubscribeOne(const std::string& id, const char* name, void (ServiceManagementCallbackIf::*notify)(T),
                      bool waits, const std::shared_ptr<tolm::Subscription>& replaces = nullptr);
    // The library ended the subscription of own: again() makes it anew after
    // a bound, as after a loss of the service, with the ended handle.
    using Again = std::function<void(ServiceManagementAccess&, const std::shared_ptr<tolm::Subscription>&)>;
    void SubscribeAgainLater(const char* name, const Own& own, Again again);
    // Waits for the first update of a new subscription and decides; on
    // time-out ends the handle just made.
    bool AwaitFirstUpdate(const std::shared_ptr<Sync>& sync, const char* name,
                          const std::shared_ptr<tolm::Subscription>& subscription, ListSlot slot);
    void UnsubscribeList(ListSlot slot);
    void UnsubscribeElement(const std::string& id);

    std::shared_ptr<Service> mCurrentService;
    std::shared_ptr<Service> mPendingService;
    std::uint32_t mWaitingAckCount = 0;
    std::mutex mAckMutex;
    std::recursive_mutex mCallbackMutex;  // held during each call of the callback
    std::atomic<ServiceManagementCallbackIf*> mCallback{nullptr};
    // Set by Stop: no subscription the library ended is made again.
    std::atomic<bool> mStopped{false};
    std::shared_ptr<tolm::Subscription> mListSubscriptions[LIST_SLOTS];
    std::vector<std::shared_ptr<tolm::Subscription>> mElementSubscriptions;
    std::mutex mSubscriptionMutex;
};

}  // namespace servicemanagementclient

#endif
