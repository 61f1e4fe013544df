#ifndef CLAMPCONTROLCLIENT_CLAMPCONTROLACCESS_H
#define CLAMPCONTROLCLIENT_CLAMPCONTROLACCESS_H

// The Tolm client of the service "ClampControl": waits for the service,
// looks up the clamp 15 element's uuid, subscribes it and reports each
// notification to the user's callback.
//
// Threads: the caller's thread runs SubscribeClampControl (with its waits),
// UnsubscribeClampControl and AssignCallback; the service notifications, the
// uuid lookup's answer and the element notifications run on the Tolm
// callback executor. The callback pointer is guarded by mCallbackMutex, held
// during each call of the callback, so that once AssignCallback returns no
// call to the earlier callback is still running (a user may be destroyed
// right after detaching); it is recursive so that a callback may detach
// itself. The service handle is
// read and replaced with the atomic shared-pointer operations; the
// subscription handle is guarded by mSubscriptionMutex, which is never held
// while a handle is released (releasing one sends its unsubscription).
// Functions handed to the Tolm client hold this object weakly.

#include "clampcontrolclient/ClampControlCallbackIf.h"
#include "clampcontrolclient/ClampControlClientIf.h"
#include "ornal_client/SubscribeSync.h"
#include "tolm/Subscription.h"
#include "tolm/TolmClient.h"
#include "TolmDataObjects_TOLM/Clampcontrol.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace clampcontrolclient {

class ClampControlAccess : public tolm::TolmClient,
                           public ClampControlClientIf,
                           public std::enable_shared_from_this<ClampControlAccess> {
public:
    using Service = tolmobjects_TOLM::ClampcontrolService;

    explicit ClampControlAccess(std::shared_ptr<tolm::TolmClientServices> clientServices);
    // Registers the service listener.
    void start() override;
    ~ClampControlAccess() override;

    // The implementation starts and stops the shared objects; Start does
    // nothing, and after Stop no subscription is made again.
    void Start() override;
    void Stop() override;
    std::string SubscribeClampControl() override;
    void UnsubscribeClampControl(const std::string& uuid) override;
    void AssignCallback(ClampControlCallbackIf* callback) override;

    void ServiceConnected(std::shared_ptr<Service> service);
    void ServiceDisconnected();
    // The id of the first clamp element of the type, empty when none came
    // within 5 s.
    std::string GetClampControlUuid(Service::CLAMP_TYPE type);

private:
    void OnElement(const std::shared_ptr<ornal_client::SubscribeSync>& sync,
                   const std::shared_ptr<const Service::Clamp>& element);
    // Stores the handle and gives back the one it replaced, for release
    // outside the lock.
    std::shared_ptr<tolm::Subscription> ExchangeSubscription(std::shared_ptr<tolm::Subscription> subscription);
    // Where each subscription's callback finds its own handle (guarded by
    // mSubscriptionMutex), to tell whether it is still the one held.
    using Own = std::shared_ptr<std::weak_ptr<tolm::Subscription>>;
    // Subscribes the clamp element of uuid; throws as the service does.
    std::shared_ptr<tolm::Subscription> SubscribeElement(Service& service, const std::string& uuid,
                                                         const std::shared_ptr<ornal_client::SubscribeSync>& sync);
    // The library ended the subscription: it is made anew after a bound,
    // as long as it is still the one held (not unsubscribed, replaced, or
    // gone with the service) and the client is not stopped.
    void OnSubscriptionEnded(const Own& own);
    void SubscribeAgain(const Own& own);

    std::recursive_mutex mCallbackMutex;
    ClampControlCallbackIf* mCallback = nullptr;
    std::shared_ptr<Service> mService;
    std::mutex mSubscriptionMutex;
    std::shared_ptr<tolm::Subscription> mSubscription;
    std::atomic<bool> mStopped{false};
};

}  // namespace clampcontrolclient

#endif
