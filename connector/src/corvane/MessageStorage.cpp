/*
 * Tracks unacknowledged requests in three lists, one per kind, plus one list of packet ids in the
 * order they were stored. A store cancels an opposite request where the kind has one, makes space,
 * then appends to its list and to the age order. Removal goes through EraseMessage, which keeps
 * list, age order and id pool in step. Code that drops a request under a lock collects a report or
 * a copy of the message, and the callback is made after the locks are released. The handler thread
 * repeats expiry and, while connected, resending until Stop clears mRunning.
 */
#include "corvane/MessageStorage.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <exception>

namespace corvane {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

MessageStorage::MessageStorage(MessageStorageCallbackIf* callback,
                               std::shared_ptr<utils::UniqueId<unsigned short>> idPool,
                               std::chrono::milliseconds pass, Clock clock)
    : mCallback(callback), mIdPool(std::move(idPool)), mPass(pass), mClock(std::move(clock)) {
    // Started in the body, once the other members are initialized, because the thread reads them
    // at once. The callback is a plain pointer that the storage does not own, so it has to stay
    // valid as long as requests can be reported or resent.
    mMessageHandlerThread = std::thread(&MessageStorage::MessageHandlerThread, this);
}

MessageStorage::~MessageStorage() {
    // Has to come before the list locks: the handler thread takes the same locks in its pass, so
    // joining it while holding them could block forever.
    Stop();
    // Wait until no other thread is still inside an operation.
    std::lock_guard<ConnectorMutex> publishes(mPublishMutex);
    std::lock_guard<ConnectorMutex> unsubscribes(mUnsubscribeMutex);
    std::lock_guard<ConnectorMutex> subscribes(mSubscribeMutex);
}

void MessageStorage::Stop() {
    {
        // The flag changes under the mutex the handler thread waits with. Otherwise the change and
        // the notify could fall between its check of mRunning and its going to sleep, and Stop
        // would then last up to a whole pass longer.
        std::lock_guard<ConnectorMutex> wait(mWaitMutex);
        mRunning = false;
    }
    mWakeUp.notify_all();
    // A callback running on the handler thread may call Stop; a thread cannot join itself, so
    // there only the flag is set and the loop ends after the current pass.
    if (mMessageHandlerThread.joinable() && mMessageHandlerThread.get_id() != std::this_thread::get_id()) {
        JoinDeliveringThread(mMessageHandlerThread, "message-storage thread");
    }
}

std::uint32_t MessageStorage::GetCurrentTime() const {
    if (mClock) {
        return mClock();
    }
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void MessageStorage::SetConnectionState(bool connected) {
    // Does not wake the handler thread, which reads the flag once per pass. While it is false
    // neither lastSent nor resendCount moves, so time spent offline uses up no resends, and
    // overdue requests go out in the first pass after reconnecting.
    mConnected = connected;
}

// Takes the three list locks one after another, so the caller must hold none of them. The sum is
// no snapshot, but under mStoreMutex other threads can only remove requests, so it may be too high
// and never too low for the capacity check.
std::uint8_t MessageStorage::StorageSize() const {
    std::size_t size = 0;
    {
        std::lock_guard<ConnectorMutex> lock(mPublishMutex);
        size += mPublishes.size();
    }
    {
        std::lock_guard<ConnectorMutex> lock(mUnsubscribeMutex);
        size += mUnsubscribes.size();
    }
    {
        std::lock_guard<ConnectorMutex> lock(mSubscribeMutex);
        size += mSubscribes.size();
    }
    // Clamped because a plain cast would wrap: 256 would read as 0.
    return static_cast<std::uint8_t>(std::min<std::size_t>(size, 255));
}

void MessageStorage::AppendToAgeOrder(unsigned short packetId) {
    std::lock_guard<ConnectorMutex> lock(mAgeOrderMutex);
    mAgeOrder.push_back(packetId);
}

template <typename Message>
typename MessageStorage::List<Message>::iterator MessageStorage::FindMessage(List<Message>& list,
                                                                              unsigned short packetId) {
    return std::find_if(list.begin(), list.end(),
                        [packetId](const std::shared_ptr<Message>& message) { return message->packetId == packetId; });
}

// Needs the list's mutex held and a position that refers to an element. Returns the iterator after
// the erased one, so loops can go on from it.
template <typename Message>
typename MessageStorage::List<Message>::iterator MessageStorage::EraseMessage(
    List<Message>& list, typename List<Message>::iterator position) {
    {
        // The id leaves the age order before it returns to the pool, both under one lock. A new
        // request that gets the same id can therefore append it only after the old entry is gone.
        std::lock_guard<ConnectorMutex> lock(mAgeOrderMutex);
        const unsigned short packetId = (*position)->packetId;
        const auto aged = std::find(mAgeOrder.begin(), mAgeOrder.end(), packetId);
        if (aged != mAgeOrder.end()) {
            mAgeOrder.erase(aged);
        }
        mIdPool->ReleaseId(packetId);
    }
    return list.erase(position);
}

template <typename Message>
void MessageStorage::StoreMessage(List<Message>& list, std::shared_ptr<Message> message) {
    // Counts the storing as a send, so the first resend is due kResendIntervalSeconds later.
    message->lastSent = GetCurrentTime();
    // Before the move below, which leaves message null. The caller's list lock also covers this
    // append, so whoever holds all three list locks sees lists and age order agree.
    AppendToAgeOrder(message->packetId);
    list.push_back(std::move(message));
}

template <typename Message>
void MessageStorage::CancelSameTopic(List<Message>& list, ConnectorMutex& mutex, const std::string& topic,
                                     void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>),
                                     const char* logText, Reports& reports) {
    std::lock_guard<ConnectorMutex> lock(mutex);
    const auto opposite = std::find_if(list.begin(), list.end(),
                                       [&](const std::shared_ptr<Message>& stored) { return stored->topic == topic; });
    if (opposite != list.end()) {
        // A copy of the pointer, since erasing destroys the list's own and the log and the report
        // still need the message.
        const std::shared_ptr<Message> cancelled = *opposite;
        EraseMessage(list, opposite);
        LUMOLogging::LogDebug(LUMOLogEntry(logText) << cancelled->packetId << ")");
        Report(reports, removed, cancelled);
    }
}

template <typename Message>
void MessageStorage::Report(Reports& reports, void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>),
                            std::shared_ptr<Message> message) {
    // Captures by value: the message stays alive after its erasure, and the report touches no
    // storage state when it runs.
    reports.push_back([callback = mCallback, removed, message] { (callback->*removed)(message); });
}

// Call with no storage lock held, because a callback may call back into the storage. In the Add
// methods the new request is already stored by now, so an exception from here does not undo the
// store.
void MessageStorage::Deliver(Reports& reports) {
    // Every request dropped has left the storage already; each gets its
    // report even when an earlier one throws, and the first exception goes
    // on to the caller.
    std::exception_ptr thrown;
    for (const auto& report : reports) {
        try {
            report();
        } catch (...) {
            if (!thrown) {
                thrown = std::current_exception();
            }
        }
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

void MessageStorage::AddPublish(std::shared_ptr<PublishMessage> message) {
    Reports reports;
    {
        // Held across the space check and the append. Without it, two threads that both count 9
        // requests would both store, making 11.
        std::lock_guard<ConnectorMutex> store(mStoreMutex);
        // Before the list lock, as making space takes the list locks itself, in their fixed order.
        MakeSpaceForMessage(reports);
        std::lock_guard<ConnectorMutex> lock(mPublishMutex);
        StoreMessage(mPublishes, std::move(message));
    }
    Deliver(reports);
}

void MessageStorage::AddSubscribe(std::shared_ptr<SubscribeMessage> message) {
    Reports reports;
    {
        std::lock_guard<ConnectorMutex> store(mStoreMutex);
        // Runs before making space because it may free the slot needed: with 10 stored, one of
        // them the opposite request, 9 remain and nothing is evicted.
        CancelSameTopic(
            mUnsubscribes, mUnsubscribeMutex, message->topic, &MessageStorageCallbackIf::StoredUnsubscribeRemoved,
            "MessageStorage::AddSubscribe: Unsubscribe by same topic removed from MessageStorage (Message ID ", reports);
        MakeSpaceForMessage(reports);
        std::lock_guard<ConnectorMutex> lock(mSubscribeMutex);
        // Copied for the log line, as message is null after the move.
        const unsigned short packetId = message->packetId;
        StoreMessage(mSubscribes, std::move(message));
        LUMOLogging::LogDebug(LUMOLogEntry("MessageStorage::AddSubscribe: Message ID ")
                              << packetId << " added to MessageStorage");
    }
    Deliver(reports);
}

void MessageStorage::AddUnsubscribe(std::shared_ptr<UnsubscribeMessage> message) {
    Reports reports;
    {
        std::lock_guard<ConnectorMutex> store(mStoreMutex);
        CancelSameTopic(
            mSubscribes, mSubscribeMutex, message->topic, &MessageStorageCallbackIf::StoredSubscribeRemoved,
            "MessageStorage::AddUnsubscribe: Subscribe by same topic removed from MessageStorage (Message ID ", reports);
        MakeSpaceForMessage(reports);
        std::lock_guard<ConnectorMutex> lock(mUnsubscribeMutex);
        const unsigned short packetId = message->packetId;
        StoreMessage(mUnsubscribes, std::move(message));
        LUMOLogging::LogDebug(LUMOLogEntry("MessageStorage::AddUnsubscribe: Message ID ")
                              << packetId << " added to MessageStorage");
    }
    Deliver(reports);
}

void MessageStorage::MakeSpaceForMessage(Reports& reports) {
    // Counts again after the expiry pass, so a live request is evicted only when no expired
    // publish made room.
    if (StorageSize() >= kCapacity) {
        CheckMessagesExpiration(reports);
    }
    if (StorageSize() >= kCapacity) {
        RemoveOldestMessage(reports);
    }
}

unsigned short MessageStorage::FindOldestMessage() const {
    std::lock_guard<ConnectorMutex> lock(mAgeOrderMutex);
    // Zero stands for an empty age order; RemoveOldestMessage then evicts nothing.
    return mAgeOrder.empty() ? 0 : mAgeOrder.front();
}

void MessageStorage::RemoveOldestMessage(Reports& reports) {
    // All three lists are locked before the oldest id is read, so the request cannot be
    // acknowledged, and its id reused, between that read and the search.
    std::lock_guard<ConnectorMutex> publishes(mPublishMutex);
    std::lock_guard<ConnectorMutex> unsubscribes(mUnsubscribeMutex);
    std::lock_guard<ConnectorMutex> subscribes(mSubscribeMutex);
    const unsigned short oldest = FindOldestMessage();
    if (oldest == 0) {
        return;
    }
    const auto publish = FindMessage(mPublishes, oldest);
    // Erased first and reported once the locks are released: whatever the
    // callback does, the request has left the storage and its id the pool.
    if (publish != mPublishes.end()) {
        Report(reports, &MessageStorageCallbackIf::StoredPublishRemoved, *publish);
        EraseMessage(mPublishes, publish);
        return;
    }
    const auto subscribe = FindMessage(mSubscribes, oldest);
    if (subscribe != mSubscribes.end()) {
        Report(reports, &MessageStorageCallbackIf::StoredSubscribeRemoved, *subscribe);
        EraseMessage(mSubscribes, subscribe);
        return;
    }
    const auto unsubscribe = FindMessage(mUnsubscribes, oldest);
    if (unsubscribe != mUnsubscribes.end()) {
        Report(reports, &MessageStorageCallbackIf::StoredUnsubscribeRemoved, *unsubscribe);
        EraseMessage(mUnsubscribes, unsubscribe);
    }
}

void MessageStorage::CheckMessagesExpiration(Reports& reports) {
    std::lock_guard<ConnectorMutex> lock(mPublishMutex);
    const std::int64_t now = GetCurrentTime();
    for (auto it = mPublishes.begin(); it != mPublishes.end();) {
        // Strictly less: a publish with time stamp 100 is kept at second 100 and dropped from 101
        // on.
        if ((*it)->params.getExpirationTimeStamp() < now) {
            Report(reports, &MessageStorageCallbackIf::StoredPublishRemoved, *it);
            it = EraseMessage(mPublishes, it);
        } else {
            ++it;
        }
    }
}

void MessageStorage::CheckIfMessagesNeedsToBeResent() {
    CheckIfPublishMessagesNeedsToBeResent();
    CheckIfSubscribeMessagesNeedsToBeResent();
    CheckIfUnsubscribeMessagesNeedsToBeResent();
}

void MessageStorage::CheckIfPublishMessagesNeedsToBeResent() {
    List<PublishMessage> due;
    {
        std::lock_guard<ConnectorMutex> lock(mPublishMutex);
        const std::uint32_t now = GetCurrentTime();
        for (const auto& message : mPublishes) {
            // Added in 64 bits so that a lastSent near the 32-bit maximum does not wrap to a small
            // number and look due at once.
            if (static_cast<std::uint64_t>(now) >= static_cast<std::uint64_t>(message->lastSent) + kResendIntervalSeconds) {
                // Set before the send, so a send that fails is not repeated until the next
                // interval.
                message->lastSent = now;
                due.push_back(message);
            }
        }
    }
    // The copied pointers keep the messages alive without the lock. One acknowledged in the
    // meantime is still sent this once.
    for (const auto& message : due) {
        mCallback->SendStoredPublish(message);
    }
}

void MessageStorage::CheckIfSubscribeMessagesNeedsToBeResent() {
    ResendOrDrop(mSubscribes, mSubscribeMutex, &MessageStorageCallbackIf::SendStoredSubscribe,
                 &MessageStorageCallbackIf::StoredSubscribeRemoved);
}

void MessageStorage::CheckIfUnsubscribeMessagesNeedsToBeResent() {
    ResendOrDrop(mUnsubscribes, mUnsubscribeMutex, &MessageStorageCallbackIf::SendStoredUnsubscribe,
                 &MessageStorageCallbackIf::StoredUnsubscribeRemoved);
}

// Sorts the list under its lock into requests not yet due, due for a resend, and out of resends.
// With passes on time, one stored at second 100 is resent at 105, 110, 115, 120 and 125, which
// brings resendCount to 5, and is dropped at 130.
template <typename Message>
void MessageStorage::ResendOrDrop(List<Message>& list, ConnectorMutex& mutex,
                                  void (MessageStorageCallbackIf::*send)(std::shared_ptr<Message>),
                                  void (MessageStorageCallbackIf::*removed)(std::shared_ptr<Message>)) {
    List<Message> due;
    List<Message> dropped;
    {
        std::lock_guard<ConnectorMutex> lock(mutex);
        const std::uint32_t now = GetCurrentTime();
        for (auto it = list.begin(); it != list.end();) {
            const auto& message = *it;
            if (static_cast<std::uint64_t>(now) < static_cast<std::uint64_t>(message->lastSent) + kResendIntervalSeconds) {
                ++it;
            } else if (message->resendCount < kMaxResends) {
                message->lastSent = now;
                ++message->resendCount;
                due.push_back(message);
                ++it;
            } else {
                // Copied before the erase, since message is a reference to the list element that
                // the erase destroys.
                dropped.push_back(message);
                it = EraseMessage(list, it);
            }
        }
    }
    for (const auto& message : dropped) {
        (mCallback->*removed)(message);
    }
    for (const auto& message : due) {
        (mCallback->*send)(message);
    }
}

bool MessageStorage::RemovePublish(unsigned short packetId) {
    std::lock_guard<ConnectorMutex> lock(mPublishMutex);
    const auto found = FindMessage(mPublishes, packetId);
    if (found == mPublishes.end()) {
        return false;
    }
    // An acknowledgement makes no report; the caller learns of it from the return value.
    EraseMessage(mPublishes, found);
    return true;
}

bool MessageStorage::RemoveSubscribe(unsigned short packetId) {
    return RemoveAcknowledged(mSubscribes, mSubscribeMutex, packetId, "MessageStorage::RemoveSubscribe: Message ID ");
}

bool MessageStorage::RemoveUnsubscribe(unsigned short packetId) {
    return RemoveAcknowledged(mUnsubscribes, mUnsubscribeMutex, packetId,
                              "MessageStorage::RemoveUnsubscribe: Message ID ");
}

// An unknown id, such as that of a request already dropped or acknowledged, changes nothing and
// returns false.
template <typename Message>
bool MessageStorage::RemoveAcknowledged(List<Message>& list, ConnectorMutex& mutex, unsigned short packetId,
                                        const char* logText) {
    std::lock_guard<ConnectorMutex> lock(mutex);
    const auto found = FindMessage(list, packetId);
    if (found == list.end()) {
        return false;
    }
    EraseMessage(list, found);
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(LUMOLogEntry(logText) << packetId << " removed from MessageStorage");
    }
    return true;
}

void MessageStorage::RemoveSubscribes() {
    std::lock_guard<ConnectorMutex> unsubscribes(mUnsubscribeMutex);
    std::lock_guard<ConnectorMutex> subscribes(mSubscribeMutex);
    // Erased one by one rather than cleared, because EraseMessage also returns the ids to the
    // pool. Ids left in the age order would later be picked as the oldest, match no request and
    // free no space.
    while (!mUnsubscribes.empty()) {
        EraseMessage(mUnsubscribes, mUnsubscribes.begin());
    }
    while (!mSubscribes.empty()) {
        EraseMessage(mSubscribes, mSubscribes.begin());
    }
}

void MessageStorage::MessageHandlerThread() {
    while (mRunning) {
        {
            Reports reports;
            // Runs even while disconnected, and before the resends so that a publish found expired
            // is not sent again. The inner scope destroys the reports, and the messages they hold,
            // before the thread sleeps.
            CheckMessagesExpiration(reports);
            Deliver(reports);
        }
        if (mConnected) {
            CheckIfMessagesNeedsToBeResent();
        }
        std::unique_lock<ConnectorMutex> wait(mWaitMutex);
        // The predicate is checked before sleeping, so a Stop made during the pass ends the loop
        // without a wait.
        mWakeUp.wait_for(wait, mPass, [this] { return !mRunning; });
    }
}

}  // namespace corvane
