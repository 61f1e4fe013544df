#ifndef SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENTIMPL_H
#define SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENTIMPL_H

// The service management client's implementation: builds the client's share
// of the process's Tolm client infrastructure and its access object, and
// forwards every operation to that object. Without an access object (its
// construction failed) Start does nothing, the subscribe operations report
// false, and Stop only gives back the share of the infrastructure. Any
// thread may call.

#include "ServiceManagementAccess.h"
#include "ornal_client/ClientServiceBase.h"
#include "servicemanagementclient/ServiceManagementCallbackIf.h"
#include "servicemanagementclient/QuesselExport.h"
#include "servicemanagementclient/ServiceManagementClientIf.h"
#include "tolm/TolmClientServices.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace servicemanagementclient {

// Exported (its header is not installed) so that the library's tests can
// make one whose access object cannot be made.
class QUESSEL_EXPORT ServiceManagementClientImpl : public ServiceManagementClientIf {
public:
    static constexpr const char* kClientConfigFile = "/var/run/lumo/config/ornal-client/ClientConfig.json";

    using AccessFactory =
        std::function<std::shared_ptr<ServiceManagementAccess>(std::shared_ptr<tolm::TolmClientServices> services)>;

    ServiceManagementClientImpl(ServiceManagementCallbackIf* callback, std::string eventPrefix);
    // As above, with the access object made by makeAccess (tests make it fail).
    ServiceManagementClientImpl(ServiceManagementCallbackIf* callback, std::string eventPrefix,
                                const AccessFactory& makeAccess);
    ~ServiceManagementClientImpl() override;

    void Start() override;
    // Ends this client's use of the shared infrastructure, once.
    void Stop() override;

    bool SubscribeHttpOperationTypes() override;
    bool SubscribeMqttOperationTypes() override;
    bool SubscribeTransactionTypes() override;
    bool SubscribeTransactionActivationTypes() override;
    bool SubscribeConnectionStates() override;
    bool SubscribeHttpOperationType(const std::string& id) override;
    bool SubscribeMqttOperationType(const std::string& id) override;
    bool SubscribeTransactionType(const std::string& id) override;
    bool SubscribeTransactionActivationType(const std::string& id) override;
    bool SubscribeConnectionState(const std::string& id) override;
    bool SubscribeBinarySigned() override;
    bool SubscribeBinarySignedElement(const std::string& id) override;

    void UnsubscribeHttpOperationTypes() override;
    void UnsubscribeMqttOperationTypes() override;
    void UnsubscribeTransactionTypes() override;
    void UnsubscribeTransactionActivationTypes() override;
    void UnsubscribeConnectionStates() override;
    void UnsubscribeHttpOperationType(const std::string& id) override;
    void UnsubscribeMqttOperationType(const std::string& id) override;
    void UnsubscribeTransactionType(const std::string& id) override;
    void UnsubscribeTransactionActivationType(const std::string& id) override;
    void UnsubscribeConnectionState(const std::string& id) override;
    void UnsubscribeBinarySigned() override;
    void UnsubscribeBinarySignedElement(const std::string& id) override;

    void ConnectedNotificationAcknowledgement() override;

    // Whether the text may become the process's WebSocket event prefix (and
    // so the User-Agent of its WebSocket connections): no control characters.
    static bool IsAcceptableEventPrefix(const std::string& eventPrefix);

private:
    // Sets the process's event prefix (or logs why not), then takes this
    // client's share of the infrastructure; an exception from the latter
    // leaves the constructor.
    static std::shared_ptr<ornal_client::ClientServiceBase> SetEventPrefixThenBootstrap(const std::string& eventPrefix);
    std::shared_ptr<ServiceManagementAccess> Access() const;

    std::shared_ptr<ornal_client::ClientServiceBase> mBase;
    // Read and replaced with the atomic shared-pointer operations: Stop
    // lets it go while user threads may still call.
    std::shared_ptr<ServiceManagementAccess> mAccess;
    // This client's use of the shared infrastructure ends once.
    std::atomic<bool> mStopped{false};
};

}  // namespace servicemanagementclient

#endif
