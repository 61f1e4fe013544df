// The mapping service's subscription trigger over a real data cache and
// message worker: which targets it accepts, how it fills updates on and off
// the worker, and what it answers when the worker is gone.

#include "Ornal/Mapping/MappingServiceSubscrTrigger.h"

#include "Logging/LogCaptureTestSupport.h"
#include "MappingHandlerTestSupport.h"
#include "Ornal/DBData/DBDataTestSupport.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"
#include "WebsocketTestServer.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Ornal::Command::WebSocketRequestObject;
using Ornal::Command::WebSocketResponseObject;
using Ornal::Mapping::MappingServiceSubscrTrigger;
using Ornal::Service::SubscriptionObject;
using Ornal::Service::SubscriptionObjectPtr;

// Checks the subscription trigger from both its sides: admission, where checkNewSubscription
// leaves an error code and text on the subscription, and delivery, where fetchData fills a
// response object. The constructor connects a websocket client first, because the schema takes its
// port from the connected proxy, then builds the cache over the finished service map, starts the
// worker and hands the trigger to the manager. Tests call the trigger directly with self-made
// subscriptions or go through the manager. The trigger holds the cache and the worker without
// owning them, so both are declared before it, and the destructor deinitialises it before the
// worker stops.
class MappingServiceSubscrTriggerTest : public ::testing::Test {
protected:
    MappingServiceSubscrTriggerTest()
        : log(ornal_test::LogCapture::install()),
          connections(new Ornal::Net::WebsocketConnectionManager),
          server(connections) {
        // Fills proxy, which is empty until now. The port is read from it below, so the connection
        // has to come first.
        client = server.connect(&proxy);
        schema = servicedb_test::makeSchema("svc", "things", {{"color", Ornal::DBData::String, false}});
        // Targets are looked up per port. With any other port here, even the existing targets
        // would be answered as not found.
        schema.service->setPort(proxy.address().port());
        schema.resource->setEndpoints({endpoint(true)});
        // A resource whose endpoints let nothing be read.
        Poco::SharedPtr<Ornal::DBData::Resource> hidden(new Ornal::DBData::Resource(*schema.service));
        hidden->setName("hidden");
        hidden->generateId();
        hidden->setEndpoints({endpoint(false)});
        Poco::SharedPtr<Ornal::DBData::Element> hiddenElement(new Ornal::DBData::Element(*hidden));
        hiddenElement->setName("hidden");
        // The element shares the attributes of the visible one, so the two resources differ in
        // what their endpoints grant and not in their data model.
        hiddenElement->setDBID(5);
        hiddenElement->setAttributes(schema.element->getAttributes());
        hidden->setElement(hiddenElement);
        // Both resources have to be in the service before the cache is built over the map below.
        schema.service->addResource(hidden);
        services["svc"] = schema.service;
        cache.reset(new Ornal::JSONDataCache::JSONDataCache(services));
        // The last argument receives the id of the new element, which the tests put into event
        // paths and compare with the answers.
        EXPECT_TRUE(cache->insertXObject("svc", "things", element));
        EXPECT_TRUE(cache->insertXObject("svc", "hidden", hiddenUuid));
        sync.start();
        trigger.reset(new MappingServiceSubscrTrigger(sync, cache.get()));
        trigger->initialise(manager);
    }
    ~MappingServiceSubscrTriggerTest() override {
        // Detaches the trigger from the manager while both still exist and the worker still runs;
        // the manager is declared last and is therefore destroyed first.
        trigger->deinitialise();
        sync.stop();
    }

    // Delete is granted exactly when get is not, so an unreadable endpoint still offers an
    // operation and a refusal comes from the missing read alone.
    static Ornal::DBData::Endpoint endpoint(bool get) {
        Ornal::DBData::Endpoint made;
        made.setGet(get);
        made.setDelete(!get);
        return made;
    }

    // Builds the subscription without entering it in the manager, so a test sees what the trigger
    // alone decides. The event is pasted into the JSON unescaped and must hold no quotes or
    // backslashes.
    SubscriptionObjectPtr subscription(const std::string& event) {
        return SubscriptionObject::Create(
            proxy, WebSocketRequestObject("{\"type\":\"subscribe\",\"event\":\"" + event + "\"}"));
    }

    // On the worker, as the data owner does.
    void onWorker(const std::function<void()>& work) { ornal_mapping_test::runOnWorker(sync, work); }

    ornal_test::LogCapture& log;
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> connections;
    ornal_service_test::WebsocketServer server;
    std::unique_ptr<ornal_service_test::Client> client;
    // Null until the constructor connects the client. It also serves as the subscriber in each
    // subscription made here.
    Ornal::Net::WebSocketProxy proxy{nullptr, nullptr};
    servicedb_test::Schema schema;
    Ornal::JSONDataCache::JSONDataCache::ServiceMap services;
    std::unique_ptr<Ornal::JSONDataCache::JSONDataCache> cache;
    std::string element;
    std::string hiddenUuid;
    Ornal::Util::MessageSync sync;
    std::unique_ptr<MappingServiceSubscrTrigger> trigger;
    Ornal::Service::SubscriptionManager manager;
};

// Error 0 with an empty text means accepted. A path with only a service gets 400 whether or not
// that service exists, as /nosvc shows, so its form is judged before any lookup; 404 is left for
// deeper paths that lead to nothing.
TEST_F(MappingServiceSubscrTriggerTest, NewSubscriptionsAreAcceptedOnlyForTargetsTheCacheHolds) {
    struct Case {
        std::string event;
        unsigned short error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/", 0, ""},
        {"/svc", 400, "Subcription at service-level is an error"},
        {"/nosvc", 400, "Subcription at service-level is an error"},
        {"/svc/things", 0, ""},
        {"/svc/things/" + element, 0, ""},
        {"/svc/others", 404, "No such target for this port."},
        {"/svc/things/00000000-0000-4000-8000-000000000009", 404, "No such target for this port."},
        {"/nosvc/things", 404, "No such target for this port."},
        {"/svc/$spec", 404, "No such target for this port."},
    };
    for (const Case& c : cases) {
        SubscriptionObjectPtr s = subscription(c.event);
        // The payload refers to the subscription, so the verdict is read from s after the call.
        Ornal::Service::SubscriptionSubscribingEventPayload payload{*s};
        trigger->checkNewSubscription(payload);
        EXPECT_EQ(c.error, s->getError()) << c.event;
        EXPECT_EQ(c.text, s->getErrorText()) << c.event;
    }
    // A trigger without a cache cannot look anything up. It answers 503, not 404, and fetchData
    // returns false because it has nothing to deliver.
    MappingServiceSubscrTrigger withoutCache(sync, nullptr);
    SubscriptionObjectPtr s = subscription("/svc/things");
    Ornal::Service::SubscriptionSubscribingEventPayload payload{*s};
    withoutCache.checkNewSubscription(payload);
    EXPECT_EQ(503, s->getError());
    EXPECT_EQ("internal server error", s->getErrorText());
    WebSocketResponseObject response;
    EXPECT_FALSE(withoutCache.fetchData(*s, response));
}

// The refusal is tested at both stages, since an update may be requested for a subscription whose
// check was ignored. fetchData still returns true here: the result says that the response was
// filled, and an error is a valid filling.
TEST_F(MappingServiceSubscrTriggerTest, TargetsTheEndpointsDoNotLetBeReadAreRefusedAndNeverLoaded) {
    for (const std::string& event : {std::string("/svc/hidden"), "/svc/hidden/" + hiddenUuid}) {
        SubscriptionObjectPtr s = subscription(event);
        Ornal::Service::SubscriptionSubscribingEventPayload payload{*s};
        trigger->checkNewSubscription(payload);
        EXPECT_EQ(403, s->getError()) << event;
        EXPECT_EQ("access forbidden", s->getErrorText()) << event;

        // Neither from another thread nor on the worker does an update
        // carry the data.
        WebSocketResponseObject fromHere(*s);
        EXPECT_TRUE(trigger->fetchData(*s, fromHere));
        EXPECT_EQ("error", fromHere.getType()) << event;
        EXPECT_EQ(403, fromHere.getObject()->getValue<int>("code")) << event;
        EXPECT_FALSE(fromHere.getDataAsJsonArray()) << event;
        // The outcome is carried out of the worker in a flag and checked on the test's own thread.
        bool refusedOnWorker = false;
        onWorker([&] {
            WebSocketResponseObject onWorker(*s);
            refusedOnWorker = trigger->fetchData(*s, onWorker) && onWorker.getType() == "error";
        });
        EXPECT_TRUE(refusedOnWorker) << event;
    }
    // One line for each of the two events. The count is taken before the manager is used, because
    // that asks the trigger once more.
    EXPECT_EQ(2u, log.linesWith("checkNewSubscription access denied by endpoints").size());
    // The manager refuses it before entering it.
    SubscriptionObjectPtr refused = manager.addSubscription(
        proxy, WebSocketRequestObject(R"({"type":"subscribe","event":"/svc/hidden"})"));
    EXPECT_EQ(403, refused->getError());
    EXPECT_EQ(0u, manager.getSubscriptionCount());
}

// A service that admits each subscriber by who it is, in its own
// checkNewSubscription, serves the updates of those it admitted even where
// its data model grants no anonymous read.
class ClientCheckingTrigger : public MappingServiceSubscrTrigger {
public:
    ClientCheckingTrigger(Ornal::Util::MessageSync& sync, Ornal::JSONDataCache::JSONDataCache* cache)
        : MappingServiceSubscrTrigger(sync, cache) {
        // Switches off the endpoint check in fetchData for this trigger, so a derived class that
        // calls it has to do the admission itself.
        admitsByClient();
    }
};

// The same hidden element is fetched through two triggers over one cache: the derived one delivers
// it, the plain one answers with an error. The derived trigger is not handed to the manager, as
// only its fetchData is under test.
TEST_F(MappingServiceSubscrTriggerTest, ATriggerThatAdmitsByClientGetsTheUpdatesOfItsSubscribers) {
    ClientCheckingTrigger own(sync, cache.get());
    SubscriptionObjectPtr s = subscription("/svc/hidden/" + hiddenUuid);
    WebSocketResponseObject fromHere(*s);
    EXPECT_TRUE(own.fetchData(*s, fromHere));
    // Asserted rather than expected, because the next line dereferences the array.
    ASSERT_TRUE(fromHere.getDataAsJsonArray()) << fromHere.toJsonString();
    EXPECT_EQ(hiddenUuid, fromHere.getDataAsJsonArray()->getObject(0)->getValue<std::string>("id"));
    bool loadedOnWorker = false;
    onWorker([&] {
        WebSocketResponseObject onWorker(*s);
        loadedOnWorker = own.fetchData(*s, onWorker) && onWorker.getDataAsJsonArray();
    });
    EXPECT_TRUE(loadedOnWorker);
    // The framework's own trigger still refuses the same update.
    WebSocketResponseObject refused(*s);
    EXPECT_TRUE(trigger->fetchData(*s, refused));
    EXPECT_EQ("error", refused.getType());
}

// Covers both roads to the same load: from the test thread it has to pass through the worker, on
// the worker it runs in place. An element and a list subscription both answer with an array, of
// size 1 here because the constructor inserted a single thing.
TEST_F(MappingServiceSubscrTriggerTest, UpdatesAreLoadedOnTheWorkerFromAnyThread) {
    SubscriptionObjectPtr s = subscription("/svc/things/" + element);
    WebSocketResponseObject fromHere(*s);
    EXPECT_TRUE(trigger->fetchData(*s, fromHere));
    // The data cache answers an element's update as a list of that one element.
    ASSERT_TRUE(fromHere.getDataAsJsonArray()) << fromHere.toJsonString();
    ASSERT_EQ(1u, fromHere.getDataAsJsonArray()->size());
    EXPECT_EQ(element, fromHere.getDataAsJsonArray()->getObject(0)->getValue<std::string>("id"));

    // On the worker itself the load is direct: a posted message would wait
    // for the worker that posts it.
    bool direct = false;
    onWorker([&] {
        WebSocketResponseObject onWorker(*s);
        direct = trigger->fetchData(*s, onWorker) && onWorker.getDataAsJsonArray();
    });
    EXPECT_TRUE(direct);

    SubscriptionObjectPtr list = subscription("/svc/things");
    WebSocketResponseObject listed(*list);
    EXPECT_TRUE(trigger->fetchData(*list, listed));
    ASSERT_TRUE(listed.getDataAsJsonArray());
    EXPECT_EQ(1u, listed.getDataAsJsonArray()->size());
}

TEST_F(MappingServiceSubscrTriggerTest, ADeletedElementIsAnsweredAsGone) {
    SubscriptionObjectPtr s = subscription("/svc/things/" + element);
    // The deletion has finished when this returns, so the fetch below finds the id missing.
    onWorker([&] { EXPECT_TRUE(cache->deleteXObject(element)); });
    WebSocketResponseObject response(*s);
    // A vanished element counts as an answered update: the result is true and the response carries
    // code 410.
    EXPECT_TRUE(trigger->fetchData(*s, response));
    EXPECT_EQ("error", response.getType());
    EXPECT_EQ(410, response.getObject()->getValue<int>("code"));
    EXPECT_EQ("element has gone", response.getMessage());
}

// With the worker stopped, no load can be carried out, so fetchData has to return false instead of
// waiting for a reply. The fixture's destructor stops the worker a second time, so stop has to
// tolerate being repeated.
TEST_F(MappingServiceSubscrTriggerTest, AStoppedWorkerAnswersAtOnceAndRefusesNewSubscriptions) {
    sync.stop();
    SubscriptionObjectPtr s = subscription("/svc/things/" + element);
    // Runs on a thread of its own so that the test can put a time limit on the call.
    auto answer = std::async(std::launch::async, [&] {
        WebSocketResponseObject response(*s);
        return trigger->fetchData(*s, response);
    });
    ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(answer.get());
    Ornal::Service::SubscriptionSubscribingEventPayload payload{*s};
    trigger->checkNewSubscription(payload);
    // The element is still in the cache, but the lookup cannot run either, and that ends in the
    // same 404 as an unknown target.
    EXPECT_EQ(404, s->getError());
}

// The manager returns a subscription object in both cases, so callers have to read its error. Of
// the two requests only the accepted one is entered, which gives a count of 1.
TEST_F(MappingServiceSubscrTriggerTest, TheManagerAsksTheTriggerBeforeEnteringASubscription) {
    SubscriptionObjectPtr refused = manager.addSubscription(proxy, WebSocketRequestObject(
        R"({"type":"subscribe","event":"/svc/others"})"));
    EXPECT_EQ(404, refused->getError());
    SubscriptionObjectPtr accepted = manager.addSubscription(proxy, WebSocketRequestObject(
        "{\"type\":\"subscribe\",\"event\":\"/svc/things/" + element + "\"}"));
    EXPECT_FALSE(accepted->isCancelled());
    EXPECT_EQ(1u, manager.getSubscriptionCount());
    manager.removeAllSubscriptions(proxy);
}

}  // namespace
