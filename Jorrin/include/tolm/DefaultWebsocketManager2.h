#ifndef TOLM_DEFAULTWEBSOCKETMANAGER2_H
#define TOLM_DEFAULTWEBSOCKETMANAGER2_H

// The WebSocket connection of the Tolm client to one server origin. Each
// connection has a thread of its own (owned here, joined by disconnect()
// and the destructor): the connect loop with back-off, then the receive
// loop; the thread ends with the connection and the manager never
// reconnects by itself. No callback runs on that thread: every connect,
// disconnect and subscription callback is a task on the callback executor,
// which must run tasks on a thread of its own. Always owned by a
// std::shared_ptr; the connection thread never holds a share and never
// lets go of a callback (a callback may hold a share: it goes to the
// callback executor instead), so the manager is never destroyed on it: the
// last owner's release stops and joins the thread. Any thread may call the
// public operations, but not from a callback while the last owner releases
// the manager.
//
// Lock order: m_websocketMutex before m_stateMutex before the callback
// table mutexes; the subscription cache's mutex before all of them;
// m_unreadableMutex last, with no other lock taken under it.

#include "tolm/IConfigManager.h"
#include "tolm/IWebsocketManager.h"
#include "tolm/JorrinExport.h"
#include "tolm/SubscriptionCache.h"
#include "tolm/TolmServiceDescriptor.h"
#include "tolmutil/DeadlineSocket.h"
#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/SharedSetting.h"
#include "tolmutil/StreamingLogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolm {

class JORRIN_EXPORT InternalPocoWebsocket : public Poco::Net::WebSocket {
public:
    InternalPocoWebsocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                          Poco::Net::HTTPResponse& response)
        : Poco::Net::WebSocket(session, request, response) {}
    virtual ~InternalPocoWebsocket();
};

class JORRIN_EXPORT DefaultWebsocketManager2 : public IWebsocketManager,
                                               public std::enable_shared_from_this<DefaultWebsocketManager2> {
public:
    static const std::string DEFAULT_SUBSCRIPTION_EVENT_PREFIX;
    // A User-Agent (and ping payload) must fit a control frame.
    static const std::size_t MAX_USER_AGENT_LENGTH = 125;
    // The least time between two connect attempts, also across connection
    // threads: a server that accepts and drops at once costs no hot loop.
    static const std::chrono::milliseconds MIN_CONNECT_INTERVAL;
    // A message about a held subscription that cannot be read ends the
    // connection, so that every subscription is read afresh. Within this time
    // after the new connection, or after an earlier failure of the same
    // target (a key less its event), a subscription whose message cannot be
    // read is read afresh on its own instead (unsubscribed and subscribed
    // again under its key, once a target within this time); one that fails
    // again after that ends, and its callback is told (SubscriptionResponse).
    static const std::chrono::milliseconds UNREADABLE_AGAIN_WINDOW;

    DefaultWebsocketManager2(const IConfigManager::ServiceConfiguration& serviceConfiguration,
                             const std::string& name, std::shared_ptr<tolmutil::ITaskExecutor> executor,
                             std::shared_ptr<tolmutil::LoggerFactory> loggerFactory);
    DefaultWebsocketManager2(const DefaultWebsocketManager2&) = delete;
    DefaultWebsocketManager2& operator=(const DefaultWebsocketManager2&) = delete;
    ~DefaultWebsocketManager2() override;

    void connectToWebsocketAndThen(Callback connected, Callback disconnected) override;
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                   ElementCallback callback) override;
    std::shared_ptr<Subscription> subscribeElementWithInterval(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                               ElementCallback callback,
                                                               std::chrono::milliseconds interval) override;
    std::shared_ptr<Subscription> subscribeElementWithUpdateLimit(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                                  ElementCallback callback,
                                                                  std::chrono::milliseconds updateLimit) override;
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                   ElementCallback callback, const std::chrono::milliseconds* interval,
                                                   const std::chrono::milliseconds* updateLimit);
    void unsubscribe(const std::string& key, bool isBaseSubscription) override;
    void disconnect() override;
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                    ListCallback callback) override;
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(
        std::shared_ptr<TolmResourceDescriptor const> descriptor, ListCallback callback,
        std::chrono::milliseconds updateLimit) override;
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                    ListCallback callback, const std::chrono::milliseconds* updateLimit,
                                                    bool isBaseSubscription);
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                ListCallback callback) override;
    std::shared_ptr<Subscription> subscribeRootWithUpdateLimit(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                               ListCallback callback,
                                                               std::chrono::milliseconds updateLimit) override;
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                ListCallback callback, const std::chrono::milliseconds* updateLimit,
                                                bool isBaseSubscription);
    std::shared_ptr<Subscription> internalSubscribe(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                    Subscription::SubscriptionType type,
                                                    const std::chrono::milliseconds* updateLimit);
    ConnectionState getConnectionState() const override { return m_connectionState.load(); }
    void setConnectBackoffGenerator(std::shared_ptr<tolmutil::INumberSequence> generator) override;
    bool sendPing(const char* payload, unsigned long length) override;
    void sendPong(int length, const char* payload);
    // Whether the frame went whole. One that did not (no room within 1 s,
    // or not gone whole within the socket's send time-out) ends the
    // connection, as a loss does, so that no later send waits on that peer.
    bool sendMessage(int flags, const std::string& message, int length, bool log, const std::string& logPrefix,
                     tolmutil::ILogger::LogLevel level);
    void activateLogLevelInfoIfConfigured();

    // Keys: P [service [S]] ["?" Q] "#" E; each call draws a new event name.
    std::string getRootSubscriptionKey(const XObjectDescriptor& descriptor) const;
    std::string getServiceSubscriptionKey(const TolmServiceDescriptor& descriptor) const;
    std::string getResourceSubscriptionKey(const XObjectDescriptor& descriptor) const;
    std::string getElementSubscriptionKey(const XObjectDescriptor& descriptor) const;
    static std::string nextSubscriptionEvent();
    // The subscribe message; the key goes in JSON-escaped. Throws
    // std::invalid_argument for a key with a control character.
    static std::string getSubscriptionEvent(const std::string& key, const std::chrono::milliseconds* interval,
                                            const std::chrono::milliseconds* updateLimit);
    // The unsubscribe message of a key (its query left out), escaped alike.
    static std::string getUnsubscribeEvent(const std::string& key);

    // The process-wide event prefix, and with it the User-Agent of every
    // handshake and the watchdogs' ping text (the prefix less one trailing
    // '_'); any thread may set and read them. A prefix whose User-Agent
    // would not fit a ping or holds a control character is refused with
    // std::invalid_argument and changes nothing.
    static void setSubscriptionEventPrefix(const std::string& prefix);
    static std::string getSubscriptionEventPrefix();
    static std::string getUserAgent();

    // One received message to its handler by its "type". One that cannot
    // be read is left out with a warning when its "event" names no
    // subscription held here; about a held one, what unreadableAction()
    // decides: the exception passes on and the receive loop ends the
    // connection, or the subscription is read afresh alone, or it ends
    // (with its pages), its callback is told, and the server hears the
    // unsubscribe; in the last two the connection stays.
    void dispatch(const std::shared_ptr<tolmutil::JsonObject>& object);
    void handleData(std::shared_ptr<tolmutil::JsonObject const> message);
    void handleDataArraySubscriptions(const std::string& event, std::shared_ptr<tolmutil::JsonArray> data,
                                      std::shared_ptr<SubscriptionResponse const> response);
    void handleError(std::shared_ptr<tolmutil::JsonObject> message);
    void removeCallback(const std::string& key);
    void loggingStatusCode(int status);

    const std::string& getThreadName() const { return m_threadName; }
    tolmutil::StreamingLogger& getLogger() const { return *m_logger; }

private:
    // The event prefix and the User-Agent made of it, set together and read
    // as they were set; written only by setSubscriptionEventPrefix.
    struct EventIdentity {
        std::string subscriptionEventPrefix;
        std::string userAgent;
    };
    static tolmutil::SharedSetting<EventIdentity> eventIdentity;

    // The message's "event" when it is a text that names a subscription
    // held here (a callback, a paged list or one of its pages); else empty.
    std::string heldEventOf(const tolmutil::JsonObject& message);
    // What a message about target, for the held subscription event held,
    // that cannot be read costs; notes it.
    enum class Unreadable { ReadEverythingAfresh, ReadAloneAfresh, EndAlone };
    Unreadable unreadableAction(const std::string& target, const std::string& held);
    // On a new connection: a window asked for by an unreadable message on
    // the last one opens now, so a back-off delay does not shorten it.
    void openReadAfreshWindow();
    // The subscription of key unsubscribed and subscribed again with its
    // own subscribe message, so that the server sends its current data.
    // False when key is not subscribed here.
    bool readAfreshAlone(const std::string& key);
    // Queues the callback of key with the news of its end (no data).
    void tellEnded(const std::string& key);
    void keepSubscribeMessage(const std::string& key, const std::string& message);
    void forgetSubscribeMessage(const std::string& key);
    void connectLoop(const std::shared_ptr<tolmutil::CancelToken>& cancel);
    void workLoop();
    void onConnected();
    void onDisconnected();
    // One connect attempt, on a socket of the connection's cancel token;
    // true when connected.
    bool connectOnce(const std::shared_ptr<tolmutil::CancelToken>& cancel);
    // Waits delay, or less when disconnect() comes; false when stopped.
    bool backoffWait(std::chrono::milliseconds delay);
    // A subscription whose request could not be sent: its registrations go,
    // and its handle ends without a message.
    void abandon(Subscription& handle, bool isBaseSubscription);
    // The handle, made to refer to this manager weakly.
    std::shared_ptr<Subscription> ownedWeakly(std::shared_ptr<Subscription> handle);
    // event: named at info in place of the message text.
    bool sendMessage(int flags, const std::string& message, int length, bool log, const std::string& logPrefix,
                     tolmutil::ILogger::LogLevel level, const std::string* event);
    // The entry of key, taken out of table under mutex; empty when there is
    // none. Whatever a callback holds goes with it, so the caller lets go of
    // it with letGo(), outside the manager's locks.
    template <typename Table>
    std::shared_ptr<typename Table::mapped_type> takeFrom(Table& table, std::mutex& mutex, const std::string& key);
    // The three callback tables, emptied into one holder.
    struct TakenCallbacks;
    std::shared_ptr<TakenCallbacks> takeCallbackTables();
    // Lets go of callbacks taken out of the manager. A callback may hold the
    // last share of this manager (captured, or through the service that owns
    // it), so on the connection thread, whose stack uses the manager and
    // whose end its destructor waits for, they go to the callback executor
    // and are released there; elsewhere they are released here. Callers hold
    // none of the manager's locks, except on the connection thread, where
    // nothing is released.
    void letGo(std::shared_ptr<void> taken);

    std::atomic<bool> m_logWebsocketCommunication{false};
    std::string m_threadName;
    IConfigManager::ServiceConfiguration m_serviceConfiguration;
    std::atomic<ConnectionState> m_connectionState{DISCONNECTED};
    std::atomic<bool> m_running{false};
    std::unique_ptr<std::thread> m_thread;
    std::mutex m_backoffMutex;
    std::condition_variable m_backoffCondition;
    // The cancel token of the current connection thread's sockets (guarded
    // by m_backoffMutex): disconnect() cancels it, so the thread's wait on
    // its peer (connecting, the upgrade, a frame) ends at once. Each thread
    // gets a new one.
    std::shared_ptr<tolmutil::CancelToken> m_cancel;
    std::mutex m_websocketMutex;
    std::mutex m_stateMutex;
    std::mutex m_elementCallbacksMutex;
    std::mutex m_resourceCallbacksMutex;
    std::mutex m_rootCallbacksMutex;
    std::vector<Callback> m_connectedCallbacks;
    std::vector<Callback> m_disconnectedCallbacks;
    std::shared_ptr<tolmutil::ITaskExecutor> m_executor;
    std::unique_ptr<tolmutil::StreamingLogger> m_logger;
    std::unique_ptr<InternalPocoWebsocket> m_websocket;
    // The socket under m_websocket, through which every wait for it goes
    // (its polls included), so that the cancel token ends them; guarded by
    // m_websocketMutex, read without it on the connection thread.
    Poco::AutoPtr<tolmutil::DeadlineSocket> m_socket;
    std::map<std::string, ElementCallback> m_elementCallbacks;
    std::map<std::string, ListCallback> m_resourceCallbacks;
    std::map<std::string, ListCallback> m_rootCallbacks;
    std::shared_ptr<SubscriptionCache> m_subscriptionCache;
    std::shared_ptr<tolmutil::INumberSequence> m_connectBackoffGenerator;
    // When the last connect attempt of any thread of this manager began
    // (guarded by m_backoffMutex).
    std::chrono::steady_clock::time_point m_lastAttempt{};
    bool m_attempted = false;
    // When a message about each target last could not be read (across the
    // manager's connections; guarded by m_unreadableMutex, under which no
    // other lock is taken).
    std::map<std::string, std::chrono::steady_clock::time_point> m_unreadable;
    // When the connection made again for an unreadable message came (the
    // window's start), and whether one is asked for and has not come yet
    // (guarded by m_unreadableMutex).
    std::optional<std::chrono::steady_clock::time_point> m_readAfreshAt;
    bool m_readAfreshPending = false;
    // When each subscription (its held event) was last read afresh alone
    // (guarded by m_unreadableMutex).
    std::map<std::string, std::chrono::steady_clock::time_point> m_readAlone;
    // The subscribe message of each key subscribed on this connection, to
    // read it afresh alone (guarded by m_unreadableMutex).
    std::map<std::string, std::string> m_subscribeMessages;
    std::mutex m_unreadableMutex;
};

}  // namespace tolm

#endif
