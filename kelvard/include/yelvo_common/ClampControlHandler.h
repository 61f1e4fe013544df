#ifndef YELVO_COMMON_CLAMPCONTROLHANDLER_H
#define YELVO_COMMON_CLAMPCONTROLHANDLER_H

// The clamp 15 handler shared by the registration and the DLC download
// programs: owns the clamp control client, is its callback, subscribes the
// clamp element on a thread of its own (retrying every 500 ms until it
// succeeds or the client says it is not ready) and forwards connection
// state, clamp state and subscription notices to its owner.
//
// Threads: the owner creates, initialises and destroys it; SubscribeNB comes
// from the owner's connection callback (a client executor thread). The
// subscribe thread is the handler's own; SubscribeNB and the destructor end
// a running one (after its current attempt) and join it.
// Locks: mOwnerMutex is held while the owner is called, so that once the
// destructor has detached the owner no call reaches it; mThreadMutex guards
// the subscribe thread object; mUuidMutex the stored uuid. A thread holding
// mOwnerMutex may take mThreadMutex (SubscribeNB from the owner), never the
// other way round.

#include "clampcontrolclient/ClampControlCallbackIf.h"
#include "clampcontrolclient/ClampControlClientIf.h"
#include "yelvo_common/ClampControlHandlerCbIf.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace yelvo_common {

class ClampControlHandlerIf {
public:
    virtual ~ClampControlHandlerIf() = default;
    // Makes the handler the client's callback and starts the client.
    virtual bool ClampControlInit() = 0;
    // Starts a new series of subscription attempts on a thread of its own;
    // does not wait for the subscription.
    virtual bool SubscribeNB() = 0;
};

class ClampControlHandler : public ClampControlHandlerIf, public clampcontrolclient::ClampControlCallbackIf {
public:
    // Creates the clamp control client (its configuration errors are
    // thrown). owner may be null: notifications are then only logged.
    explicit ClampControlHandler(ClampControlHandlerCbIf* owner);
    ~ClampControlHandler() override;
    ClampControlHandler(const ClampControlHandler&) = delete;
    ClampControlHandler& operator=(const ClampControlHandler&) = delete;

    bool ClampControlInit() override;
    bool SubscribeNB() override;
    void ConnectionStateNotification(bool connected) override;
    void ClampControlNotification(bool isOn) override;
    void ClampControlSubscribedNotification() override;

    // One subscription attempt; true when the client gave a uuid.
    bool Subscribe();
    // The body of the subscribe thread.
    void SubscribeThread();
    // No owner call starts after this returns, and none is under way. The
    // destructor does it first; an owner that is going away does it before
    // it lets go of the handler.
    void DetachOwner();
    // The uuid of the last attempt (empty when it failed).
    std::string SubscribedUuid() const;

private:
    // Ends a running subscribe thread after its current attempt and joins it.
    void EndSubscribeThread();
    void EndSubscribeThreadLocked();

    std::shared_ptr<clampcontrolclient::ClampControlClientIf> mClampControlClient;
    std::mutex mOwnerMutex;
    ClampControlHandlerCbIf* mOwner;
    std::mutex mThreadMutex;
    std::thread mSubscribeThread;
    mutable std::mutex mUuidMutex;
    std::string mUuid;
    std::atomic<bool> mSubscribe{false};
    // Wakes a retry pause early when the flag is cleared.
    std::mutex mPauseMutex;
    std::condition_variable mPauseWake;
};

}  // namespace yelvo_common

#endif
