// One client message through the request processor and a fresh subscription
// manager, over a real WebSocket on loopback whose client end is drained by a
// thread. Whatever the text, the processor answers or refuses it without
// crashing, and closing the connection leaves no subscription.

#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "Ornal/Service/WebSocketGenericRequestProcessor.h"
#include "WebsocketTestServer.h"

#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using Ornal::Net::WebSocketProxy;

// A service "svc" with two elements in resource "r".
class FuzzTrigger : public Ornal::Service::SubscriptionTrigger {
public:
    bool fetchData(const Ornal::Service::SubscriptionRequest& subscription,
                   Ornal::Command::WebSocketResponseObject& response) const override {
        const Ornal::Command::UrlPath& path = subscription.getUrlPath();
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        for (const char* id : {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"}) {
            Poco::JSON::Object::Ptr element = new Poco::JSON::Object;
            element->set("id", id);
            element->set("uri", "/svc/r/" + std::string(id));
            element->set("name", "n");
            if (path.getElement() == id) {
                response.setData(element);
                return true;
            }
            list->add(element);
        }
        if (path.getCharacteristic() == Ornal::Command::UrlPath::ELEMENT) {
            return false;
        }
        Poco::JSON::Array::Ptr filtered = new Poco::JSON::Array;
        Poco::JSON::Object::Ptr paging;
        Ornal::Command::QueryFilterJSON::filterJSONArrayByQuery(*list, subscription, *filtered, paging);
        response.setData(filtered);
        response.setPaging(paging);
        return true;
    }
    void checkNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) override {
        if (payload.subscription.getUrlPath().getService() != "svc") {
            payload.subscription.cancel(Ornal::Service::SubscriptionNotFound, "service not found");
        }
    }
};

// One connection per input, drained by a thread, and all of it torn down at
// the end of the input: no server thread is left in Poco's default pool,
// whose destruction at exit would otherwise wait 10 s for it.
struct Harness {
    Harness() : connections(new Ornal::Net::WebsocketConnectionManager), server(connections) {
        client = server.connect(&proxy);
        drain = std::thread([this] {
            while (!stopping.load()) {
                client->receive(std::chrono::seconds(60));
            }
        });
    }
    ~Harness() {
        stopping = true;
        client->shutdown();
        drain.join();
    }

    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections;
    ornal_service_test::WebsocketServer server;
    std::unique_ptr<ornal_service_test::Client> client;
    WebSocketProxy proxy{nullptr, nullptr};
    FuzzTrigger trigger;
    std::atomic<bool> stopping{false};
    std::thread drain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<Harness> harness(new Harness);
    Ornal::Service::SubscriptionManager manager;
    harness->trigger.initialise(manager);
    Ornal::Service::WebSocketGenericRequestProcessor processor(
        &manager, new Ornal::Service::DefaultSubscriptionDelegateFactory(&harness->trigger));
    const std::string input(reinterpret_cast<const char*>(data), size);
    // One message per line, as a client could send them one after the other.
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const Ornal::Net::WebsocketDataEventPayload payload{&harness->proxy, std::string(),
                                                            input.substr(start, end - start), 0x81};
        try {
            processor.webSocketRequestReceived(payload);
        } catch (const Poco::Exception&) {
            // Element lists the data source cannot read leave the request.
        }
        start = end + 1;
    }
    manager.removeAllSubscriptions(harness->proxy);
    if (manager.getSubscriptionCount() != 0 || manager.getUpdaterCount() != 0) {
        __builtin_trap();
    }
    harness->trigger.deinitialise();
    return 0;
}
