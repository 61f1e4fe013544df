/*
 * Keeps the latest pushed data of each subscribed list and, where the server splits a list into
 * pages, gathers those pages into one list for the subscriber. The first push with paging enabled
 * leads to a $limit=0 subscription, whose answer carries the total; from that total the number of
 * pages is computed and one child subscription per further page is made. Pushes arrive through
 * updateSubscription, which finds the entry by key, stores the data and calls completion once the
 * pages fit together. Entries are registered with addBaseSubscription before their pushes can be
 * matched, and one mutex guards them all.
 */
#include "tolm/SubscriptionCache.h"

#include "SourceLocation.h"

#include "tolmutil/JsonFactory.h"
#include "tolmutil/JsonObject.h"

#include <set>
#include <stdexcept>
#include <string>

// A literal, so that a disabled log statement builds no text.
#define CACHE_LOCATION_TEXT(line) #line
// The extra level makes __LINE__ expand to its number first; handed straight to
// CACHE_LOCATION_TEXT, the # would turn it into the text "__LINE__".
#define CACHE_LOCATION_LINE(line) CACHE_LOCATION_TEXT(line)
#define CACHE_LOCATION "Jorrin/src/SubscriptionCache:" CACHE_LOCATION_LINE(__LINE__) " "

namespace tolm {

// One subscription per page: a list needing more is not followed page by
// page (the server's page limit is far too small for it).
const std::int64_t SubscriptionCache::MAX_PAGES = 1000;

// Takes from the handle what the page subscriptions are later built from: the descriptor serves as
// their template, type and updateLimit are passed on to subscribe. The handle comes as a plain
// reference, so this entry does not keep the subscriber's own subscription alive.
SubscriptionCache::InternalSubscription::InternalSubscription(const Subscription& handle)
    : key(handle.getSubscriptionKey()),
      type(handle.getSubscriptionType()),
      descriptor(*handle.getDescriptor()),
      updateLimit(handle.getUpdateLimit()) {}

// A push carries the page's whole content, so list and paging are replaced together; isWhole
// compares this paging's total with the one of the first page.
void SubscriptionCache::PagedSubscription::update(std::shared_ptr<tolmutil::JsonArray> list,
                                                  const tolmutil::Optional<PagingObject>& pagingObject) {
    data = std::move(list);
    paging = pagingObject;
}

SubscriptionCache::BaseSubscription::BaseSubscription(const Subscription& handle,
                                                      std::shared_ptr<tolmutil::StreamingLogger> baseLogger)
    : logger(std::move(baseLogger)), subscription(std::make_unique<InternalSubscription>(handle)) {
    const QueryOptions& options = subscription->descriptor.getQueryOptions();
    // A subscriber that set an offset, a limit or an offset id itself asked for that one page, so
    // its pushes go straight to completion and no further pages are followed.
    if (options.getPagingOffset().isSet() || options.getPagingLimit().isSet() ||
        options.getPagingOffsetUuid().isSet()) {
        pagingMode = CLIENT_INITIATED;
    }
}

void SubscriptionCache::BaseSubscription::update(std::shared_ptr<tolmutil::JsonArray> list,
                                                 const tolmutil::Optional<PagingObject>& pagingObject) {
    if (pagingMode == CLIENT_INITIATED) {
        return;
    }
    // The switch to PAGED is one-way: a later push with paging disabled still passes through the
    // page count and total checks of isDataComplete.
    if (pagingMode == NONE && pagingObject->isPagingEnabled()) {
        pagingMode = PAGED;
    }
    paging = pagingObject;
    currentData = std::move(list);
}

// Decides whether completion may be called. An unpaged list is complete with its first push; a
// paged one needs the right number of pages, data in each of them, and pages that belong together.
bool SubscriptionCache::BaseSubscription::isDataComplete() const {
    if (!currentData) {
        logger->logTrace() << "BaseSubscription::isDataComplete currentData is empty";
        return false;
    }
    if (pagingMode == NONE) {
        return true;
    }
    const long totalPages = paging->totalPages.getValue();
    const long pages = static_cast<long>(childSubscriptions.size());
    // The first page is held in currentData, not among the children: a total of 3 pages needs 2
    // children.
    if (totalPages == pages + 1) {
        for (const auto& child : childSubscriptions) {
            if (!child.second->isDataComplete()) {
                return false;
            }
        }
        return isWhole();
    }
    logger->logTrace() << "BaseSubscription::isDataComplete " << totalPages << " != " << pages << " + 1";
    return false;
}

namespace {

// The element's id when it is an object with a string "id"; empty otherwise.
std::string elementId(const tolmutil::JsonArray& list, unsigned long index) {
    if (!list.isObject(index)) {
        return std::string();
    }
    const std::shared_ptr<tolmutil::JsonObject> object = list.getObject(index);
    // An entry without a string id gives an empty text, which isWhole skips, so such entries are
    // never taken for duplicates of each other.
    if (!object || !object->has("id") || !object->isString("id")) {
        return std::string();
    }
    return object->getString("id");
}

}  // namespace

// The pages of one list are separate subscriptions, and the server pushes
// each of them on its own: after a change, the newest first page may meet
// later pages from before it. Such a join can miss an element that moved
// from one page to another (a subscriber would take it for a removal) or
// hold one twice. A change of the list's length reaches every page through
// its paging total, so the pages belong to one answer when they all report
// the same total, their entries add up to it and no id appears twice.
bool SubscriptionCache::BaseSubscription::isWhole() const {
    // Without a total on the first page there is nothing to compare with, so the join is accepted
    // as it is.
    if (!paging.isSet() || !paging->total.isSet()) {
        return true;
    }
    const long total = paging->total.getValue();
    // Counting starts with the first page; isDataComplete has made sure that currentData is set
    // before it calls this.
    std::size_t entries = currentData->size();
    for (const auto& key : childSubscriptionsInsertOrder) {
        auto child = childSubscriptions.find(key);
        if (child == childSubscriptions.end() || !child->second->data) {
            continue;
        }
        const auto& childPaging = child->second->paging;
        // A page that reports no total is not held against the others; its entries still count
        // towards the sum below.
        if (childPaging.isSet() && childPaging->total.isSet() && childPaging->total.getValue() != total) {
            logger->logDebug() << "pages of different answers, total " << total << " != "
                               << childPaging->total.getValue() << ", key=" << subscription->key;
            return false;
        }
        entries += child->second->data->size();
    }
    // With a total of 250 and a limit of 100 the pages must hold 100 + 100 + 50. If the last page
    // still has 49 entries, the sum is 249 and the join waits for a further push.
    if (static_cast<long>(entries) != total) {
        logger->logDebug() << "pages hold " << entries << " entries of " << total << ", key=" << subscription->key;
        return false;
    }
    std::set<std::string> ids;
    // The set is shared by the calls for all pages, so an id is found twice whether it repeats
    // within one page or across two.
    auto unique = [&ids](const tolmutil::JsonArray& list) {
        for (unsigned long i = 0; i < list.size(); ++i) {
            const std::string id = elementId(list, i);
            if (!id.empty() && !ids.insert(id).second) {
                return false;
            }
        }
        return true;
    };
    bool distinct = unique(*currentData);
    for (const auto& key : childSubscriptionsInsertOrder) {
        auto child = childSubscriptions.find(key);
        if (distinct && child != childSubscriptions.end() && child->second->data) {
            distinct = unique(*child->second->data);
        }
    }
    if (!distinct) {
        logger->logDebug() << "an id on two pages, key=" << subscription->key;
    }
    return distinct;
}

void SubscriptionCache::BaseSubscription::addChildSubscription(std::shared_ptr<Subscription> handle) {
    // The key is read before the handle is moved away. The map finds a page by key and the list
    // keeps the page order; both must be changed together.
    const std::string key = handle->getSubscriptionKey();
    childSubscriptions[key] = std::make_shared<PagedSubscription>(std::move(handle));
    childSubscriptionsInsertOrder.push_back(key);
}

// Pages are appended in ascending offset, so the last key is the end of the list. Erasing the
// entry gives up its share of the handle, and Subscription's destructor unsubscribes when the last
// share goes.
void SubscriptionCache::BaseSubscription::removeLastChildSubscription() {
    if (childSubscriptionsInsertOrder.empty()) {
        logger->logWarning() << "BaseSubscription::removeLastChildSubscription childSubscriptionsInsertOrder is empty";
        return;
    }
    const std::string key = childSubscriptionsInsertOrder.back();
    auto found = childSubscriptions.find(key);
    if (found != childSubscriptions.end()) {
        childSubscriptions.erase(found);
    } else {
        logger->logWarning() << "BaseSubscription::removeLastChildSubscription childSubscription NOT FOUND, key = "
                             << key;
    }
    childSubscriptionsInsertOrder.pop_back();
}

SubscriptionCache::SubscriptionCache(std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) {
    std::shared_ptr<tolmutil::ILogger> logger = loggerFactory->createLogger("SubscriptionCache");
    m_logger = std::make_shared<tolmutil::StreamingLogger>(logger);
}

SubscriptionCache::~SubscriptionCache() = default;

void SubscriptionCache::addBaseSubscription(std::shared_ptr<Subscription> handle) {
    if (!handle) {
        m_logger->logWarning() << CACHE_LOCATION << "cannot addBaseSubscription: null Subscription received";
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string& key = handle->getSubscriptionKey();
    // Adding a known key again leaves the existing entry, its data and its pages untouched.
    if (m_baseSubscriptions.count(key) != 0) {
        m_logger->logWarning() << "could not add subscription with key=" << key << ", because it already exist";
        return;
    }
    m_baseSubscriptions[key] = std::make_shared<BaseSubscription>(*handle, m_logger);
    m_logger->logInfo() << "add subscription with key=" << key;
}

bool SubscriptionCache::hasBaseSubscription(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baseSubscriptions.count(key) != 0;
}

void SubscriptionCache::removeBaseSubscription(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_baseSubscriptions.find(key);
    if (found == m_baseSubscriptions.end()) {
        m_logger->logInfo() << "could not remove subscription with key=" << key << ", because it does not exist";
        return;
    }
    // The entry takes its page and $limit=0 handles with it. A handle whose last share ends here
    // unsubscribes from its destructor, still under m_mutex.
    m_baseSubscriptions.erase(found);
    m_logger->logInfo() << "removed subscription with key=" << key;
}

bool SubscriptionCache::isPagedSubscription(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Page subscriptions are made with an offset, so a key without one is answered before the
    // search. An offset alone proves nothing, since a subscriber may have set it: the key must
    // also be a child of some list.
    if (key.find("$offset") == std::string::npos) {
        return false;
    }
    for (const auto& entry : m_baseSubscriptions) {
        if (entry.second && entry.second->childSubscriptions.count(key) != 0) {
            return true;
        }
    }
    return false;
}

// Maps a page's key to the key its subscriber knows. A base key is returned as it is, and so is
// one that is neither base nor page, such as that of a $limit=0 subscription.
std::string SubscriptionCache::baseKeyOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_baseSubscriptions.count(key) != 0) {
        return key;
    }
    for (const auto& entry : m_baseSubscriptions) {
        if (entry.second && entry.second->childSubscriptions.count(key) != 0) {
            return entry.first;
        }
    }
    return key;
}

void SubscriptionCache::updateSubscription(const std::string& key, std::shared_ptr<tolmutil::JsonArray> list,
                                           std::shared_ptr<SubscriptionResponse> response,
                                           const SubscribeOperation& subscribe,
                                           const CompletionOperation& completion) {
    // The lock is held while subscribe and completion run. The mutex is not recursive, so neither
    // may call back into a locking method of this cache on the same thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logger->logDebug() << CACHE_LOCATION << "updating paged subscription, key=" << key;
    auto found = m_baseSubscriptions.find(key);
    if (found != m_baseSubscriptions.end() && found->second) {
        BaseSubscription& base = *found->second;
        m_logger->logDebug() << CACHE_LOCATION << "found base subscription";
        if (base.pagingMode == CLIENT_INITIATED) {
            m_logger->logInfo() << "is client initiated paging -> callback";
            completion(key, list, response);
            return;
        }
        base.update(list, response->paging);
        // The update just made decides the mode, so this test has to follow it. Later pushes find
        // the $limit=0 subscription in place and make no second one.
        if (base.pagingMode == PAGED) {
            subscribeToLimitNullPage(base, subscribe);
        }
        checkSubscriptionAndUpdate(base, completion, response);
        return;
    }
    for (auto& entry : m_baseSubscriptions) {
        if (!entry.second) {
            m_logger->logWarning() << CACHE_LOCATION << "BaseSubscription is empty";
            continue;
        }
        BaseSubscription& base = *entry.second;
        if (base.limitNullSubscription && base.limitNullSubscription->getSubscriptionKey() == key) {
            const PagingObject& paging = *response->paging;
            const long total = paging.total.getValue();
            m_logger->logInfo() << "$limit=0 subscription update for key: " << key << " total: " << total;
            // The page size comes from the first page's paging, because this response answers a
            // request with limit 0.
            const long limit = base.paging->limit.getValue();
            // Integer ceiling division; a limit of 0 or less, a negative total
            // or more pages than can be followed leave the list as it is.
            if (limit <= 0 || total < 0) {
                m_logger->logWarning() << CACHE_LOCATION << "invalid paging (limit=" << limit << ", total=" << total
                                       << "), dropping update";
                return;
            }
            // For a limit of 100, a total of 250 gives 2 + 1 = 3 pages and a total of 200 gives 2.
            // A total of 0 gives 0, raised to 1 below because the first page stays subscribed even
            // when empty.
            std::int64_t pages = total / limit + (total % limit != 0 ? 1 : 0);
            if (pages < 1) {
                pages = 1;
            }
            if (pages > MAX_PAGES) {
                m_logger->logWarning() << CACHE_LOCATION << "too many pages (" << pages << " > " << MAX_PAGES
                                       << "), dropping update";
                return;
            }
            m_logger->logDebug() << "computed totalPages: " << pages;
            // Set before the pages are subscribed: if that stops early, say with 1 child for 3
            // pages, 3 != 1 + 1 keeps the short list from reaching the subscriber.
            base.paging->totalPages.setValue(static_cast<long>(pages));
            subscribeToChildAllPages(base, subscribe, pages);
            // Dropping surplus pages can be all that was missing, so the list is checked now and
            // not just at the next page's push.
            checkSubscriptionAndUpdate(base, completion, response);
            return;
        }
        auto child = base.childSubscriptions.find(key);
        if (child != base.childSubscriptions.end()) {
            m_logger->logDebug() << CACHE_LOCATION << "found child subscription";
            child->second->update(list, response->paging);
            checkSubscriptionAndUpdate(base, completion, response);
            return;
        }
    }
    m_logger->logWarning() << CACHE_LOCATION << "could not find a base or child subscription";
}

void SubscriptionCache::checkSubscriptionAndUpdate(BaseSubscription& base, const CompletionOperation& completion,
                                                   std::shared_ptr<SubscriptionResponse> response) {
    if (!base.isDataComplete()) {
        m_logger->logDebug() << "data for paged subscriptions is not complete, BaseSubscription.key="
                             << base.subscription->key;
        return;
    }
    m_logger->logDebug() << CACHE_LOCATION << "data for paged subscription is complete";
    // Joined into a new array, so the stored pages stay separate: the next push replaces one of
    // them and the join is built again from all.
    auto joined = tolmutil::JsonFactory::createJsonArray();
    joined->extend(base.currentData);
    // Pages in ascending offset, so the list reads from its beginning.
    for (const auto& key : base.childSubscriptionsInsertOrder) {
        auto child = base.childSubscriptions.find(key);
        if (child != base.childSubscriptions.end() && child->second->data) {
            joined->extend(child->second->data);
        }
    }
    if (base.pagingMode == PAGED) {
        // The response came with one page's push but now describes the whole list, so it starts at
        // offset 0. Its total is left as pushed. The change is made in the caller's own response
        // object.
        response->paging->offset.setValue(0);
        response->paging->limit = base.paging.isSet() ? base.paging->limit : tolmutil::Optional<long>();
        // The number of pages joined: a subscriber can tell a list that is
        // one answer of the server (one page) from a join of pages that the
        // server pushed one by one, which the checks above cannot prove to
        // be of one answer (an addition at the front and a removal at the
        // end keep the total and repeat no id).
        response->paging->totalPages = base.paging.isSet() ? base.paging->totalPages : tolmutil::Optional<long>();
    }
    completion(base.subscription->key, joined, response);
}

void SubscriptionCache::subscribeToLimitNullPage(BaseSubscription& base, const SubscribeOperation& subscribe) {
    // One such subscription serves a list for its lifetime. If creating it failed, the member is
    // still empty and the next push of the first page tries again.
    if (base.limitNullSubscription) {
        return;
    }
    // The limit is set on a separate descriptor, since the base's serves as the template for the
    // pages later on.
    auto descriptor = std::make_shared<XObjectDescriptor>(base.subscription->descriptor);
    descriptor->getQueryOptions().setPagingLimit(0L);
    if (subscribe) {
        base.limitNullSubscription = subscribe(descriptor, base.subscription->type, base.subscription->updateLimit);
    }
    if (base.limitNullSubscription) {
        m_logger->logDebug() << "successfully created subscription for $limit=0, key="
                             << base.limitNullSubscription->getSubscriptionKey();
    } else {
        auto entry = m_logger->logWarning();
        entry << CACHE_LOCATION << "could not create subscription for $limit=0, descriptor.uri=";
        if (descriptor->getUri().isSet()) {
            entry << descriptor->getUri().getValue();
        }
    }
}

// Brings the number of children in line with pages by adding or removing at the end; pages that
// stay keep their subscription and data. It expects base.paging with a limit above 0, which
// updateSubscription has checked.
void SubscriptionCache::subscribeToChildAllPages(BaseSubscription& base, const SubscribeOperation& subscribe,
                                                 std::int64_t pages) {
    const long limit = base.paging->limit.getValue();
    // Counts the first page too, and so is also the zero-based index of the next page to add. With
    // a limit of 100, no children and 3 pages wanted, current is 1 and the offsets become 100 and
    // 200.
    const std::int64_t current = static_cast<std::int64_t>(base.childSubscriptions.size()) + 1;
    if (pages == current) {
        return;
    }
    if (pages < current) {
        m_logger->logDebug() << "need to unsubscribe last pages, diff=" << (current - pages);
        // From 3 pages to 2 this runs once and drops the page at offset 200.
        for (std::int64_t i = 0; i < current - pages; ++i) {
            base.removeLastChildSubscription();
        }
    } else {
        m_logger->logDebug() << "need to subscribe to additional pages, diff=" << (pages - current);
        for (std::int64_t i = 0; i < pages - current; ++i) {
            // The page count is capped, a server's limit is not: an offset
            // beyond the 64-bit range names no page.
            long offset = 0;
            if (__builtin_mul_overflow(limit, static_cast<long>(current + i), &offset)) {
                m_logger->logWarning() << CACHE_LOCATION << "page offset out of range (limit=" << limit
                                       << ", page=" << (current + i + 1) << "), no further pages";
                return;
            }
            auto descriptor = std::make_shared<XObjectDescriptor>(base.subscription->descriptor);
            descriptor->getQueryOptions().setPagingOffset(offset);
            descriptor->getQueryOptions().setPagingLimit(limit);
            auto handle = subscribe(descriptor, base.subscription->type, base.subscription->updateLimit);
            // Pages made so far are kept. The next $limit=0 push counts them again and goes on
            // from there.
            if (!handle) {
                m_logger->logWarning() << CACHE_LOCATION << "could not create paged subscription";
                return;
            }
            m_logger->logDebug() << "successfully created paged subscription to page with offset=" << offset
                                 << " and limit=" << limit;
            base.addChildSubscription(std::move(handle));
        }
    }
    base.paging->totalPages.setValue(static_cast<long>(pages));
}

}  // namespace tolm
