// Uses the installed service management client: builds it with a callback
// object, starts it (no registry answers here), finds it not ready, reads a
// data object built from JSON, and stops it.
#include <servicemanagementclient/ServiceManagementClient.h>
#include <tolmutil/PocoJsonParser.h>

#include <cstdio>

namespace {

using Service = tolmobjects_TOLM::ServicemanagementService;

// Shows that a separate program can compile against the client library, link it and run it. The
// callback object ignores every notification and exists only to satisfy the interface. The main
// function starts a client with it, expects a subscription to be refused, reads one parsed object
// and stops the client. The outcome is given both as text and as the exit code.
class Callback : public servicemanagementclient::ServiceManagementCallbackIf {
public:
    void HttpErrorNotification(std::int32_t) override {}
    void HttpOperationTypeListNotification(std::vector<Service::HttpOperationType>) override {}
    void MqttOperationTypeListNotification(std::vector<Service::MqttOperationType>) override {}
    void TransactionTypeListNotification(std::vector<Service::TransactionType>) override {}
    void TransactionActivationTypeListNotification(std::vector<Service::TransactionActivationType>) override {}
    void ConnectionStateListNotification(std::vector<Service::ConnectionState>) override {}
    void HttpOperationTypeNotification(Service::HttpOperationType) override {}
    void MqttOperationTypeNotification(Service::MqttOperationType) override {}
    void TransactionTypeNotification(Service::TransactionType) override {}
    void TransactionActivationTypeNotification(Service::TransactionActivationType) override {}
    void ConnectionStateElementNotification(Service::ConnectionState) override {}
    void BinarySignedListNotification(std::vector<Service::BinarySigned>) override {}
    void BinarySignedNotification(Service::BinarySigned) override {}
    void ServiceConnectionStateNotification(bool) override {}
};

}  // namespace

int main() {
    // Declared before the client, which receives its address, so it is destroyed after the client.
    Callback callback;
    servicemanagementclient::ServiceManagementClient client(&callback, "consumer_");
    client.Start();
    // A refusal is the right answer here, since no connection was acknowledged.
    bool ok = !client.SubscribeHttpOperationTypes();
    auto json = tolmutil::PocoJsonParser().parse(R"({"id": "c1", "connectionState": "connectionStateOnDemand"})");
    Service::ConnectionState state(json->getObject());
    // isSet is tested first, so getValue is reached only for a filled field. The text
    // "connectionStateOnDemand" must read back as 3.
    ok = ok && state.getConnectionState().isSet() && state.getConnectionState().getValue() == 3 &&
         Service::getServiceName() == "servicemanagement";
    client.Stop();
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
