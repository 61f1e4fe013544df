#ifndef SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCALLBACKIF_H
#define SERVICEMANAGEMENTCLIENT_SERVICEMANAGEMENTCALLBACKIF_H

// Implemented by the user of the service management client: every result
// of the client arrives here, on library threads (the connection state on
// the thread on which the service is found or lost, the subscription data
// on the thread that delivers it). The client holds it as a plain pointer
// and never deletes it. Each notification receives copies, which the user
// may keep.

#include "TolmDataObjects_TOLM/Servicemanagement.h"
#include "servicemanagementclient/QuesselExport.h"

#include <cstdint>
#include <vector>

namespace servicemanagementclient {

class QUESSEL_EXPORT ServiceManagementCallbackIf {
public:
    using Service = tolmobjects_TOLM::ServicemanagementService;

    virtual ~ServiceManagementCallbackIf();
    // The HTTP status of a failed REST answer.
    virtual void HttpErrorNotification(std::int32_t statusCode) = 0;
    virtual void HttpOperationTypeListNotification(std::vector<Service::HttpOperationType> list) = 0;
    virtual void MqttOperationTypeListNotification(std::vector<Service::MqttOperationType> list) = 0;
    virtual void TransactionTypeListNotification(std::vector<Service::TransactionType> list) = 0;
    virtual void TransactionActivationTypeListNotification(std::vector<Service::TransactionActivationType> list) = 0;
    virtual void ConnectionStateListNotification(std::vector<Service::ConnectionState> list) = 0;
    virtual void HttpOperationTypeNotification(Service::HttpOperationType element) = 0;
    virtual void MqttOperationTypeNotification(Service::MqttOperationType element) = 0;
    virtual void TransactionTypeNotification(Service::TransactionType element) = 0;
    virtual void TransactionActivationTypeNotification(Service::TransactionActivationType element) = 0;
    virtual void ConnectionStateElementNotification(Service::ConnectionState element) = 0;
    virtual void BinarySignedListNotification(std::vector<Service::BinarySigned> list) = 0;
    virtual void BinarySignedNotification(Service::BinarySigned element) = 0;
    // True when the service was found (acknowledge it with
    // ConnectedNotificationAcknowledgement), false when it was lost (every
    // subscription has ended).
    virtual void ServiceConnectionStateNotification(bool connected) = 0;
};

}  // namespace servicemanagementclient

#endif
