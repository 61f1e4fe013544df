/*
 * Holds one client's subscription: it loads the current data from a data source, sends them over
 * the WebSocket and remembers what was sent last. Create picks the periodic or the on-change kind,
 * after which setDataSource must come before any loading and setScheduler before schedule.
 * loadNotificationData builds an update, send writes and records it, and the comparison functions
 * tell whether two updates differ enough to matter. The scheduler, the data source and the last
 * sent state are shared between threads under m_mutex, which is recursive, so locked methods may
 * call one another.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include "Logging/Log.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Service/SubscriptionHandling/OnChangeSubscriptionObject.h"
#include "Ornal/Service/SubscriptionHandling/PeriodicSubscriptionObject.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionUpdater.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <array>

namespace Ornal {
namespace Service {

using Command::WebSocketRequestObject;
using Command::WebSocketResponseObject;

namespace {

// Passes the request through unchanged, so that the socket check can be written as an expression
// inside the constructor's initializer list.
const WebSocketRequestObject& requireSocket(const Net::WebSocketProxy& proxy, const WebSocketRequestObject& request) {
    if (!proxy.socket()) {
        throw Poco::NullPointerException("SubscriptionObject needs a WebSocket");
    }
    return request;
}

// Compares the exact type, so a JSON value held directly and one held through a Ptr are different
// types here. The helpers below therefore ask for both.
template <class T>
bool holds(const Poco::Dynamic::Var& value) {
    return value.type() == typeid(T);
}

bool isArrayValue(const Poco::Dynamic::Var& value) {
    return holds<Poco::JSON::Array::Ptr>(value) || holds<Poco::JSON::Array>(value);
}

bool isObjectValue(const Poco::Dynamic::Var& value) {
    return holds<Poco::JSON::Object::Ptr>(value) || holds<Poco::JSON::Object>(value);
}

// A Ptr is shared with the Var, while an array held by value is copied to the heap. Call it only
// after isArrayValue has said yes, because extract throws on any other type.
Poco::JSON::Array::Ptr arrayOf(const Poco::Dynamic::Var& value) {
    if (holds<Poco::JSON::Array::Ptr>(value)) {
        return value.extract<Poco::JSON::Array::Ptr>();
    }
    return new Poco::JSON::Array(value.extract<Poco::JSON::Array>());
}

// The same rule as for arrayOf: isObjectValue has to be true first, and only the by-value case
// makes a copy.
Poco::JSON::Object::Ptr objectOf(const Poco::Dynamic::Var& value) {
    if (holds<Poco::JSON::Object::Ptr>(value)) {
        return value.extract<Poco::JSON::Object::Ptr>();
    }
    return new Poco::JSON::Object(value.extract<Poco::JSON::Object>());
}

}  // namespace

// An interval in the request is what makes a subscription periodic. The object returned has no
// data source or scheduler yet; the caller sets them.
Poco::SharedPtr<SubscriptionObject> SubscriptionObject::Create(const Net::WebSocketProxy& proxy,
                                                               const WebSocketRequestObject& request) {
    if (request.hasInterval()) {
        return Poco::SharedPtr<SubscriptionObject>(new PeriodicSubscriptionObject(proxy, request));
    }
    return Poco::SharedPtr<SubscriptionObject>(new OnChangeSubscriptionObject(proxy, request));
}

SubscriptionObject::SubscriptionObject(const Net::WebSocketProxy& proxy, const WebSocketRequestObject& request)
    : SubscriptionRequest(requireSocket(proxy, request), proxy.address(), proxy.peerAddress(),
                          proxy.connection().serial),
      m_websocket(proxy),
      m_lastUpdate(0) {
    const Poco::SharedPtr<Poco::JSON::Object> json = request.getJsonObject();
    if (!json) {
        // bugcheck ends in an exception, so the null pointer is not dereferenced below.
        Poco::Bugcheck::bugcheck("subscription request without JSON object", __FILE__, __LINE__);
    }
    // The request object shares its JSON with the caller's; the subscription
    // keeps its own.
    copyAndInitFromJsonObject(*json);
    if (!hasUpdateLimit()) {
        ORNAL_LOG_DEBUG("New subscription without updateLimit - using default value of " << getUpdateLimit() << "ms.");
    }
    std::vector<Poco::SharedPtr<Command::Paging>> paging;
    extractCriteria<Command::Paging>(paging, getRenderCriteria());
    // Only the first paging criterion is considered. An absent, invalid or PAGING_NONE one leaves
    // m_checkPaging at its initial value.
    if (!paging.empty() && paging.front() && paging.front()->isValid() &&
        paging.front()->getType() != Command::Paging::PAGING_NONE) {
        const std::uint32_t requested = paging.front()->getPagingRequestType();
        // The two bounds are enumerators, so the test relies on their numeric order: a request
        // type added between them would also switch the page check off.
        m_checkPaging = !(requested >= Command::Paging::REQUEST_OFFSET_AND_LIMIT &&
                          requested <= Command::Paging::REQUEST_LIMIT_CUT);
    }
}

SubscriptionObject::~SubscriptionObject() = default;

// The lock is released before the data are loaded, so a slow data source does not block other
// users of this object.
void SubscriptionObject::initialUpdate() {
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (m_initialized) {
            return;
        }
    }
    sendInitialUpdate(loadNotificationData());
}

// send locks m_mutex a second time on the same thread, which the recursive mutex permits.
void SubscriptionObject::sendInitialUpdate(UpdatePtr update) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    ORNAL_LOG_INFO("sendInitialUpdate" << ": send initial update for subscription " << getUri().toString());
    if (update) {
        send(update);
    } else {
        // No data could be loaded: the first change that loads sends them.
        ORNAL_LOG_WARNING("sendInitialUpdate" << ": no data for subscription " << getUri().toString());
    }
    // Set even when there were no data, so a later initialUpdate returns at once and the change
    // path takes over.
    m_initialized = true;
}

// Returns null if there is no data source or if it fails, so each caller has to test the result.
// The update is built from this subscription and carries its URI before the source fills it.
UpdatePtr SubscriptionObject::loadNotificationData() const {
    ISubscriptionDataSource* source = getDataSource();
    if (source == nullptr) {
        ORNAL_LOG_ERROR("Failed to retrieve subscription data - no data source defined");
        return UpdatePtr();
    }
    ORNAL_LOG_TRACE("Loading data for subscription '" << getUri().toString() << "'");
    UpdatePtr update(new WebSocketResponseObject(*this));
    update->setStatus(std::string());
    update->setEvent(getUri());
    update->setType(WebSocketRequestObject::TYPE_DATA);
    if (!source->fetchData(*this, *update)) {
        // An update without its data would look like a change to the client:
        // the caller gets none. A data source that keeps failing is told of
        // once, not on every change.
        if (!m_loadFailing.exchange(true)) {
            ORNAL_LOG_ERROR("Failed to retrieve subscription data for subscription " << getUri().toString());
        } else {
            ORNAL_LOG_DEBUG("Failed to retrieve subscription data for subscription " << getUri().toString());
        }
        return UpdatePtr();
    }
    if (m_loadFailing.exchange(false)) {
        ORNAL_LOG_INFO("Subscription data can be retrieved again for subscription " << getUri().toString());
    }
    checkPagingObject(update);
    return update;
}

// Adds one entry to results, with true marking a subscription to refuse. A missing data source is
// a setup error rather than an invalid subscription, hence the exception instead of an entry.
void SubscriptionObject::checkForValidSubscription(std::map<UpdatePtr, bool>& results) {
    if (getDataSource() == nullptr) {
        throw Poco::NullPointerException("subscription without data source");
    }
    const UpdatePtr update = loadNotificationData();
    bool invalid = false;
    // Data that cannot be loaded now make a subscription that would never
    // send anything: it is refused like one whose first update is an error.
    if (!update || update->getType() == WebSocketResponseObject::TYPE_ERROR) {
        ORNAL_LOG_INFO("checkForValidSubscription::Invalid Subscription");
        invalid = true;
    }
    // A failed load is stored under a null key, so whoever reads the map must test the key before
    // using it.
    results.emplace(update, invalid);
}

// Returns false only for a null update. transmitUpdate swallows its exceptions, so true means the
// update was handed over and recorded, not that the client received it. The lock is held across
// the write, which keeps the order of sends and the recorded last update in step.
bool SubscriptionObject::send(UpdatePtr update) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!update) {
        ORNAL_LOG_ERROR("SubscriptionObject: Failed to send invalid notification data!");
        return false;
    }
    transmitUpdate(*this, *update);
    m_lastUpdate.update();
    m_lastNotificationData = update;
    return true;
}

// Lets no exception out, so a broken connection cannot stop the caller from serving other
// subscriptions.
void SubscriptionObject::transmitUpdate(const SubscriptionObject& subscription, const WebSocketResponseObject& update) {
    try {
        ORNAL_LOG_TRACE("Sending subscription notification for event '" << subscription.getUri().toString() << "' to "
                                                                        << subscription.m_websocket.peerAddress().toString());
        subscription.m_websocket.write(update.toJsonString());
    } catch (const Poco::Net::WebSocketException& exception) {
        ORNAL_LOG_ERROR("Failed to send websocketSubscriptionUpdate. " << exception.className());
    } catch (...) {
        ORNAL_LOG_ERROR("Failed to send websocketSubscriptionUpdate. Unknown exception");
    }
}

// The lock is kept during the call, so a concurrent setScheduler waits until the scheduler in use
// has returned.
void SubscriptionObject::schedule() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_scheduler == nullptr) {
        ORNAL_LOG_WARNING("schedule" << ": scheduler not set, subscription object is not fully initialised");
        return;
    }
    m_scheduler->schedule(this);
}

void SubscriptionObject::setScheduler(SubscriptionUpdater* updater) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_scheduler = updater;
    if (updater != nullptr) {
        // Runs after m_scheduler is stored, so that a schedule() call made from inside it finds
        // the scheduler.
        handleNewScheduler();
    }
}

// The pointer is stored without ownership and getDataSource hands it out beyond the lock, so the
// source has to outlive its use by this object.
void SubscriptionObject::setDataSource(ISubscriptionDataSource* source) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_dataSource = source;
}

ISubscriptionDataSource* SubscriptionObject::getDataSource() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_dataSource;
}

bool SubscriptionObject::isInitialized() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_initialized;
}

Poco::Clock SubscriptionObject::getLastUpdate() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_lastUpdate;
}

UpdatePtr SubscriptionObject::getLastNotificationData() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_lastNotificationData;
}

// The result is in microseconds, whereas the update limit is in milliseconds. A difference below
// zero is reported as 0. Before the first send m_lastUpdate is 0, so the whole clock reading comes
// back.
std::int64_t SubscriptionObject::elapsedSinceLastUpdate() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const Poco::Clock::ClockDiff elapsed = Poco::Clock() - m_lastUpdate;
    return elapsed < 0 ? 0 : elapsed;
}

// Reuses data loaded for another subscription without loading again. The event is set after the
// copy, so that this subscription's own URI stands whatever the copy brought along.
UpdatePtr SubscriptionObject::adoptUpdate(const UpdatePtr& given) const {
    UpdatePtr update(new WebSocketResponseObject(*this));
    update->copyObject(given.get());
    update->setEvent(getUri());
    return update;
}

// Drops the paging object when everything fits on one page: a total of 1 removes it, a total of 3
// leaves it. It acts only if the constructor turned m_checkPaging on.
void SubscriptionObject::checkPagingObject(UpdatePtr& update) const {
    if (!update || !m_checkPaging) {
        return;
    }
    try {
        const Poco::JSON::Object::Ptr paging = update->getPaging();
        if (!paging || !paging->has(Command::ResponseObject::FIELD_PAGING_TOTAL_PAGES)) {
            return;
        }
        const Poco::Dynamic::Var pages = paging->get(Command::ResponseObject::FIELD_PAGING_TOTAL_PAGES);
        if (!pages.isEmpty() && pages.convert<Poco::Int32>() == 1) {
            update->resetPagingObject();
        }
    } catch (const Poco::Exception&) {
        // Unreadable page count: the update goes out as it is.
    }
}

// A missing update equals nothing, not even another missing one, unlike in isEqualDataList. Paging
// is compared as text first, then the data as an object if the first update has one, otherwise as
// arrays.
bool SubscriptionObject::isEqualData(const UpdatePtr& a, const UpdatePtr& b) {
    if (!a || !b) {
        return false;
    }
    if (a->getPagingString() != b->getPagingString()) {
        return false;
    }
    const Poco::JSON::Object::Ptr objectA = a->getDataAsJsonObject();
    if (objectA) {
        return firstLevelCompare(objectA, b->getDataAsJsonObject(), 0);
    }
    return firstLevelCompare(a->getDataAsJsonArray(), b->getDataAsJsonArray(), 0);
}

// Compares which elements are listed and in what order, not their content: ids 1, 2 differ from 2,
// 1, but a changed name under the same id goes unnoticed. Elements have to be object pointers,
// since extract throws for other types.
bool SubscriptionObject::isEqualDataList(const UpdatePtr& a, const UpdatePtr& b) {
    if (!a && !b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    if (a->getPagingString() != b->getPagingString()) {
        return false;
    }
    const Poco::JSON::Array::Ptr listA = a->getDataAsJsonArray();
    const Poco::JSON::Array::Ptr listB = b->getDataAsJsonArray();
    if (!listA || !listB || listA->size() != listB->size()) {
        return false;
    }
    for (std::size_t i = 0; i < listA->size(); ++i) {
        const Poco::JSON::Object::Ptr elementA = listA->get(i).extract<Poco::JSON::Object::Ptr>();
        const Poco::JSON::Object::Ptr elementB = listB->get(i).extract<Poco::JSON::Object::Ptr>();
        if (!elementA) {
            if (elementB) {
                return false;
            }
            continue;
        }
        if (!elementB || elementA->has("id") != elementB->has("id")) {
            return false;
        }
        // Ids are compared as strings, so the number 7 and the text "7" are the same id.
        if (elementA->has("id") &&
            elementA->get("id").convert<std::string>() != elementB->get("id").convert<std::string>()) {
            return false;
        }
    }
    return true;
}

// At level 0 every key and value counts. Below it, {"id":7,"state":1} and {"id":7,"state":2} are
// equal, because only id, uri and name are looked at, and only those that the first object has.
bool SubscriptionObject::firstLevelCompare(const Poco::JSON::Object& a, const Poco::JSON::Object& b,
                                           unsigned char level) {
    if (level != 0) {
        // Below the top, an object counts only by what identifies it.
        static const std::array<const char*, 3> identifying{{"id", "uri", "name"}};
        for (const char* name : identifying) {
            if (a.has(name) && !(a.get(name) == b.get(name))) {
                return false;
            }
        }
        return true;
    }
    // Equal sizes also keep itB inside its object while both iterators advance together.
    if (a.size() != b.size()) {
        return false;
    }
    auto itB = b.begin();
    for (auto itA = a.begin(); itA != a.end(); ++itA, ++itB) {
        if (itA->first != itB->first) {
            return false;
        }
        const Poco::Dynamic::Var& valueA = itA->second;
        const Poco::Dynamic::Var& valueB = itB->second;
        if (isArrayValue(valueA)) {
            // The 1 puts everything inside this value below the top, where objects count only by
            // their identifying fields.
            if (!isArrayValue(valueB) || !firstLevelCompare(arrayOf(valueA), arrayOf(valueB), 1)) {
                return false;
            }
        } else if (isObjectValue(valueA)) {
            if (!isObjectValue(valueB) || !firstLevelCompare(objectOf(valueA), objectOf(valueB), 1)) {
                return false;
            }
        } else if (!(valueA == valueB)) {
            return false;
        }
    }
    return true;
}

// Elements are compared by position. Objects inside keep the array's own level, so the objects of
// a top-level list are still compared key by key, while an array nested in an array goes one level
// deeper.
bool SubscriptionObject::firstLevelCompare(const Poco::JSON::Array& a, const Poco::JSON::Array& b,
                                           unsigned char level) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.isObject(i)) {
            if (!b.isObject(i) || !firstLevelCompare(a.getObject(i), b.getObject(i), level)) {
                return false;
            }
            continue;
        }
        const Poco::Dynamic::Var valueA = a.get(i);
        const Poco::Dynamic::Var valueB = b.get(i);
        if (holds<Poco::JSON::Array::Ptr>(valueA)) {
            if (!holds<Poco::JSON::Array::Ptr>(valueB) ||
                !firstLevelCompare(valueA.extract<Poco::JSON::Array::Ptr>(), valueB.extract<Poco::JSON::Array::Ptr>(),
                                   static_cast<unsigned char>(level + 1))) {
                return false;
            }
        } else if (!(valueA == valueB)) {
            return false;
        }
    }
    return true;
}

// Two null pointers are equal and a single one differs from anything, so the overloads that take
// references can rely on real objects.
bool SubscriptionObject::firstLevelCompare(const Poco::JSON::Object::Ptr& a, const Poco::JSON::Object::Ptr& b,
                                           unsigned char level) {
    if (!a || !b) {
        return !a && !b;
    }
    return firstLevelCompare(*a, *b, level);
}

bool SubscriptionObject::firstLevelCompare(const Poco::JSON::Array::Ptr& a, const Poco::JSON::Array::Ptr& b,
                                           unsigned char level) {
    if (!a || !b) {
        return !a && !b;
    }
    return firstLevelCompare(*a, *b, level);
}

}  // namespace Service
}  // namespace Ornal
