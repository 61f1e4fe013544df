#ifndef CORVANE_MESSAGESTORAGE_H
#define CORVANE_MESSAGESTORAGE_H

// Keeps every publish, subscribe and unsubscribe request of the pub/sub
// front from the moment it is handed to the MQTT client until the daemon
// acknowledges it, and resends it while it stays unacknowledged: publishes
// every 5 s until they expire, subscribes and unsubscribes every 5 s at most
// five times. Holds at most 10 requests; a store into a full storage first
// drops expired publishes and otherwise evicts the oldest request. Every
// request that leaves without an acknowledgement is reported through
// MessageStorageCallbackIf; its packet id goes back to the shared pool.
//
// Owns one thread (the message handler: expiry and resends), started by the
// constructor and joined by Stop or the destructor. Any thread may call the
// operations. Callbacks run on the message handler thread (expiry, resends,
// drops after the resend limit) or on the storing thread (evictions, expiry
// found while making space, cancelling of an opposite request), always after
// the request has left the storage and with no storage lock held.

#include "corvane/pubsub_client/PubSubClientWireMsgParams.h"
#include "corvane/CallbackGate.h"
#include "utils/UniqueId.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

struct PublishMessage {
    pubsub_client::PubSubClientWireMsgParams params;
    std::string topic;
    std::vector<unsigned char> payload;  // before the wire envelope is built
    std::uint32_t lastSent = 0;          // system time in seconds
    std::uint16_t packetId = 0;
    bool qos = true;
};

struct SubscribeMessage {
    std::string topic;
    std::uint32_t lastSent = 0;
    std::uint16_t packetId = 0;
    bool qos = true;
    std::uint8_t resendCount = 0;
};

struct UnsubscribeMessage {
    std::string topic;
    std::uint32_t lastSent = 0;
    std::uint16_t packetId = 0;
    std::uint8_t resendCount = 0;
};

class MessageStorageCallbackIf {
public:
    virtual ~MessageStorageCallbackIf() = default;
    virtual void SendStoredPublish(std::shared_ptr<PublishMessage> message) = 0;
    virtual void SendStoredSubscribe(std::shared_ptr<SubscribeMessage> message) = 0;
    virtual void SendStoredUnsubscribe(std::shared_ptr<UnsubscribeMessage> message) = 0;
    // Dropped unacknowledged: expired or evicted.
    virtual void StoredPublishRemoved(std::shared_ptr<PublishMessage> message) = 0;
    // Dropped unacknowledged: resend limit, evicted, or cancelled by an
    // opposite request of the same topic.
    virtual void StoredSubscribeRemoved(std::shared_ptr<SubscribeMessage> message) = 0;
    virtual void StoredUnsubscribeRemoved(std::shared_ptr<UnsubscribeMessage> message) = 0;
};

class MessageStorage {
public:
    static constexpr std::size_t kCapacity = 10;
    static constexpr std::uint32_t kResendIntervalSeconds = 5;
    static constexpr std::uint8_t kMaxResends = 5;

    using Clock = std::function<std::uint32_t()>;

    // pass is the period of the message handler thread; clock gives the
    // system time in seconds. Both exist for tests; the defaults are the
    // real ones.
    MessageStorage(MessageStorageCallbackIf* callback, std::shared_ptr<utils::UniqueId<unsigned short>> idPool,
                   std::chrono::milliseconds pass = std::chrono::seconds(1), Clock clock = Clock());
    ~MessageStorage();
    MessageStorage(const MessageStorage&) = delete;
    MessageStorage& operator=(const MessageStorage&) = delete;

    void AddPublish(std::shared_ptr<PublishMessage> message);
    void AddSubscribe(std::shared_ptr<SubscribeMessage> message);
    void AddUnsubscribe(std::shared_ptr<UnsubscribeMessage> message);
    // True when a request with the id was stored (and is removed now).
    bool RemovePublish(unsigned short packetId);
    bool RemoveSubscribe(unsigned short packetId);
    bool RemoveUnsubscribe(unsigned short packetId);
    // Drops every stored subscribe and unsubscribe without callbacks.
    void RemoveSubscribes();
    // Resending runs only while connected.
    void SetConnectionState(bool connected);
    std::uint8_t StorageSize() const;
    void Stop();
    std::uint32_t GetCurrentTime() const;

private:
    template <typename Message>
    using List = std::vector<std::shared_ptr<Message>>;

    // Removal reports, collected under the storage's locks and made after
    // they are released.
    using Reports = std::vector<std::function<void()>>;
    template <typename Message>
    void Report(Reports& reports, void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>),
                std::shared_ptr<Message> message);
    void Deliver(Reports& reports);

    void MakeSpaceForMessage(Reports& reports);
    void RemoveOldestMessage(Reports& reports);
    unsigned short FindOldestMessage() const;
    template <typename Message>
    typename List<Message>::iterator FindMessage(List<Message>& list, unsigned short packetId);
    template <typename Message>
    typename List<Message>::iterator EraseMessage(List<Message>& list, typename List<Message>::iterator position);
    void AppendToAgeOrder(unsigned short packetId);
    // Called with the list's mutex held.
    template <typename Message>
    void StoreMessage(List<Message>& list, std::shared_ptr<Message> message);
    // Drops the stored request of the opposite kind for the same topic (the
    // new one overrides it), logs logText and its packet id, and reports it.
    template <typename Message>
    void CancelSameTopic(List<Message>& list, ConnectorMutex& mutex, const std::string& topic,
                         void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>), const char* logText,
                         Reports& reports);
    // Subscribes and unsubscribes: resent when due, dropped (and reported)
    // after the last resend.
    template <typename Message>
    void ResendOrDrop(List<Message>& list, ConnectorMutex& mutex,
                      void (MessageStorageCallbackIf::*send)(std::shared_ptr<Message>),
                      void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>));
    // Logs logText, the packet id and " removed from MessageStorage" when
    // the request was stored.
    template <typename Message>
    bool RemoveAcknowledged(List<Message>& list, ConnectorMutex& mutex, unsigned short packetId, const char* logText);
    void CheckMessagesExpiration(Reports& reports);
    void CheckIfMessagesNeedsToBeResent();
    void CheckIfPublishMessagesNeedsToBeResent();
    void CheckIfSubscribeMessagesNeedsToBeResent();
    void CheckIfUnsubscribeMessagesNeedsToBeResent();
    void MessageHandlerThread();

    MessageStorageCallbackIf* const mCallback;
    std::shared_ptr<utils::UniqueId<unsigned short>> mIdPool;
    const std::chrono::milliseconds mPass;
    const Clock mClock;

    // Lock order where several are held: store, publish, unsubscribe,
    // subscribe, age order. No list lock is taken while the age-order lock
    // is held.
    ConnectorMutex mStoreMutex{"MessageStorage::mStoreMutex"};  // makes each Add* one step, so the capacity holds
    mutable ConnectorMutex mPublishMutex{"MessageStorage::mPublishMutex"};
    mutable ConnectorMutex mUnsubscribeMutex{"MessageStorage::mUnsubscribeMutex"};
    mutable ConnectorMutex mSubscribeMutex{"MessageStorage::mSubscribeMutex"};
    mutable ConnectorMutex mAgeOrderMutex{"MessageStorage::mAgeOrderMutex"};  // also covers returning ids to the pool
    List<PublishMessage> mPublishes;
    List<SubscribeMessage> mSubscribes;
    List<UnsubscribeMessage> mUnsubscribes;
    std::vector<unsigned short> mAgeOrder;  // packet ids, oldest first

    std::atomic<bool> mRunning{true};
    std::atomic<bool> mConnected{false};
    ConnectorMutex mWaitMutex{"MessageStorage::mWaitMutex"};
    std::condition_variable_any mWakeUp;
    std::thread mMessageHandlerThread;
};

}  // namespace corvane

#endif
