#include "VehicleUserMgmtClient.h"

#include "ClientServiceBase.h"
#include "VehicleUserMgmtJorrin.h"
#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

const std::string kPrefix = "VehicleUserMgmtClient: ";

// Single-sign-on ids identify persons: the log shows only their first
// characters and their length.
std::string Masked(const std::string& ssoid) {
    constexpr std::size_t kShown = 4;
    if (ssoid.size() <= kShown) {
        return "(" + std::to_string(ssoid.size()) + " chars)";
    }
    return ssoid.substr(0, kShown) + "...(" + std::to_string(ssoid.size()) + " chars)";
}

}  // namespace

std::shared_ptr<VumClientIf> VumClientIf::Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler) {
    return std::make_shared<VehicleUserMgmtClient>(std::move(threadHandler), ClientServiceBase::kRegistryUri);
}

VehicleUserMgmtClient::VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                             const std::string& registryUri)
    : VehicleUserMgmtClient(std::move(threadHandler), std::make_unique<ClientServiceBase>(registryUri)) {}

VehicleUserMgmtClient::VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                             std::unique_ptr<ClientServiceBase> clientServiceBase)
    : mThreadHandler(std::move(threadHandler)),
      mClientServiceBase(std::move(clientServiceBase)),
      mResponseQueue(std::make_shared<thread_safe_queue::ThreadSafeQueue<ResponseData>>(kMaxQueuedResponses)) {}

VehicleUserMgmtClient::~VehicleUserMgmtClient() {
    LUMOLogging::LogVerbose(kPrefix + "DTOR");
    Stop();
}

bool VehicleUserMgmtClient::Start(std::shared_ptr<fsm::EventDispatcher>, VehicleUserMgmtCallbackIf& callback) {
    if (mStarted) {
        return false;
    }
    mCallback = &callback;
    mStarted = true;
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mThreadStopped = false;
    }
    // A new access object reports the service anew: the connection known
    // from before a Stop must not keep its first report from subscribing.
    mConnected = false;
    try {
        auto services = mClientServiceBase->GetClientServices();
        mJorrin = std::make_shared<VehicleUserMgmtJorrin>(services);
        mJorrin->RegisterCallbacks(this);
        mJorrin->start();
        // The handler keeps the job's function while the job runs; a handler
        // that has begun to stop drops it without starting anything.
        auto job = std::make_shared<bool>(true);
        std::weak_ptr<bool> jobKept = job;
        mThreadHandler->StartThread([this, job] { ResponseHandler(); }, std::string());
        job.reset();
        if (jobKept.expired()) {
            LUMOLogging::LogError(kPrefix + "worker thread not started");
            std::lock_guard<std::mutex> lock(mStopMutex);
            mThreadStopped = true;
        }
    } catch (...) {
        LUMOLogging::LogError(kPrefix + "worker thread not started");
        // No worker runs: Stop must not wait for one.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mThreadStopped = true;
        throw;
    }
    return true;
}

void VehicleUserMgmtClient::Stop() {
    if (!mStarted.exchange(false)) {
        return;
    }
    // No news is queued after this.
    if (mJorrin) {
        mJorrin->Stop();
    }
    // The worker ends first: a subscription wait it is in ends with the
    // answer or the time-out, and it uses the access object until then.
    mResponseQueue->Clear();
    mResponseQueue->Push(ResponseData{RESPONSE_STOP, nullptr});
    {
        std::unique_lock<std::mutex> lock(mStopMutex);
        mStopCondition.wait(lock, [this] { return mThreadStopped; });
    }
    // Left when no worker took it (its start failed).
    mResponseQueue->Clear();
    // The access object holds shares of the registries: they go before the
    // set-up stops its executors, or their last tasks would be queued on a
    // stopped executor that they keep alive.
    mJorrin.reset();
    LUMOLogging::LogDebug(kPrefix + "shutdown Jorrin");
    mClientServiceBase->TearDownJorrin();
    LUMOLogging::LogVerbose(kPrefix + "Jorrin stopped");
    mCallback = nullptr;
    LUMOLogging::LogVerbose(kPrefix + "stopped");
}

void VehicleUserMgmtClient::ConnectionNotification(bool connected) {
    if (!connected) {
        mConnected = false;
        return;
    }
    if (mConnected.exchange(true)) {
        return;
    }
    if (!Queue(ResponseData{RESPONSE_CONNECTED, nullptr})) {
        // Not subscribed: the next report of the connection must try again.
        mConnected = false;
    }
}

void VehicleUserMgmtClient::ActiveUserNotification(const std::string& uuid) {
    if (uuid.empty()) {
        return;
    }
    auto data = std::make_shared<std::vector<UserData>>(1, UserData{uuid, std::string()});
    Queue(ResponseData{RESPONSE_ACTIVE_USER, data});
}

void VehicleUserMgmtClient::UsersNotification(std::shared_ptr<std::vector<UserData>> users) {
    Queue(ResponseData{RESPONSE_USERS, std::move(users)});
}

void VehicleUserMgmtClient::PartialUsersNotification(std::shared_ptr<std::vector<UserData>> users) {
    Queue(ResponseData{RESPONSE_PARTIAL_USERS, std::move(users)});
}

void VehicleUserMgmtClient::UsersSubscriptionEnded() {
    Queue(ResponseData{RESPONSE_USERS_SUBSCRIPTION_ENDED, nullptr});
}

bool VehicleUserMgmtClient::Queue(ResponseData record) {
    const RESPONSE_TYPE type = record.type;
    // Users records are whole lists and active-user records whole answers:
    // a later one of the kind makes the earlier stale. Connection and stop
    // records are never dropped.
    const bool queued = mResponseQueue->PushKeepingNewest(std::move(record), [](const ResponseData& queued) {
        // A later list of either kind is the newer word on the users; a
        // dropped partial list's removals wait for a whole list anyway.
        switch (queued.type) {
            case RESPONSE_USERS:
            case RESPONSE_PARTIAL_USERS:
                return 0;
            case RESPONSE_ACTIVE_USER:
                return 1;
            default:
                return -1;
        }
    });
    if (!queued) {
        LUMOLogging::LogError(LUMOLogEntry(kPrefix + "queue full, record refused, RESPONSE_TYPE: ")
                              << static_cast<std::int32_t>(type));
    }
    return queued;
}

bool VehicleUserMgmtClient::GetSsoidForUuid(const std::string& uuid, std::string& ssoid) const {
    if (!mUsers) {
        return false;
    }
    for (const UserData& user : *mUsers) {
        if (user.uuid == uuid) {
            ssoid = user.ssoid;
            return true;
        }
    }
    return false;
}

void VehicleUserMgmtClient::ResponseHandler() {
    for (;;) {
        // A retry that is due goes first, however busy the queue.
        if (mUsersRetryAt && std::chrono::steady_clock::now() >= *mUsersRetryAt) {
            HoldUsersSubscription(false);
            continue;
        }
        ResponseData response;
        if (mUsersRetryAt) {
            if (!mResponseQueue->PopUntil(*mUsersRetryAt, response)) {
                continue;
            }
        } else {
            response = mResponseQueue->Pop();
        }
        LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "Response RESPONSE_TYPE: ")
                             << static_cast<std::int32_t>(response.type));
        switch (response.type) {
            case RESPONSE_STOP: {
                {
                    std::lock_guard<std::mutex> lock(mStopMutex);
                    mThreadStopped = true;
                }
                mStopCondition.notify_one();
                LUMOLogging::LogDebug(kPrefix + "thread stopped");
                return;
            }
            case RESPONSE_CONNECTED:
                HoldUsersSubscription(true);
                if (mStarted) {
                    mJorrin->SubscribeActiveUser();
                }
                break;
            case RESPONSE_USERS_SUBSCRIPTION_ENDED:
                HoldUsersSubscription(false);
                break;
            case RESPONSE_PARTIAL_USERS:
                PushPartialUsersUpdate(response.data);
                break;
            case RESPONSE_ACTIVE_USER:
                PushActiveUserUpdate(response.data);
                break;
            case RESPONSE_USERS:
                PushUsersUpdate(response.data);
                break;
            default:
                break;
        }
    }
}

void VehicleUserMgmtClient::PushUsersUpdate(std::shared_ptr<std::vector<UserData>> users) {
    if (!users) {
        return;
    }
    mUsers = users;
    auto ssoids = std::make_shared<std::vector<std::string>>();
    for (const UserData& user : *users) {
        LUMOLogging::LogDebug(kPrefix + "UsersNotification UUID: " + user.uuid + " SSOID: " + Masked(user.ssoid));
        ssoids->push_back(user.ssoid);
    }
    if (mCallback) {
        mCallback->UserObjectUpdated(ssoids);
    }
    ResolveActiveUser();
}

void VehicleUserMgmtClient::HoldUsersSubscription(bool newConnection) {
    mUsersRetryAt.reset();
    if (!mStarted || !mConnected || mJorrin->HoldsUsersSubscription()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!newConnection && mLastUsersAttempt && now < *mLastUsersAttempt + kUsersResubscribeInterval) {
        mUsersRetryAt = *mLastUsersAttempt + kUsersResubscribeInterval;
        return;
    }
    mLastUsersAttempt = now;
    if (!mJorrin->SubscribeUsers() && mStarted && mConnected) {
        LUMOLogging::LogInfo(kPrefix + "no users subscription, trying again");
        mUsersRetryAt = *mLastUsersAttempt + kUsersResubscribeInterval;
    }
}

void VehicleUserMgmtClient::PushPartialUsersUpdate(std::shared_ptr<std::vector<UserData>> users) {
    if (!users) {
        return;
    }
    // Without a list before it, the cache would take this one as the whole
    // and let the tokens of the users it misses go.
    if (!mUsers) {
        LUMOLogging::LogInfo(kPrefix + "users list with unreadable elements and none before it: not handed on");
        return;
    }
    auto merged = std::make_shared<std::vector<UserData>>(*users);
    std::uint32_t kept = 0;
    for (const UserData& earlier : *mUsers) {
        const bool named = std::any_of(users->begin(), users->end(),
                                       [&earlier](const UserData& user) { return user.uuid == earlier.uuid; });
        if (!named) {
            merged->push_back(earlier);
            ++kept;
        }
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "users list with unreadable elements: nobody removed, kept ")
                         << kept);
    PushUsersUpdate(merged);
}

void VehicleUserMgmtClient::PushActiveUserUpdate(std::shared_ptr<std::vector<UserData>> users) {
    if (!users || users->empty()) {
        return;
    }
    mActiveUserUuid = users->front().uuid;
    LUMOLogging::LogInfo(kPrefix + "ActiveUserNotification UUID: " + mActiveUserUuid);
    ResolveActiveUser();
}

void VehicleUserMgmtClient::ResolveActiveUser() {
    std::string ssoid;
    if (mActiveUserUuid.empty() || !GetSsoidForUuid(mActiveUserUuid, ssoid)) {
        return;
    }
    if (mCallback) {
        mCallback->ActiveUserObjectUpdated(ssoid);
    }
}

}  // namespace vum_client
}  // namespace sarvind
