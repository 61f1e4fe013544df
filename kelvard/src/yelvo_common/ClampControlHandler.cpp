/*
 * Keeps one subscription to the clamp control service alive for an owner and passes the client's
 * notifications on to it. ClampControlInit registers the handler and starts the client, connection
 * changes go to the owner, and SubscribeNB then runs a series of attempts on a thread of its own
 * until one succeeds, throws or is ended. Separate mutexes guard the owner pointer, the thread
 * object, the retry pause and the uuid, so a waiting series holds up no notification.
 */
#include "yelvo_common/ClampControlHandler.h"

#include "clampcontrolclient/ClampControlClient.h"
#include "lumo_logging/LUMOLogging.h"

#include <chrono>
#include <exception>

namespace yelvo_common {

using lumo_logging::LUMOLogging;

namespace {
constexpr auto kRetryPause = std::chrono::milliseconds(500);
}  // namespace

ClampControlHandler::ClampControlHandler(ClampControlHandlerCbIf* owner)
    : mClampControlClient(std::make_shared<clampcontrolclient::ClampControlClient>()), mOwner(owner) {}

ClampControlHandler::~ClampControlHandler() {
    // The owner first: from here on the client's threads reach nobody
    // behind this handler.
    DetachOwner();
    // Nobody calls SubscribeNB any more: the running series ends after its
    // current attempt (the client bounds each one).
    EndSubscribeThread();
    // Read after the series has ended, since its last attempt may still have stored a uuid; one
    // read earlier could leave that subscription open.
    const std::string uuid = SubscribedUuid();
    if (!uuid.empty()) {
        mClampControlClient->UnsubscribeClampControl(uuid);
    }
    mClampControlClient->AssignCallback(nullptr);
    mClampControlClient->Stop();
    mClampControlClient.reset();
}

// Notifications hold the same mutex during their call to the owner, so this returns once a running
// one is over and later ones find null. An owner must not call it from inside a callback: the
// mutex is not recursive.
void ClampControlHandler::DetachOwner() {
    std::lock_guard<std::mutex> lock(mOwnerMutex);
    mOwner = nullptr;
}

bool ClampControlHandler::ClampControlInit() {
    // Assigned before Start, so that the first connection change already finds its receiver.
    mClampControlClient->AssignCallback(this);
    mClampControlClient->Start();
    return true;
}

void ClampControlHandler::EndSubscribeThread() {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    EndSubscribeThreadLocked();
}

// The caller holds mThreadMutex. Must not run on the series' own thread, which would then join
// itself.
void ClampControlHandler::EndSubscribeThreadLocked() {
    if (!mSubscribeThread.joinable()) {
        return;
    }
    // A series still retrying is ended rather than waited out: a new
    // connection brings a series of its own, and a destroyed handler needs
    // none.
    {
        // Changed under the mutex of the wait: otherwise the wake-up could fall between the
        // waiter's test and its sleep, and the join would last up to a whole pause longer.
        std::lock_guard<std::mutex> pause(mPauseMutex);
        mSubscribe = false;
    }
    mPauseWake.notify_all();
    mSubscribeThread.join();
    mSubscribeThread = std::thread();
}

bool ClampControlHandler::SubscribeNB() {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    // The old series is joined first; assigning to a thread object that is still joinable would
    // terminate the program.
    EndSubscribeThreadLocked();
    mSubscribe = true;
    mSubscribeThread = std::thread(&ClampControlHandler::SubscribeThread, this);
    return true;
}

void ClampControlHandler::SubscribeThread() {
    while (mSubscribe) {
        try {
            if (Subscribe()) {
                LUMOLogging::LogInfo("ClampControlHandlerNB: Subscribed to Clamp Control");
                mSubscribe = false;
                return;
            }
        } catch (const std::exception& e) {
            // The client is not ready: its next connection starts a new series.
            LUMOLogging::LogWarning(std::string("ClampControlHandlerNB: Exception while subscribing: ") + e.what());
            mSubscribe = false;
            return;
        }
        LUMOLogging::LogError("ClampControlHandlerNB: FAILED to subscribe to Clamp Control!");
        std::unique_lock<std::mutex> pause(mPauseMutex);
        // Sleeps 500 ms between attempts, but returns early once mSubscribe is false, which also
        // ends the loop.
        mPauseWake.wait_for(pause, kRetryPause, [this] { return !mSubscribe; });
    }
}

bool ClampControlHandler::Subscribe() {
    const std::string uuid = mClampControlClient->SubscribeClampControl();
    {
        std::lock_guard<std::mutex> lock(mUuidMutex);
        // Stored even when empty, so a failed attempt leaves no earlier uuid for the destructor to
        // unsubscribe.
        mUuid = uuid;
    }
    if (uuid.empty()) {
        LUMOLogging::LogError("ClampControlHandler: FAILED to subscribe to Clamp Control!");
        return false;
    }
    LUMOLogging::LogInfo("ClampControlHandler: Subscribed to Clamp Control");
    return true;
}

std::string ClampControlHandler::SubscribedUuid() const {
    std::lock_guard<std::mutex> lock(mUuidMutex);
    return mUuid;
}

void ClampControlHandler::ConnectionStateNotification(bool connected) {
    LUMOLogging::LogDebug(std::string("ClampControlHandler: Clamp Control Service connection state has changed to ") +
                          (connected ? "1" : "0"));
    std::lock_guard<std::mutex> lock(mOwnerMutex);
    if (mOwner != nullptr) {
        mOwner->ClampControlConnectionStateChangeCb(connected);
    }
}

void ClampControlHandler::ClampControlNotification(bool isOn) {
    LUMOLogging::LogDebug("ClampControlHandler: Received a Clamp Control state notification");
    std::lock_guard<std::mutex> lock(mOwnerMutex);
    if (mOwner != nullptr) {
        mOwner->ClampStateChangeCb("Clamp15", isOn);
    }
}

void ClampControlHandler::ClampControlSubscribedNotification() {
    LUMOLogging::LogDebug("ClampControlHandler: Received a Clamp Control subscribed notification");
    std::lock_guard<std::mutex> lock(mOwnerMutex);
    if (mOwner != nullptr) {
        mOwner->ClampSubscribedCb();
    }
}

}  // namespace yelvo_common
