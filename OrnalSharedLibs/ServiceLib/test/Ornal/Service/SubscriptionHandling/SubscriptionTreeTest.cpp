/*
 * Checks the tree that files subscriptions by service, resource and element and keeps track of the
 * websocket each belongs to. Subscriptions are created straight from requests and added without a
 * manager, so the tests see what the tree itself accepts, finds and removes. Table-driven steps
 * add, unsubscribe and close, then compare the counts of subscriptions, nodes and websockets.
 * Other tests look at the groups a change collects, the element subscriptions of one websocket,
 * and the removal of a single object.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionTree.h"

#include "Ornal/Command/HttpRequest.h"
#include "SubscriptionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace ornal_service_test {
namespace {

using Ornal::Command::WebSocketRequestObject;
using Ornal::Net::WebSocketProxy;
using Ornal::Service::SubscriptionList;
using Ornal::Service::SubscriptionObject;
using Ornal::Service::SubscriptionObjectPtr;
using Ornal::Service::SubscriptionTree;

const std::string E1 = uuid(1);
const std::string E2 = uuid(2);

// Supplies two connected proxies, chosen by index 0 or 1, and an empty tree. The tree is declared
// last, so it is destroyed first, while the proxies its subscriptions were made with still exist.
class SubscriptionTreeTest : public ::testing::Test {
protected:
    SubscriptionTreeTest() : manager(new Ornal::Net::WebsocketConnectionManager), server(manager) {
        clients.push_back(server.connect(&proxies[0]));
        clients.push_back(server.connect(&proxies[1]));
    }

    static WebSocketRequestObject request(const std::string& type, const std::string& event) {
        return WebSocketRequestObject("{\"type\":\"" + type + "\",\"event\":\"" + event + "\"}");
    }

    // Returns the tree's answer: false means the path was refused and nothing was filed.
    bool add(int ws, const std::string& event) {
        const WebSocketRequestObject subscribe = request("subscribe", event);
        SubscriptionObjectPtr subscription = SubscriptionObject::Create(proxies[ws], subscribe);
        return tree.add(proxies[ws], subscribe, subscription);
    }

    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager;
    WebsocketServer server;
    std::vector<std::unique_ptr<Client>> clients;
    WebSocketProxy proxies[2] = {WebSocketProxy(nullptr, nullptr), WebSocketProxy(nullptr, nullptr)};
    SubscriptionTree tree;
};

struct Step {
    char op;  // 'a' add, 'u' unsubscribe, 'c' close
    int ws;
    std::string event;
    unsigned expected;  // 'a': 1 when filed; 'u', 'c': subscriptions removed
};

// The last four numbers describe the tree after all steps: subscriptions in total, those of
// proxies[0], nodes, and websockets that still hold a subscription.
struct TreeCase {
    const char* name;
    std::vector<Step> steps;
    unsigned total;
    unsigned perFirst;
    std::size_t nodes;
    std::size_t websockets;
};

// An element subscription needs three nodes, one each for service, resource and element; the root
// is not counted. In the close case websocket 0 holds r/E1 and q/E2 and websocket 1 holds /svc/q.
// Closing 0 removes two subscriptions and prunes r and both elements, so the nodes svc and q
// remain with one subscription.
TEST_F(SubscriptionTreeTest, AddRemoveAndCloseKeepCountsNodesAndEntriesInStep) {
    const std::vector<TreeCase> cases = {
        {"two queries of one element form two groups of one node; unsubscribe takes both and prunes",
         {{'a', 0, "/svc/r/" + E1, 1}, {'a', 0, "/svc/r/" + E1 + "?$fields=name", 1}, {'u', 0, "/svc/r/" + E1, 2}},
         0, 0, 0, 0},
        {"two websockets share a group; one unsubscribe leaves the other",
         {{'a', 0, "/svc/r/" + E1, 1}, {'a', 1, "/svc/r/" + E1, 1}, {'u', 0, "/svc/r/" + E1, 1}},
         1, 0, 3, 1},
        {"unsubscribing one fragment keeps the node for the other, so a close finds it",
         {{'a', 0, "/svc/r/" + E1 + "#t1", 1},
          {'a', 0, "/svc/r/" + E1 + "#t2", 1},
          {'a', 0, "/svc/r#t1", 1},
          {'u', 0, "/svc/r/" + E1 + "#t1", 1},
          {'c', 0, "", 2}},
         0, 0, 0, 0},
        {"a close prunes what only that websocket held",
         {{'a', 0, "/svc/r/" + E1, 1}, {'a', 0, "/svc/q/" + E2, 1}, {'a', 1, "/svc/q", 1}, {'c', 0, "", 2}},
         1, 0, 2, 1},
        {"unsubscribe of another websocket's subscription removes nothing",
         {{'a', 0, "/svc/r/" + E1, 1}, {'u', 1, "/svc/r/" + E1, 0}},
         1, 1, 3, 1},
        {"a path that ends at no node level is refused and leaves no node",
         {{'a', 0, "/svc/r/$spec", 0}, {'a', 0, "/svc/$id", 0}},
         0, 0, 0, 0},
        {"service and root subscriptions",
         {{'a', 0, "/", 1}, {'a', 0, "/svc", 1}, {'a', 1, "/svc", 1}, {'u', 0, "/svc", 1}},
         2, 1, 1, 2},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string(1, step.op) + " " + step.event);
            // New for every step, so its size is what that step alone removed.
            SubscriptionList removed;
            switch (step.op) {
                case 'a':
                    EXPECT_EQ(step.expected == 1, add(step.ws, step.event));
                    break;
                case 'u':
                    // Goes by path and fragment and ignores the query: unsubscribing the plain
                    // element also takes the one with $fields, but #t1 leaves #t2 in place.
                    tree.remove(proxies[step.ws], request("unsubscribe", step.event), removed);
                    EXPECT_EQ(step.expected, removed.size());
                    break;
                case 'c':
                    // Without a request, this overload takes everything the websocket holds, as a
                    // close does.
                    tree.remove(proxies[step.ws], removed);
                    EXPECT_EQ(step.expected, removed.size());
                    break;
            }
        }
        EXPECT_EQ(c.total, tree.getSubscriptionCount());
        EXPECT_EQ(c.perFirst, tree.getSubscriptionCountPerWebsocket(proxies[0]));
        EXPECT_EQ(c.nodes, tree.getNodeCount());
        EXPECT_EQ(c.websockets, tree.getWebsocketCount());
        // All cases share one tree, so it is emptied here. The assertions that follow end the test
        // on a leftover, which would falsify the counts of later cases.
        for (WebSocketProxy& proxy : proxies) {
            SubscriptionList rest;
            tree.remove(proxy, rest);
        }
        ASSERT_EQ(0u, tree.getSubscriptionCount());
        ASSERT_EQ(0u, tree.getNodeCount());
    }
}

// A change is looked up at its own node and one level up, not further: for the element E1 that is
// its two groups and /svc/r, but neither /svc nor the sibling E2.
TEST_F(SubscriptionTreeTest, ChangeCollectsTheGroupsOfItsNodeAndItsParent) {
    for (const std::string& event : {std::string("/"), std::string("/svc"), std::string("/svc/r"),
                                     "/svc/r/" + E1, "/svc/r/" + E1 + "?$fields=name", "/svc/r/" + E2,
                                     std::string("/other/r")}) {
        ASSERT_TRUE(add(0, event)) << event;
    }
    struct SearchCase {
        std::string change;
        std::set<std::string> groups;
    };
    const std::vector<SearchCase> cases = {
        {"/svc/r/" + E1, {"/svc/r", "/svc/r/" + E1, "/svc/r/" + E1 + "?$fields=name"}},
        {"/svc/r", {"/svc", "/svc/r"}},
        {"/svc", {"/", "/svc"}},
        {"/nothing/r", {}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.change);
        std::vector<SubscriptionList> groups;
        // Also true for a path the tree does not know; the empty list of groups says that nobody
        // is concerned.
        EXPECT_TRUE(tree.searchSubscriptions(Ornal::Command::HttpRequest::REQUEST_POST,
                                             Ornal::Command::RequestBase(c.change), groups));
        std::set<std::string> keys;
        for (const SubscriptionList& group : groups) {
            ASSERT_FALSE(group.empty());
            // The first entry stands for its group, since subscriptions are grouped by path and
            // query. An empty group would have no first entry, hence the assertion before it.
            keys.insert(group.front()->getUri().getPathAndQuery());
        }
        EXPECT_EQ(c.groups, keys);
    }
}

// Of the four subscriptions two qualify: the third belongs to the other websocket and the fourth
// is for the resource itself, not an element. The fragment of the first does not keep it out.
TEST_F(SubscriptionTreeTest, ElementSubscriptionsOfAResourceAreListedPerWebsocket) {
    ASSERT_TRUE(add(0, "/svc/r/" + E1 + "#t"));
    ASSERT_TRUE(add(0, "/svc/r/" + E2));
    ASSERT_TRUE(add(1, "/svc/r/" + E2));
    ASSERT_TRUE(add(0, "/svc/r"));
    SubscriptionList found;
    EXPECT_TRUE(tree.getElementSubscriptionsPerWebsocket(Ornal::Command::UrlPath("/svc/r"), proxies[0], found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("/svc/r/" + E1 + "#t", found[0]->getUri().toString());
    EXPECT_EQ("/svc/r/" + E2, found[1]->getUri().toString());
    // The path has to be a resource, so an element path is refused. The list still holds the two
    // earlier results at this point and must come back empty, not merely unchanged.
    EXPECT_FALSE(
        tree.getElementSubscriptionsPerWebsocket(Ornal::Command::UrlPath("/svc/r/" + E1), proxies[0], found));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(tree.getElementSubscriptionsPerWebsocket(Ornal::Command::UrlPath("/none/r"), proxies[0], found));
}

// Unlike an unsubscribe, which takes all queries of the path, removeObject takes exactly the given
// object. The second call returns false because it is no longer filed.
TEST_F(SubscriptionTreeTest, RemovingOneObjectLeavesTheOtherQueriesOfThePath) {
    const WebSocketRequestObject plain = request("subscribe", "/svc/r/" + E1);
    const WebSocketRequestObject fields = request("subscribe", "/svc/r/" + E1 + "?$fields=name");
    SubscriptionObjectPtr first = SubscriptionObject::Create(proxies[0], plain);
    SubscriptionObjectPtr second = SubscriptionObject::Create(proxies[0], fields);
    ASSERT_TRUE(tree.add(proxies[0], plain, first));
    ASSERT_TRUE(tree.add(proxies[0], fields, second));
    EXPECT_TRUE(tree.removeObject(second));
    EXPECT_FALSE(tree.removeObject(second));
    EXPECT_EQ(1u, tree.getSubscriptionCountPerWebsocket(proxies[0]));
    SubscriptionList removed;
    tree.remove(proxies[0], removed);
    ASSERT_EQ(1u, removed.size());
    // Compares pointers, so what is left must be the very object that was added, not an equal one.
    EXPECT_EQ(first.get(), removed.front().get());
}

}  // namespace
}  // namespace ornal_service_test
