#include "VehicleUserMgmtJorrin.h"

#include "lumo_logging/LUMOLogging.h"
#include "sarvind/vum_client/SsoidKey.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/SubscribeAgain.h"
#include "tolm/SubscriptionResponse.h"
#include "tolm/TolmException.h"
#include "tolmutil/JsonArray.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace sarvind {
namespace vum_client {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::milliseconds kFirstAnswerWait(5000);
// A REST read of the users asks for them all on one page; a service that
// pages them anyway (at a size of its own) is read page by page for as
// many pages as its total needs: the read's deadline bounds them all.
constexpr long kReadLimit = 1000;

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
        shared, [callback](std::shared_ptr<tolmutil::JsonArray> array,
                           std::shared_ptr<const tolm::SubscriptionResponse> response) {
            if (tolm::endedByLibrary(response)) {
                // No list came: nothing is known to be gone.
                LUMOLogging::LogWarning(kPrefix + T::getResourceName() + " subscription ended by the library");
                return;
            }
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

// One element of a users list: a user named by its id, whatever its other
// fields. An element without a readable id is counted, not taken. An
// "ssoId" that is no string, or keys to no user the token service keeps
// (braces, no UUID), is unread: it names nobody, and the user stays known
// by the ssoId known before, else holds back every removal.
void AddUser(UsersAnswer& answer, const std::shared_ptr<tolmutil::JsonObject>& element, std::size_t index) {
    if (!element || !element->has("id") || !element->isString("id") || element->getString("id").empty()) {
        ++answer.withoutId;
        LUMOLogging::LogDebug(LUMOLogEntry(kPrefix + "users element without a readable id, index ")
                              << static_cast<std::uint32_t>(index));
        return;
    }
    UserData user;
    user.uuid = element->getString("id");
    if (element->has("ssoId") && !element->isNull("ssoId")) {
        // Keyed at once: the client compares the lists by it.
        std::string ssoid = element->isString("ssoId") ? CanonicalSsoid(element->getString("ssoId")) : std::string();
        if (element->isString("ssoId") && (ssoid.empty() || IsSsoidKey(ssoid))) {
            user.ssoid = std::move(ssoid);
        } else {
            answer.ssoIdUnread.push_back(user.uuid);
            LUMOLogging::LogDebug(kPrefix + "users element whose ssoId names no user: " + user.uuid);
        }
    }
    answer.users.push_back(std::move(user));
}

// A subscription's users list as it came. The paging says whether it was
// joined from pages, or is one page of more.
std::shared_ptr<UsersAnswer> ReadUsersList(const std::shared_ptr<tolmutil::JsonArray>& array,
                                           const std::shared_ptr<const tolm::SubscriptionResponse>& response) {
    auto answer = std::make_shared<UsersAnswer>();
    const std::size_t size = array ? array->size() : 0;
    for (std::size_t i = 0; i < size; ++i) {
        AddUser(*answer, array->isObject(i) ? array->getObject(i) : nullptr, i);
    }
    if (response && response->paging.isSet()) {
        const tolm::PagingObject& paging = *response->paging;
        const bool pages = paging.totalPages.isSet() && paging.totalPages.getValue() > 1;
        const bool short_ = paging.total.isSet() && paging.total.getValue() != static_cast<long>(size);
        answer->oneAnswer = !pages && !short_;
    }
    return answer;
}

// An element of a REST read of the users as it came: the read's own data
// objects would leave out an element whose name or uri is not a string.
class UserRecord : public tolm::IXObject {
public:
    using Desctype = VehicleUserMgmtJorrin::Service::UserDescriptor;
    explicit UserRecord(std::shared_ptr<tolmutil::JsonObject> json) : mJson(std::move(json)) {}
    const tolmutil::Optional<std::string>& getId() const override { return mNone; }
    const tolmutil::Optional<std::string>& getUri() const override { return mNone; }
    const tolmutil::Optional<std::string>& getName() const override { return mNone; }
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override { mJson = std::move(json); }
    const std::shared_ptr<tolmutil::JsonObject>& Json() const { return mJson; }

private:
    std::shared_ptr<tolmutil::JsonObject> mJson;
    tolmutil::Optional<std::string> mNone;
};

// Held by a followed subscription's callback and by nothing else. The
// library tells a subscriber nothing when the server ends a subscription
// ("Gone") or the connection drops it: it only lets go of the callback, and
// with it of this notice, whose end is then the news.
class SubscriptionEndNotice {
public:
    SubscriptionEndNotice(std::shared_ptr<VehicleUserMgmtJorrin::SubscriptionWatch> watch,
                          std::shared_ptr<SyncTolmCallback> firstAnswer, std::function<void()> ended)
        : mWatch(std::move(watch)), mFirstAnswer(std::move(firstAnswer)), mEnded(std::move(ended)) {}
    SubscriptionEndNotice(const SubscriptionEndNotice&) = delete;
    SubscriptionEndNotice& operator=(const SubscriptionEndNotice&) = delete;
    ~SubscriptionEndNotice() {
        mWatch->ended = true;
        // An end before the first answer is the answer: nobody waits out
        // the time-out for a subscription that is gone. (An error answer is
        // no such end: the library keeps the callback, and the wait runs.)
        mFirstAnswer->Abandon();
        if (mWatch->retired) {
            return;
        }
        try {
            mEnded();
        } catch (...) {
            LUMOLogging::LogError(kPrefix + "end of a subscription not reported");
        }
    }

private:
    std::shared_ptr<VehicleUserMgmtJorrin::SubscriptionWatch> mWatch;
    std::shared_ptr<SyncTolmCallback> mFirstAnswer;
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
    mStopped = true;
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
    // goes. These subscriptions end here by our hand: the next connection
    // makes the new ones.
    std::array<Held, kFollowedResources> released;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        for (std::size_t i = 0; i < kFollowedResources; ++i) {
            if (mHeld[i].watch) {
                mHeld[i].watch->retired = true;
            }
            released[i] = std::move(mHeld[i]);
            mHeld[i] = Held();
        }
    }
}

bool VehicleUserMgmtJorrin::Subscribe(FollowedResource resource) {
    auto sync = std::make_shared<SyncTolmCallback>();
    auto watch = std::make_shared<SubscriptionWatch>();
    std::shared_ptr<tolm::Subscription> subscription;
    const bool made = resource == FollowedResource::kUsers ? SubscribeUsers(watch, subscription, sync)
                                                           : SubscribeActiveUser(watch, subscription, sync);
    if (!made) {
        return false;
    }
    if (sync->WaitFor(kFirstAnswerWait)) {
        watch->retired = true;
        LUMOLogging::LogInfo(kPrefix + (watch->ended ? "subscription ended before its first answer" : "callback timeout"));
        return false;
    }
    // The one made before is let go (outside the lock: its handle ends it);
    // kept, every subscription made again would stay until disconnection.
    Held earlier;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        Held& held = mHeld[static_cast<std::size_t>(resource)];
        earlier = std::move(held);
        held.subscription = subscription;
        held.watch = watch;
    }
    if (earlier.watch) {
        earlier.watch->retired = true;
    }
    return true;
}

bool VehicleUserMgmtJorrin::Holds(FollowedResource resource) {
    std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
    const Held& held = mHeld[static_cast<std::size_t>(resource)];
    return held.watch && !held.watch->ended;
}

void VehicleUserMgmtJorrin::OnSubscriptionEnded(FollowedResource resource) {
    LUMOLogging::LogInfo(kPrefix + (resource == FollowedResource::kUsers ? "users" : "activeUsers") +
                         " subscription ended");
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->SubscriptionEnded(resource);
    }
}

bool VehicleUserMgmtJorrin::SubscribeUsers(const std::shared_ptr<SubscriptionWatch>& watch,
                                           std::shared_ptr<tolm::Subscription>& made,
                                           const std::shared_ptr<SyncTolmCallback>& sync) {
    LUMOLogging::LogDebug(kPrefix + "SubscribeUsers");
    // Set once this subscription's service has listed users.
    auto listed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    {
        auto notice = std::make_shared<SubscriptionEndNotice>(watch, sync, [weak] {
            if (auto self = weak.lock()) {
                self->OnSubscriptionEnded(FollowedResource::kUsers);
            }
        });
        tolm::Service::ListCallback answer = [weak, sync, listed, notice](
                                                  std::shared_ptr<tolmutil::JsonArray> array,
                                                  std::shared_ptr<const tolm::SubscriptionResponse> response) {
            if (tolm::endedByLibrary(response)) {
                // No list came: the users known stay (an empty list would
                // remove them all).
                LUMOLogging::LogWarning(kPrefix + "users subscription ended by the library");
                return;
            }
            try {
                if (auto self = weak.lock()) {
                    self->OnUsers(*sync, *listed, ReadUsersList(array, response));
                }
            } catch (const std::exception& e) {
                LUMOLogging::LogError(kPrefix + "users answer not handled: " + e.what());
            } catch (...) {
                LUMOLogging::LogError(kPrefix + "users answer not handled: unknown exception");
            }
        };
        notice.reset();
        return SubscribeWith(watch, made, [&answer](Service& service) {
            return service.subscribeResource(
                std::shared_ptr<const tolm::XObjectDescriptor>(std::make_shared<Service::UserDescriptor>()), answer);
        });
    }
}

bool VehicleUserMgmtJorrin::SubscribeActiveUser(const std::shared_ptr<SubscriptionWatch>& watch,
                                                std::shared_ptr<tolm::Subscription>& made,
                                                const std::shared_ptr<SyncTolmCallback>& sync) {
    LUMOLogging::LogDebug(kPrefix + "SubscribeActiveUser");
    std::weak_ptr<VehicleUserMgmtJorrin> weak = weak_from_this();
    {
        auto notice = std::make_shared<SubscriptionEndNotice>(watch, sync, [weak] {
            if (auto self = weak.lock()) {
                self->OnSubscriptionEnded(FollowedResource::kActiveUsers);
            }
        });
        std::function<void(const std::vector<std::shared_ptr<const Service::ActiveUser>>&, std::size_t)> answer =
            [weak, sync, notice](const std::vector<std::shared_ptr<const Service::ActiveUser>>& users, std::size_t) {
                if (auto self = weak.lock()) {
                    self->OnActiveUser(*sync, users);
                }
            };
        notice.reset();
        return SubscribeWith(watch, made, [&answer](Service& service) {
            return SubscribeResource<Service::ActiveUser>(service, Service::ActiveUserDescriptor(), answer);
        });
    }
}

bool VehicleUserMgmtJorrin::SubscribeWith(
    const std::shared_ptr<SubscriptionWatch>& watch, std::shared_ptr<tolm::Subscription>& made,
    const std::function<std::shared_ptr<tolm::Subscription>(Service&)>& subscribe) {
    std::shared_ptr<Service> service = std::atomic_load(&mService);
    if (!service) {
        watch->retired = true;
        LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement not ready");
        return false;
    }
    try {
        made = subscribe(*service);
        return true;
    } catch (const tolm::TolmException& e) {
        watch->retired = true;
        LUMOLogging::LogInfo(kPrefix + "Subscribing to resource failed. " + e.what());
    } catch (...) {
        watch->retired = true;
        LUMOLogging::LogInfo(kPrefix + "Unknown exception");
    }
    return false;
}

void VehicleUserMgmtJorrin::OnUsers(SyncTolmCallback& sync, std::atomic<bool>& listed,
                                    std::shared_ptr<UsersAnswer> answer) {
    if (sync.SetCallbackReceived() == SyncTolmCallback::CALLBACK_TIMEOUT) {
        return;
    }
    const std::size_t size = answer->users.size() + answer->withoutId;
    LUMOLogging::LogInfo(LUMOLogEntry(kPrefix + "SubscribeUsers update vector size: ")
                         << static_cast<std::uint32_t>(size));
    // Nothing in an empty answer tells "no users" from "not ready yet", and
    // a service that is not ready answers a new subscription (at a start,
    // after every reconnection, on a subscription made again) with the
    // empty list. Only once it has listed users on this subscription is an
    // empty answer the removal of the last ones; until then the users it
    // leaves out go with its next list.
    if (size == 0) {
        if (!listed) {
            LUMOLogging::LogDebug(kPrefix + "empty userlist, ignoring");
            return;
        }
        LUMOLogging::LogInfo(kPrefix + "empty userlist after a list, the last users removed");
    } else {
        listed = true;
    }
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (!mCallbacks) {
        return;
    }
    if (answer->oneAnswer && answer->withoutId == 0 && answer->ssoIdUnread.empty()) {
        mCallbacks->UsersNotification(std::make_shared<std::vector<UserData>>(std::move(answer->users)));
    } else {
        mCallbacks->UsersAnswerNotification(std::move(answer));
    }
}

namespace {

// The outcome of one REST read of a page of the users, met by the waiting
// worker and the accessor's callback.
struct PageRead {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool ok = false;
    std::vector<std::shared_ptr<tolmutil::JsonObject>> elements;
    std::shared_ptr<tolm::PagingObject> paging;
    // Elements the library could not read (not objects): they name nobody.
    std::size_t leftOut = 0;
};

// Reads the page of the users at this offset; false when no answer came
// before the deadline (or stopped was set), or it was no success.
bool ReadUsersPage(tolm::TolmAccessor& accessor, long offset, long limit, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& stopped, std::shared_ptr<PageRead>& read) {
    read = std::make_shared<PageRead>();
    VehicleUserMgmtJorrin::Service::UserDescriptor descriptor;
    descriptor.getQueryOptions().setPagingLimit(limit);
    if (offset > 0) {
        descriptor.getQueryOptions().setPagingOffset(offset);
    }
    std::weak_ptr<PageRead> weak = read;
    auto finish = [weak](bool ok, const std::vector<std::shared_ptr<const UserRecord>>* records,
                         std::shared_ptr<tolm::PagingObject> paging, std::size_t leftOut) {
        auto shared = weak.lock();
        if (!shared) {
            return;
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->answered = true;
        shared->ok = ok;
        if (records) {
            for (const auto& record : *records) {
                shared->elements.push_back(record->Json());
            }
        }
        shared->paging = std::move(paging);
        shared->leftOut = leftOut;
        shared->done.notify_all();
    };
    accessor.readResource<UserRecord>(
        descriptor,
        [finish](const std::vector<std::shared_ptr<const UserRecord>>& records,
                 std::shared_ptr<const tolm::TolmResponse> response) {
            finish(true, &records, response ? response->getPaging() : nullptr, response ? response->getLeftOut() : 0);
        },
        [finish](std::shared_ptr<const tolm::TolmResponse>) { finish(false, nullptr, nullptr, 0); });
    // In slices, so that a stop does not wait for the answer.
    constexpr std::chrono::milliseconds kSlice(50);
    std::unique_lock<std::mutex> lock(read->mutex);
    while (!read->answered && !stopped && std::chrono::steady_clock::now() < deadline) {
        read->done.wait_for(lock, kSlice, [&read] { return read->answered; });
    }
    return read->answered && read->ok;
}

}  // namespace

// One answer carries the whole list when the service gives it on one page.
// A service that pages its REST answers anyway is read page by page, and
// such a join counts only when a second read gives the same list.
std::shared_ptr<UsersAnswer> VehicleUserMgmtJorrin::ReadUsers() {
    std::shared_ptr<Service> service = std::atomic_load(&mService);
    if (!service || !service->getAccessor()) {
        LUMOLogging::LogInfo(kPrefix + "VehicleUserManagement not ready");
        return nullptr;
    }
    // Every read together within the time a first answer is waited for: the
    // worker, and a stop, wait for it.
    const auto deadline = std::chrono::steady_clock::now() + kFirstAnswerWait;
    auto readAll = [this, &service, deadline](std::size_t& pages) -> std::shared_ptr<UsersAnswer> {
        auto answer = std::make_shared<UsersAnswer>();
        pages = 0;
        long total = -1;
        long offset = 0;
        std::size_t elements = 0;
        // Ends: each page moves the offset on or is the last; a page that
        // does not come before the deadline ends the read.
        for (;;) {
            std::shared_ptr<PageRead> read;
            if (!ReadUsersPage(*service->getAccessor(), offset, kReadLimit, deadline, mStopped, read)) {
                LUMOLogging::LogInfo(kPrefix + "users not read");
                return nullptr;
            }
            ++pages;
            // An element that is not an object is not handed back by the
            // read: the paging's total, or else the count left out, shows it.
            const long pageTotal = read->paging && read->paging->total.isSet()
                                       ? read->paging->total.getValue()
                                       : static_cast<long>(elements + read->elements.size() + read->leftOut);
            if (total >= 0 && pageTotal != total) {
                LUMOLogging::LogInfo(kPrefix + "users changed while read");
                return nullptr;
            }
            total = pageTotal;
            for (const auto& element : read->elements) {
                AddUser(*answer, element, elements++);
            }
            // Elements the read left out (not objects) name nobody.
            answer->withoutId += read->leftOut;
            elements += read->leftOut;
            const bool limited = read->paging && read->paging->limit.isSet() && read->paging->limit.getValue() > 0;
            offset += limited ? read->paging->limit.getValue()
                              : static_cast<long>(read->elements.size() + read->leftOut);
            if (offset >= total || read->elements.empty()) {
                break;
            }
        }
        if (static_cast<long>(elements) > total) {
            LUMOLogging::LogInfo(kPrefix + "users read: more elements than the total");
            return nullptr;
        }
        // What the total counts beyond the elements handed back names nobody.
        answer->withoutId += static_cast<std::size_t>(total - static_cast<long>(elements));
        answer->oneAnswer = pages == 1;
        return answer;
    };
    std::size_t pages = 0;
    auto first = readAll(pages);
    if (!first || first->oneAnswer) {
        return first;
    }
    auto second = readAll(pages);
    if (!second || second->oneAnswer) {
        return second;
    }
    auto same = [](const UsersAnswer& a, const UsersAnswer& b) {
        if (a.users.size() != b.users.size() || a.withoutId != b.withoutId || a.ssoIdUnread != b.ssoIdUnread) {
            return false;
        }
        for (std::size_t i = 0; i < a.users.size(); ++i) {
            if (a.users[i].uuid != b.users[i].uuid || a.users[i].ssoid != b.users[i].ssoid) {
                return false;
            }
        }
        return true;
    };
    if (!same(*first, *second)) {
        LUMOLogging::LogInfo(kPrefix + "users changed while read");
        return nullptr;
    }
    second->oneAnswer = true;
    return second;
}

void VehicleUserMgmtJorrin::OnActiveUser(SyncTolmCallback& sync,
                                         const std::vector<std::shared_ptr<const Service::ActiveUser>>& users) {
    if (sync.SetCallbackReceived() == SyncTolmCallback::CALLBACK_TIMEOUT) {
        return;
    }
    // An answer that names nobody readable leaves nobody active: a user the
    // service no longer names must not stay served (nothing is deleted for
    // it; the next answer that names a user makes them active).
    std::string uuid;
    if (users.empty()) {
        LUMOLogging::LogInfo(kPrefix + "SubscribeActiveUser with no data: no active user");
    } else if (!users.front()->getUser().isSet()) {
        LUMOLogging::LogInfo(kPrefix + "SubscribeActiveUser: element without a user: no active user");
    } else if (!users.front()->getUser()->getId().isSet() || users.front()->getUser()->getId().getValue().empty()) {
        LUMOLogging::LogWarning(kPrefix + "SubscribeActiveUser: invalid element received: no active user");
    } else {
        LUMOLogging::LogDebug(kPrefix + "SubscribeActiveUser update");
        uuid = users.front()->getUser()->getId().getValue();
    }
    std::lock_guard<std::mutex> lock(mCallbacksMutex);
    if (mCallbacks) {
        mCallbacks->ActiveUserNotification(uuid);
    }
}

}  // namespace vum_client
}  // namespace sarvind
