/*
 * Keeps one registry of offered services, running searches and open calls, and runs posted tasks
 * on a single detached thread. The free functions lock the registry's mutex, change its maps and
 * queue tasks; the thread takes each task out and runs it without the lock, so a handler may call
 * back into these functions. Offering or withdrawing an instance queues the new handle list to the
 * searches of that service. Withdrawing also runs, on the caller's own thread, the breakers of the
 * calls still open on the instance.
 */
#include "ara/com/service_runtime.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace ara {
namespace com {
namespace runtime {

namespace {

struct Search {
    std::string service;
    FindServiceHandler handler;
};

struct OpenCallEntry {
    ServiceHandle handle;
    std::function<void()> breaker;
};

// Registry and binding thread under one mutex. Tasks run in the order of
// their due time (ties in the order posted). Never destroyed: proxies and
// pending replies may outlive the statics.
class Registry {
public:
    static Registry& Get() {
        static Registry* registry = new Registry();
        return *registry;
    }

    // The caller holds mMutex. The running number keeps keys unique, so two tasks due at the same
    // instant both stay in the map: numbered 4 and 5, they run in that order. Run and Drain both
    // wait on mChanged, hence notify_all.
    void PostLocked(std::chrono::steady_clock::time_point due, std::function<void()> task) {
        mTasks.emplace(std::make_pair(due, mNextTask++), std::move(task));
        mChanged.notify_all();
    }

    ServiceHandleContainer<ServiceHandle> HandlesLocked(const std::string& service) const {
        ServiceHandleContainer<ServiceHandle> handles;
        for (const auto& offer : mOffers) {
            if (offer.first.first == service) {
                handles.push_back(ServiceHandle{service, offer.first.second});
            }
        }
        return handles;
    }

    // Queues the current handle list to every search of the service.
    void NotifyLocked(const std::string& service) {
        const auto handles = HandlesLocked(service);
        for (const auto& search : mSearches) {
            if (search.second.service == service) {
                auto handler = search.second.handler;
                // The task owns copies of the handler and the list, because it runs later and
                // without the lock, when the search may be erased and the offers changed.
                PostLocked(std::chrono::steady_clock::now(), [handler, handles] { handler(handles); });
            }
        }
    }

    bool Drain(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Taken once: a task due only after this moment, such as a reply delayed by 200 ms, does
        // not prolong the wait.
        const auto now = std::chrono::steady_clock::now();
        return mChanged.wait_for(lock, limit, [&] {
            return mTasks.empty() || (mTasks.begin()->first.first > now && !mRunning);
        });
    }

    std::mutex mMutex;
    std::uint64_t mNextSearch = 1;
    std::uint32_t mNextInstance = 1;
    std::uint64_t mNextCall = 1;
    std::map<std::uint64_t, Search> mSearches;
    std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<void>> mOffers;
    std::map<std::uint64_t, OpenCallEntry> mCalls;

private:
    Registry() : mThread([this] { Run(); }) { mThread.detach(); }

    void Run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mTasks.empty()) {
                mChanged.wait(lock);
                continue;
            }
            const auto due = mTasks.begin()->first.first;
            if (due > std::chrono::steady_clock::now()) {
                // A post ends this wait early. Going round the loop looks at the first task
                // afresh, so one due now overtakes one due in 200 ms.
                mChanged.wait_until(lock, due);
                continue;
            }
            auto task = std::move(mTasks.begin()->second);
            mTasks.erase(mTasks.begin());
            mRunning = true;
            lock.unlock();
            task();
            // Destroys the captures before the lock is taken again: one may hold the last
            // reference to a call, whose end locks the same mutex and would deadlock here.
            task = nullptr;
            lock.lock();
            mRunning = false;
            mChanged.notify_all();
        }
    }

    std::condition_variable mChanged;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> mTasks;
    std::uint64_t mNextTask = 0;
    bool mRunning = false;
    // Declared last, since members are initialised in order of declaration and Run uses the others
    // as soon as the thread starts.
    std::thread mThread;
};

}  // namespace

FindServiceHandle StartFindService(const std::string& service, FindServiceHandler handler) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    const std::uint64_t id = registry.mNextSearch++;
    registry.mSearches[id] = Search{service, handler};
    // Registering and listing under one lock leaves no gap: an earlier offer is in this first
    // list, a later one queues its own. The first list is sent even when it is empty.
    const auto handles = registry.HandlesLocked(service);
    registry.PostLocked(std::chrono::steady_clock::now(), [handler, handles] { handler(handles); });
    return FindServiceHandle{id};
}

void StopFindService(FindServiceHandle handle) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    registry.mSearches.erase(handle.id);
}

std::uint32_t OfferService(const std::string& service, std::shared_ptr<void> implementation) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    // One counter serves all services: offering A, B and A again gives 1, 2 and 3, so an old
    // handle does not lead to the renewed offer.
    const std::uint32_t instance = registry.mNextInstance++;
    registry.mOffers[{service, instance}] = std::move(implementation);
    registry.NotifyLocked(service);
    return instance;
}

void StopOfferService(const std::string& service, std::uint32_t instance) {
    Registry& registry = Registry::Get();
    std::vector<std::function<void()>> breakers;
    // Outlives the locked block, so that an implementation whose last reference this is gets
    // destroyed without the lock, after the breakers have run.
    std::shared_ptr<void> implementation;
    {
        std::lock_guard<std::mutex> lock(registry.mMutex);
        auto offer = registry.mOffers.find({service, instance});
        if (offer == registry.mOffers.end()) {
            return;
        }
        implementation = std::move(offer->second);
        registry.mOffers.erase(offer);
        for (auto call = registry.mCalls.begin(); call != registry.mCalls.end();) {
            if (call->second.handle.service == service && call->second.handle.instance == instance) {
                breakers.push_back(std::move(call->second.breaker));
                call = registry.mCalls.erase(call);
            } else {
                ++call;
            }
        }
        registry.NotifyLocked(service);
    }
    // Outside the lock: a breaker may release the last reference to a call,
    // whose end takes the lock again.
    for (auto& breaker : breakers) {
        breaker();
    }
}

// The result shares ownership, so the implementation stays alive for its user even if it is
// withdrawn meanwhile; null when it is not offered.
std::shared_ptr<void> Lookup(const ServiceHandle& handle) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    auto offer = registry.mOffers.find({handle.service, handle.instance});
    return offer == registry.mOffers.end() ? nullptr : offer->second;
}

void Post(std::chrono::milliseconds delay, std::function<void()> task) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    registry.PostLocked(std::chrono::steady_clock::now() + delay, std::move(task));
}

bool Drain(std::chrono::milliseconds limit) {
    return Registry::Get().Drain(limit);
}

std::uint64_t OpenCall(const ServiceHandle& handle, std::function<void()> breaker) {
    Registry& registry = Registry::Get();
    std::vector<std::function<void()>> now;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(registry.mMutex);
        id = registry.mNextCall++;
        // StopOfferService takes the same lock, so a call is either entered in time to be broken
        // by the withdrawal or finds the offer gone here.
        if (registry.mOffers.count({handle.service, handle.instance}) == 0) {
            now.push_back(std::move(breaker));
        } else {
            registry.mCalls[id] = OpenCallEntry{handle, std::move(breaker)};
        }
    }
    // A call on an instance that is already gone fails at once.
    for (auto& fail : now) {
        fail();
    }
    // If the breaker has already run, no entry has this id and CloseCall changes nothing.
    return id;
}

void CloseCall(std::uint64_t call) {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.mMutex);
    registry.mCalls.erase(call);
}

}  // namespace runtime
}  // namespace com
}  // namespace ara
