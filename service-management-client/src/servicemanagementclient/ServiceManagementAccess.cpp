/*
 * Holds the subscriptions to the Tolm service and passes their updates on to the user's callback.
 * A service that was found is first kept as pending and becomes the current handle once the user
 * has answered each announced connection; the subscribe operations work on that current handle.
 * List subscriptions have one slot per kind and element subscriptions share a vector, both guarded
 * by mSubscriptionMutex. Each update runs through a closure that holds this object weakly, may
 * first meet a waiting subscriber in the Sync object, and then calls one notification. When the
 * library ends a subscription, the closure schedules a new one, which is kept only if the ended
 * one is still held here.
 */
#include "ServiceManagementAccess.h"

#include "lumo_logging/LUMOLogging.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SubscribeAgain.h"
#include "tolm/SubscriptionResponse.h"
#include "tolmutil/JsonArray.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

namespace servicemanagementclient {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::milliseconds kFirstUpdateWait(5000);
const std::string kNotReady = "ServiceManagementClient not ready";
const std::string kResourceNullCallback = "Resource Subscription notification failed, nullptr error";
const std::string kElementNullCallback = "Element Subscription notification failed, nullptr error";

// rfind with start position 0 can match at index 0 only, so this is a prefix test:
// "SubscribeBinarySigned" and "SubscribeBinarySignedElement" pass, "SubscribeConnectionState" does
// not.
bool IsBinarySigned(const std::string& name) { return name.rfind("SubscribeBinarySigned", 0) == 0; }

// What each update of the subscription logs first.
std::string NotificationText(const std::string& name) {
    // The whole name is compared, so the plural "SubscribeHttpOperationTypes" alone gets "
    // callback"; the singular "SubscribeHttpOperationType" gets " request callback" like the rest.
    const char* tail = name == "SubscribeHttpOperationTypes" ? " callback" : " request callback";
    return "ServiceManagementAccess: " + name + tail;
}

// Only the two binary signed operations put their name in front; for the others the log shows the
// bare text, without the operation that failed.
std::string NotReadyText(const std::string& name) {
    return IsBinarySigned(name) ? "ServiceManagementAccess: " + name + ", " + kNotReady : kNotReady;
}

// The two binary signed names are matched first and have texts of their own, so the list flag
// decides only for the other operations.
std::string NullCallbackText(const std::string& name, bool list) {
    if (name == "SubscribeBinarySigned") {
        return "ServiceManagementAccess: SubscribeBinarySigned, " + kResourceNullCallback;
    }
    if (name == "SubscribeBinarySignedElement") {
        return "ServiceManagementAccess: SubscribeBinarySignedElement, subscription notification failed, nullptr error";
    }
    return list ? kResourceNullCallback : kElementNullCallback;
}

// Typed resource subscription: each update's array becomes new T objects,
// in array order. An element that cannot be read (not a JSON object; its
// id, name or uri not a JSON string) is left out with a warning: the rest
// of the update, and every later update, still reach the user.
template <typename T>
std::shared_ptr<tolm::Subscription> SubscribeResource(
    tolm::Service& service, const typename T::Desctype& descriptor, const std::string& name,
    std::function<void(std::vector<std::shared_ptr<const T>>, std::shared_ptr<const tolm::SubscriptionResponse>)>
        callback) {
    // The descriptor comes in by reference, so a shared copy is handed over whose lifetime does
    // not depend on the caller's object.
    std::shared_ptr<const tolm::XObjectDescriptor> shared = std::make_shared<typename T::Desctype>(descriptor);
    return service.subscribeResource(shared, [callback, name](std::shared_ptr<tolmutil::JsonArray> array,
                                                              std::shared_ptr<const tolm::SubscriptionResponse> response) {
        std::vector<std::shared_ptr<const T>> objects;
        // A null array counts as empty: the callback still runs, with no objects but with the
        // response, and SubscribeList needs that response to recognise a subscription the library
        // has ended.
        const std::size_t size = array ? array->size() : 0;
        for (std::size_t i = 0; i < size; ++i) {
            // The try block sits inside the loop, so a bad element costs only itself: of three
            // elements with an unreadable one at index 1, those at 0 and 2 are passed on, in that
            // order.
            try {
                if (!array->isObject(i)) {
                    throw std::runtime_error("not an object");
                }
                objects.push_back(std::make_shared<const T>(array->getObject(i)));
            } catch (const std::exception& e) {
                LUMOLogging::LogWarning("ServiceManagementAccess: " + name + ", left out element " + std::to_string(i) +
                                        " of the update, it cannot be read: " + e.what());
            }
        }
        callback(std::move(objects), std::move(response));
    });
}

}  // namespace

ServiceManagementAccess::ServiceManagementAccess(std::shared_ptr<tolm::TolmClientServices> clientServices)
    : tolm::TolmClient(std::move(clientServices)) {}

// Releases the element subscriptions, then the list subscriptions (each
// ends itself with its last owner), then the handles.
ServiceManagementAccess::~ServiceManagementAccess() {
    // No lock is taken: the closures reach this object through weak pointers, and these can no
    // longer be locked once its last owner is gone.
    mElementSubscriptions.clear();
    for (auto& subscription : mListSubscriptions) {
        subscription.reset();
    }
}

// Registers for the service being found and lost. The object must already be owned by a shared
// pointer, because weak_from_this gives an empty pointer before that and both listener functions
// would then do nothing; so this cannot be done in the constructor.
void ServiceManagementAccess::start() {
    std::weak_ptr<ServiceManagementAccess> weak = weak_from_this();
    tolm::ServiceListener<Service> listener;
    // The weak capture keeps the listener from prolonging this object's life; a report that comes
    // after its destruction is ignored.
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
        LUMOLogging::LogDebug(std::string("ServiceListener Error: ") + error.what());
    };
    getClientServices()->getServiceRegistry()->registerServiceListener<Service>(listener);
}

// Nothing to do: the listening begins in the lower-case start().
void ServiceManagementAccess::Start() {}

void ServiceManagementAccess::Stop() {
    // Set before the mutex is awaited, so that a renewal coming due while a notification is still
    // running already sees it.
    mStopped = true;  // no subscription is made again after it
    // Waits for a call of the callback in progress; none starts after.
    std::lock_guard<std::recursive_mutex> held(mCallbackMutex);
    // The mutex is recursive, so a Stop called from inside a notification does not block on its
    // own thread. Subscriptions are not ended here; their later updates just find no callback.
    mCallback.store(nullptr);
}

// Takes no mutex, so unlike Stop it does not wait for a notification in progress.
void ServiceManagementAccess::AssignCallback(ServiceManagementCallbackIf* callback) { mCallback.store(callback); }

void ServiceManagementAccess::ServiceConnected(std::shared_ptr<Service> service) {
    std::uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mAckMutex);
        ++mWaitingAckCount;
        // Ends the process before the counter can wrap to 0, at which point outstanding
        // acknowledgements would be taken for surplus ones. _Exit runs no destructors and no exit
        // handlers.
        if (mWaitingAckCount == std::numeric_limits<std::uint32_t>::max()) {
            LUMOLogging::LogFatal("Servicemanagement: too many service connection attempts, exiting ..");
            std::_Exit(1);
        }
        // Overwrites a handle still waiting for its acknowledgement, so only the latest connection
        // can become current.
        mPendingService = std::move(service);
        count = mWaitingAckCount;
    }
    LUMOLogging::LogInfo(LUMOLogEntry("Servicemanagement: ServiceConnected, wait acknowledgement, waiting ack count = ")
                         << count);
    // The user is called after mAckMutex has been released: the notification may itself call
    // ConnectedNotificationAcknowledgement, which locks that non-recursive mutex.
    std::unique_lock<std::recursive_mutex> held;
    if (auto* callback = HoldCallback(held)) {
        callback->ServiceConnectionStateNotification(true);
    }
}

void ServiceManagementAccess::ConnectedNotificationAcknowledgement() {
    std::lock_guard<std::mutex> lock(mAckMutex);
    // A surplus acknowledgement is ignored; decrementing the unsigned counter at 0 would wrap it
    // to its maximum.
    if (mWaitingAckCount == 0) {
        return;
    }
    // Each announced connection needs its own answer. After two connections in a row the count is
    // 2: the first acknowledgement lowers it to 1 and returns, the second reaches 0 and makes the
    // later handle current.
    if (--mWaitingAckCount > 0) {
        return;
    }
    LUMOLogging::LogInfo("Servicemanagement: ConnectedNotificationAcknowledgement, service ready to accept requests");
    // Stored atomically because the subscribe operations load the handle without holding
    // mAckMutex. If the service was lost after it was announced, the pending handle is empty, and
    // so the current one stays empty until a new connection is acknowledged.
    std::atomic_store(&mCurrentService, std::move(mPendingService));
    mPendingService.reset();
}

void ServiceManagementAccess::ServiceDisconnected() {
    {
        // The lost connection's handle must not become current by a later
        // acknowledgement: only a new connection brings a usable one. Both
        // handles go under the lock, or an acknowledgement in between would
        // make the pending one current again.
        std::lock_guard<std::mutex> lock(mAckMutex);
        // mWaitingAckCount is left as it is, since the user still owes an answer for each
        // announced connection. Found, lost and found again gives a count of 2, and the new handle
        // becomes current with the second acknowledgement.
        std::atomic_store(&mCurrentService, std::shared_ptr<Service>());
        mPendingService.reset();
    }
    LUMOLogging::LogInfo("Servicemanagement service disconnected");
    // Comes after the handles are cleared, so that a subscribe operation starting now fails as not
    // ready, and before the notification, which tells the user that the subscriptions are gone.
    UnsubscribeAll();
    std::unique_lock<std::recursive_mutex> held;
    if (auto* callback = HoldCallback(held)) {
        callback->ServiceConnectionStateNotification(false);
    }
}

void ServiceManagementAccess::UnsubscribeAll() {
    UnsubscribeHttpOperationTypes();
    UnsubscribeMqttOperationTypes();
    UnsubscribeTransactionTypes();
    UnsubscribeTransactionActivationTypes();
    UnsubscribeConnectionStates();
    UnsubscribeBinarySigned();
    // Taken only now because each list operation above locks the same non-recursive mutex for
    // itself; holding it from the start would deadlock.
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    for (const auto& subscription : mElementSubscriptions) {
        subscription->unsubscribe();
    }
    mElementSubscriptions.clear();
}

void ServiceManagementAccess::HandleHttpErrorResponse(std::shared_ptr<const tolm::TolmResponse> response) {
    std::unique_lock<std::recursive_mutex> held;
    auto* callback = HoldCallback(held);
    if (!callback || !response) {
        return;
    }
    // A response that carries an exception is only logged; the user hears of a failure only
    // through a status code.
    if (auto exception = response->getHttpException()) {
        LUMOLogging::LogError(std::string("HTTP exception: ") + exception->what());
        return;
    }
    callback->HttpErrorNotification(static_cast<std::int32_t>(response->getStatusCode()));
}

bool ServiceManagementAccess::AwaitFirstUpdate(const std::shared_ptr<Sync>& sync, const char* name,
                                               const std::shared_ptr<tolm::Subscription>& subscription,
                                               ListSlot slot) {
    // Runs on the subscriber's thread after mSubscriptionMutex was released, so other operations
    // go on during the wait, and the time-out path below can lock that mutex itself.
    const auto report = sync->WaitForCallback(kFirstUpdateWait);
    if (report.result == Sync::CALLBACK_RESULT_OK) {
        // The delivering thread is blocked in CheckCallbackEnabled until this decision. The call
        // returns once that thread has reported completion, so the user has been notified before
        // the subscribe operation returns true; this second wait has no time limit.
        sync->EnableCallback();
        LUMOLogging::LogInfo(std::string(name) + " done");
        return true;
    }
    // The decision is needed on this path too: an answer that arrives just after the time-out
    // would otherwise block the delivering thread on it for ever.
    sync->DisableCallback();
    if (report.result != Sync::CALLBACK_RESULT_TIMEOUT) {
        LUMOLogging::LogFatal("ServiceManagementAccess OrnalCallbackSync error");
        return false;
    }
    LUMOLogging::LogInfo(std::string("ServiceManagementAccess: ") + name + " request timeout");
    // Ends the subscription this call made, not an earlier one of the same
    // id or a newer list subscription.
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    // LIST_SLOTS stands for "no slot" and is passed by SubscribeOne, whose subscriptions are in
    // the vector.
    if (slot != LIST_SLOTS) {
        if (mListSubscriptions[slot] == subscription) {
            mListSubscriptions[slot]->unsubscribe();
            mListSubscriptions[slot].reset();
        }
        return false;
    }
    auto found = std::find(mElementSubscriptions.begin(), mElementSubscriptions.end(), subscription);
    if (found != mElementSubscriptions.end()) {
        (*found)->unsubscribe();
        mElementSubscriptions.erase(found);
    }
    return false;
}

// Makes a list subscription and puts it in its slot. With waits set, the call blocks until the
// first answer is delivered or times out. replaces is null for a call by the user; for a renewal
// it is the ended subscription, and the new one is kept only if the slot still holds that one.
// name is kept as a plain pointer by closures that outlive the call, so it must be a string
// literal or live as long.
template <typename T>
bool ServiceManagementAccess::SubscribeList(ListSlot slot, const typename T::Desctype& descriptor, const char* name,
                                            void (ServiceManagementCallbackIf::*notify)(std::vector<T>),
                                            bool waits, bool deliversEmpty,
                                            const std::shared_ptr<tolm::Subscription>& replaces) {
    std::shared_ptr<Sync> sync = waits ? std::make_shared<Sync>(name) : nullptr;
    // Loaded once into a local owner, so a service lost during this call does not take the handle
    // away in the middle of it.
    std::shared_ptr<Service> service = std::atomic_load(&mCurrentService);
    if (!service) {
        LUMOLogging::LogError(NotReadyText(name));
        return false;
    }
    const std::string notification = NotificationText(name);
    const std::string nullCallback = NullCallbackText(name, true);
    std::weak_ptr<ServiceManagementAccess> weak = weak_from_this();
    auto deliver = [weak, notify, deliversEmpty, nullCallback](const std::vector<std::shared_ptr<const T>>& list) {
        // Only SubscribeBinarySigned asks for empty lists; for the other kinds an empty update
        // does not reach the user.
        if (list.empty() && !deliversEmpty) {
            return;
        }
        // self is declared before held so that it is destroyed after it: the lock on the object's
        // mutex is released before what may be the object's last owner goes.
        auto self = weak.lock();
        std::unique_lock<std::recursive_mutex> held;
        ServiceManagementCallbackIf* callback = self ? self->HoldCallback(held) : nullptr;
        if (!callback) {
            LUMOLogging::LogError(nullCallback);
            return;
        }
        std::vector<T> copies;
        copies.reserve(list.size());
        for (const auto& element : list) {
            copies.push_back(*element);
        }
        (callback->*notify)(std::move(copies));
    };
    // The timer that makes it anew, should the library end it, is made now.
    tolm::prepareSubscribeAgain();
    // The closure has to know its own subscription, which does not exist yet, so it gets a shared
    // cell that is filled below. The cell holds it weakly; an owning pointer would let
    // subscription and closure keep each other alive. It is written and read under
    // mSubscriptionMutex.
    auto own = std::make_shared<std::weak_ptr<tolm::Subscription>>();
    // A copy for the renewal, which runs long after the caller's descriptor may be gone.
    const typename T::Desctype again = descriptor;
    std::function<void(std::vector<std::shared_ptr<const T>>, std::shared_ptr<const tolm::SubscriptionResponse>)>
        function = [deliver, sync, notification, weak, own, slot, again, name, notify, deliversEmpty](
                       std::vector<std::shared_ptr<const T>> list,
                       std::shared_ptr<const tolm::SubscriptionResponse> response) {
            // Tested before the sync object is touched, so the end of a subscription does not
            // count as a first answer; a subscriber still waiting then runs into its time-out.
            if (tolm::endedByLibrary(response)) {
                // No list came: nothing is delivered (an empty one would
                // tell the user every element is gone).
                if (auto self = weak.lock()) {
                    self->SubscribeAgainLater(name, own, [slot, again, name, notify, deliversEmpty](
                                                             ServiceManagementAccess& access,
                                                             const std::shared_ptr<tolm::Subscription>& ended) {
                        // Renewed without waiting, since no subscribe operation is blocked on it
                        // any more.
                        access.SubscribeList<T>(slot, again, name, notify, false, deliversEmpty, ended);
                    });
                }
                return;
            }
            LUMOLogging::LogInfo(notification);
            if (!sync) {
                deliver(list);
                return;
            }
            // Blocks on the first answer until the subscriber has decided; later answers follow
            // the stored decision at once. The payload is not used.
            if (!sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr)) {
                return;
            }
            // Declared before the delivery so that its destructor ends the subscriber's wait also
            // when deliver returns early, for an empty list or a missing callback.
            ornal_client::CallbackCompletion<std::shared_ptr<ornal_client::CBResultBase>> completion(sync);
            deliver(list);
        };
    std::shared_ptr<tolm::Subscription> subscription;
    // Declared outside the locked block, so that a subscription moved into it on the early return
    // below is destroyed after the mutex is released.
    std::shared_ptr<tolm::Subscription> replaced;
    {
        // Held from the subscribe call until the result is entered, so that a renewal, which reads
        // own under the same mutex, never sees a subscription that is made but not yet recorded.
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        try {
            // The new subscription is made before the old one is touched: if this throws, the slot
            // keeps what it had.
            subscription = SubscribeResource<T>(*service, descriptor, name, function);
        } catch (const std::exception& e) {
            LUMOLogging::LogError(std::string("ServiceManagementAccess: ") + name + " subscribeResource failed. " +
                                  e.what());
            return false;
        }
        // Happens when the user unsubscribed or subscribed anew while the renewal was pending: the
        // slot is then empty or holds another subscription.
        if (replaces && mListSubscriptions[slot] != replaces) {
            replaced = std::move(subscription);  // no longer wanted: ends outside the lock
            return false;
        }
        *own = subscription;
        replaced = std::move(mListSubscriptions[slot]);
        mListSubscriptions[slot] = subscription;
        // The slot's earlier subscription ends with its last owner.
        replaced.reset();
    }
    return sync ? AwaitFirstUpdate(sync, name, subscription, slot) : true;
}

// The counterpart for one element, with waits and replaces as in SubscribeList. A call by the user
// always appends, so subscribing twice to the same id gives two entries that both deliver.
template <typename T>
bool ServiceManagementAccess::SubscribeOne(const std::string& id, const char* name,
                                           void (ServiceManagementCallbackIf::*notify)(T), bool waits,
                                           const std::shared_ptr<tolm::Subscription>& replaces) {
    std::shared_ptr<Sync> sync = waits ? std::make_shared<Sync>(name) : nullptr;
    std::shared_ptr<Service> service = std::atomic_load(&mCurrentService);
    if (!service) {
        LUMOLogging::LogError(NotReadyText(name));
        return false;
    }
    typename T::Desctype descriptor;
    descriptor.setId(id);
    const std::string notification = NotificationText(name);
    const std::string nullCallback = NullCallbackText(name, false);
    std::weak_ptr<ServiceManagementAccess> weak = weak_from_this();
    tolm::prepareSubscribeAgain();
    auto own = std::make_shared<std::weak_ptr<tolm::Subscription>>();
    // For an element, a null pointer is the sign that the library has ended the subscription;
    // there is no response to examine as there is for lists.
    std::function<void(std::shared_ptr<const T>)> function = [weak, notify, sync, notification, nullCallback, own, id,
                                                              name](std::shared_ptr<const T> element) {
        if (!element) {
            // The library ended the subscription.
            if (auto self = weak.lock()) {
                self->SubscribeAgainLater(name, own, [id, name, notify](ServiceManagementAccess& access,
                                                                        const std::shared_ptr<tolm::Subscription>& ended) {
                    access.SubscribeOne<T>(id, name, notify, false, ended);
                });
            }
            return;
        }
        LUMOLogging::LogInfo(notification);
        // Held by pointer because it is needed only with a sync object and yet must outlive the if
        // block. As it is declared before self and held, it is destroyed after them, so the
        // subscriber goes on only when the callback lock has been released.
        std::unique_ptr<ornal_client::CallbackCompletion<std::shared_ptr<ornal_client::CBResultBase>>> completion;
        if (sync) {
            if (!sync->CheckCallbackEnabled(Sync::CALLBACK_RESULT_OK, nullptr)) {
                return;
            }
            completion.reset(new ornal_client::CallbackCompletion<std::shared_ptr<ornal_client::CBResultBase>>(sync));
        }
        auto self = weak.lock();
        std::unique_lock<std::recursive_mutex> held;
        ServiceManagementCallbackIf* callback = self ? self->HoldCallback(held) : nullptr;
        if (!callback) {
            LUMOLogging::LogError(nullCallback);
            return;
        }
        (callback->*notify)(*element);
    };
    std::shared_ptr<tolm::Subscription> subscription;
    std::shared_ptr<tolm::Subscription> released;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionMutex);
        try {
            subscription = service->subscribeElement<T>(descriptor, function);
        } catch (const std::exception& e) {
            LUMOLogging::LogError(std::string("ServiceManagementAccess: ") + name + " subscribeElement failed. " +
                                  e.what());
            return false;
        }
        if (replaces) {
            auto found = std::find(mElementSubscriptions.begin(), mElementSubscriptions.end(), replaces);
            // The ended subscription is looked up by identity, not by id, since several entries
            // may have the same id. If it is missing, the user has unsubscribed in the meantime.
            if (found == mElementSubscriptions.end()) {
                released = std::move(subscription);  // no longer wanted: ends outside the lock
                return false;
            }
            // The renewed entry moves to the end of the vector: with A ended, A and B become B and
            // the new A.
            released = std::move(*found);
            mElementSubscriptions.erase(found);
        }
        *own = subscription;
        mElementSubscriptions.push_back(subscription);
    }
    released.reset();
    return sync ? AwaitFirstUpdate(sync, name, subscription, LIST_SLOTS) : true;
}

void ServiceManagementAccess::SubscribeAgainLater(const char* name, const Own& own, Again again) {
    // Updates would stop arriving until the service is next lost: the
    // subscription is made anew after a bound, so a service whose messages
    // keep failing costs one subscribe per bound. Nothing is made after a
    // Stop.
    const std::string ended = std::string("ServiceManagementAccess: ") + name + " subscription ended by the library";
    // Checked here and again when the timer fires, because a Stop may come in between.
    if (mStopped) {
        LUMOLogging::LogWarning(ended + " after the Stop");
        return;
    }
    std::weak_ptr<ServiceManagementAccess> weak = weak_from_this();
    if (tolm::subscribeAgainLater([weak, own, again, name] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (self->mStopped) {
                LUMOLogging::LogInfo(std::string("ServiceManagementAccess: stopped, the ") + name +
                                     " subscription is not made again");
                return;
            }
            std::shared_ptr<tolm::Subscription> held;
            {
                std::lock_guard<std::mutex> lock(self->mSubscriptionMutex);
                // Empty when the subscription was released while the timer ran, and then nothing
                // is renewed. Otherwise held keeps the ended object alive during the renewal, so
                // its address cannot be reused and the comparison by pointer stays meaningful.
                held = own->lock();
            }
            if (held) {
                // Called after the lock is released, because the subscribe templates lock the same
                // mutex.
                again(*self, held);
            }
        })) {
        LUMOLogging::LogWarning(ended + ", subscribing again later");
    } else {
        LUMOLogging::LogError(ended + ", no timer to subscribe again yet, subscribing again once one is made");
    }
}

bool ServiceManagementAccess::SubscribeHttpOperationTypes() {
    return SubscribeList<Service::HttpOperationType>(HTTP_OPERATION_TYPES, Service::HttpOperationTypeDescriptor(),
                                                     "SubscribeHttpOperationTypes",
                                                     &ServiceManagementCallbackIf::HttpOperationTypeListNotification,
                                                     false, false);
}

// The only list operation that waits. An empty first list ends the wait too: the call returns true
// although no notification was made.
bool ServiceManagementAccess::SubscribeMqttOperationTypes() {
    return SubscribeList<Service::MqttOperationType>(MQTT_OPERATION_TYPES, Service::MqttOperationTypeDescriptor(),
                                                     "SubscribeMqttOperationTypes",
                                                     &ServiceManagementCallbackIf::MqttOperationTypeListNotification,
                                                     true, false);
}

bool ServiceManagementAccess::SubscribeTransactionTypes() {
    return SubscribeList<Service::TransactionType>(TRANSACTION_TYPES, Service::TransactionTypeDescriptor(),
                                                   "SubscribeTransactionTypes",
                                                   &ServiceManagementCallbackIf::TransactionTypeListNotification,
                                                   false, false);
}

bool ServiceManagementAccess::SubscribeTransactionActivationTypes() {
    return SubscribeList<Service::TransactionActivationType>(
        TRANSACTION_ACTIVATION_TYPES, Service::TransactionActivationTypeDescriptor(),
        "SubscribeTransactionActivationTypes", &ServiceManagementCallbackIf::TransactionActivationTypeListNotification,
        false, false);
}

bool ServiceManagementAccess::SubscribeConnectionStates() {
    return SubscribeList<Service::ConnectionState>(CONNECTION_STATES, Service::ConnectionStateDescriptor(),
                                                   "SubscribeConnectionStates",
                                                   &ServiceManagementCallbackIf::ConnectionStateListNotification,
                                                   false, false);
}

// The only list whose empty updates are passed on, so the user also learns that no element is
// left.
bool ServiceManagementAccess::SubscribeBinarySigned() {
    // The list asks for the user ids only, without the signed payloads.
    Service::BinarySignedDescriptor descriptor;
    descriptor.setQueryOptions({Service::BINARYSIGNED_FIELDS_userid}, tolm::QueryOptions::EXPAND_LEVEL_0);
    return SubscribeList<Service::BinarySigned>(BINARY_SIGNED, descriptor, "SubscribeBinarySigned",
                                                &ServiceManagementCallbackIf::BinarySignedListNotification, false,
                                                true);
}

// On a time-out the call takes its own subscription out again before returning false, so a retry
// does not leave two entries.
bool ServiceManagementAccess::SubscribeHttpOperationType(const std::string& id) {
    return SubscribeOne<Service::HttpOperationType>(id, "SubscribeHttpOperationType",
                                                    &ServiceManagementCallbackIf::HttpOperationTypeNotification, true);
}

bool ServiceManagementAccess::SubscribeMqttOperationType(const std::string& id) {
    return SubscribeOne<Service::MqttOperationType>(id, "SubscribeMqttOperationType",
                                                    &ServiceManagementCallbackIf::MqttOperationTypeNotification, true);
}

bool ServiceManagementAccess::SubscribeTransactionType(const std::string& id) {
    return SubscribeOne<Service::TransactionType>(id, "SubscribeTransactionType",
                                                  &ServiceManagementCallbackIf::TransactionTypeNotification, true);
}

// Does not wait: true means that the subscription was made, not that an element has arrived.
bool ServiceManagementAccess::SubscribeTransactionActivationType(const std::string& id) {
    return SubscribeOne<Service::TransactionActivationType>(
        id, "SubscribeTransactionActivationType", &ServiceManagementCallbackIf::TransactionActivationTypeNotification,
        false);
}

bool ServiceManagementAccess::SubscribeConnectionState(const std::string& id) {
    return SubscribeOne<Service::ConnectionState>(id, "SubscribeConnectionState",
                                                  &ServiceManagementCallbackIf::ConnectionStateElementNotification,
                                                  false);
}

bool ServiceManagementAccess::SubscribeBinarySignedElement(const std::string& id) {
    return SubscribeOne<Service::BinarySigned>(id, "SubscribeBinarySignedElement",
                                               &ServiceManagementCallbackIf::BinarySignedNotification, false);
}

// An empty slot is left alone, which lets UnsubscribeAll call this for every kind.
void ServiceManagementAccess::UnsubscribeList(ListSlot slot) {
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    if (mListSubscriptions[slot]) {
        // Ended explicitly because clearing the slot drops only this owner; a subscriber still
        // waiting or a renewal in progress may hold another. With the slot cleared, such a renewal
        // discards its new subscription.
        mListSubscriptions[slot]->unsubscribe();
        mListSubscriptions[slot].reset();
    }
}

void ServiceManagementAccess::UnsubscribeElement(const std::string& id) {
    std::lock_guard<std::mutex> lock(mSubscriptionMutex);
    for (auto it = mElementSubscriptions.begin(); it != mElementSubscriptions.end(); ++it) {
        // An entry without a descriptor or without a set id is passed over before its uuid is
        // asked for.
        if ((*it)->getDescriptor() && (*it)->getDescriptor()->getId().isSet() && (*it)->getUuidOfElement() == id) {
            (*it)->unsubscribe();
            // erase invalidates the iterator, so the loop is left at once. Two subscriptions of
            // the same id therefore need two calls.
            mElementSubscriptions.erase(it);
            return;
        }
    }
}

void ServiceManagementAccess::UnsubscribeHttpOperationTypes() { UnsubscribeList(HTTP_OPERATION_TYPES); }
void ServiceManagementAccess::UnsubscribeMqttOperationTypes() { UnsubscribeList(MQTT_OPERATION_TYPES); }
void ServiceManagementAccess::UnsubscribeTransactionTypes() { UnsubscribeList(TRANSACTION_TYPES); }
void ServiceManagementAccess::UnsubscribeTransactionActivationTypes() { UnsubscribeList(TRANSACTION_ACTIVATION_TYPES); }
void ServiceManagementAccess::UnsubscribeConnectionStates() { UnsubscribeList(CONNECTION_STATES); }
void ServiceManagementAccess::UnsubscribeBinarySigned() { UnsubscribeList(BINARY_SIGNED); }
// The element operations pass on only the id. With an HTTP and then an MQTT subscription of the
// same id, UnsubscribeMqttOperationType ends the HTTP one, as it comes first.
void ServiceManagementAccess::UnsubscribeHttpOperationType(const std::string& id) { UnsubscribeElement(id); }
void ServiceManagementAccess::UnsubscribeMqttOperationType(const std::string& id) { UnsubscribeElement(id); }
void ServiceManagementAccess::UnsubscribeTransactionType(const std::string& id) { UnsubscribeElement(id); }
void ServiceManagementAccess::UnsubscribeTransactionActivationType(const std::string& id) { UnsubscribeElement(id); }
void ServiceManagementAccess::UnsubscribeConnectionState(const std::string& id) { UnsubscribeElement(id); }
void ServiceManagementAccess::UnsubscribeBinarySignedElement(const std::string& id) { UnsubscribeElement(id); }

}  // namespace servicemanagementclient
