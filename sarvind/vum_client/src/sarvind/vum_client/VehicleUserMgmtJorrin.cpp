#include "VehicleUserMgmtJorrin.h"

#include "lumo_logging/LUMOLogging.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SubscriptionResponse.h"
#include "tolm/TolmException.h"
#include "tolmutil/JsonArray.h"

#include <chrono>
#include <functional>
#include <stdexcept>

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::milliseconds kFirstAnswerWait(5000);

const std::string kPrefix = "VehicleUserMgmtJorrin: ";

// Typed resource subscription: every element of an answer becomes a new T,
// in array order. An element that is not a JSON object throws on the
// delivering thread and the answer is not handed on.
template <typename T>
std::shared_ptr<tolm::Subscription> SubscribeResource(
    tolm::Service& service, const typename T::Desctype& descriptor,
    std::function<void(const std::vector<std::shared_ptr<const T>>&)> callback) {
    std::shared_ptr<const tolm::XObjectDescriptor> shared = std::make_shared<typename T::Desctype>(descriptor);
    return service.subscribeResource(
        shared, [callback](std::shared_ptr<tolmutil::JsonArray> array, std::shared_ptr<const tolm::SubscriptionResponse>) {
            std::vector<std::shared_ptr<const T>> objects;
            const std::size_t size = array ? array->size() : 0;
            for (std::size_t i = 0; i < size; ++i) {
                objects.push_back(std::make_shared<const T>(array->getObject(i)));
            }
            callback(objects);
        });
}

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
    // Released outside the lock: each handle ends its subscription when it goes.
    std::list<std::shared_ptr<tolm::Subscription>> released;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        released.swap(mSubscriptions);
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
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    std::function<void(const std::vector<std::shared_ptr<const Service::User>>&)> answer =
        [weak, sync](const std::vector<std::shared_ptr<const Service::User>>& users) {
            if (auto self = weak.lock()) {
                self->OnUsers(*sync, users);
            }
        };
    std::shared_ptr<Service> service = std::atomic_load(&mService);
    if (!service) {
        LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement not ready");
        return false;
    }
    std::shared_ptr<tolm::Subscription> subscription;
    try {
        subscription = SubscribeResource<Service::User>(*service, Service::UserDescriptor(), answer);
    } catch (const tolm::TolmException& e) {
        LUMOLogging::LogInfo(kPrefix + "Subscribing to resource failed. " + e.what());
        return false;
    } catch (...) {
        LUMOLogging::LogInfo(kPrefix + "Unknown exception");
        return false;
    }
    return KeepIfAnswered(subscription, sync);
}

bool VehicleUserMgmtJorrin::SubscribeActiveUser() {
    LUMOLogging::LogDebug(kPrefix + "SubscribeActiveUser");
    auto sync = std::make_shared<SyncTolmCallback>();
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    std::function<void(const std::vector<std::shared_ptr<const Service::ActiveUser>>&)> answer =
        [weak, sync](const std::vector<std::shared_ptr<const Service::ActiveUser>>& users) {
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

void VehicleUserMgmtJorrin::OnUsers(SyncTolmCallback& sync,
                                    const std::vector<std::shared_ptr<const Service::User>>& users) {
    const SyncTolmCallback::CallbackState state = sync.SetCallbackReceived();
    if (state == SyncTolmCallback::CALLBACK_TIMEOUT) {
        return;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "SubscribeUsers update vector size: ")
                         << static_cast<std::uint32_t>(users.size()));
    // The first answer of a subscription may come before the service knows
    // its users, so an empty one is not taken as "no users". A later empty
    // answer is: the last user was removed, and the token cache must hear it
    // to let that user's refresh token go.
    if (users.empty() && state == SyncTolmCallback::CALLBACK_RECEIVED) {
        LUMOLogging::LogDebug(kPrefix + "empty userlist, ignoring");
        return;
    }
    auto list = std::make_shared<std::vector<UserData>>();
    for (const auto& user : users) {
        UserData data;
        if (user->getId().isSet()) {
            data.uuid = user->getId().getValue();
        }
        if (user->getSsoId().isSet()) {
            data.ssoid = user->getSsoId().getValue();
        }
        if (data.uuid.empty()) {
            LUMOLogging::LogInfo(kPrefix + "SubscribeUsers: invalid element received");
            continue;
        }
        list->push_back(std::move(data));
    }
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->UsersNotification(list);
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
        LUMOLogging::LogInfo(kPrefix + "SubscribeActiveUser: invalid element received");
        return;
    }
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->ActiveUserNotification(user->getId().getValue());
    }
}

}  // namespace vum_client
}  // namespace sarvind
