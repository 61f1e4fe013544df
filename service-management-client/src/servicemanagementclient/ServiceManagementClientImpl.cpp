/*
 * Puts a thin public client in front of an implementation object, which in turn forwards to an
 * access object that does the subscribing. Construction runs in a fixed order: event prefix, share
 * of the infrastructure, access object, callback. Calls then pass from ServiceManagementClient
 * through ServiceManagementClientImpl to ServiceManagementAccess, and results come back the same
 * way. The state these calls share is the pointer to the access object, which each operation
 * copies through Access() before use. Stop empties that pointer for good, so a stopped client
 * cannot be started again and a new one has to be made.
 */
#include "ServiceManagementClientImpl.h"

#include "lumo_logging/LUMOLogging.h"
#include "ornal_client/ClientServiceUtils.h"
#include "servicemanagementclient/ServiceManagementClient.h"
#include "tolm/DefaultWebsocketManager2.h"

namespace servicemanagementclient {

using lumo_logging::LUMOLogging;

// Defined out of line, so the library holds the one definition of this destructor instead of every
// user of the header making its own.
ServiceManagementCallbackIf::~ServiceManagementCallbackIf() = default;

ServiceManagementClientIf::~ServiceManagementClientIf() = default;

// Checks byte by byte and stops at the first control character: "ab\ncd" fails at the third byte,
// 0x0a, and a tab (0x09) is refused as well. An empty text passes because the loop never runs.
// Bytes from 0x80 up pass too, so UTF-8 text is accepted.
bool ServiceManagementClientImpl::IsAcceptableEventPrefix(const std::string& eventPrefix) {
    for (const char c : eventPrefix) {
        // Plain char may be signed. Without the cast a byte such as 0xc3 would compare as -61,
        // fall below 0x20 and make every non-ASCII prefix count as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<ornal_client::ClientServiceBase>
ServiceManagementClientImpl::SetEventPrefixThenBootstrap(const std::string& eventPrefix) {
    // The prefix goes into every subscription's event key and, as the
    // User-Agent, into the header of every WebSocket upgrade: a line break
    // in it would let the caller write headers of its own. It is set before
    // the bootstrap is made, because a new bootstrap opens the registry's
    // connection at once, on another thread, and that connection must not
    // go out without it.
    try {
        // A refused prefix is not cut or cleaned: the process keeps the prefix it had before, and
        // construction goes on with that one. The setter is static, so an accepted prefix is not
        // confined to this client.
        if (IsAcceptableEventPrefix(eventPrefix)) {
            tolm::DefaultWebsocketManager2::setSubscriptionEventPrefix(eventPrefix);
        } else {
            LUMOLogging::LogError("ServiceManagementClientImpl: event prefix with control characters refused");
        }
    } catch (const std::exception& e) {
        // Failing to set the prefix is only logged, since the client can still be built without
        // it. The return below stays outside this try block so that a failed bootstrap is not
        // swallowed in the same way.
        LUMOLogging::LogError(std::string(" Exception: ") + e.what());
    }
    return ornal_client::ClientServiceUtils::CreateClientServiceBase(kClientConfigFile);
}

// Delegates to the constructor below with the factory for normal use, so that both ways of making
// a client share one sequence. The factory is a temporary that lives until the delegated
// constructor has returned, which is long enough because it is called there and not stored.
ServiceManagementClientImpl::ServiceManagementClientImpl(ServiceManagementCallbackIf* callback,
                                                         std::string eventPrefix)
    : ServiceManagementClientImpl(callback, std::move(eventPrefix),
                                  [](std::shared_ptr<tolm::TolmClientServices> services) {
                                      return ornal_client::CreateClient<ServiceManagementAccess>(std::move(services));
                                  }) {}

// The prefix and the bootstrap run in the initialiser of mBase, ahead of the body, because the
// services made in the body are built from *mBase.
ServiceManagementClientImpl::ServiceManagementClientImpl(ServiceManagementCallbackIf* callback,
                                                         std::string eventPrefix, const AccessFactory& makeAccess)
    : mBase(SetEventPrefixThenBootstrap(eventPrefix)) {
    // Exceptions end here so that the constructor completes. If one left the body, the caller
    // would have no object on which to call Stop.
    try {
        const std::string& serviceName = tolmobjects_TOLM::ServicemanagementService::getServiceName();
        auto services =
            ornal_client::ClientServiceUtils::CreateClientServices(*mBase, serviceName, "ServiceManagement client");
        mAccess = makeAccess(std::move(services));
        // Assigned before the constructor returns, and so before a caller can reach Start, which
        // registers the service listener: the first connection reported already finds the callback
        // in place.
        mAccess->AssignCallback(callback);
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string(" Exception: ") + e.what());
    } catch (...) {
        // Catches what does not derive from std::exception and so has no text to log. If
        // makeAccess itself threw, mAccess is still null and the operations take their path for a
        // missing access object.
        LUMOLogging::LogError("Unknown exception ");
    }
}

// Performs none of the Stop steps: the access object goes, then this
// client's share of the infrastructure.
ServiceManagementClientImpl::~ServiceManagementClientImpl() {
    // The explicit resets keep the release order independent of the order in which the members are
    // declared. After Stop the first one finds nothing left to release. Plain, non-atomic access
    // requires that no other thread is still calling this client.
    mAccess.reset();
    mBase.reset();
}

// Returns a share of its own, so an object fetched just before Stop empties mAccess stays alive
// until the caller's call has ended. Reading mAccess directly would race with the atomic store in
// Stop.
std::shared_ptr<ServiceManagementAccess> ServiceManagementClientImpl::Access() const {
    return std::atomic_load(&mAccess);
}

void ServiceManagementClientImpl::Start() {
    if (auto access = Access()) {
        access->start();
    }
}

// The share of the infrastructure was taken at construction, also by a
// construction that then failed: it is given back in either case, or the
// infrastructure would outlive its last other user.
void ServiceManagementClientImpl::Stop() {
    // The exchange sets the flag and reads its old value in one step. If two threads call
    // together, one reads false and does the work; the other reads true and returns at once,
    // without waiting for the first.
    if (mStopped.exchange(true)) {
        return;
    }
    // This local share ends with the if block, ahead of mBase->Stop() below. Moving that call into
    // the block, or widening the scope of the variable, would keep the access object alive while
    // the infrastructure stops.
    if (auto access = Access()) {
        LUMOLogging::LogInfo("ServiceManagementClientImpl:Stop(), unsubscribe");
        access->UnsubscribeAll();
        access->Stop();
        // The access object holds shares of the registries: it goes before
        // the infrastructure stops its executors, or the registries' last
        // tasks would be queued on a stopped executor that they keep alive.
        // From here on the client reports not ready.
        std::atomic_store(&mAccess, std::shared_ptr<ServiceManagementAccess>());
    }
    // Ends this client's use of the shared infrastructure: the last client
    // of the process to stop unsubscribes the watched elements, stops the
    // service registry and both executors and disconnects the WebSocket
    // managers; the others' stay in service.
    mBase->Stop();
}

// The pattern of the subscribe operations: take one share, then let && decide. A null share gives
// false without a call; otherwise the access object's own result is returned. Calling Access()
// twice instead could test one pointer and use another, since Stop may run in between.
bool ServiceManagementClientImpl::SubscribeHttpOperationTypes() {
    auto access = Access();
    return access && access->SubscribeHttpOperationTypes();
}
bool ServiceManagementClientImpl::SubscribeMqttOperationTypes() {
    auto access = Access();
    return access && access->SubscribeMqttOperationTypes();
}
bool ServiceManagementClientImpl::SubscribeTransactionTypes() { auto access = Access();
    return access && access->SubscribeTransactionTypes(); }
bool ServiceManagementClientImpl::SubscribeTransactionActivationTypes() {
    auto access = Access();
    return access && access->SubscribeTransactionActivationTypes();
}
bool ServiceManagementClientImpl::SubscribeConnectionStates() { auto access = Access();
    return access && access->SubscribeConnectionStates(); }
// The id is handed on as it came; nothing at this level checks it, not even for being empty.
bool ServiceManagementClientImpl::SubscribeHttpOperationType(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeHttpOperationType(id);
}
bool ServiceManagementClientImpl::SubscribeMqttOperationType(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeMqttOperationType(id);
}
bool ServiceManagementClientImpl::SubscribeTransactionType(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeTransactionType(id);
}
bool ServiceManagementClientImpl::SubscribeTransactionActivationType(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeTransactionActivationType(id);
}
bool ServiceManagementClientImpl::SubscribeConnectionState(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeConnectionState(id);
}
bool ServiceManagementClientImpl::SubscribeBinarySigned() { auto access = Access();
    return access && access->SubscribeBinarySigned(); }
bool ServiceManagementClientImpl::SubscribeBinarySignedElement(const std::string& id) {
    auto access = Access();
    return access && access->SubscribeBinarySignedElement(id);
}

// Unsubscribing reports nothing, so without an access object it is silently skipped. After Stop
// there is nothing left to end, because Stop has already called UnsubscribeAll.
void ServiceManagementClientImpl::UnsubscribeHttpOperationTypes() {
    if (auto access = Access()) {
        access->UnsubscribeHttpOperationTypes();
    }
}
void ServiceManagementClientImpl::UnsubscribeMqttOperationTypes() {
    if (auto access = Access()) {
        access->UnsubscribeMqttOperationTypes();
    }
}
void ServiceManagementClientImpl::UnsubscribeTransactionTypes() {
    if (auto access = Access()) {
        access->UnsubscribeTransactionTypes();
    }
}
void ServiceManagementClientImpl::UnsubscribeTransactionActivationTypes() {
    if (auto access = Access()) {
        access->UnsubscribeTransactionActivationTypes();
    }
}
void ServiceManagementClientImpl::UnsubscribeConnectionStates() {
    if (auto access = Access()) {
        access->UnsubscribeConnectionStates();
    }
}
void ServiceManagementClientImpl::UnsubscribeHttpOperationType(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeHttpOperationType(id);
    }
}
void ServiceManagementClientImpl::UnsubscribeMqttOperationType(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeMqttOperationType(id);
    }
}
void ServiceManagementClientImpl::UnsubscribeTransactionType(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeTransactionType(id);
    }
}
void ServiceManagementClientImpl::UnsubscribeTransactionActivationType(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeTransactionActivationType(id);
    }
}
void ServiceManagementClientImpl::UnsubscribeConnectionState(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeConnectionState(id);
    }
}
void ServiceManagementClientImpl::UnsubscribeBinarySigned() {
    if (auto access = Access()) {
        access->UnsubscribeBinarySigned();
    }
}
void ServiceManagementClientImpl::UnsubscribeBinarySignedElement(const std::string& id) {
    if (auto access = Access()) {
        access->UnsubscribeBinarySignedElement(id);
    }
}

// Passes on exactly one acknowledgement per call, which matters because the access object keeps a
// count of those outstanding. A call made after Stop has no effect.
void ServiceManagementClientImpl::ConnectedNotificationAcknowledgement() {
    if (auto access = Access()) {
        access->ConnectedNotificationAcknowledgement();
    }
}

// An exception from the bootstrap passes through make_shared to the caller, and no client object
// comes into being. Once construction succeeds mImpl is set, which is why the forwards below use
// it without a null test.
ServiceManagementClient::ServiceManagementClient(ServiceManagementCallbackIf* callback, std::string eventPrefix)
    : mImpl(std::make_shared<ServiceManagementClientImpl>(callback, std::move(eventPrefix))) {}

// Does not call Stop: destroying a running client only releases mImpl. A caller who needs the stop
// sequence has to call Stop first.
ServiceManagementClient::~ServiceManagementClient() = default;

// From here on the functions only forward. Handling of a stopped or incomplete client belongs in
// ServiceManagementClientImpl, so that it exists in one place.
void ServiceManagementClient::Start() { mImpl->Start(); }
void ServiceManagementClient::Stop() { mImpl->Stop(); }
bool ServiceManagementClient::SubscribeHttpOperationTypes() { return mImpl->SubscribeHttpOperationTypes(); }
bool ServiceManagementClient::SubscribeMqttOperationTypes() { return mImpl->SubscribeMqttOperationTypes(); }
bool ServiceManagementClient::SubscribeTransactionTypes() { return mImpl->SubscribeTransactionTypes(); }
bool ServiceManagementClient::SubscribeTransactionActivationTypes() {
    return mImpl->SubscribeTransactionActivationTypes();
}
bool ServiceManagementClient::SubscribeConnectionStates() { return mImpl->SubscribeConnectionStates(); }
bool ServiceManagementClient::SubscribeHttpOperationType(const std::string& id) {
    return mImpl->SubscribeHttpOperationType(id);
}
bool ServiceManagementClient::SubscribeMqttOperationType(const std::string& id) {
    return mImpl->SubscribeMqttOperationType(id);
}
bool ServiceManagementClient::SubscribeTransactionType(const std::string& id) {
    return mImpl->SubscribeTransactionType(id);
}
bool ServiceManagementClient::SubscribeTransactionActivationType(const std::string& id) {
    return mImpl->SubscribeTransactionActivationType(id);
}
bool ServiceManagementClient::SubscribeConnectionState(const std::string& id) {
    return mImpl->SubscribeConnectionState(id);
}
bool ServiceManagementClient::SubscribeBinarySigned() { return mImpl->SubscribeBinarySigned(); }
bool ServiceManagementClient::SubscribeBinarySignedElement(const std::string& id) {
    return mImpl->SubscribeBinarySignedElement(id);
}
void ServiceManagementClient::UnsubscribeHttpOperationTypes() { mImpl->UnsubscribeHttpOperationTypes(); }
void ServiceManagementClient::UnsubscribeMqttOperationTypes() { mImpl->UnsubscribeMqttOperationTypes(); }
void ServiceManagementClient::UnsubscribeTransactionTypes() { mImpl->UnsubscribeTransactionTypes(); }
void ServiceManagementClient::UnsubscribeTransactionActivationTypes() {
    mImpl->UnsubscribeTransactionActivationTypes();
}
void ServiceManagementClient::UnsubscribeConnectionStates() { mImpl->UnsubscribeConnectionStates(); }
void ServiceManagementClient::UnsubscribeHttpOperationType(const std::string& id) {
    mImpl->UnsubscribeHttpOperationType(id);
}
void ServiceManagementClient::UnsubscribeMqttOperationType(const std::string& id) {
    mImpl->UnsubscribeMqttOperationType(id);
}
void ServiceManagementClient::UnsubscribeTransactionType(const std::string& id) {
    mImpl->UnsubscribeTransactionType(id);
}
void ServiceManagementClient::UnsubscribeTransactionActivationType(const std::string& id) {
    mImpl->UnsubscribeTransactionActivationType(id);
}
void ServiceManagementClient::UnsubscribeConnectionState(const std::string& id) {
    mImpl->UnsubscribeConnectionState(id);
}
void ServiceManagementClient::UnsubscribeBinarySigned() { mImpl->UnsubscribeBinarySigned(); }
void ServiceManagementClient::UnsubscribeBinarySignedElement(const std::string& id) {
    mImpl->UnsubscribeBinarySignedElement(id);
}
void ServiceManagementClient::ConnectedNotificationAcknowledgement() {
    mImpl->ConnectedNotificationAcknowledgement();
}

}  // namespace servicemanagementclient
