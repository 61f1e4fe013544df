#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneExport.h"
#include "corvane/CorvaneTypes.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvane {

class CorvaneImpl;

// The connector: a program's one way to the backend through the local
// daemons. A program creates one object, starts a session and asks it for
// invocation URLs, tokens, sockets and publish/subscribe. Any number of
// threads may call the service operations at once. Start, StartFor and Stop
// wait for each other: a Start made while a Stop runs on another thread
// starts once that stop has finished, and calls made while the session stops
// are answered as without a session.
//
// Calls from inside a callback the connector delivers (any callback, on any
// thread): GetSessionStatus and UnsubscribeTransactionTypeState are served;
// every other operation, Start, StartFor and Stop included, is refused at
// once, logged at fatal level, and gives its refusal value (Start, StartFor
// and Stop: the session status, which they leave unchanged). No callback is
// made while the connector holds a lock that such a call needs. The object
// must not be destroyed from inside one of its callbacks: destruction waits
// for the threads that deliver them. Callback objects belong to the program
// and must outlive Stop or the object itself, except the callback of a
// transaction-type subscription (below); a socket descriptor handed out
// belongs to the program.
//
// UnsubscribeTransactionTypeState: once it has returned true, the callback
// of the subscriptions it ended is not called again for them (also not with
// a report collected before), and the program may free it when no other
// subscription uses it and no invocation-URL request made with it still
// awaits its answer. It waits for a call of that callback object already
// running on another thread (an invocation-URL answer included), so the
// program must not hold, while it
// unsubscribes, a lock (or wait for a thread) that this callback object's
// calls take or wait for, in any of its slots. Made from inside a callback
// (of that object or another), it does not wait for a call on its own thread
// and returns at once. Two callbacks on two threads that end each other's
// subscriptions do not wait for each other: the one made second returns
// while the other's call is still running, and that object must not be
// freed before that call has returned.
class CORVANE_EXPORT Corvane {
public:
    // Payload formats of the wire envelope; other values are refused.
    enum PublishPayloadFormat : std::uint32_t {
        kPayloadFormatProtobuf3 = 0,
        kPayloadFormatGalderProtobuf3 = 1,
    };

    Corvane(CorvSessionCallbackIf* session, CorvPubSubCallbackIf* pubSub);
    Corvane(CorvPubSubCallbackV2If* pubSubV2, CorvSessionCallbackIf* session);
    ~Corvane();
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    SessionStatus Start();
    SessionStatus StartFor(const std::string& name, const Alias& alias);
    SessionStatus Stop();
    SessionStatus GetSessionStatus();

    SCSessionStatus GetSCSessionStatus();
    SCUrlResult GetInvocationUrl(std::string oid);
    bool GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback);
    std::uint32_t SubscribeTransactionTypeState(std::string transactionTypeId,
                                                CorvServiceControllerCallbackIf* callback,
                                                std::uint32_t subscriberId);
    bool UnsubscribeTransactionTypeState(std::uint32_t requestId, std::uint32_t subscriberId);

    CorvTokenResult GetToken(const std::string& oid);
    bool GetToken(const std::string& oid, CorvTokenCallbackIf* callback);
    bool RejectToken(const std::string& oid, std::string& token);
    PersonalizedTokenResult GetPersonalizedToken(const std::string& oid, const std::string& ssoId);
    bool GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                              CorvPersonalizedTokenCallbackIf* callback);
    bool RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token);

    SocketResult SocketConnect(std::string oid, std::string host, std::uint16_t port);
    bool SocketConnect(std::string oid, std::string host, std::uint16_t port,
                       CorvSocketCallbackIf* callback);
    SocketResult SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                               std::uint16_t port);
    bool SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                       std::uint16_t port, CorvSocketCallbackIf* callback);

    PubSubConnectResult PubSubConnect();
    PubSubConnectResult PubSubConnect(CorvPubSubCallbackIf* callback);
    PubSubConnectResult PubSubConnect(CorvPubSubCallbackV2If* callback);
    void PubSubDisconnect();
    PubSubResult PubSubSubscribe(const std::string& topic);
    PubSubResult PubSubSubscribe(const std::string& topic, bool flag);
    PubSubResult PubSubUnsubscribe(const std::string& topic);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeToLive, std::uint32_t currentTime,
                               PublishPayloadFormat format, const std::string& schemaName, bool flag);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t currentTime, PublishPayloadFormat format,
                               const std::string& schemaName, bool flag);
    PubSubResult PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeToLive, std::uint32_t currentTime,
                               PublishPayloadFormat format, const std::string& schemaName,
                               const std::string& messageId);

private:
    // Logs the version, creates the implementation when there is none, and
    // makes the start call.
    template <typename StartCall>
    SessionStatus StartWith(const char* operation, StartCall start);
    // True, with the fatal log line, when the calling thread is inside a
    // connector callback or inside one of the connector's calls.
    bool LifecycleRefused(const char* operation);
    // While one lives, the calling thread's Start, StartFor, Stop or
    // destruction is the one that runs; it waits for another to finish.
    class LifecycleTurn;
    void EnterLifecycle();
    void LeaveLifecycle();
    void EndBlockingCalls();

    CorvSessionCallbackIf* mSessionCallback;
    CorvPubSubCallbackIf* mPubSubCallback;
    CorvPubSubCallbackV2If* mPubSubCallbackV2;
    // Start, StartFor, Stop and the destructor, the only ones that replace
    // mImpl, run one at a time: each waits until mLifecycleBusy is false,
    // sets it, and does its work (which joins threads that deliver
    // callbacks) with no lock held. The mutex, held only briefly, guards the
    // flag and the two pub/sub callback members.
    std::mutex mLifecycleMutex;
    std::condition_variable mLifecycleIdle;
    bool mLifecycleBusy = false;
    // write: replacing mImpl, never held while waiting for a thread or
    // calling back; read: every other call, for its whole length.
    std::shared_mutex mLock;
    std::unique_ptr<CorvaneImpl> mImpl;
};

}  // namespace corvane

#endif
