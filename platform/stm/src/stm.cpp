/*
 * Plays the requesting side of state notification within one process. A request goes from
 * RequestState into the queue of one client's Channel, and that client's thread takes it out and
 * calls the handler. Confirmations and finished sequence numbers go back into the one Registry,
 * whose condition variable wakes the capture functions that wait for them. Where both locks are
 * needed, the registry's mutex is taken before the channel's, and neither is held during a handler
 * call, so a handler may confirm or request states itself.
 */
#include "ara/stm/capture.h"
#include "ara/stm/component_client.h"

#include "ara/log/logging.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ara {
namespace stm {

namespace {

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("STM", "state notification stand-in");
    ara::log::LogStream(level, logger) << text;
}

// What a client shares with its thread; outlives the client when the client
// is destroyed inside its own handler.
struct Channel {
    // The component and the handler are set before the thread starts and before the channel is
    // registered, and not written afterwards, so both are read without the mutex.
    std::string component;
    StateRequestHandler handler;
    std::mutex mutex;  // guards the two members below
    std::condition_variable wake;
    std::deque<std::pair<unsigned int, std::string>> requests;
    bool stopping = false;
};

struct Registry {
    std::mutex mutex;  // guards every member below; never held while a handler runs
    // One condition serves several kinds of waiters (clients, handled requests, confirmations, the
    // hold), so changes are announced with notify_all and each waiter tests its own predicate.
    std::condition_variable changed;
    std::vector<std::shared_ptr<Channel>> channels;  // newest last
    std::vector<capture::Confirmation> confirmations;
    // Sequence numbers whose handler call has returned, whether or not the request was confirmed.
    std::set<unsigned int> handled;
    std::string failure;
    bool outOfMemoryOnce = false;
    bool holdRegistrations = false;
    unsigned int lastSeq = 0;
};

Registry& GlobalRegistry() {
    static Registry* registry = new Registry();  // never destroyed: clients may outlive statics
    return *registry;
}

class ComponentClientImpl : public ComponentClient {
public:
    ComponentClientImpl(const std::string& component, StateRequestHandler handler)
        : mChannel(std::make_shared<Channel>()) {
        mChannel->component = component;
        mChannel->handler = std::move(handler);
        // The lambda keeps its own shared_ptr to the channel, which is what lets the thread go on
        // after the client is gone. The thread may run before the channel is registered below; it
        // then just waits, since RequestState cannot find the channel yet.
        mThread = std::thread([this, channel = mChannel] { Run(channel); });
        Registry& registry = GlobalRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.channels.push_back(mChannel);
        registry.changed.notify_all();
    }

    ~ComponentClientImpl() override {
        {
            // Unregistering comes first, so that no new request can be queued for a client that is
            // about to stop. The lock ends with this block because the thread needs the same mutex
            // to record a finished call; holding it across the join would deadlock.
            Registry& registry = GlobalRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            auto& channels = registry.channels;
            channels.erase(std::remove(channels.begin(), channels.end(), mChannel), channels.end());
        }
        {
            std::lock_guard<std::mutex> lock(mChannel->mutex);
            // Set under the channel's mutex so that the thread cannot miss it between testing its
            // predicate and going to sleep.
            mChannel->stopping = true;
        }
        mChannel->wake.notify_all();
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();  // destroyed by its own handler; the thread holds the channel
        } else {
            mThread.join();
        }
    }

    void ConfirmComponentState(unsigned int seq, const std::string& state,
                               int result) const override {
        {
            Registry& registry = GlobalRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            registry.confirmations.push_back({mChannel->component, seq, state, result});
            registry.changed.notify_all();
        }
        Log(ara::log::LogLevel::kInfo, "request " + std::to_string(seq) + " confirmed by " +
                                           mChannel->component + ": " + state + ", result " +
                                           std::to_string(result));
    }

private:
    // The client object may be gone once a handler call returns: only the
    // channel is touched after it.
    void Run(const std::shared_ptr<Channel>& channel) {
        for (;;) {
            std::pair<unsigned int, std::string> request;
            {
                std::unique_lock<std::mutex> lock(channel->mutex);
                channel->wake.wait(lock,
                                   [&] { return channel->stopping || !channel->requests.empty(); });
                // Stopping wins over queued requests: those still waiting are dropped without a
                // handler call and never count as handled.
                if (channel->stopping) {
                    return;
                }
                // The request is moved out so that the handler runs without the channel's mutex
                // and RequestState can queue more meanwhile.
                request = std::move(channel->requests.front());
                channel->requests.pop_front();
            }
            Log(ara::log::LogLevel::kInfo, "request " + std::to_string(request.first) + " to " +
                                               channel->component + ": " + request.second);
            channel->handler(*this, request.first, request.second);
            Registry& registry = GlobalRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            registry.handled.insert(request.first);
            registry.changed.notify_all();
        }
    }

    std::shared_ptr<Channel> mChannel;
    std::thread mThread;
};

}  // namespace

std::unique_ptr<ComponentClient> createComponentClient(const std::string& component,
                                                       StateRequestHandler handler) {
    std::string failure;
    bool outOfMemory = false;
    {
        Registry& registry = GlobalRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // Both settings are copied under one lock and acted on after it. Taking and clearing the
        // one-shot flag together means that only one of several concurrent calls gets the
        // bad_alloc. With both failures set, the first call throws bad_alloc and the next one
        // runtime_error.
        failure = registry.failure;
        outOfMemory = registry.outOfMemoryOnce;
        registry.outOfMemoryOnce = false;
    }
    if (outOfMemory) {
        Log(ara::log::LogLevel::kWarn, "registration of " + component + " ran out of memory");
        throw std::bad_alloc();
    }
    if (!failure.empty()) {
        Log(ara::log::LogLevel::kWarn, "registration of " + component + " refused: " + failure);
        throw std::runtime_error(failure);
    }
    Log(ara::log::LogLevel::kInfo, "component " + component + " registered for state requests");
    auto client = std::make_unique<ComponentClientImpl>(component, std::move(handler));
    Registry& registry = GlobalRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    // The wait gives up the mutex while it blocks, so requests can be queued, handled and
    // confirmed during the hold. Without a hold it returns at once.
    registry.changed.wait(lock, [&] { return !registry.holdRegistrations; });
    return client;
}

namespace capture {

void Reset() {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.confirmations.clear();
    // A handler still running from before the reset may add its number afterwards. That cannot be
    // mistaken for a newer request, because lastSeq is not set back.
    registry.handled.clear();
    registry.failure.clear();
    registry.outOfMemoryOnce = false;
    registry.holdRegistrations = false;
    registry.changed.notify_all();
}

void FailRegistrations(const std::string& what) {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.failure = what;
}

void FailNextRegistrationOutOfMemory() {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.outOfMemoryOnce = true;
}

void HoldRegistrations(bool held) {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.holdRegistrations = held;
    registry.changed.notify_all();
}

unsigned int RequestState(const std::string& component, const std::string& state) {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Searching from the back finds the newest client: with two clients of the same component, the
    // one registered later gets the request.
    const auto found = std::find_if(registry.channels.rbegin(), registry.channels.rend(),
                                    [&](const auto& channel) { return channel->component == component; });
    if (found == registry.channels.rend()) {
        return 0;
    }
    // Incremented before use, so the first request is number 1 and 0 stays free to mean that no
    // client was found. A failed lookup uses up no number.
    const unsigned int seq = ++registry.lastSeq;
    {
        // The registry's mutex is still held here, so the client cannot unregister between the
        // lookup and the queuing, and each queue stays in sequence order.
        std::lock_guard<std::mutex> channelLock((*found)->mutex);
        (*found)->requests.emplace_back(seq, state);
    }
    (*found)->wake.notify_all();
    return seq;
}

bool WaitForClient(const std::string& component, std::chrono::milliseconds limit) {
    Registry& registry = GlobalRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    return registry.changed.wait_for(lock, limit, [&] {
        return std::any_of(registry.channels.begin(), registry.channels.end(),
                           [&](const auto& channel) { return channel->component == component; });
    });
}

bool WaitUntilHandled(unsigned int seq, std::chrono::milliseconds limit) {
    Registry& registry = GlobalRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    // Returns at once if the call has already finished. A request dropped by its client's
    // destruction, or one whose record Reset has cleared, runs into the limit.
    return registry.changed.wait_for(lock, limit, [&] { return registry.handled.count(seq) != 0; });
}

std::vector<Confirmation> Confirmations() {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.confirmations;
}

bool WaitForConfirmations(std::size_t count, std::chrono::milliseconds limit) {
    Registry& registry = GlobalRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    // Counts everything recorded since the last Reset, not just what arrives during the wait: with
    // two confirmations present, a count of 2 returns at once and 3 waits for one more.
    return registry.changed.wait_for(lock, limit,
                                     [&] { return registry.confirmations.size() >= count; });
}

int LiveClients() {
    Registry& registry = GlobalRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Counts registered channels, so a client held back in createComponentClient is included, and
    // one being destroyed drops out before its thread has ended.
    return static_cast<int>(registry.channels.size());
}

}  // namespace capture
}  // namespace stm
}  // namespace ara
