#ifndef ORNAL_SERVICE_SUBSCRIPTIONTREE_H
#define ORNAL_SERVICE_SUBSCRIPTIONTREE_H

// All subscriptions of a process filed under the URL path of their event:
// root, service, resource, element. A node holds the subscriptions whose path
// ends there, grouped by path and query, so that subscriptions asking for the
// same data form one group. Beside the tree, a map per WebSocket of the nodes
// holding its subscriptions and their number, for the per-WebSocket limit and
// the removal of a closed WebSocket's subscriptions.
//
// Nodes that lose their last subscription and child are pruned, and a
// WebSocket's entry lists a node only while it still has subscriptions
// there. Locks: the tree's m_mutex (recursive) for every operation, then a
// list's m_mutex; a list never calls back into the tree. Output lists hold
// shared pointers that stay valid after the locks are released.

#include "Ornal/Command/RequestBase.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Net/WebSocketProxy.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

using SubscriptionList = std::vector<SubscriptionObjectPtr>;

class GroupedSubscriptionList {
public:
    bool addSubscription(const SubscriptionObjectPtr& subscription);
    // The WebSocket's subscriptions with the path and fragment of path's URI
    // (the query is not compared).
    bool removeSubscription(const Net::WebSocketProxy& websocket, const Command::UrlPath& path, SubscriptionList& out);
    bool removeByWebsocket(const Net::WebSocketProxy& websocket, SubscriptionList& out);
    // Exactly this object.
    bool removeObject(const SubscriptionObject* subscription, SubscriptionList& out);
    void getGroupedList(std::vector<SubscriptionList>& out) const;
    bool existsSubscriptionForWebsocket(const Net::WebSocketProxy& websocket) const;
    bool isEmpty() const;
    void clear();

private:
    template <class Match>
    bool removeMatching(Match match, SubscriptionList& out);

    std::map<std::string, SubscriptionList> m_groups;
    mutable Poco::Mutex m_mutex;
};

class SubscriptionTreeNode {
public:
    using NodePtr = Poco::SharedPtr<SubscriptionTreeNode>;

    explicit SubscriptionTreeNode(Command::UrlPath::Characteristic level);

    bool addChild(const Net::WebSocketProxy& websocket, const Command::WebSocketRequestObject& request,
                  SubscriptionObjectPtr& subscription, NodePtr& found);
    bool removeChild(const Net::WebSocketProxy& websocket, const Command::UrlPath& path, NodePtr& found,
                     SubscriptionList& out);
    bool removeObjectAt(const Command::UrlPath& path, const SubscriptionObject* subscription, NodePtr& found,
                        SubscriptionList& out);
    bool searchSubscriptions(const SubscriptionTreeNode* parent, int type, const Command::RequestBase& request,
                             std::vector<SubscriptionList>& out) const;
    bool searchElementSubscriptionsPerWebsocketPerResource(const Command::UrlPath& path,
                                                           const Net::WebSocketProxy& websocket,
                                                           SubscriptionList& out) const;
    SubscriptionList getNodeSubscriptionsPerWebsocket(const Net::WebSocketProxy& websocket) const;
    std::map<std::string, NodePtr> getChildNodeList() const { return m_children; }
    static void getNextTreeLevel(Command::UrlPath::Characteristic level, const Command::UrlPath& path,
                                 Command::UrlPath::Characteristic& next, std::string& key);
    bool removeByWebsocket(const Net::WebSocketProxy& websocket, SubscriptionList& out);
    bool hasSubscriptionsForWebsocket(const Net::WebSocketProxy& websocket) const;
    // Drops children that became empty, depth first.
    void prune();
    bool isEmpty() const;
    void clear();
    Command::UrlPath::Characteristic getLevel() const { return m_level; }

private:
    // Walks down the path to its node, applies atNode to that node's list
    // and prunes the children that became empty on the way back.
    template <class AtNode>
    bool removeAlong(const Command::UrlPath& path, NodePtr& found, AtNode atNode);

    std::map<std::string, NodePtr> m_children;
    Command::UrlPath::Characteristic m_level;
    GroupedSubscriptionList m_groupedList;
};

class SubscriptionTree {
public:
    struct WebsocketSubscriptionMapEntry {
        std::vector<SubscriptionTreeNode::NodePtr> nodes;
        std::uint32_t subscriptionCount = 0;
    };

    SubscriptionTree();
    ~SubscriptionTree();

    bool add(const Net::WebSocketProxy& websocket, const Command::WebSocketRequestObject& request,
             SubscriptionObjectPtr& subscription);
    bool remove(const Net::WebSocketProxy& websocket, const Command::WebSocketRequestObject& request,
                SubscriptionList& out);
    bool remove(const Net::WebSocketProxy& websocket, const Command::UrlPath& path, SubscriptionList& out);
    bool remove(const Net::WebSocketProxy& websocket, SubscriptionList& out);
    // Exactly this object, filed under its own request's path.
    bool removeObject(const SubscriptionObjectPtr& subscription);
    bool searchSubscriptions(int type, const Command::RequestBase& request, std::vector<SubscriptionList>& out) const;
    bool getElementSubscriptionsPerWebsocket(const Command::UrlPath& resource, const Net::WebSocketProxy& websocket,
                                             SubscriptionList& out) const;
    std::uint32_t getSubscriptionCount() const;
    std::uint32_t getSubscriptionCountPerWebsocket(const Net::WebSocketProxy& websocket) const;
    // The subscriptions of every WebSocket whose socket object is one of these.
    std::uint32_t getSubscriptionCountPerWebsockets(const std::set<const void*>& sockets) const;
    // The first of the WebSocket's subscriptions for which equal is true, or
    // an empty pointer.
    SubscriptionObjectPtr findSubscription(const Net::WebSocketProxy& websocket,
                                           const std::function<bool(const SubscriptionObject&)>& equal) const;
    // Nodes of the tree below the root, for diagnosis and tests.
    std::size_t getNodeCount() const;
    std::size_t getWebsocketCount() const;
    void clear();

private:
    std::uint32_t addToWebsocketMap(const Net::WebSocketProxy& websocket, const SubscriptionTreeNode::NodePtr& node);
    void removeFromWebsocketMap(const Net::WebSocketProxy& websocket, const SubscriptionTreeNode::NodePtr& node,
                                std::uint32_t count);

    SubscriptionTreeNode::NodePtr m_root;
    mutable Poco::Mutex m_mutex;
    std::map<Net::WebSocketProxy, WebsocketSubscriptionMapEntry> m_websocketMap;
};

}  // namespace Service
}  // namespace Ornal

#endif
