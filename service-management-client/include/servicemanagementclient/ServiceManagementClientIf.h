#ifndef SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENTIF_H
#define SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCLIENTIF_H

// The operations of the service management client, shared by the facade,
// its implementation and the Tolm access object. Subscribe operations
// return false (and log why) when nothing was subscribed; ids are element
// ids (uuids).

#include "servicemanagementclient/QuesselExport.h"

#include <string>

namespace servicemanagementclient {

class QUESSEL_EXPORT ServiceManagementClientIf {
public:
    virtual ~ServiceManagementClientIf();

    virtual void Start() = 0;
    virtual void Stop() = 0;

    virtual bool SubscribeHttpOperationTypes() = 0;
    // Waits for the first list (at most 5000 ms, then until it is delivered).
    virtual bool SubscribeMqttOperationTypes() = 0;
    virtual bool SubscribeTransactionTypes() = 0;
    virtual bool SubscribeTransactionActivationTypes() = 0;
    virtual bool SubscribeConnectionStates() = 0;
    // These three wait for the first element like SubscribeMqttOperationTypes.
    virtual bool SubscribeHttpOperationType(const std::string& id) = 0;
    virtual bool SubscribeMqttOperationType(const std::string& id) = 0;
    virtual bool SubscribeTransactionType(const std::string& id) = 0;
    virtual bool SubscribeTransactionActivationType(const std::string& id) = 0;
    virtual bool SubscribeConnectionState(const std::string& id) = 0;
    // The list with the user ids only.
    virtual bool SubscribeBinarySigned() = 0;
    virtual bool SubscribeBinarySignedElement(const std::string& id) = 0;

    virtual void UnsubscribeHttpOperationTypes() = 0;
    virtual void UnsubscribeMqttOperationTypes() = 0;
    virtual void UnsubscribeTransactionTypes() = 0;
    virtual void UnsubscribeTransactionActivationTypes() = 0;
    virtual void UnsubscribeConnectionStates() = 0;
    // Each element unsubscription ends the first element subscription of the
    // id, whatever its kind.
    virtual void UnsubscribeHttpOperationType(const std::string& id) = 0;
    virtual void UnsubscribeMqttOperationType(const std::string& id) = 0;
    virtual void UnsubscribeTransactionType(const std::string& id) = 0;
    virtual void UnsubscribeTransactionActivationType(const std::string& id) = 0;
    virtual void UnsubscribeConnectionState(const std::string& id) = 0;
    virtual void UnsubscribeBinarySigned() = 0;
    virtual void UnsubscribeBinarySignedElement(const std::string& id) = 0;

    // Answers one ServiceConnectionStateNotification(true); subscriptions
    // work once every such notification has been answered.
    virtual void ConnectedNotificationAcknowledgement() = 0;
};

}  // namespace servicemanagementclient

#endif
