/*
 * Stores subscriptions in a tree with the levels root, service, resource and element, so that a
 * change finds the interested ones by walking down its path. Each node keeps its own subscriptions
 * in groups that share path and query. SubscriptionTree adds a map from WebSocket to the nodes it
 * uses and the number of its subscriptions, which makes closing a connection and counting cheap.
 * Its m_mutex covers tree and map together, so each addition or removal must update the node first
 * and then the map. Nodes left empty by a removal are taken out.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionTree.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace Ornal {
namespace Service {

using Command::UrlPath;

// ---- GroupedSubscriptionList ----

bool GroupedSubscriptionList::addSubscription(const SubscriptionObjectPtr& subscription) {
    // A null pointer is refused here because its URI is needed for the group key.
    if (!subscription) {
        ORNAL_LOG_ERROR("SubscriptionObjectPtr is null, function: " << "addSubscription");
        return false;
    }
    Poco::Mutex::ScopedLock lock(m_mutex);
    // The key leaves out the fragment, so subscriptions that differ only in it share a group.
    // Nothing checks for duplicates: adding the same subscription twice stores it twice.
    m_groups[subscription->getUri().getPathAndQuery()].push_back(subscription);
    return true;
}

// Moves each subscription that the predicate accepts from its group to out, behind what out
// already holds. out then keeps the objects alive after they have left the tree. The predicate
// runs with m_mutex held.
template <class Match>
bool GroupedSubscriptionList::removeMatching(Match match, SubscriptionList& out) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    bool removed = false;
    for (auto group = m_groups.begin(); group != m_groups.end();) {
        SubscriptionList& members = group->second;
        for (auto it = members.begin(); it != members.end();) {
            if (*it && match(**it)) {
                out.push_back(*it);
                it = members.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        // Empty groups go at once, which is what lets isEmpty look only at the map of groups.
        group = members.empty() ? m_groups.erase(group) : std::next(group);
    }
    return removed;
}

// The query is not compared, so one call takes all of this WebSocket's subscriptions with the same
// path and fragment, whatever their filters.
bool GroupedSubscriptionList::removeSubscription(const Net::WebSocketProxy& websocket, const UrlPath& path,
                                                 SubscriptionList& out) {
    const Poco::URI& uri = path.getUri();
    return removeMatching(
        [&](const SubscriptionObject& s) {
            return s.getWebsocket() == websocket && s.getUri().getPath() == uri.getPath() &&
                   s.getUri().getFragment() == uri.getFragment();
        },
        out);
}

bool GroupedSubscriptionList::removeByWebsocket(const Net::WebSocketProxy& websocket, SubscriptionList& out) {
    return removeMatching([&](const SubscriptionObject& s) { return s.getWebsocket() == websocket; }, out);
}

// Compares addresses, so of two subscriptions with the same URI and WebSocket only the given one
// is removed.
bool GroupedSubscriptionList::removeObject(const SubscriptionObject* subscription, SubscriptionList& out) {
    return removeMatching([&](const SubscriptionObject& s) { return &s == subscription; }, out);
}

// Appends copies of the groups, so the caller can go through them without holding this list's
// lock.
void GroupedSubscriptionList::getGroupedList(std::vector<SubscriptionList>& out) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    for (const auto& group : m_groups) {
        out.push_back(group.second);
    }
}

bool GroupedSubscriptionList::existsSubscriptionForWebsocket(const Net::WebSocketProxy& websocket) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    for (const auto& group : m_groups) {
        for (const SubscriptionObjectPtr& subscription : group.second) {
            if (subscription && subscription->getWebsocket() == websocket) {
                return true;
            }
        }
    }
    return false;
}

bool GroupedSubscriptionList::isEmpty() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_groups.empty();
}

void GroupedSubscriptionList::clear() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_groups.clear();
}

// ---- SubscriptionTreeNode ----

SubscriptionTreeNode::SubscriptionTreeNode(UrlPath::Characteristic level) : m_level(level) {}

// Gives the level below the given one and the part of the path that names the child there. From
// ROOT that is SERVICE with the service name. ELEMENT has nothing below it and yields INVALID with
// an empty key.
void SubscriptionTreeNode::getNextTreeLevel(UrlPath::Characteristic level, const UrlPath& path,
                                            UrlPath::Characteristic& next, std::string& key) {
    switch (level) {
        case UrlPath::ROOT:
            next = UrlPath::SERVICE;
            key = path.getService();
            break;
        case UrlPath::SERVICE:
            next = UrlPath::RESOURCE;
            key = path.getResource();
            break;
        case UrlPath::RESOURCE:
            next = UrlPath::ELEMENT;
            key = path.getElement();
            break;
        default:
            next = UrlPath::INVALID;
            key.clear();
            break;
    }
}

// Walks down the path and creates missing nodes until the level fits. For a resource path the root
// creates the service node, that one creates the resource node, and the subscription is stored
// there. found is then the node that holds it, which the caller needs for its WebSocket map.
bool SubscriptionTreeNode::addChild(const Net::WebSocketProxy& websocket,
                                    const Command::WebSocketRequestObject& request,
                                    SubscriptionObjectPtr& subscription, NodePtr& found) {
    const UrlPath& path = request.getUrlPath();
    const UrlPath::Characteristic characteristic = path.getCharacteristic();
    if (characteristic == UrlPath::INVALID) {
        ORNAL_LOG_ERROR("invalid characteristic in url path");
        return false;
    }
    if (characteristic == m_level) {
        ORNAL_LOG_TRACE("add subscription to tree");
        return m_groupedList.addSubscription(subscription);
    }
    UrlPath::Characteristic next;
    std::string key;
    getNextTreeLevel(m_level, path, next, key);
    // Has to be tested before m_children is indexed, since the index operator would create an
    // entry under the empty key.
    if (next == UrlPath::INVALID) {
        ORNAL_LOG_ERROR("cannot get next level in function: " << "addChild");
        return false;
    }
    NodePtr& child = m_children[key];
    if (!child) {
        child = new SubscriptionTreeNode(next);
    }
    found = child;
    // Keep a copy: the recursive call may replace found.
    NodePtr keep = child;
    const bool added = keep->addChild(websocket, request, subscription, found);
    // The check is made at each level on the way back up, so a chain of new nodes disappears from
    // the bottom. Nodes that hold other subscriptions or children stay.
    if (!added && keep->isEmpty()) {
        // A path that ends at no node level leaves nothing behind.
        m_children.erase(key);
    }
    return added;
}

// Runs atNode on the list of the node that the path ends at, and returns its result. No node is
// created on the way: a missing child ends the walk with false.
template <class AtNode>
bool SubscriptionTreeNode::removeAlong(const UrlPath& path, NodePtr& found, AtNode atNode) {
    if (path.getCharacteristic() == m_level) {
        return atNode(m_groupedList);
    }
    UrlPath::Characteristic next;
    std::string key;
    getNextTreeLevel(m_level, path, next, key);
    const auto child = m_children.find(key);
    if (next == UrlPath::INVALID || child == m_children.end()) {
        return false;
    }
    found = child->second;
    // Keeps the child alive through its own call and the check below, whatever the recursion does
    // to found.
    NodePtr keep = child->second;
    const bool result = keep->removeAlong(path, found, atNode);
    if (keep->isEmpty()) {
        // The node leaves the tree here, but found still holds it, so the caller can go on using
        // it for the WebSocket map.
        m_children.erase(key);
    }
    return result;
}

bool SubscriptionTreeNode::removeChild(const Net::WebSocketProxy& websocket, const UrlPath& path, NodePtr& found,
                                       SubscriptionList& out) {
    return removeAlong(path, found, [&](GroupedSubscriptionList& list) {
        return list.removeSubscription(websocket, path, out);
    });
}

bool SubscriptionTreeNode::removeObjectAt(const UrlPath& path, const SubscriptionObject* subscription, NodePtr& found,
                                          SubscriptionList& out) {
    return removeAlong(path, found,
                       [&](GroupedSubscriptionList& list) { return list.removeObject(subscription, out); });
}

// Collects candidates without filtering them. The result is true even if nothing was found, so the
// caller has to look at out.
bool SubscriptionTreeNode::searchSubscriptions(const SubscriptionTreeNode* /*parent*/, int type,
                                               const Command::RequestBase& request,
                                               std::vector<SubscriptionList>& out) const {
    const UrlPath& path = request.getUrlPath();
    const UrlPath::Characteristic characteristic = path.getCharacteristic();
    UrlPath::Characteristic next;
    std::string key;
    getNextTreeLevel(m_level, path, next, key);
    NodePtr child;
    if (!m_children.empty()) {
        const auto found = m_children.find(key);
        if (found != m_children.end()) {
            child = found->second;
        }
    }
    // Takes the node the path ends at and the one directly above it. For a change to an element
    // these are the element and its resource; the service and the root are passed without being
    // collected.
    if (characteristic == m_level || characteristic == next) {
        m_groupedList.getGroupedList(out);
    }
    if (child) {
        return child->searchSubscriptions(this, type, request, out);
    }
    return true;
}

// Gathers what one WebSocket has subscribed to on the elements below a resource. It has to start
// at the root with a resource path. out is cleared first, so it is empty after a failure, and it
// may also be empty on success if the WebSocket has none there.
bool SubscriptionTreeNode::searchElementSubscriptionsPerWebsocketPerResource(const UrlPath& path,
                                                                             const Net::WebSocketProxy& websocket,
                                                                             SubscriptionList& out) const {
    out.clear();
    if (m_level != UrlPath::ROOT) {
        ORNAL_LOG_ERROR("Wrong entry level to get element subscriptions per websocket per resource");
        return false;
    }
    if (path.getCharacteristic() != UrlPath::RESOURCE) {
        ORNAL_LOG_ERROR("Wrong URL characteristic to get elem subscriptions per websocket per resource ");
        return false;
    }
    const auto service = m_children.find(path.getService());
    if (service == m_children.end()) {
        ORNAL_LOG_ERROR("searchElementSubscriptionsPerWebsocketPerResource" << " no service found");
        return false;
    }
    // A level is skipped by hand here: the service node's children are the resources, and their
    // children in turn are the elements.
    const std::map<std::string, NodePtr> resources = service->second->getChildNodeList();
    const auto resource = resources.find(path.getResource());
    if (resource == resources.end()) {
        ORNAL_LOG_ERROR("searchElementSubscriptionsPerWebsocketPerResource" << " no resource found");
        return false;
    }
    for (const auto& element : resource->second->getChildNodeList()) {
        const SubscriptionList subscriptions = element.second->getNodeSubscriptionsPerWebsocket(websocket);
        out.insert(out.end(), subscriptions.begin(), subscriptions.end());
    }
    return true;
}

// Leaves out null entries, so the pointers in the result can be used without a test.
SubscriptionList SubscriptionTreeNode::getNodeSubscriptionsPerWebsocket(const Net::WebSocketProxy& websocket) const {
    std::vector<SubscriptionList> groups;
    m_groupedList.getGroupedList(groups);
    SubscriptionList result;
    for (const SubscriptionList& group : groups) {
        for (const SubscriptionObjectPtr& subscription : group) {
            if (subscription && subscription->getWebsocket() == websocket) {
                result.push_back(subscription);
            }
        }
    }
    return result;
}

bool SubscriptionTreeNode::removeByWebsocket(const Net::WebSocketProxy& websocket, SubscriptionList& out) {
    return m_groupedList.removeByWebsocket(websocket, out);
}

bool SubscriptionTreeNode::hasSubscriptionsForWebsocket(const Net::WebSocketProxy& websocket) const {
    return m_groupedList.existsSubscriptionForWebsocket(websocket);
}

// Children are pruned before they are tested, so one pass removes a whole empty chain: the element
// goes first, which empties the resource, which in turn empties the service.
void SubscriptionTreeNode::prune() {
    for (auto child = m_children.begin(); child != m_children.end();) {
        child->second->prune();
        child = child->second->isEmpty() ? m_children.erase(child) : std::next(child);
    }
}

// A node without subscriptions of its own still counts as used while it has children, because they
// are reached through it.
bool SubscriptionTreeNode::isEmpty() const {
    return m_children.empty() && m_groupedList.isEmpty();
}

void SubscriptionTreeNode::clear() {
    m_children.clear();
    m_groupedList.clear();
}

namespace {

// The given node itself is not counted. A single element subscription gives 3, for its service,
// resource and element nodes, and an empty tree gives 0.
std::size_t countNodes(const SubscriptionTreeNode& node) {
    std::size_t count = 0;
    for (const auto& child : node.getChildNodeList()) {
        count += 1 + countNodes(*child.second);
    }
    return count;
}

}  // namespace

// ---- SubscriptionTree ----

SubscriptionTree::SubscriptionTree() : m_root(new SubscriptionTreeNode(UrlPath::ROOT)) {}

SubscriptionTree::~SubscriptionTree() {
    ORNAL_LOG_TRACE("dtor Subscription tree");
}

bool SubscriptionTree::add(const Net::WebSocketProxy& websocket, const Command::WebSocketRequestObject& request,
                           SubscriptionObjectPtr& subscription) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Starts at the root because a subscription to the root path is stored there and no child
    // replaces the pointer.
    SubscriptionTreeNode::NodePtr found = m_root;
    const bool result = m_root->addChild(websocket, request, subscription, found);
    if (result) {
        if (found) {
            // Still under the same lock, so no other thread sees the subscription in the tree
            // without its entry in the map.
            addToWebsocketMap(websocket, found);
        } else {
            ORNAL_LOG_ERROR("Missing node pointer after adding subscription!");
        }
    }
    return result;
}

bool SubscriptionTree::remove(const Net::WebSocketProxy& websocket, const Command::WebSocketRequestObject& request,
                              SubscriptionList& out) {
    return remove(websocket, request.getUrlPath(), out);
}

bool SubscriptionTree::remove(const Net::WebSocketProxy& websocket, const UrlPath& path, SubscriptionList& out) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    SubscriptionTreeNode::NodePtr found = m_root;
    // out may already hold entries from earlier calls, so only the growth is counted: from 2 to 5
    // means 3 were removed.
    const std::size_t before = out.size();
    const bool result = m_root->removeChild(websocket, path, found, out);
    if (result) {
        if (found) {
            removeFromWebsocketMap(websocket, found, static_cast<std::uint32_t>(out.size() - before));
        } else {
            ORNAL_LOG_ERROR("Missing node pointer after removing subscription!");
        }
    }
    return result;
}

// The URL path leads to the node and the address picks the subscription on it. The parameter keeps
// the object alive, so the local list of removed ones may be dropped.
bool SubscriptionTree::removeObject(const SubscriptionObjectPtr& subscription) {
    if (!subscription) {
        return false;
    }
    Poco::Mutex::ScopedLock lock(m_mutex);
    SubscriptionTreeNode::NodePtr found = m_root;
    SubscriptionList removed;
    if (!m_root->removeObjectAt(subscription->getUrlPath(), subscription.get(), found, removed)) {
        return false;
    }
    removeFromWebsocketMap(subscription->getWebsocket(), found, static_cast<std::uint32_t>(removed.size()));
    return true;
}

// Goes only to the nodes listed for this WebSocket instead of through the whole tree. The
// subscriptions removed are appended to out.
bool SubscriptionTree::remove(const Net::WebSocketProxy& websocket, SubscriptionList& out) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const auto entry = m_websocketMap.find(websocket);
    if (entry == m_websocketMap.end()) {
        ORNAL_LOG_DEBUG("Websocket not found in websocket map!");
        return false;
    }
    bool result = false;
    for (SubscriptionTreeNode::NodePtr node : entry->second.nodes) {
        // The call stands on the left so that it runs for each node; the other way round, the
        // first success would skip the rest.
        result = node->removeByWebsocket(websocket, out) || result;
    }
    // Must wait until the loop is done, because the loop runs over the node list inside this
    // entry.
    m_websocketMap.erase(entry);
    // Nodes that held only this WebSocket's subscriptions go with them.
    m_root->prune();
    return result;
}

bool SubscriptionTree::searchSubscriptions(int type, const Command::RequestBase& request,
                                           std::vector<SubscriptionList>& out) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_root->searchSubscriptions(nullptr, type, request, out);
}

bool SubscriptionTree::getElementSubscriptionsPerWebsocket(const UrlPath& resource,
                                                           const Net::WebSocketProxy& websocket,
                                                           SubscriptionList& out) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_root->searchElementSubscriptionsPerWebsocketPerResource(resource, websocket, out);
}

// Adds up the counters in the map and does not visit the tree, so it depends on each addition and
// removal keeping them right.
std::uint32_t SubscriptionTree::getSubscriptionCount() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    std::uint32_t count = 0;
    for (const auto& entry : m_websocketMap) {
        count += entry.second.subscriptionCount;
    }
    return count;
}

std::uint32_t SubscriptionTree::getSubscriptionCountPerWebsocket(const Net::WebSocketProxy& websocket) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const auto entry = m_websocketMap.find(websocket);
    return entry == m_websocketMap.end() ? 0 : entry->second.subscriptionCount;
}

// The set holds addresses of socket objects, which are only compared and not dereferenced.
std::uint32_t SubscriptionTree::getSubscriptionCountPerWebsockets(const std::set<const void*>& sockets) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    std::uint32_t count = 0;
    for (const auto& entry : m_websocketMap) {
        if (sockets.count(entry.first.socket().get()) != 0) {
            count += entry.second.subscriptionCount;
        }
    }
    return count;
}

// equal is called with m_mutex held, so it should be short and must not wait for a thread that
// needs the tree. The first hit wins, in the order in which the nodes were listed, and a null
// pointer means there was none.
SubscriptionObjectPtr SubscriptionTree::findSubscription(
    const Net::WebSocketProxy& websocket, const std::function<bool(const SubscriptionObject&)>& equal) const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const auto entry = m_websocketMap.find(websocket);
    if (entry == m_websocketMap.end()) {
        return SubscriptionObjectPtr();
    }
    std::set<const SubscriptionTreeNode*> seen;
    for (const SubscriptionTreeNode::NodePtr& node : entry->second.nodes) {
        // Null nodes and nodes already visited are passed over, so no subscription is offered
        // twice through a repeated node.
        if (!node || !seen.insert(node.get()).second) {
            continue;
        }
        for (const SubscriptionObjectPtr& subscription : node->getNodeSubscriptionsPerWebsocket(websocket)) {
            if (equal(*subscription)) {
                return subscription;
            }
        }
    }
    return SubscriptionObjectPtr();
}

std::size_t SubscriptionTree::getNodeCount() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return countNodes(*m_root);
}

std::size_t SubscriptionTree::getWebsocketCount() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_websocketMap.size();
}

void SubscriptionTree::clear() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_root->clear();
}

// A node is listed once however many subscriptions it holds, while the counter grows with each:
// two on the same node give one node and a count of 2. The caller holds m_mutex.
std::uint32_t SubscriptionTree::addToWebsocketMap(const Net::WebSocketProxy& websocket,
                                                  const SubscriptionTreeNode::NodePtr& node) {
    WebsocketSubscriptionMapEntry& entry = m_websocketMap[websocket];
    if (std::find(entry.nodes.begin(), entry.nodes.end(), node) == entry.nodes.end()) {
        entry.nodes.push_back(node);
    }
    return ++entry.subscriptionCount;
}

// Call this after the subscriptions have left the node, since the node is asked below what remains
// there. An unknown WebSocket or a node not listed for it changes nothing.
void SubscriptionTree::removeFromWebsocketMap(const Net::WebSocketProxy& websocket,
                                              const SubscriptionTreeNode::NodePtr& node, std::uint32_t count) {
    const auto entry = m_websocketMap.find(websocket);
    if (entry == m_websocketMap.end()) {
        ORNAL_LOG_ERROR("Websocket not found in websocket map!");
        return;
    }
    WebsocketSubscriptionMapEntry& data = entry->second;
    const auto listed = std::find(data.nodes.begin(), data.nodes.end(), node);
    if (listed == data.nodes.end()) {
        return;
    }
    // Stops at 0, because the unsigned counter would otherwise wrap to a huge value.
    data.subscriptionCount = count >= data.subscriptionCount ? 0 : data.subscriptionCount - count;
    // The node stays listed while the WebSocket has subscriptions there (for
    // instance of another fragment): a closed connection must find them.
    if (!node->hasSubscriptionsForWebsocket(websocket)) {
        data.nodes.erase(listed);
    }
    if (data.subscriptionCount == 0) {
        // Comes last, because data and listed both refer into this entry. Without it
        // getWebsocketCount would go on counting a WebSocket that has no subscriptions.
        m_websocketMap.erase(entry);
    }
}

}  // namespace Service
}  // namespace Ornal
