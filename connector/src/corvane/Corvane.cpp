#include "corvane/Corvane.h"

#include "corvane/CallbackGate.h"
#include "corvane/CorvaneCallbackChecker.h"
#include "corvane/CorvaneImpl.h"
#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace corvane {

using lumo_logging::LUMOLogging;

namespace {

constexpr const char kVersion[] = "3.12.2-support-0.1.3";

constexpr const char kFacadeLockName[] = "Corvane::mLock";

// The facade's lock, taken for reading for one call. A call made on a thread
// that holds it already (from a callback the connector delivers on the
// program's own thread, inside one of its calls) does not take it again: a
// thread must not lock a shared mutex twice, and the outer call keeps the
// implementation in place until both have returned. Callbacks owed by the
// call to the calling thread (mDeferred) are made after the lock is released.
class ReadLock {
public:
    explicit ReadLock(std::shared_mutex& lock) : mLock(lock), mNested(IsHeld(lock)) {
        if (!mNested) {
            mLock.lock_shared();
            Held().push_back(&mLock);
            HeldLocks::Acquired(kFacadeLockName);
        }
    }
    ~ReadLock() {
        if (!mNested) {
            HeldLocks::Released(kFacadeLockName);
            auto& held = Held();
            held.erase(std::find(held.begin(), held.end(), &mLock));
            mLock.unlock_shared();
        }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

    static bool IsHeld(const std::shared_mutex& lock) {
        const auto& held = Held();
        return std::find(held.begin(), held.end(), &lock) != held.end();
    }

private:
    static std::vector<const std::shared_mutex*>& Held() {
        thread_local std::vector<const std::shared_mutex*> held;
        return held;
    }

    // Destroyed after the destructor's body has released the lock.
    const CallbackGate::Deferred mDeferred;
    std::shared_mutex& mLock;
    const bool mNested;
};

// The facade's lock, taken for writing only to replace the implementation.
class WriteLock {
public:
    explicit WriteLock(std::shared_mutex& lock) : mLock(lock) {
        mLock.lock();
        HeldLocks::Acquired(kFacadeLockName);
    }
    ~WriteLock() {
        HeldLocks::Released(kFacadeLockName);
        mLock.unlock();
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    std::shared_mutex& mLock;
};

// The brief hold of the lifecycle mutex (the busy flag and the pub/sub
// callback members).
class LifecycleLock {
public:
    explicit LifecycleLock(std::mutex& mutex) : mLock(mutex) { HeldLocks::Acquired("Corvane::mLifecycleMutex"); }
    ~LifecycleLock() { HeldLocks::Released("Corvane::mLifecycleMutex"); }
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;

    std::unique_lock<std::mutex>& Lock() { return mLock; }

private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace

Corvane::Corvane(CorvSessionCallbackIf* session, CorvPubSubCallbackIf* pubSub)
    : mSessionCallback(session), mPubSubCallback(pubSub), mPubSubCallbackV2(nullptr) {
    LUMOLogging::CreateLogger("KRV");
}

Corvane::Corvane(CorvPubSubCallbackV2If* pubSubV2, CorvSessionCallbackIf* session)
    : mSessionCallback(session), mPubSubCallback(nullptr), mPubSubCallbackV2(pubSubV2) {
    LUMOLogging::CreateLogger("KRV");
    if (pubSubV2 == nullptr) {
        LUMOLogging::LogWarning("CorvPubSubCallbackV2If is null, PubSub is not ");
    }
}

// Start, StartFor and Stop wait for each other and stop or join the threads
// that deliver callbacks; a thread inside a callback the connector delivers,
// or inside one of its calls, would wait for itself. Such a call is refused
// and changes nothing.
bool Corvane::LifecycleRefused(const char* operation) {
    if (CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod() && !ReadLock::IsHeld(mLock)) {
        return false;
    }
    LUMOLogging::LogFatal(std::string(operation) + " called from the callback function, which is not allowed");
    return true;
}

// The protobuf runtime belongs to the process, not to the connector: a
// program destroys and recreates connector objects (the token service does at
// every reconnect) and keeps using protobuf, so it is left alone here.
// As in Stop, the implementation is taken out under the lock and destroyed
// after it, so that a callback still running reads no session instead of
// waiting for the lock.
class Corvane::LifecycleTurn {
public:
    explicit LifecycleTurn(Corvane& facade) : mFacade(facade) { mFacade.EnterLifecycle(); }
    ~LifecycleTurn() { mFacade.LeaveLifecycle(); }
    LifecycleTurn(const LifecycleTurn&) = delete;
    LifecycleTurn& operator=(const LifecycleTurn&) = delete;

private:
    Corvane& mFacade;
};

Corvane::~Corvane() {
    const LifecycleTurn turn(*this);
    EndBlockingCalls();
    std::unique_ptr<CorvaneImpl> impl;
    {
        const WriteLock lock(mLock);
        impl = std::move(mImpl);
    }
    impl.reset();
}

// Blocking calls of other threads end first, whatever the daemons do, so
// that waiting for the calls in progress is short. A rejected session stays
// in place and is left alone.
void Corvane::EndBlockingCalls() {
    const ReadLock lock(mLock);
    if (mImpl && mImpl->GetSessionStatus() != kSessionRejected) {
        mImpl->EndBlockingWaits();
    }
}

void Corvane::EnterLifecycle() {
    LifecycleLock lock(mLifecycleMutex);
    mLifecycleIdle.wait(lock.Lock(), [this] { return !mLifecycleBusy; });
    mLifecycleBusy = true;
}

void Corvane::LeaveLifecycle() {
    {
        const LifecycleLock lock(mLifecycleMutex);
        mLifecycleBusy = false;
    }
    mLifecycleIdle.notify_all();
}

SessionStatus Corvane::Start() {
    return StartWith("Start", [](CorvaneImpl& impl) { return impl.Start(); });
}

SessionStatus Corvane::StartFor(const std::string& name, const Alias& alias) {
    if (LifecycleRefused("StartFor")) {
        return GetSessionStatus();
    }
    {
        // A changed identity ends the session first. Its idle report comes
        // on this thread once no other Start, StartFor or Stop waits for
        // this one (idleReport goes after leave), and before the new start.
        const CallbackGate::Deferred idleReport;
        const LifecycleTurn turn(*this);
        CorvaneImpl* impl = nullptr;
        {
            const WriteLock lock(mLock);
            impl = mImpl.get();
        }
        if (impl != nullptr) {
            impl->ChangeIdentity(name, alias);
        }
    }
    return StartWith("StartFor", [&](CorvaneImpl& impl) { return impl.StartFor(name, alias); });
}

template <typename StartCall>
SessionStatus Corvane::StartWith(const char* operation, StartCall start) {
    LUMOLogging::LogInfo(std::string("corvane version: ") + kVersion);
    if (LifecycleRefused(operation)) {
        return GetSessionStatus();
    }
    // Waits for a Start, StartFor or Stop of another thread, so that never
    // two implementations run at once. Only these calls and the destructor
    // replace the implementation, one at a time: it stays in place for the
    // start call without the facade's lock. A session report this call owes
    // (StartFor with a changed identity) is made once it has ended (held).
    const CallbackGate::Deferred held;
    const LifecycleTurn turn(*this);
    CorvaneImpl* impl = nullptr;
    {
        const WriteLock lock(mLock);
        if (!mImpl) {
            const LifecycleLock callbacks(mLifecycleMutex);
            mImpl = std::make_unique<CorvaneImpl>(mSessionCallback, mPubSubCallback, mPubSubCallbackV2);
        }
        impl = mImpl.get();
    }
    return start(*impl);
}

SessionStatus Corvane::Stop() {
    LUMOLogging::LogDebug("corvane stop");
    if (LifecycleRefused("Stop")) {
        return GetSessionStatus();
    }
    SessionStatus result = kSessionIdle;
    const LifecycleTurn turn(*this);
    std::unique_ptr<CorvaneImpl> stopping;
    EndBlockingCalls();
    {
        // Waits for the calls in progress; calls made from now on see no
        // session while the implementation stops.
        const WriteLock lock(mLock);
        if (mImpl) {
            if (mImpl->GetSessionStatus() == kSessionRejected) {
                // A rejected identity stays rejected until StartFor changes it.
                result = kSessionRejected;
            } else {
                stopping = std::move(mImpl);
            }
        }
    }
    // Joins the threads that deliver callbacks with no lock held, so that a
    // callback that calls the connector meanwhile returns.
    if (stopping) {
        result = stopping->Stop();
        stopping.reset();
    }
    LUMOLogging::LogDebug("corvane stop - exit");
    return result;
}

SessionStatus Corvane::GetSessionStatus() {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->GetSessionStatus() : kSessionIdle;
}

SCSessionStatus Corvane::GetSCSessionStatus() {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->GetSCSessionStatus() : kSCSessionNotConnected;
}

SCUrlResult Corvane::GetInvocationUrl(std::string oid) {
    const ReadLock lock(mLock);
    if (!mImpl) {
        return SCUrlResult{sc_status::kNotStarted, "", ""};
    }
    return mImpl->GetInvocationUrl(std::move(oid));
}

bool Corvane::GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->GetInvocationUrl(std::move(oid), callback) : false;
}

std::uint32_t Corvane::SubscribeTransactionTypeState(std::string transactionTypeId,
                                                     CorvServiceControllerCallbackIf* callback,
                                                     std::uint32_t subscriberId) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->SubscribeState(std::move(transactionTypeId), callback, subscriberId) : 0;
}

bool Corvane::UnsubscribeTransactionTypeState(std::uint32_t requestId, std::uint32_t subscriberId) {
    if (requestId == 0 && subscriberId == 0) {
        return false;
    }
    const ReadLock lock(mLock);
    if (!mImpl) {
        return false;
    }
    mImpl->UnsubscribeState(requestId, subscriberId);
    return true;
}

CorvTokenResult Corvane::GetToken(const std::string& oid) {
    const ReadLock lock(mLock);
    if (!mImpl) {
        return CorvTokenResult{token_status::kNotStarted, oid, ""};
    }
    return mImpl->GetToken(oid);
}

bool Corvane::GetToken(const std::string& oid, CorvTokenCallbackIf* callback) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->GetToken(oid, callback) : false;
}

bool Corvane::RejectToken(const std::string& oid, std::string& token) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->RejectToken(oid, token) : false;
}

PersonalizedTokenResult Corvane::GetPersonalizedToken(const std::string& oid, const std::string& ssoId) {
    const ReadLock lock(mLock);
    if (!mImpl) {
        PersonalizedTokenResult result;
        result.status = personalized_token_status::kNotStarted;
        result.operationTypeId = oid;
        return result;
    }
    return mImpl->GetPersonalizedToken(oid, ssoId);
}

bool Corvane::GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                                   CorvPersonalizedTokenCallbackIf* callback) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->GetPersonalizedToken(oid, ssoId, callback) : false;
}

bool Corvane::RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->RejectPersonalizedToken(oid, ssoId, token) : false;
}

SocketResult Corvane::SocketConnect(std::string oid, std::string host, std::uint16_t port) {
    const ReadLock lock(mLock);
    if (!mImpl) {
        return SocketResult{};
    }
    return mImpl->SocketConnect(std::move(oid), std::move(host), port);
}

bool Corvane::SocketConnect(std::string oid, std::string host, std::uint16_t port,
                            CorvSocketCallbackIf* callback) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->SocketConnect(std::move(oid), std::move(host), port, callback) : false;
}

SocketResult Corvane::SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                                    std::uint16_t port) {
    const ReadLock lock(mLock);
    if (!mImpl) {
        return SocketResult{};
    }
    return mImpl->SocketConnect(std::move(oid), std::move(alpnProtocols), std::move(host), port);
}

bool Corvane::SocketConnect(std::string oid, std::list<std::string> alpnProtocols, std::string host,
                            std::uint16_t port, CorvSocketCallbackIf* callback) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->SocketConnect(std::move(oid), std::move(alpnProtocols), std::move(host), port,
                                        callback)
                 : false;
}

PubSubConnectResult Corvane::PubSubConnect() {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubConnect() : kPubSubNotOpen;
}

PubSubConnectResult Corvane::PubSubConnect(CorvPubSubCallbackIf* callback) {
    {
        // Two threads may connect at once: the pair changes as one.
        const LifecycleLock lock(mLifecycleMutex);
        if (mPubSubCallbackV2 != nullptr) {
            LUMOLogging::LogWarning("PubSubConnect callback given in constructor will be overwritten");
            mPubSubCallbackV2 = nullptr;
        }
        mPubSubCallback = callback;
    }
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubConnect(callback) : kPubSubNotOpen;
}

PubSubConnectResult Corvane::PubSubConnect(CorvPubSubCallbackV2If* callback) {
    {
        // Two threads may connect at once: the pair changes as one.
        const LifecycleLock lock(mLifecycleMutex);
        if (mPubSubCallback != nullptr) {
            LUMOLogging::LogWarning("PubSubConnect callback given in constructor will be overwritten");
            mPubSubCallback = nullptr;
        }
        mPubSubCallbackV2 = callback;
    }
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubConnect(callback) : kPubSubNotOpen;
}

void Corvane::PubSubDisconnect() {
    const ReadLock lock(mLock);
    if (mImpl) {
        mImpl->PubSubDisconnect();
    }
}

PubSubResult Corvane::PubSubSubscribe(const std::string& topic) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubSubscribe(topic) : PubSubResult{};
}

PubSubResult Corvane::PubSubSubscribe(const std::string& topic, bool /*flag*/) {
    return PubSubSubscribe(topic);
}

PubSubResult Corvane::PubSubUnsubscribe(const std::string& topic) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubUnsubscribe(topic) : PubSubResult{};
}

PubSubResult Corvane::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t timeToLive, std::uint32_t currentTime,
                                    PublishPayloadFormat format, const std::string& schemaName, bool /*flag*/) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubPublish(topic, payload, timeToLive, currentTime, format, schemaName)
                 : PubSubResult{};
}

PubSubResult Corvane::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t currentTime, PublishPayloadFormat format,
                                    const std::string& schemaName, bool /*flag*/) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubPublish(topic, payload, currentTime, format, schemaName) : PubSubResult{};
}

PubSubResult Corvane::PubSubPublish(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t timeToLive, std::uint32_t currentTime,
                                    PublishPayloadFormat format, const std::string& schemaName,
                                    const std::string& messageId) {
    const ReadLock lock(mLock);
    return mImpl ? mImpl->PubSubPublish(topic, payload, timeToLive, currentTime, format, schemaName, messageId)
                 : PubSubResult{};
}

}  // namespace corvane
