/*
 * Imitates, inside one process, a service with a single notifying field. Searches and deliveries
 * become tasks queued in Binding, whose thread calls the client's handlers. Samples skip that
 * queue: they go straight into the field's pending list, and the client moves them to its cache
 * with Update. The testing functions change the same Binding state that the proxy methods read.
 * Binding has one mutex and each field another, and no function here takes one while holding the
 * other.
 */
#include "trelk/services/diagnosticinfo/diagnosticinfo_proxy.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace ara {
namespace com {

ComponentHandle::ComponentHandle() = default;
ComponentHandle::~ComponentHandle() = default;

}  // namespace com
}  // namespace ara

namespace trelk {
namespace services {
namespace diagnosticinfo {

using datatypes::DT_identificationData_struct;
using datatypes::IdentificationData;
using proxy::DiagnosticInfoProxy;
using SamplePtr = DiagnosticInfoProxy::IdentificationDataField::SamplePtr;

// Held through a shared pointer so that a delivery in progress can finish after its proxy is gone.
// The mutex guards the other members; pending holds samples delivered but not yet taken by Update.
struct DiagnosticInfoProxy::IdentificationDataField::State {
    std::mutex mutex;
    bool subscribed = false;
    std::size_t cacheSize = 0;
    std::deque<SamplePtr> pending;
    std::vector<SamplePtr> cache;
    std::function<void()> receiveHandler;
};

namespace {

using State = DiagnosticInfoProxy::IdentificationDataField::State;

std::vector<std::uint8_t> Bytes(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::char_traits<char>::length(text));
}

// The binding: its state under one mutex, and one thread that runs search
// results and notifications in the order queued. Never destroyed: proxies
// may outlive the statics.
class Binding {
public:
    static Binding& Get() {
        static Binding* binding = new Binding();
        return *binding;
    }

    void Queue(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTasks.push_back(std::move(task));
        ++mQueued;
        mChanged.notify_all();
    }

    bool Drain(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The target is fixed on entry, so tasks queued later do not prolong the wait: with 5
        // queued and 3 done, it ends at 5. Called from a task, it can only time out, because that
        // task is not counted until it returns.
        const std::uint64_t target = mQueued;
        return mChanged.wait_for(lock, limit, [&] { return mDone >= target; });
    }

    std::mutex mMutex;
    bool mAvailable = true;
    bool mSendFixed = true;
    std::uint64_t mNextSearch = 1;
    std::map<std::uint64_t, DiagnosticInfoProxy::FindServiceHandler> mSearches;
    std::vector<std::weak_ptr<State>> mFields;

private:
    Binding() : mThread([this] { Run(); }) { mThread.detach(); }

    void Run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return !mTasks.empty(); });
            auto task = std::move(mTasks.front());
            mTasks.pop_front();
            // Client handlers may call StartFindService or StopFindService, which lock this same
            // non-recursive mutex.
            lock.unlock();
            task();
            lock.lock();
            // Counted after the task has returned, so Drain waits for its effects and not just for
            // its removal from the queue.
            ++mDone;
            mChanged.notify_all();
        }
    }

    std::condition_variable mChanged;
    std::deque<std::function<void()>> mTasks;
    std::uint64_t mQueued = 0;
    std::uint64_t mDone = 0;
    // Declared last because members are initialised in declaration order and Run starts using the
    // mutex, queue and counters at once.
    std::thread mThread;
};

ara::com::ServiceHandleContainer<DiagnosticInfoProxy::HandleType> Handles(bool available) {
    if (!available) {
        return {};
    }
    return {DiagnosticInfoProxy::HandleType{1}};
}

// Hands the sample (or only a notification) to the field; caller holds no lock.
void Deliver(const std::shared_ptr<State>& state, const SamplePtr& sample) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->subscribed) {
            return;
        }
        if (sample) {
            state->pending.push_back(sample);
        }
        // The handler is chosen at delivery, not when the notification runs, so a client must set
        // it before Subscribe to be told of the fixed record. An empty one still queues a task
        // that does nothing.
        handler = state->receiveHandler;
    }
    Binding::Get().Queue([handler] {
        if (handler) {
            handler();
        }
    });
}

// Returns the fields whose state is still alive, subscribed or not; Deliver and Subscribers check
// the flag themselves.
std::vector<std::shared_ptr<State>> SubscribedFields() {
    Binding& binding = Binding::Get();
    std::lock_guard<std::mutex> lock(binding.mMutex);
    std::vector<std::shared_ptr<State>> fields;
    for (const auto& weak : binding.mFields) {
        if (auto field = weak.lock()) {
            fields.push_back(field);
        }
    }
    return fields;
}

}  // namespace

namespace proxy {

ara::com::FindServiceHandle DiagnosticInfoProxy::StartFindService(FindServiceHandler handler,
                                                                  ara::com::InstanceIdentifier /*id*/) {
    Binding& binding = Binding::Get();
    std::uint64_t id = 0;
    ara::com::ServiceHandleContainer<HandleType> handles;
    {
        // One lock covers both registration and reading the availability, so a concurrent
        // SetAvailable is either reflected in this first result or finds the search in the map.
        std::lock_guard<std::mutex> lock(binding.mMutex);
        id = binding.mNextSearch++;
        binding.mSearches[id] = handler;
        handles = Handles(binding.mAvailable);
    }
    // Queued after the lock is released, as Queue takes it again. An unavailable service also
    // gives a first call, with an empty container.
    binding.Queue([handler, handles] { handler(handles); });
    return ara::com::FindServiceHandle{id};
}

void DiagnosticInfoProxy::StopFindService(ara::com::FindServiceHandle handle) {
    Binding& binding = Binding::Get();
    std::lock_guard<std::mutex> lock(binding.mMutex);
    binding.mSearches.erase(handle.id);
}

DiagnosticInfoProxy::DiagnosticInfoProxy(const HandleType& /*handle*/) {
    identificationData.mState = std::make_shared<IdentificationDataField::State>();
    Binding& binding = Binding::Get();
    std::lock_guard<std::mutex> lock(binding.mMutex);
    // Drops entries of destroyed proxies, so the list does not grow with every proxy ever made.
    binding.mFields.erase(std::remove_if(binding.mFields.begin(), binding.mFields.end(),
                                         [](const std::weak_ptr<State>& weak) { return weak.expired(); }),
                          binding.mFields.end());
    binding.mFields.push_back(identificationData.mState);
}

DiagnosticInfoProxy::~DiagnosticInfoProxy() {
    std::lock_guard<std::mutex> lock(identificationData.mState->mutex);
    // The state may outlive the proxy in the hands of a running Publish; with the flag cleared,
    // Deliver returns early.
    identificationData.mState->subscribed = false;
    identificationData.mState->receiveHandler = nullptr;
}

void DiagnosticInfoProxy::IdentificationDataField::Subscribe(ara::com::EventCacheUpdatePolicy /*policy*/,
                                                             std::size_t cacheSize) {
    bool sendFixed = false;
    {
        Binding& binding = Binding::Get();
        std::lock_guard<std::mutex> lock(binding.mMutex);
        sendFixed = binding.mSendFixed && binding.mAvailable;
    }
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        // Must be set before Deliver, which discards samples for an unsubscribed field. The sample
        // is pending as soon as Subscribe returns, so Update may succeed before the handler has
        // run.
        mState->subscribed = true;
        mState->cacheSize = cacheSize;
    }
    if (sendFixed) {
        Deliver(mState, std::make_shared<const IdentificationData>(IdentificationData{testing::FixedRecord()}));
    }
}

void DiagnosticInfoProxy::IdentificationDataField::Unsubscribe() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->subscribed = false;
    mState->pending.clear();
}

void DiagnosticInfoProxy::IdentificationDataField::SetReceiveHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->receiveHandler = std::move(handler);
}

bool DiagnosticInfoProxy::IdentificationDataField::Update() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->pending.empty()) {
        return false;
    }
    for (auto& sample : mState->pending) {
        mState->cache.push_back(std::move(sample));
    }
    mState->pending.clear();
    // Trims from the front, where the oldest samples are: size 2 with a, b cached and c pending
    // gives three entries, and a is erased. With size 0 nothing stays cached, yet the result is
    // true.
    if (mState->cache.size() > mState->cacheSize) {
        mState->cache.erase(mState->cache.begin(),
                            mState->cache.begin() + static_cast<std::ptrdiff_t>(mState->cache.size() - mState->cacheSize));
    }
    return true;
}

std::vector<SamplePtr> DiagnosticInfoProxy::IdentificationDataField::GetCachedSamples() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    // Copies the pointers, so samples a caller holds stay valid after Cleanup or a later Update.
    return mState->cache;
}

void DiagnosticInfoProxy::IdentificationDataField::Cleanup() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->cache.clear();
}

}  // namespace proxy

namespace testing {

DT_identificationData_struct FixedRecord() {
    DT_identificationData_struct record;
    record.ecuIdentifier = 0x4C554D4FU;
    record.diagnosticAddress = 0x00A5;
    record.softwareVersion = Bytes("0815");
    record.hardwareVersion = Bytes("H42");
    record.partNumber = Bytes("5WA035000AB");
    return record;
}

void SetAvailable(bool available) {
    Binding& binding = Binding::Get();
    std::vector<DiagnosticInfoProxy::FindServiceHandler> searches;
    {
        std::lock_guard<std::mutex> lock(binding.mMutex);
        binding.mAvailable = available;
        for (const auto& search : binding.mSearches) {
            // Copied under the lock and queued after it, because Queue locks the same mutex. Each
            // call informs every running search, even when the value has not changed.
            searches.push_back(search.second);
        }
    }
    const auto handles = Handles(available);
    for (const auto& search : searches) {
        binding.Queue([search, handles] { search(handles); });
    }
}

void SetSendFixedOnSubscribe(bool on) {
    Binding& binding = Binding::Get();
    std::lock_guard<std::mutex> lock(binding.mMutex);
    binding.mSendFixed = on;
}

void Publish(const IdentificationData& sample) {
    const auto shared = std::make_shared<const IdentificationData>(sample);
    for (const auto& field : SubscribedFields()) {
        Deliver(field, shared);
    }
}

void NotifyWithoutSample() {
    for (const auto& field : SubscribedFields()) {
        // A null sample leaves pending as it was, so Update returns false unless an earlier sample
        // is still waiting.
        Deliver(field, nullptr);
    }
}

int Subscribers() {
    int count = 0;
    for (const auto& field : SubscribedFields()) {
        std::lock_guard<std::mutex> lock(field->mutex);
        count += field->subscribed ? 1 : 0;
    }
    return count;
}

bool Drain(std::chrono::milliseconds limit) {
    return Binding::Get().Drain(limit);
}

void Reset() {
    Binding& binding = Binding::Get();
    std::lock_guard<std::mutex> lock(binding.mMutex);
    binding.mAvailable = true;
    binding.mSendFixed = true;
    // Search ids keep counting up, so a handle from before the reset cannot stop a later search.
    // Existing subscriptions are left as they are.
    binding.mSearches.clear();
}

}  // namespace testing

}  // namespace diagnosticinfo
}  // namespace services
}  // namespace trelk
