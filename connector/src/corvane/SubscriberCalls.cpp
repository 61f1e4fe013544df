#include "corvane/SubscriberCalls.h"

#include "corvane/CorvServiceControllerJob.h"

#include <algorithm>
#include <memory>

namespace corvane {

SubscriberCalls::Process& SubscriberCalls::TheProcess() {
    static Process* const process = new Process();
    return *process;
}

bool SubscriberCalls::Subscribe(CorvServiceControllerJob& job, SCSessionStatus current) {
    const CorvServiceControllerCallbackIf* callback = job.GetCallback();
    if (callback == nullptr) {
        return false;
    }
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    if (job.mLive || job.IsCancelled()) {
        return false;
    }
    job.mLive = true;
    job.mSubscribedAt = mProcess.nextId++;
    Subscriber& subscriber = mSubscribers[callback];
    const bool gap = subscriber.live == 0;
    ++subscriber.live;
    if (subscriber.ended) {
        mEnded.erase(*subscriber.ended);
        subscriber.ended.reset();
    }
    // A callback with another live subscription heard every change; one
    // never told anything holds what a new subscriber starts with.
    return gap && subscriber.told.has_value() && *subscriber.told != current;
}

template <typename Allowed>
bool SubscriberCalls::Call(const CorvServiceControllerCallbackIf* callback, Allowed allowed,
                           const std::function<void()>& call, bool status) {
    std::uint64_t id = 0;
    {
        const std::thread::id thisThread = std::this_thread::get_id();
        if (status) {
            HeldLocks::RequireNone("wait for a running status call of the same callback");
        }
        // The seams of a call found allowed run at each release of the
        // process's mutex from the finding on, until the step ends: where a
        // call found allowed and not yet registered as running would be,
        // wherever the two were apart. In one step, that is once, as the
        // step lets go of the mutex, before the call is made.
        bool found = false;  // outlives the lock, whose release reads it
        UnlockSeam seam(mProcess.mutex);
        std::unique_lock<ConnectorMutex> lock(mProcess.mutex);
        if (status) {
            AwaitStatusCalls(callback, lock);
        }
        if (mDecidedHook || mProcess.allowedHook) {
            seam.Arm([&found, decided = mDecidedHook, allowedHook = mProcess.allowedHook, callback] {
                if (!found) {
                    return;
                }
                if (decided) {
                    decided();
                }
                if (allowedHook) {
                    allowedHook(callback);
                }
            });
        }
        found = allowed();
        if (!found) {
            return false;
        }
        id = mProcess.nextId++;
        mProcess.running.push_back(Running{id, this, callback, thisThread, status});
    }
    // Removed also when the call unwinds (the gate catches what a callback
    // throws, but not what the gate itself may throw).
    struct Ended {
        Process& process;
        std::uint64_t id;
        ~Ended() {
            {
                const std::lock_guard<ConnectorMutex> lock(process.mutex);
                process.running.erase(std::find_if(process.running.begin(), process.running.end(),
                                                   [this](const Running& running) { return running.id == id; }));
            }
            process.callEnded.notify_all();
        }
    } const ended{mProcess, id};
    call();
    return true;
}

void SubscriberCalls::AwaitStatusCalls(const CorvServiceControllerCallbackIf* callback,
                                       std::unique_lock<ConnectorMutex>& lock) {
    const std::thread::id thisThread = std::this_thread::get_id();
    // The status calls of callback this thread waits for: none of its own
    // thread (a call made inside a callback), and none whose thread waits,
    // directly or through others, for this one (it would wait for itself).
    const auto others = [&] {
        std::vector<std::uint64_t> calls;
        for (const Running& running : mProcess.running) {
            if (!running.status || running.owner != this || running.callback != callback ||
                running.thread == thisThread) {
                continue;
            }
            std::vector<std::thread::id> seen;
            if (!WaitsFor(running.thread, thisThread, seen)) {
                calls.push_back(running.id);
            }
        }
        return calls;
    };
    std::vector<std::uint64_t> calls = others();
    if (calls.empty()) {
        return;
    }
    // Registered as a wait, so that an end or another status call that is
    // to wait for this thread sees the circle.
    const std::uint64_t waiter = mProcess.nextId++;
    mProcess.waiting.push_back(Waiting{waiter, thisThread, calls});
    RunWaitsHooks();
    const auto mine = [&] {
        return std::find_if(mProcess.waiting.begin(), mProcess.waiting.end(),
                            [waiter](const Waiting& waiting) { return waiting.id == waiter; });
    };
    // Released while waiting (the held-lock count goes with it).
    mProcess.callEnded.wait(lock, [&] {
        calls = others();
        mine()->calls = calls;
        return calls.empty();
    });
    mProcess.waiting.erase(mine());
}

void SubscriberCalls::SetTestHooks(std::function<void()> decided, std::function<void()> waits) {
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    mDecidedHook = std::move(decided);
    mWaitsHook = std::move(waits);
}

void SubscriberCalls::SetProcessTestHooks(std::function<void(const CorvServiceControllerCallbackIf*)> allowed,
                                          std::function<void()> waits) {
    Process& process = TheProcess();
    const std::lock_guard<ConnectorMutex> lock(process.mutex);
    process.allowedHook = std::move(allowed);
    process.waitsHook = std::move(waits);
}

void SubscriberCalls::RunWaitsHooks() const {
    if (mWaitsHook) {
        mWaitsHook();
    }
    if (mProcess.waitsHook) {
        mProcess.waitsHook();
    }
}

void SubscriberCalls::SetSessionStatus(SCSessionStatus status) {
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    mSessionStatus = status;
}

bool SubscriberCalls::SetLink(bool connected, std::optional<std::uint64_t> lost) {
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    if (mLink.connected == connected || (lost && *lost != mLink.generation)) {
        return false;
    }
    ++mLink.generation;
    mLink.connected = connected;
    if (!connected) {
        // The session goes with the link, in the same step.
        mSessionStatus = kSCSessionNotConnected;
    }
    return true;
}

SubscriberCalls::LinkState SubscriberCalls::CurrentLink() const {
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    return mLink;
}

bool SubscriberCalls::OnLink(std::optional<std::uint64_t> link, const std::function<bool()>& claim) {
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    if (link && *link != mLink.generation) {
        return false;
    }
    return claim();
}

std::uint64_t SubscriberCalls::Link() const {
    return CurrentLink().generation;
}

void SubscriberCalls::Told(Subscriber& subscriber, SCSessionStatus status) {
    subscriber.told = status;
    subscriber.toldAt = mProcess.nextId++;
}

bool SubscriberCalls::CallForJob(CorvServiceControllerJob& job, const std::function<void()>& call,
                                 const Check& check) {
    const CorvServiceControllerCallbackIf* callback = job.GetCallback();
    return Call(
        callback,
        [&] {
            if (job.IsCancelled()) {
                return false;
            }
            // Read on a link lost since: the loss has been told, or is being
            // told after this call would have started.
            if (check.link && *check.link != mLink.generation) {
                return false;
            }
            if (check.sessionStatus) {
                if (*check.sessionStatus != mSessionStatus) {
                    return false;
                }
                if (job.mLive) {
                    Subscriber& subscriber = mSubscribers[callback];
                    if (subscriber.told == check.sessionStatus && subscriber.toldAt > job.mSubscribedAt) {
                        // Told so since the job subscribed (a session report,
                        // another subscription's first status).
                        return false;
                    }
                    Told(subscriber, *check.sessionStatus);
                }
            }
            if (check.decided) {
                check.decided();
            }
            return true;
        },
        call);
}

bool SubscriberCalls::CallSessionStatus(const CorvServiceControllerCallbackIf* callback, SCSessionStatus status,
                                        const std::function<void()>& call) {
    return Call(
        callback,
        [&] {
            const auto found = mSubscribers.find(callback);
            if (found == mSubscribers.end() || found->second.live == 0) {
                return false;
            }
            // A report overtaken by a newer status, or one that tells the
            // callback what it holds: the newer one's report follows, or
            // there is no change to tell.
            if (status != mSessionStatus || found->second.told == status) {
                return false;
            }
            Told(found->second, status);
            return true;
        },
        call);
}

bool SubscriberCalls::CallAnswer(const CorvServiceControllerCallbackIf* callback, std::optional<std::uint64_t> link,
                                 const std::function<bool(bool)>& accept, const std::function<void()>& call) {
    return Call(callback, [&] { return accept(!link || *link == mLink.generation); }, call, false);
}

std::function<void()> SubscriberCalls::End(const std::vector<CorvServiceControllerJob*>& jobs) {
    const std::thread::id thisThread = std::this_thread::get_id();
    const std::lock_guard<ConnectorMutex> lock(mProcess.mutex);
    std::vector<const CorvServiceControllerCallbackIf*> ended;
    for (CorvServiceControllerJob* job : jobs) {
        job->mCancelled.store(true);
        const CorvServiceControllerCallbackIf* callback = job->GetCallback();
        if (callback == nullptr) {
            continue;
        }
        ended.push_back(callback);
        if (!job->mLive) {
            continue;
        }
        job->mLive = false;
        const auto found = mSubscribers.find(callback);
        if (found == mSubscribers.end() || --found->second.live != 0) {
            continue;
        }
        if (found->second.told != kSCSessionConnected) {
            // It holds what a new subscriber starts with: nothing to keep.
            mSubscribers.erase(found);
            continue;
        }
        found->second.ended = mEnded.insert(mEnded.end(), callback);
        if (mEnded.size() > kEndedKept) {
            // Only callbacks without a live subscription are in mEnded.
            mSubscribers.erase(mEnded.front());
            mEnded.pop_front();
        }
    }
    // The calls of these callback objects that are running now, on other
    // threads: a call that starts later is one for a subscription still
    // live (a callback shared by several), which the program keeps.
    Waiting waiting{mProcess.nextId++, thisThread, {}};
    for (const Running& running : mProcess.running) {
        if (running.owner != this || running.thread == thisThread ||
            std::find(ended.begin(), ended.end(), running.callback) == ended.end()) {
            continue;
        }
        std::vector<std::thread::id> seen;
        if (WaitsFor(running.thread, thisThread, seen)) {
            continue;
        }
        waiting.calls.push_back(running.id);
    }
    if (waiting.calls.empty()) {
        return {};
    }
    // Registered now, while the caller still holds its locks, so that a
    // thread that is to wait for this one sees the wait.
    const std::uint64_t waiter = waiting.id;
    mProcess.waiting.push_back(std::move(waiting));
    RunWaitsHooks();
    return [self = shared_from_this(), waiter] { self->Wait(waiter); };
}

bool SubscriberCalls::WaitsFor(std::thread::id thread, std::thread::id target,
                               std::vector<std::thread::id>& seen) const {
    if (thread == target) {
        return true;
    }
    if (std::find(seen.begin(), seen.end(), thread) != seen.end()) {
        return false;
    }
    seen.push_back(thread);
    for (const Waiting& waiting : mProcess.waiting) {
        if (waiting.thread != thread) {
            continue;
        }
        for (const Running& running : mProcess.running) {
            if (std::find(waiting.calls.begin(), waiting.calls.end(), running.id) != waiting.calls.end() &&
                WaitsFor(running.thread, target, seen)) {
                return true;
            }
        }
    }
    return false;
}

bool SubscriberCalls::IsRunning(std::uint64_t call) const {
    return std::any_of(mProcess.running.begin(), mProcess.running.end(),
                       [call](const Running& running) { return running.id == call; });
}

void SubscriberCalls::Wait(std::uint64_t waiter) {
    HeldLocks::RequireNone("wait for a running subscription callback");
    std::unique_lock<ConnectorMutex> lock(mProcess.mutex);
    const auto mine = [&] {
        return std::find_if(mProcess.waiting.begin(), mProcess.waiting.end(),
                            [waiter](const Waiting& waiting) { return waiting.id == waiter; });
    };
    mProcess.callEnded.wait(lock, [&] {
        const auto& calls = mine()->calls;
        return std::none_of(calls.begin(), calls.end(), [&](std::uint64_t call) { return IsRunning(call); });
    });
    mProcess.waiting.erase(mine());
}

}  // namespace corvane
