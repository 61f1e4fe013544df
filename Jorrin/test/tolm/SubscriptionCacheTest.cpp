// The paged subscription cache: whole lists out of pages, in page order,
// against the Tolm simulator over loopback; and the cache alone with paging
// that no page count can follow.

#include "tolm/SubscriptionCache.h"

#include "WebsocketTestSupport.h"

#include "tolmutil/JsonFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;
using test::ListCollector;
using L = tolmutil::ILogger::LogLevel;

// Each test publishes a resource of the simulator with the entry count and page limit passed to
// resource(), subscribes through a connected manager and reads the deliveries from a
// ListCollector. Deliveries arrive asynchronously, so a test waits for a delivery by number before
// it reads that index.
class PagedSubscriptionTest : public test::WebsocketFixture {
protected:
    // EXPECT is used because the ASSERT macros need a function returning void. A failed connect is
    // recorded as a failure, but the manager is still returned and the calling test goes on.
    std::shared_ptr<DefaultWebsocketManager2> connected() {
        auto manager = makeManager(config());
        EXPECT_TRUE(connect(manager));
        return manager;
    }
    // Waits for a delivery of count entries and returns its index.
    int waitForList(const ListCollector& lists, size_t count, int from = 0) {
        // waitFor() takes a number of deliveries, so index seen needs seen + 1 of them. Lists of
        // another size are skipped, and -1 means that no further delivery came. Callers check for
        // -1 before they cast the index to size_t. Passing the index after an earlier match as
        // from keeps old deliveries out of the search.
        for (int seen = from;; ++seen) {
            if (!lists.waitFor(seen + 1)) {
                return -1;
            }
            if (lists.list(static_cast<size_t>(seen))->size() == count) {
                return seen;
            }
        }
    }
    // A failed ASSERT leaves only this helper, not the calling test. It also ends the loop at the
    // first wrong entry, so a shifted list of 1000 gives one message instead of hundreds.
    static void expectIds(const tolmutil::JsonArray& list, int count) {
        ASSERT_EQ(list.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(list.getObject(static_cast<unsigned long>(i))->getString("id"), "e" + std::to_string(i))
                << "entry " << i;
        }
    }
};

TEST_F(PagedSubscriptionTest, APagedListIsDeliveredWholeInPageOrderAndFollowsItsTotal) {
    // 25 entries at 10 a page make three pages, at offsets 0, 10 and 20. The base subscription
    // brings the first one, so only the pages at 10 and 20 need subscriptions of their own.
    resource(items(25), "10");
    auto manager = connected();
    ListCollector lists;
    auto handle = manager->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "items"),
                                             lists.callback());
    const int whole = waitForList(lists, 25);
    ASSERT_GE(whole, 0);
    expectIds(*lists.list(static_cast<size_t>(whole)), 25);
    auto paging = lists.response(static_cast<size_t>(whole))->paging;
    ASSERT_TRUE(paging.isSet());
    // The joined list carries the offset and limit of the first page, although its 25 entries come
    // from three pages.
    EXPECT_EQ(paging->offset.getValue(), 0);
    EXPECT_EQ(paging->limit.getValue(), 10);
    auto subscriptions = wsWait(R"({"type": "subscribe"})", 4);
    EXPECT_EQ(subscriptions->size(), 4u) << "base, $limit=0 and two pages";

    // The list shrinks to 15: the page at offset 20 goes.
    for (int i = 15; i < 25; ++i) {
        // The entries go from e15 up, so the ones that stay are still e0 to e14 in order and
        // expectIds() holds for the shorter list. Each removal is a change of its own, and
        // waitForList() skips lists of sizes in between.
        sim.ok(R"({"cmd": "element_remove", "service": "demo", "resource": "items", "id": "e)" + std::to_string(i) +
               R"("})");
    }
    const int shrunk = waitForList(lists, 15, whole + 1);
    ASSERT_GE(shrunk, 0);
    expectIds(*lists.list(static_cast<size_t>(shrunk)), 15);
    auto gone = wsWait(R"({"type": "unsubscribe", "text~": "#"})");
    ASSERT_GE(gone->size(), 1u);

    // Ending the base subscription ends the cache's own ones too.
    handle->unsubscribe();
    // Four matches the subscriptions counted above: base, $limit=0 and the pages at 10 and 20.
    // Waiting for them first matters, because the simulator can only report an empty subscription
    // list once the messages have reached it.
    wsWait(R"({"type": "unsubscribe"})", 4);
    auto left = test::TolmSim::parse(sim.ok(R"({"cmd": "subscriptions"})"))->getArray("subscriptions");
    EXPECT_EQ(left->size(), 0u);
}

// The server pushes each page of a changed list on its own, so for a
// while the newest first page meets later pages of the list before the
// change. No such join is handed on: every delivery is the list before the
// change or the list after it, never one that misses or repeats an entry.
TEST_F(PagedSubscriptionTest, AChangeOfAPagedListIsDeliveredOnlyWhole) {
    // change is the simulator command that alters the list, after the ids of the whole list once
    // it has taken effect.
    struct Case {
        const char* name;
        std::string change;
        std::vector<std::string> after;
    };
    // The object is left open on purpose: each case appends the quoted id and the closing brace.
    const std::string remove = R"({"cmd": "element_remove", "service": "demo", "resource": "items", "id": )";
    const std::vector<Case> cases = {
        {"the first entry removed", remove + R"("e0"})", {"e1", "e2", "e3", "e4"}},
        {"an entry in the middle removed", remove + R"("e2"})", {"e0", "e1", "e3", "e4"}},
        {"an entry added", R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": )"
                           R"({"id": "e5", "n": 5}})",
         {"e0", "e1", "e2", "e3", "e4", "e5"}},
    };
    const std::vector<std::string> before = {"e0", "e1", "e2", "e3", "e4"};
    // Comparing the ids in order makes a missing, repeated or misplaced entry show up as a plain
    // inequality.
    auto ids = [](const tolmutil::JsonArray& list) {
        std::vector<std::string> out;
        for (unsigned long i = 0; i < list.size(); ++i) {
            out.push_back(list.getObject(i)->getString("id"));
        }
        return out;
    };
    // Every round publishes the five entries again and connects a new manager, so the change made
    // by one case is not part of the next one's starting list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five entries, two a page: three pages.
        resource(items(5), "2");
        auto manager = connected();
        ListCollector lists;
        auto handle = manager->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "items"),
                                                 lists.callback());
        const int whole = waitForList(lists, before.size());
        ASSERT_GE(whole, 0);
        sim.ok(c.change);
        int seen = whole + 1;
        // The old list may be delivered again any number of times before the new one. The loop
        // ends when the new list arrives, or fails the test when no further delivery comes. A
        // mixed list is only an EXPECT failure, so the loop goes on and reports later mixed ones
        // too.
        for (;; ++seen) {
            ASSERT_TRUE(lists.waitFor(seen + 1)) << "the list after the change never came";
            const std::vector<std::string> delivered = ids(*lists.list(static_cast<size_t>(seen)));
            if (delivered == c.after) {
                break;
            }
            EXPECT_EQ(delivered, before) << "delivery " << seen << " is neither list";
        }
        // Locals are destroyed in reverse order, which would end lists before manager. Resetting
        // both here releases the handle and then the manager while the collector behind the
        // callback still exists.
        handle.reset();
        manager.reset();
    }
}

// 1000 entries at 10 a page need offsets up to 990. Sorted as text, offset 100 comes before offset
// 20, so a join in key order would put e100 where e20 belongs. Fewer than eleven pages would not
// show the difference, as offsets 10 to 90 sort the same either way.
TEST_F(PagedSubscriptionTest, AThousandEntriesAtLimitTenComeInOffsetOrderNotKeyTextOrder) {
    resource(items(1000), "10");
    auto manager = connected();
    ListCollector lists;
    auto handle = manager->subscribeResource(std::make_shared<TolmResourceDescriptor>("demo", "items"),
                                             lists.callback());
    const int whole = waitForList(lists, 1000);
    ASSERT_GE(whole, 0);
    expectIds(*lists.list(static_cast<size_t>(whole)), 1000);
}

TEST_F(PagedSubscriptionTest, ASubscriberWithItsOwnLimitGetsEachPageAsItCame) {
    resource(items(25), "10");
    auto manager = connected();
    ListCollector lists;
    auto descriptor = std::make_shared<TolmResourceDescriptor>("demo", "items");
    // A limit set by the subscriber replaces the resource's 10 and asks for just that page. The
    // list is therefore expected with 5 of the 25 entries, and one subscribe message means neither
    // a $limit=0 query nor further pages were requested.
    descriptor->getQueryOptions().setPagingLimit(5L);
    auto handle = manager->subscribeResource(descriptor, lists.callback());
    ASSERT_TRUE(lists.waitFor(1));
    EXPECT_EQ(lists.list(0)->size(), 5u);
    EXPECT_EQ(lists.response(0)->paging->limit.getValue(), 5);
    EXPECT_EQ(wsWait(R"({"type": "subscribe"})")->size(), 1u);
}

// The cache alone: handles without a manager, a subscribe operation that
// records what it was asked for.
class SubscriptionCacheTest : public ::testing::Test {
protected:
    SubscriptionCacheTest() : logs(std::make_shared<test::LogCapture>()), cache(logs) {}

    // The key is what ties later updateSubscription() calls to this handle, so a test must use the
    // same text in both places. The default descriptor sets no paging limit of its own.
    std::shared_ptr<Subscription> handle(const std::string& key, std::shared_ptr<XObjectDescriptor> descriptor = nullptr) {
        if (!descriptor) {
            descriptor = std::make_shared<XObjectDescriptor>("demo", "items");
        }
        return std::make_shared<Subscription>(nullptr, descriptor, Subscription::RESOURCE, key, true);
    }
    // The entries are bare numbers without an id, and every list starts at 0 again. Pages built
    // from it repeat the same values and must still join: four lists of 10 are expected to give 40
    // entries.
    static std::shared_ptr<tolmutil::JsonArray> list(int count) {
        auto array = tolmutil::JsonFactory::createJsonArray();
        for (int i = 0; i < count; ++i) {
            array->pushInt(i);
        }
        return array;
    }
    // All four paging fields are set, whatever their values, so a 0 or a negative number reaches
    // the cache as a stated value and not as a missing field.
    static std::shared_ptr<SubscriptionResponse> response(long offset, long limit, long total, long totalPages) {
        auto result = std::make_shared<SubscriptionResponse>();
        PagingObject paging;
        paging.offset.setValue(offset);
        paging.limit.setValue(limit);
        paging.total.setValue(total);
        paging.totalPages.setValue(totalPages);
        result->paging.setValue(paging);
        return result;
    }
    // Stands in for the manager's subscribe call. Each success gets a key that ends in its running
    // number, so tests can write the keys down: the first query is "/demo/items/?$limit=0#1", a
    // following page "/demo/items/?$limit=10&$offset=10#2". The numbering rests on asked, so a
    // test that loops over cases has to clear it each round.
    SubscriptionCache::SubscribeOperation subscribe() {
        return [this](std::shared_ptr<XObjectDescriptor const> descriptor, Subscription::SubscriptionType type,
                      const tolmutil::Optional<std::chrono::milliseconds>&) -> std::shared_ptr<Subscription> {
            const auto& options = descriptor->getQueryOptions();
            // -1 stands for a descriptor without an offset, which is how the $limit=0 query shows
            // up in asked.
            const long offset = options.getPagingOffset(-1);
            // A refused offset returns before it is recorded, so it neither appears in asked nor
            // uses up a key number. The check for a negative failAtOffset keeps the setting
            // switched off by default.
            if (failAtOffset >= 0 && offset == failAtOffset) {
                return nullptr;
            }
            // Recorded before the key is built, so that the numbers start at 1.
            asked.push_back(offset);
            return std::make_shared<Subscription>(nullptr, descriptor, type,
                                                  "/demo/items/?$limit=" + std::to_string(options.getPagingLimit(-1)) +
                                                      (offset >= 0 ? "&$offset=" + std::to_string(offset) : "") +
                                                      "#" + std::to_string(asked.size()),
                                                  false);
        };
    }
    // Both vectors grow together, so delivered[i] and responses[i] belong to the same delivery as
    // long as a test does not clear just one of them.
    SubscriptionCache::CompletionOperation completion() {
        return [this](const std::string&, std::shared_ptr<tolmutil::JsonArray> data,
                      std::shared_ptr<SubscriptionResponse const> response) {
            delivered.push_back(data);
            responses.push_back(response);
        };
    }

    // logs has to stay declared before cache: members are initialised in declaration order, and
    // the constructor hands logs to cache.
    std::shared_ptr<test::LogCapture> logs;
    SubscriptionCache cache;
    std::vector<long> asked;
    long failAtOffset = -2;
    std::vector<std::shared_ptr<tolmutil::JsonArray>> delivered;
    std::vector<std::shared_ptr<SubscriptionResponse const>> responses;
};

TEST_F(SubscriptionCacheTest, PagingThatNoPageCountCanFollowIsDroppedWithAWarning) {
    struct Case {
        const char* name;
        long baseLimit;
        long total;
    };
    // baseLimit goes into the base page's paging, total into the $limit=0 answer. In the last row
    // a page holds one entry, so MAX_PAGES + 1 entries would need one page more than the cache
    // allows.
    const std::vector<Case> cases = {
        {"limit 0", 0, 25}, {"negative limit", -10, 25}, {"negative total", 10, -1},
        {"huge total", 10, 1L << 62}, {"too many pages", 1, SubscriptionCache::MAX_PAGES + 1}};
    for (const auto& c : cases) {
        // Without these resets a warning from the previous case would satisfy the check below, and
        // the $limit=0 query would get the key number 2 instead of the 1 used here.
        logs->clear();
        asked.clear();
        delivered.clear();
        auto base = handle("/demo/items/#base");
        cache.addBaseSubscription(base);
        // A base page that says it is paged: the $limit=0 subscription follows.
        cache.updateSubscription("/demo/items/#base", list(3), response(0, c.baseLimit, 30, 3), subscribe(),
                                 completion());
        ASSERT_EQ(asked.size(), 1u) << c.name;
        cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, c.total, 1), subscribe(),
                                 completion());
        EXPECT_TRUE(logs->has(L::Warning, "dropping update")) << c.name;
        EXPECT_EQ(asked.size(), 1u) << c.name << ": no page subscribed";
        EXPECT_TRUE(delivered.empty()) << c.name;
        // The next case registers the same key, which is refused while the old registration
        // stands.
        cache.removeBaseSubscription("/demo/items/#base");
    }
}

TEST_F(SubscriptionCacheTest, PagesOfALimitNearTheTopOfTheRangeAreFollowedWithoutOverflow) {
    // Two pages of 2^62: the second starts at 2^62, and the offset after it
    // would leave the 64-bit range.
    const long limit = 1L << 62;
    auto base = handle("/demo/items/#base");
    cache.addBaseSubscription(base);
    // LONG_MAX is 2^63 - 1 with a 64-bit long, so one page of 2^62 leaves 2^62 - 1 entries for a
    // second. Rounding the page count up by first adding limit - 1 to the total would overflow as
    // well.
    cache.updateSubscription("/demo/items/#base", list(3), response(0, limit, LONG_MAX, 2), subscribe(), completion());
    cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, LONG_MAX, 1), subscribe(),
                             completion());
    EXPECT_EQ(asked, (std::vector<long>{-1, limit}));
    cache.removeBaseSubscription("/demo/items/#base");
}

TEST_F(SubscriptionCacheTest, APageThatCannotBeSubscribedStopsTheRunAndALaterUpdateCompletesIt) {
    auto base = handle("/demo/items/#base");
    cache.addBaseSubscription(base);
    cache.updateSubscription("/demo/items/#base", list(10), response(0, 10, 40, 4), subscribe(), completion());
    // 40 entries at 10 a page need the offsets 10, 20 and 30. With 20 refused, 30 must not be
    // requested either, while the page at 10 stays registered under key number 2.
    failAtOffset = 20;
    cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, 40, 1), subscribe(), completion());
    EXPECT_TRUE(logs->has(L::Warning, "could not create paged subscription"));
    EXPECT_EQ(asked, (std::vector<long>{-1, 10}));
    EXPECT_TRUE(cache.isPagedSubscription("/demo/items/?$limit=10&$offset=10#2"));
    EXPECT_FALSE(cache.isPagedSubscription("/demo/items/#base"));
    failAtOffset = -2;
    // The same total again makes the cache fill the gap: 20 and 30 are requested, and 10 is not
    // requested a second time.
    cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, 40, 1), subscribe(), completion());
    EXPECT_EQ(asked, (std::vector<long>{-1, 10, 20, 30}));
    // Page 2 has offset 10 and key number 2, page 4 offset 30 and key number 4. The refused
    // attempt took no number, so the sequence has no hole.
    for (int page = 2; page <= 4; ++page) {
        auto key = "/demo/items/?$limit=10&$offset=" + std::to_string(page * 10 - 10) + "#" + std::to_string(page);
        // Page data without "paging" comes with a paging object without fields.
        auto pageResponse = std::make_shared<SubscriptionResponse>();
        pageResponse->paging.setValue(PagingObject());
        cache.updateSubscription(key, list(10), pageResponse, subscribe(), completion());
    }
    // Exactly one delivery means nothing was handed on while pages 3 or 4 still lacked data.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->size(), 40u);
    cache.removeBaseSubscription("/demo/items/#base");
    // Removing a key that is already gone is allowed and only leaves an info message.
    cache.removeBaseSubscription("/demo/items/#base");
    EXPECT_TRUE(logs->has(L::Info, ", because it does not exist"));
}

// Three pages of two, joined only when they are of one answer: each row
// gives the pages' lists and totals as they stand after the last update.
TEST_F(SubscriptionCacheTest, PagesAreJoinedOnlyWhenTheyAddUpToOneAnswer) {
    struct Page {
        std::vector<std::string> ids;
        long total;
    };
    struct Case {
        const char* name;
        std::vector<Page> pages;
        bool delivered;
    };
    // Each of the three refused rows breaks one thing. The second has totals of 4 and 5 side by
    // side. The third agrees on 5 but holds 2 + 2 + 0 = 4 entries. The fourth agrees on 5 and
    // holds 2 + 2 + 1 = 5, so only the repeated e2 gives it away.
    const std::vector<Case> cases = {
        {"one answer", {{{"e0", "e1"}, 5}, {{"e2", "e3"}, 5}, {{"e4"}, 5}}, true},
        // The first entry removed: the new first page meets the old second.
        {"a page of an older answer", {{{"e1", "e2"}, 4}, {{"e2", "e3"}, 5}, {{"e4"}, 5}}, false},
        {"fewer entries than the total", {{{"e1", "e2"}, 5}, {{"e3", "e4"}, 5}, {{}, 5}}, false},
        // One removed and one added: the totals agree, an id is on two pages.
        {"an id on two pages", {{{"e1", "e2"}, 5}, {{"e2", "e3"}, 5}, {{"e4"}, 5}}, false},
    };
    // Unlike list(), this gives every entry an id, which the check for an id on two pages needs.
    auto entries = [](const std::vector<std::string>& ids) {
        auto array = tolmutil::JsonFactory::createJsonArray();
        for (const std::string& id : ids) {
            auto object = tolmutil::JsonFactory::createJsonObject();
            object->setString("id", id);
            array->pushObject(object);
        }
        return array;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        delivered.clear();
        cache.addBaseSubscription(handle("/demo/items/#base"));
        cache.updateSubscription("/demo/items/#base", entries(c.pages[0].ids), response(0, 2, c.pages[0].total, 3),
                                 subscribe(), completion());
        cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, 5, 1), subscribe(), completion());
        // Five entries at 2 a page need three pages, so offsets 2 and 4 are requested after the
        // $limit=0 query.
        ASSERT_EQ(asked, (std::vector<long>{-1, 2, 4}));
        for (std::size_t page = 1; page < c.pages.size(); ++page) {
            const long offset = static_cast<long>(page) * 2;
            // The page at index 1 has offset 2 and key number 2, because number 1 belongs to the
            // $limit=0 query.
            cache.updateSubscription("/demo/items/?$limit=2&$offset=" + std::to_string(offset) + "#" +
                                         std::to_string(page + 1),
                                     entries(c.pages[page].ids), response(offset, 2, c.pages[page].total, 3),
                                     subscribe(), completion());
        }
        // Counted after the last page, so this also rules out a delivery made earlier from an
        // incomplete set of pages.
        EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u);
        cache.removeBaseSubscription("/demo/items/#base");
    }
}

// Whichever update completes a join, the delivered paging counts the
// pages joined: a subscriber can tell one page, one answer of the server,
// from pages the server pushed one by one, which may mix two answers
// although they pass the checks above.
TEST_F(SubscriptionCacheTest, ADeliveredListCountsThePagesItWasJoinedFrom) {
    auto base = handle("/demo/items/#base");
    cache.addBaseSubscription(base);
    cache.updateSubscription("/demo/items/#base", list(2), response(0, 2, 5, 3), subscribe(), completion());
    cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, 5, 1), subscribe(), completion());
    cache.updateSubscription("/demo/items/?$limit=2&$offset=2#2", list(2), response(2, 2, 5, 3), subscribe(),
                             completion());
    // This page completes the first join, 2 + 2 + 1 = 5 entries. Its own paging says offset 4 and
    // one page, so the values 0 and 3 expected below cannot simply be taken from the update that
    // completes the join.
    cache.updateSubscription("/demo/items/?$limit=2&$offset=4#3", list(1), response(4, 2, 5, 1), subscribe(),
                             completion());
    // The total again: the $limit=0 answer completes the join this time.
    cache.updateSubscription("/demo/items/?$limit=0#1", list(0), response(0, 0, 5, 1), subscribe(), completion());
    // One delivery comes from the last page and one from the repeated total: a complete set is
    // handed on again even when no page has changed.
    ASSERT_EQ(responses.size(), 2u);
    for (const auto& delivery : responses) {
        ASSERT_TRUE(delivery->paging.isSet());
        EXPECT_EQ(delivery->paging->totalPages.getValue(), 3);
        EXPECT_EQ(delivery->paging->offset.getValue(), 0);
    }
    cache.removeBaseSubscription("/demo/items/#base");
    // A list the server sends on one page passes as it came.
    responses.clear();
    cache.addBaseSubscription(handle("/demo/items/#one"));
    // Two entries at limit 2 fit on one page, so the base update is delivered without any further
    // subscription.
    cache.updateSubscription("/demo/items/#one", list(2), response(0, 2, 2, 1), subscribe(), completion());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]->paging->totalPages.getValue(), 1);
}

TEST_F(SubscriptionCacheTest, AnUnknownKeyIsDroppedAndADoubleRegistrationKeepsTheFirst) {
    // No subscription has been registered yet, so the update is dropped with a warning. The single
    // delivery counted at the end of the test confirms that it never reached the completion
    // operation.
    cache.updateSubscription("/x#1", list(1), response(0, 10, 1, 1), subscribe(), completion());
    EXPECT_TRUE(logs->has(L::Warning, "could not find a base or child subscription"));
    auto first = handle("/demo/items/#base");
    cache.addBaseSubscription(first);
    cache.addBaseSubscription(handle("/demo/items/#base"));
    EXPECT_TRUE(logs->has(L::Warning, ", because it already exist"));
    // A null handle is reported in the log and otherwise ignored; the registration made above
    // keeps working.
    cache.addBaseSubscription(nullptr);
    EXPECT_TRUE(logs->has(L::Warning, "cannot addBaseSubscription: null Subscription received"));
    // Unpaged: delivered at once.
    cache.updateSubscription("/demo/items/#base", list(3), response(0, 10, 3, 1), subscribe(), completion());
    ASSERT_EQ(delivered.size(), 1u);
    // Three entries under a limit of 10 are already the whole list, so not even the $limit=0 query
    // is sent.
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tolm
