#ifndef SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENT_H
#define SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENT_H

// The service management client: subscriptions to the in-vehicle Tolm
// service "servicemanagement", behind a connect and acknowledge protocol.
//
// Use: construct with your callback object (it must outlive the client) and
// a text that names your subscriptions (it becomes the User-Agent of the
// process's Tolm WebSocket connections, so it must hold no control
// characters); Start; on each ServiceConnectionStateNotification(true) call
// ConnectedNotificationAcknowledgement; then subscribe. After a
// notification with false every subscription is gone. Stop; destroy.
// Operations may be called from any thread of the user, but a waiting
// subscribe operation not from inside a notification.

#include "servicemanagementclient/QuesselExport.h"
#include "servicemanagementclient/ServiceManagementCallbackIf.h"
#include "servicemanagementclient/ServiceManagementClientIf.h"

#include <memory>
#include <string>

namespace servicemanagementclient {

class QUESSEL_EXPORT ServiceManagementClient : public ServiceManagementClientIf {
public:
    ServiceManagementClient(ServiceManagementCallbackIf* callback, std::string eventPrefix);
    ~ServiceManagementClient() override;
    ServiceManagementClient(const ServiceManagementClient&) = delete;
    ServiceManagementClient& operator=(const ServiceManagementClient&) = delete;

    void Start() override;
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

private:
    std::shared_ptr<ServiceManagementClientIf> mImpl;
};

}  // namespace servicemanagementclient

#endif
