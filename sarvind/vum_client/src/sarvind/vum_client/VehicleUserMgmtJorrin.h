#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTJORRIN_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTJORRIN_H

// The token service's Tolm client of the service "VehicleUserManagement":
// holds the service handle while the service is connected, subscribes
// "users" and "activeUsers" on request (waiting up to 5000 ms for the first
// answer of each) and reports connection changes, user lists and the active
// user's element id to its client. It holds one subscription of each of the
// two resources, and reports the end of one that it did not end itself, so
// that the client can make a new one.
//
// Threads: RegisterCallbacks, start and Stop on the owner's thread;
// Subscribe and Holds on the client's worker, ReadUsers on its reader
// thread (beside the worker); the listener and
// the answers on Tolm library threads, and so the end of a subscription,
// unless this object ended it itself (then it is noticed on the thread that
// let the handle go, and reported to nobody). Every call into the client is made with
// mCallbacksMutex held, so none follows Stop. Functions
// handed to the library hold this object weakly: it is owned by a shared
// pointer, and the library may still deliver after it is gone.

#include "sarvind/vum_client/VehicleUserMgmtTolmCallbacksIf.h"
#include "UsersServiceIf.h"
#include "TolmDataObjects_TOLM/Vehicleusermanagement.h"
#include "tolm/Subscription.h"
#include "tolm/TolmClient.h"

#include "SyncTolmCallback.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sarvind {
namespace vum_client {

class VehicleUserMgmtJorrin : public tolm::TolmClient,
                              public UsersServiceIf,
                              public std::enable_shared_from_this<VehicleUserMgmtJorrin> {
public:
    using Service = tolmobjects_TOLM::VehicleusermanagementService;

    explicit VehicleUserMgmtJorrin(const std::shared_ptr<tolm::TolmClientServices>& clientServices);
    ~VehicleUserMgmtJorrin() override;

    void RegisterCallbacks(VehicleUserMgmtTolmCallbacksIf* callbacks) override;
    // Registers the service listener.
    void start() override;
    // No call reaches the client after this returns.
    void Stop() override;

    void ServiceConnected(std::shared_ptr<Service> service);
    void ServiceDisconnected();

    // True when subscribed and the first answer came within 5000 ms; the
    // subscription of the resource held before is then let go.
    bool Subscribe(FollowedResource resource) override;
    // A subscription of the resource is held and has not ended.
    bool Holds(FollowedResource resource) override;
    // Reads the users resource over REST, on the caller's thread (waiting
    // up to 5000 ms in all, less when Stop comes): the list when it is known
    // to be one answer of the service (read on one page, or read twice alike
    // page by page), else null.
    std::shared_ptr<UsersAnswer> ReadUsers() override;

    // Shared by this object and the one subscription it watches.
    struct SubscriptionWatch {
        // The library let go of the subscription's callback.
        std::atomic<bool> ended{false};
        // This object ended it (time-out, disconnection): nobody is told.
        std::atomic<bool> retired{false};
    };

private:
    // An empty users answer is handed on only when the subscription's
    // earlier answers (listed) held users; one that is not one answer, or
    // has elements that do not name their user's token, goes as it was read.
    void OnUsers(SyncTolmCallback& sync, std::atomic<bool>& listed, std::shared_ptr<UsersAnswer> answer);
    void OnSubscriptionEnded(FollowedResource resource);
    void OnActiveUser(SyncTolmCallback& sync, const std::vector<std::shared_ptr<const Service::ActiveUser>>& users);
    // The subscription of one resource: made with the library's callback
    // (which holds the end notice of the watch), then kept once its first
    // answer came in time. Every way out that does not keep it retires the
    // watch first: that end is ours.
    bool SubscribeUsers(const std::shared_ptr<SubscriptionWatch>& watch, std::shared_ptr<tolm::Subscription>& made,
                        const std::shared_ptr<SyncTolmCallback>& sync);
    bool SubscribeActiveUser(const std::shared_ptr<SubscriptionWatch>& watch,
                             std::shared_ptr<tolm::Subscription>& made, const std::shared_ptr<SyncTolmCallback>& sync);
    // The step both share: subscribe on the service in use, made holding
    // the subscription; where none is made the watch is retired first.
    bool SubscribeWith(const std::shared_ptr<SubscriptionWatch>& watch, std::shared_ptr<tolm::Subscription>& made,
                       const std::function<std::shared_ptr<tolm::Subscription>(Service&)>& subscribe);

    VehicleUserMgmtTolmCallbacksIf* mCallbacks = nullptr;
    // Set by Stop: a read under way gives up.
    std::atomic<bool> mStopped{false};
    std::shared_ptr<Service> mService;
    // Lock order: mCallbacksMutex is never taken with mSubscriptionsMutex held.
    std::mutex mCallbacksMutex;
    std::mutex mSubscriptionsMutex;
    // The subscription of each followed resource and its watch, while one
    // is held; guarded by mSubscriptionsMutex.
    struct Held {
        std::shared_ptr<tolm::Subscription> subscription;
        std::shared_ptr<SubscriptionWatch> watch;
    };
    std::array<Held, kFollowedResources> mHeld;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
