#include "VehicleUserMgmtJorrin.h"

#include "lumo_logging/LUMOLogging.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SubscriptionResponse.h"
#include "tolm/TolmException.h"
#include "tolmutil/JsonArray.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::milliseconds kFirstAnswerWait(5000);

const std::string kPrefix = "VehicleUserMgmtJorrin: ";

// Every element of an answer that can be read becomes a new T, in array
// order. One that cannot (not a JSON object, or "id", "name" or "uri" not a
// string) is left out with a warning and counted, and the rest are
// delivered.
template <typename T>
std::vector<std::shared_ptr<const T>> ReadElements(const std::shared_ptr<tolmutil::JsonArray>& array,
                                                   std::size_t& leftOut) {
    std::vector<std::shared_ptr<const T>> objects;
    leftOut = 0;
    const std::size_t size = array ? array->size() : 0;
    for (std::size_t i = 0; i < size; ++i) {
        try {
            objects.push_back(std::make_shared<const T>(array->getObject(i)));
        } catch (const std::exception& e) {
            ++leftOut;
            LUMOLogging::LogWarning(LUMOLogEntry(kPrefix + "element left out of " + T::getResourceName() +
                                                 " answer, index ")
                                    << static_cast<std::uint32_t>(i) << ": " << e.what());
        }
    }
    return objects;
}

// Typed resource subscription; the callback hears the elements read and how
// many were left out. Nothing thrown while an answer is handled ends unseen
// on the library's thread.
template <typename T>
std::shared_ptr<tolm::Subscription> SubscribeResource(
    tolm::Service& service, const typename T::Desctype& descriptor,
    std::function<void(const std::vector<std::shared_ptr<const T>>&, std::size_t)> callback) {
    std::shared_ptr<const tolm::XObjectDescriptor> shared = std::make_shared<typename T::Desctype>(descriptor);
    return service.subscribeResource(
        shared, [callback](std::shared_ptr<tolmutil::JsonArray> array, std::shared_ptr<const tolm::SubscriptionResponse>) {
            try {
                std::size_t leftOut = 0;
                const auto elements = ReadElements<T>(array, leftOut);
                callback(elements, leftOut);
            } catch (const std::exception& e) {
                LUMOLogging::LogError(kPrefix + T::getResourceName() + " answer not handled: " + e.what());
            } catch (...) {
                LUMOLogging::LogError(kPrefix + T::getResourceName() + " answer not handled: unknown exception");
            }
        });
}

// The users as the client needs them. An element without an id, or whose
// "ssoId" is there but not a string, is left out with a warning, and the
// list is then not whole.
std::shared_ptr<std::vector<UserData>> ToUserData(
    const std::vector<std::shared_ptr<const VehicleUserMgmtJorrin::Service::User>>& users, bool& whole) {
    auto list = std::make_shared<std::vector<UserData>>();
    for (const auto& user : users) {
        UserData data;
        if (user->getId().isSet()) {
            data.uuid = user->getId().getValue();
        }
        const auto& json = user->getJson();
        const bool ssoidUnreadable = json && json->has("ssoId") && !json->isNull("ssoId") && !json->isString("ssoId");
        if (user->getSsoId().isSet()) {
            data.ssoid = user->getSsoId().getValue();
        }
        if (data.uuid.empty() || ssoidUnreadable) {
            LUMOLogging::LogWarning(kPrefix + "SubscribeUsers: invalid element received" +
                                    (ssoidUnreadable ? ", ssoId not a string: " + data.uuid : std::string()));
            whole = false;
            continue;
        }
        list->push_back(std::move(data));
    }
    return list;
}

// Held by the users subscription's callback and by nothing else. The
// library tells a subscriber nothing when the server ends a subscription
// ("Gone") or the connection drops it: it only lets go of the callback, and
// with it of this notice, whose end is then the news.
class UsersEndNotice {
public:
    UsersEndNotice(std::shared_ptr<VehicleUserMgmtJorrin::UsersWatch> watch, std::function<void()> ended)
        : mWatch(std::move(watch)), mEnded(std::move(ended)) {}
    UsersEndNotice(const UsersEndNotice&) = delete;
    UsersEndNotice& operator=(const UsersEndNotice&) = delete;
    ~UsersEndNotice() {
        mWatch->ended = true;
        if (mWatch->retired) {
            return;
        }
        try {
            mEnded();
        } catch (...) {
            LUMOLogging::LogError(kPrefix + "end of the users subscription not reported");
        }
    }

private:
    std::shared_ptr<VehicleUserMgmtJorrin::UsersWatch> mWatch;
    std::function<void()> mEnded;
};

}  // namespace

VehicleUserMgmtJorrin::VehicleUserMgmtJorrin(const std::shared_ptr<tolm::TolmClientServices>& clientServices)
    : tolm::TolmClient(clientServices) {}

VehicleUserMgmtJorrin::~VehicleUserMgmtJorrin() { LUMOLogging::LogDebug(kPrefix + "DTOR"); }

void VehicleUserMgmtJorrin::RegisterCallbacks(VehicleUserMgmtTolmCallbacksIf* callbacks) {
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    mCallbacks = callbacks;
}

void VehicleUserMgmtJorrin::start() {
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    tolm::ServiceListener<Service> listener;
    listener.serviceAvailable = [weak](std::shared_ptr<Service> service) {
        if (auto self = weak.lock()) {
            self->ServiceConnected(std::move(service));
        }
    };
    listener.serviceUnavailable = [weak] {
        if (auto self = weak.lock()) {
            self->ServiceDisconnected();
        }
    };
    listener.error = [](std::exception error) {
        LUMOLogging::LogError(kPrefix + "ServiceListener error: " + error.what());
    };
    getClientServices()->getServiceRegistry()->registerServiceListener<Service>(listener);
}

void VehicleUserMgmtJorrin::Stop() {
    LUMOLogging::LogDebug(kPrefix + "Stop");
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    mCallbacks = nullptr;
}

void VehicleUserMgmtJorrin::ServiceConnected(std::shared_ptr<Service> service) {
    LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement service connected");
    std::atomic_store(&mService, std::move(service));
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->ConnectionNotification(true);
    }
}

void VehicleUserMgmtJorrin::ServiceDisconnected() {
    LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement service disconnected");
    std::atomic_store(&mService, std::shared_ptr<Service>());
    {
        std::lock_guard<std::mutex> lock(mCallbacksMutex);
        if (mCallbacks) {
            mCallbacks->ConnectionNotification(false);
        }
    }
    // Released outside the lock: each handle ends its subscription when it
    // goes. The users subscription ends here by our hand: the next
    // connection makes the new one.
    std::list<std::shared_ptr<tolm::Subscription>> released;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        released.swap(mSubscriptions);
        if (mUsersWatch) {
            mUsersWatch->retired = true;
            mUsersWatch.reset();
        }
    }
}

bool VehicleUserMgmtJorrin::KeepIfAnswered(const std::shared_ptr<tolm::Subscription>& subscription,
                                           const std::shared_ptr<SyncTolmCallback>& sync) {
    if (sync->WaitFor(kFirstAnswerWait)) {
        LUMOLogging::LogInfo(kPrefix + "callback timeout");
        return false;
    }
    std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
    mSubscriptions.push_back(subscription);
    return true;
}

bool VehicleUserMgmtJorrin::SubscribeUsers() {
    LUMOLogging::LogDebug(kPrefix + "SubscribeUsers");
    auto sync = std::make_shared<SyncTolmCallback>();
    // Set once this subscription's service has listed users.
    auto listed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    auto watch = std::make_shared<UsersWatch>();
    // Every way out below that does not keep the subscription retires the
    // watch first: the notice goes with the callback, and that end is ours.
    std::shared_ptr<tolm::Subscription> subscription;
    {
        auto notice = std::make_shared<UsersEndNotice>(watch, [weak] {
            if (auto self = weak.lock()) {
                self->OnUsersSubscriptionEnded();
            }
        });
        std::function<void(const std::vector<std::shared_ptr<const Service::User>>&, std::size_t)> answer =
            [weak, sync, listed, notice](const std::vector<std::shared_ptr<const Service::User>>& users,
                                         std::size_t leftOut) {
                if (auto self = weak.lock()) {
                    self->OnUsers(*sync, *listed, users, leftOut);
                }
            };
        notice.reset();
        std::shared_ptr<Service> service = std::atomic_load(&mService);
        if (!service) {
            watch->retired = true;
            LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement not ready");
            return false;
        }
        try {
            subscription = SubscribeResource<Service::User>(*service, Service::UserDescriptor(), answer);
        } catch (const tolm::TolmException& e) {
            watch->retired = true;
            LUMOLogging::LogInfo(kPrefix + "Subscribing to resource failed. " + e.what());
            return false;
        } catch (...) {
            watch->retired = true;
            LUMOLogging::LogInfo(kPrefix + "Unknown exception");
            return false;
        }
    }
    if (sync->WaitFor(kFirstAnswerWait)) {
        watch->retired = true;
        LUMOLogging::LogInfo(kPrefix + "callback timeout");
        return false;
    }
    std::shared_ptr<UsersWatch> earlier;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        mSubscriptions.push_back(subscription);
        earlier = std::move(mUsersWatch);
        mUsersWatch = watch;
    }
    if (earlier) {
        earlier->retired = true;
    }
    return true;
}

bool VehicleUserMgmtJorrin::HoldsUsersSubscription() {
    std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
    return mUsersWatch && !mUsersWatch->ended;
}

void VehicleUserMgmtJorrin::OnUsersSubscriptionEnded() {
    LUMOLogging::LogInfo(kPrefix + "users subscription ended");
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->UsersSubscriptionEnded();
    }
}

bool VehicleUserMgmtJorrin::SubscribeActiveUser() {
    LUMOLogging::LogDebug(kPrefix + "SubscribeActiveUser");
    auto sync = std::make_shared<SyncTolmCallback>();
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    std::function<void(const std::vector<std::shared_ptr<const Service::ActiveUser>>&, std::size_t)> answer =
        [weak, sync](const std::vector<std::shared_ptr<const Service::ActiveUser>>& users, std::size_t) {
            if (auto self = weak.lock()) {
                self->OnActiveUser(*sync, users);
            }
        };
    std::shared_ptr<Service> service = std::atomic_load(&mService);
    if (!service) {
        LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement not ready");
        return false;
    }
    std::shared_ptr<tolm::Subscription> subscription;
    try {
        subscription = SubscribeResource<Service::ActiveUser>(*service, Service::ActiveUserDescriptor(), answer);
    } catch (const tolm::TolmException& e) {
        LUMOLogging::LogInfo(kPrefix + "Subscribing to resource failed. " + e.what());
        return false;
    } catch (...) {
        LUMOLogging::LogInfo(kPrefix + "Unknown exception");
        return false;
    }
    return KeepIfAnswered(subscription, sync);
}

void VehicleUserMgmtJorrin::OnUsers(SyncTolmCallback& sync, std::atomic<bool>& listed,
                                    const std::vector<std::shared_ptr<const Service::User>>& users,
                                    std::size_t leftOut) {
    if (sync.SetCallbackReceived() == SyncTolmCallback::CALLBACK_TIMEOUT) {
        return;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "SubscribeUsers update vector size: ")
                         << static_cast<std::uint32_t>(users.size()));
    // Nothing in an empty answer tells "no users" from "not ready yet", and
    // a service that is not ready answers a new subscription (at a start,
    // after every reconnection, on a subscription made again) with the
    // empty list. Only once it has listed users on this subscription is an
    // empty answer the removal of the last ones; until then the users it
    // leaves out go with its next list.
    if (users.empty() && leftOut == 0) {
        if (!listed) {
            LUMOLogging::LogDebug(kPrefix + "empty userlist, ignoring");
            return;
        }
        LUMOLogging::LogInfo(kPrefix + "empty userlist after a list, the last users removed");
    } else {
        listed = true;
    }
    bool whole = leftOut == 0;
    auto list = ToUserData(users, whole);
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (!mCallbacks) {
        return;
    }
    // A user whose element cannot be read is still a user: a list without
    // it is no word on who left.
    if (whole) {
        mCallbacks->UsersNotification(list);
    } else {
        mCallbacks->PartialUsersNotification(list);
    }
}

void VehicleUserMgmtJorrin::OnActiveUser(SyncTolmCallback& sync,
                                         const std::vector<std::shared_ptr<const Service::ActiveUser>>& users) {
    if (sync.SetCallbackReceived() == SyncTolmCallback::CALLBACK_TIMEOUT) {
        return;
    }
    if (users.empty()) {
        LUMOLogging::LogInfo(kPrefix + "SubscribeActiveUser with no data");
        return;
    }
    LUMOLogging::LogDebug(kPrefix + "SubscribeActiveUser update");
    const auto& user = users.front()->getUser();
    if (!user.isSet()) {
        return;
    }
    if (!user->getId().isSet() || user->getId().getValue().empty()) {
        LUMOLogging::LogWarning(kPrefix + "SubscribeActiveUser: invalid element received");
        return;
    }
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->ActiveUserNotification(user->getId().getValue());
    }
}

}  // namespace vum_client
}  // namespace sarvind
