#ifndef TOLM_SUBSCRIPTIONCACHE_H
#define TOLM_SUBSCRIPTIONCACHE_H

// Turns a subscription of a paged list into whole lists: it subscribes the
// list once more with a limit of 0 to learn the total, keeps one page
// subscription for every page after the first, and hands the subscriber
// one joined list whenever every page has data and the pages may be of one
// answer (a partial join is never handed on; the delivered paging's page
// count tells a subscriber how many pages were joined, and a join of more
// than one may still mix two answers). One per WebSocket manager.
// Lock order: the cache's mutex before any mutex of the manager; nothing
// done under it enters the cache again.

#include "tolm/JorrinExport.h"
#include "tolm/PagingObject.h"
#include "tolm/Subscription.h"
#include "tolm/SubscriptionResponse.h"
#include "tolm/XObjectDescriptor.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/Optional.h"
#include "tolmutil/StreamingLogger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT SubscriptionCache {
public:
    // More pages than this are not subscribed one by one: such an update is
    // dropped with a warning.
    static const std::int64_t MAX_PAGES;

    using SubscribeOperation = std::function<std::shared_ptr<Subscription>(
        std::shared_ptr<XObjectDescriptor const>, Subscription::SubscriptionType,
        const tolmutil::Optional<std::chrono::milliseconds>&)>;
    using CompletionOperation = std::function<void(const std::string&, std::shared_ptr<tolmutil::JsonArray>,
                                                   std::shared_ptr<SubscriptionResponse const>)>;

    enum PagingMode : std::int32_t { NONE = 0, PAGED = 1, CLIENT_INITIATED = 2 };

    struct JORRIN_EXPORT InternalSubscription {
        explicit InternalSubscription(const Subscription& handle);
        std::string key;
        Subscription::SubscriptionType type;
        XObjectDescriptor descriptor;
        tolmutil::Optional<std::chrono::milliseconds> updateLimit;
    };

    struct JORRIN_EXPORT PagedSubscription {
        explicit PagedSubscription(std::shared_ptr<Subscription> handle) : subscription(std::move(handle)) {}
        void update(std::shared_ptr<tolmutil::JsonArray> list, const tolmutil::Optional<PagingObject>& pagingObject);
        bool isDataComplete() const { return data != nullptr; }
        std::shared_ptr<Subscription> subscription;
        tolmutil::Optional<PagingObject> paging;
        std::shared_ptr<tolmutil::JsonArray> data;
    };

    struct JORRIN_EXPORT BaseSubscription {
        BaseSubscription(const Subscription& handle, std::shared_ptr<tolmutil::StreamingLogger> logger);
        void update(std::shared_ptr<tolmutil::JsonArray> list, const tolmutil::Optional<PagingObject>& pagingObject);
        // Every page has data, and the pages join into one whole list: all
        // of one answer of the server (see isWhole).
        bool isDataComplete() const;
        bool isWhole() const;
        void addChildSubscription(std::shared_ptr<Subscription> handle);
        void removeLastChildSubscription();

        std::shared_ptr<tolmutil::StreamingLogger> logger;
        std::unique_ptr<InternalSubscription> subscription;
        std::shared_ptr<Subscription> limitNullSubscription;
        PagingMode pagingMode = NONE;
        tolmutil::Optional<PagingObject> paging;
        std::shared_ptr<tolmutil::JsonArray> currentData;
        std::map<std::string, std::shared_ptr<PagedSubscription>> childSubscriptions;
        // Ascending offset: the order in which pages are joined.
        std::vector<std::string> childSubscriptionsInsertOrder;
    };

    explicit SubscriptionCache(std::shared_ptr<tolmutil::LoggerFactory> loggerFactory);
    ~SubscriptionCache();

    void addBaseSubscription(std::shared_ptr<Subscription> handle);
    bool hasBaseSubscription(const std::string& key) const;
    void removeBaseSubscription(const std::string& key);
    bool isPagedSubscription(const std::string& key);
    // The key of the base subscription that key is, or whose page key is;
    // key itself when it is neither.
    std::string baseKeyOf(const std::string& key) const;
    void updateSubscription(const std::string& key, std::shared_ptr<tolmutil::JsonArray> list,
                            std::shared_ptr<SubscriptionResponse> response, const SubscribeOperation& subscribe,
                            const CompletionOperation& completion);

private:
    void checkSubscriptionAndUpdate(BaseSubscription& base, const CompletionOperation& completion,
                                    std::shared_ptr<SubscriptionResponse> response);
    void subscribeToLimitNullPage(BaseSubscription& base, const SubscribeOperation& subscribe);
    void subscribeToChildAllPages(BaseSubscription& base, const SubscribeOperation& subscribe, std::int64_t pages);

    std::shared_ptr<tolmutil::StreamingLogger> m_logger;
    std::map<std::string, std::shared_ptr<BaseSubscription>> m_baseSubscriptions;
    mutable std::mutex m_mutex;
};

}  // namespace tolm

#endif
