#include "ClampControlAccess.h"

#include "lumo_logging/LUMOLogging.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SubscribeAgain.h"
#include "tolm/TolmResponse.h"

#include <chrono>
#include <future>
#include <stdexcept>

namespace clampcontrolclient {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr auto kUuidWait = std::chrono::seconds(5);
constexpr auto kFirstNotificationWait = std::chrono::milliseconds(5000);

void SetOnce(const std::shared_ptr<std::promise<std::string>>& promise, const std::string& uuid) {
    try {
        promise->set_value(uuid);
    } catch (const std::future_error&) {
        // Answered already.
    }
}

}  // namespace

ClampControlAccess::ClampControlAccess(std::shared_ptr<tolm::TolmClientServices> clientServices)
    : tolm::TolmClient(std::move(clientServices)) {}

ClampControlAccess::~ClampControlAccess() = default;

void ClampControlAccess::start() {
    std::weak_ptr<ClampControlAccess> weak = weak_from_this();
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
        LUMOLogging::LogError(std::string("Clamp Control Client: ServiceListener Error: ") + error.what());
    };
    getClientServices()->getServiceRegistry()->registerServiceListener<Service>(listener);
}

void ClampControlAccess::Start() {}

void ClampControlAccess::Stop() { mStopped = true; }

void ClampControlAccess::AssignCallback(ClampControlCallbackIf* callback) {
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    mCallback = callback;
}

void ClampControlAccess::ServiceConnected(std::shared_ptr<Service> service) {
    LUMOLogging::LogInfo("Clamp Control Client: Service Connected");
    std::atomic_store(&mService, std::move(service));
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    if (mCallback != nullptr) {
        mCallback->ConnectionStateNotification(true);
    }
}

void ClampControlAccess::ServiceDisconnected() {
    LUMOLogging::LogInfo("Clamp Control Client: Service disconnected");
    std::atomic_store(&mService, std::shared_ptr<Service>());
    // Released here, outside the lock: the subscription ends with it.
    ExchangeSubscription(nullptr);
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    if (mCallback != nullptr) {
        mCallback->ConnectionStateNotification(false);
    }
}

std::shared_ptr<tolm::Subscription> ClampControlAccess::ExchangeSubscription(
    std::shared_ptr<tolm::Subscription> subscription) {
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    mSubscription.swap(subscription);
    return subscription;
}

std::string ClampControlAccess::GetClampControlUuid(Service::CLAMP_TYPE type) {
    // The promise is shared with the answer functions, so that an answer
    // after the time-out lands in it harmlessly.
    auto promise = std::make_shared<std::promise<std::string>>();
    tolm::TolmAccessor::FirstCallback<Service::Clamp> onSuccess =
        [promise](std::shared_ptr<const Service::Clamp> element, std::shared_ptr<const tolm::TolmResponse>) {
            SetOnce(promise, element && element->getId().isSet() ? element->getId().getValue() : std::string());
        };
    tolm::TolmAccessor::ErrorCallback onError = [promise](std::shared_ptr<const tolm::TolmResponse> response) {
        if (response) {
            if (auto exception = response->getHttpException()) {
                LUMOLogging::LogError(std::string("Clamp Control Client: ErrorCb: ") + exception->what());
            } else {
                LUMOLogging::LogError(LUMOLogEntry() << "Clamp Control Client: ErrorCb, response status: "
                                                     << static_cast<int>(response->getStatusCode()));
            }
        }
        SetOnce(promise, std::string());
    };

    auto service = std::atomic_load(&mService);
    if (!service) {
        LUMOLogging::LogError("Clamp Control Client: Not ready");
        throw std::runtime_error("ClampControl client not ready");
    }
    auto future = promise->get_future();
    try {
        Service::ClampDescriptor descriptor;
        descriptor.setType(type);
        service->getAccessor()->findFirst<Service::Clamp>(descriptor, onSuccess, onError);
    } catch (...) {
        LUMOLogging::LogError("Clamp Control Client: readResource Jorrin exception");
        return std::string();
    }
    // On the steady clock: a wall clock set meanwhile changes nothing.
    if (future.wait_until(std::chrono::steady_clock::now() + kUuidWait) != std::future_status::ready) {
        LUMOLogging::LogError("Clamp Control Client: GetClampControlUuid() request timeout");
        return std::string();
    }
    return future.get();
}

std::string ClampControlAccess::SubscribeClampControl() {
    const std::string uuid = GetClampControlUuid(Service::CLAMP_TYPE_Clamp15);
    if (uuid.empty()) {
        return uuid;
    }
    auto sync = std::make_shared<ornal_client::SubscribeSync>();
    auto service = std::atomic_load(&mService);
    if (!service) {
        LUMOLogging::LogError("Clamp Control Client: Not ready");
        throw std::runtime_error("ClampControl client not ready");
    }
    std::shared_ptr<tolm::Subscription> replaced;
    std::shared_ptr<tolm::Subscription> subscribed;
    try {
        auto subscription = SubscribeElement(*service, uuid, sync);
        subscribed = subscription;
        replaced = ExchangeSubscription(std::move(subscription));
    } catch (...) {
        LUMOLogging::LogError("Clamp Control Client: Failed to Subscribe. Exception");
        return std::string();
    }
    replaced.reset();
    if (sync->notification.WaitFor(kFirstNotificationWait)) {
        sync->decision.Set(ornal_client::SubscribeSync::IN_TIME);
        return uuid;
    }
    // The subscription ends: the caller holds no uuid to end it by, and the
    // user's retry makes a new one. A notification already on its way is
    // dropped by the decision.
    LUMOLogging::LogError("Clamp Control Client: Subscription timed out");
    std::shared_ptr<tolm::Subscription> timedOut;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        if (mSubscription == subscribed) {
            timedOut = std::move(mSubscription);
        }
    }
    subscribed.reset();
    // Released outside the lock: the last share sends the unsubscription.
    timedOut.reset();
    sync->decision.Set(ornal_client::SubscribeSync::TIMED_OUT);
    return std::string();
}

std::shared_ptr<tolm::Subscription> ClampControlAccess::SubscribeElement(
    Service& service, const std::string& uuid, const std::shared_ptr<ornal_client::SubscribeSync>& sync) {
    // The timer that makes it anew, should the library end it, is made now.
    tolm::prepareSubscribeAgain();
    Service::ClampDescriptor descriptor;
    descriptor.setId(uuid);
    std::weak_ptr<ClampControlAccess> weak = weak_from_this();
    auto own = std::make_shared<std::weak_ptr<tolm::Subscription>>();
    auto subscription = service.subscribeElement<Service::Clamp>(
        descriptor, [weak, sync, own](std::shared_ptr<const Service::Clamp> element) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (!element) {
                self->OnSubscriptionEnded(own);
                return;
            }
            self->OnElement(sync, element);
        });
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    *own = subscription;
    return subscription;
}

void ClampControlAccess::OnSubscriptionEnded(const Own& own) {
    // Clamp changes would stop arriving until the service is next lost: the
    // subscription is made anew after a bound, so a service whose messages
    // keep failing costs one subscribe per bound. Nothing is made after a
    // Stop.
    if (mStopped) {
        LUMOLogging::LogWarning("Clamp Control Client: subscription ended by the library after the Stop");
        return;
    }
    std::weak_ptr<ClampControlAccess> weak = weak_from_this();
    if (tolm::subscribeAgainLater([weak, own] {
            if (auto self = weak.lock()) {
                self->SubscribeAgain(own);
            }
        })) {
        LUMOLogging::LogWarning("Clamp Control Client: subscription ended by the library, subscribing again later");
    } else {
        LUMOLogging::LogError(
            "Clamp Control Client: subscription ended by the library, no timer to subscribe again yet, "
            "subscribing again once one is made");
    }
}

void ClampControlAccess::SubscribeAgain(const Own& own) {
    if (mStopped) {
        LUMOLogging::LogInfo("Clamp Control Client: stopped, the subscription is not made again");
        return;
    }
    std::shared_ptr<tolm::Subscription> ended;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        ended = own->lock();
        if (!ended || mSubscription != ended) {
            return;  // unsubscribed, replaced or gone with the service meanwhile
        }
    }
    auto service = std::atomic_load(&mService);
    std::string uuid;
    try {
        uuid = ended->getUuidOfElement();
    } catch (const std::exception&) {
        return;
    }
    if (!service) {
        return;
    }
    // No caller waits for the first notification: each passes at once.
    auto sync = std::make_shared<ornal_client::SubscribeSync>();
    sync->decision.Set(ornal_client::SubscribeSync::IN_TIME);
    std::shared_ptr<tolm::Subscription> made;
    try {
        made = SubscribeElement(*service, uuid, sync);
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string("Clamp Control Client: Failed to Subscribe again: ") + e.what());
        OnSubscriptionEnded(own);
        return;
    }
    std::shared_ptr<tolm::Subscription> dropped;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        if (mSubscription == ended) {
            dropped = std::move(mSubscription);
            mSubscription = made;
        } else {
            dropped = made;  // unsubscribed meanwhile: the new one ends too
        }
    }
    // Released outside the lock: the last share sends the unsubscription.
    dropped.reset();
    LUMOLogging::LogInfo("Clamp Control Client: subscribed again uuid = " + uuid);
}

void ClampControlAccess::OnElement(const std::shared_ptr<ornal_client::SubscribeSync>& sync,
                                   const std::shared_ptr<const Service::Clamp>& element) {
    LUMOLogging::LogInfo("Clamp Control Client: Subscription Callback");
    // A notification whose type, or whose isSwitchedOn for clamp 15, is
    // missing or of another type carries no state to report: it is left out
    // with a warning and does not count as the first notification, so a
    // subscribe that sees no readable one times out and the user tries again.
    if (!element || !element->getType().isSet() ||
        (element->getType().getValue() == Service::CLAMP_TYPE_Clamp15 && !element->getIsSwitchedOn().isSet())) {
        LUMOLogging::LogWarning(
            "Clamp Control Client: notification left out, its type or isSwitchedOn cannot be read");
        return;
    }
    sync->notification.Set(ornal_client::SubscribeSync::NOTIFIED);
    // The first notification waits here (at most 5 s) until the subscribing
    // call has decided; later ones pass at once.
    if (sync->decision.Get() == ornal_client::SubscribeSync::TIMED_OUT) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    auto* callback = mCallback;
    if (callback == nullptr) {
        LUMOLogging::LogError("Clamp Control Client: Element Subscription notification failed, nullptr error");
        return;
    }
    const auto type = element->getType().getValue();
    callback->ClampControlSubscribedNotification();
    if (type != Service::CLAMP_TYPE_Clamp15) {
        return;
    }
    callback->ClampControlNotification(element->getIsSwitchedOn().getValue());
}

void ClampControlAccess::UnsubscribeClampControl(const std::string& uuid) {
    std::shared_ptr<tolm::Subscription> subscription;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        subscription = mSubscription;
    }
    if (!subscription) {
        return;
    }
    std::string subscribed;
    try {
        subscribed = subscription->getUuidOfElement();
    } catch (const std::exception&) {
        return;
    }
    if (subscribed == uuid) {
        subscription->unsubscribe();
        // No longer held: a subscription the library ends is not made anew.
        {
            std::lock_guard<std::mutex> lock(mSubscriptionMutex);
            if (mSubscription == subscription) {
                mSubscription.reset();
            }
        }
        LUMOLogging::LogInfo("Clamp Control Client: Unsubscribed uuid = " + uuid);
    }
}

}  // namespace clampcontrolclient
