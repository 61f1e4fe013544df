// The cache notifier against the real subscription trigger: without a
// registered trigger nothing is sent; with one, a change reaches a real
// WebSocket subscriber on loopback.

#include "sarvind/OrnalCacheNotifier.h"

#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDSubscribeTrigger.h"

#include "DataCacheTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "Ornal/Service/WebsocketSubsystem.h"
#include "WebsocketTestServer.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <memory>
#include <string>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using Ornal::Command::WebSocketRequestObject;
using Ornal::Mapping::OperationResult;

// Written as the ssoid of the test's element.
const std::string kUser = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Lets every client subscribe: who may subscribe is the trigger's business.
class AllowingAuthenticator : public SVNDAuthenticatorIf {
public:
    SecurityCheckResult processSecurityCheck(const Ornal::Command::HttpRequest&, const std::string&) override {
        return ALLOWED;
    }
    SecurityCheckResult processSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload&,
                                                const std::string&) override {
        return ALLOWED;
    }
    SecurityCheckResult processRTMSecurityCheck(const Ornal::Command::HttpRequest&) override { return ALLOWED; }
    SecurityCheckResult processRTMSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload&) override {
        return ALLOWED;
    }
};

// Holds one trigger object, not yet registered or initialised after SetUp, so that each test
// chooses how far the notifier gets: no trigger found, a trigger that refuses, or one that works.
class OrnalCacheNotifierTest : public sarvind_test::DataCacheTest {
protected:
    // The subscription of exactly this path has sent its first update.
    static bool SubscriptionReady(Ornal::Service::WebsocketSubsystem& subsystem, const std::string& path) {
        std::vector<Ornal::Service::SubscriptionList> groups;
        // The search may hand back several groups, so each subscription's own path is compared
        // below and one for another path does not count.
        subsystem.getSubscriptionManager()->getTree().searchSubscriptions(
            Ornal::Command::HttpRequest::REQUEST_POST, Ornal::Command::RequestBase(path), groups);
        for (const Ornal::Service::SubscriptionList& group : groups) {
            for (const auto& subscription : group) {
                if (subscription->getUrlPath().getUri().getPath() == path && subscription->isInitialized()) {
                    return true;
                }
            }
        }
        // Also the answer while the client has not subscribed yet, so the caller has to poll.
        return false;
    }

    void SetUp() override {
        DataCacheTest::SetUp();
        // Stored as a pointer to the interface, not to AllowingAuthenticator: a Poco::Any gives
        // its value back just under the exact type it was put in with.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(
            &typeid(SVNDAuthenticatorIf), Poco::Any(Poco::SharedPtr<SVNDAuthenticatorIf>(new AllowingAuthenticator))));
        mWorker.start();
    }

    void TearDown() override {
        // Undoes initialise with mManager, subscriptions first. The WebSocket test leaves
        // mInitialised false: its trigger belongs to the subsystem, which that test shuts down
        // itself.
        if (mInitialised) {
            mManager.removeAllSubscriptions(mProxy);
            mTrigger->deinitialise();
        }
        // The locator is shared beyond this fixture, so entries are erased until erase reports
        // none left; otherwise the next test would find this one's trigger or authenticator.
        for (const std::type_info* type : {&typeid(SVNDSubscribeTrigger), &typeid(SVNDAuthenticatorIf)}) {
            while (ApplicationServices::getLocator()->erase(type)) {
            }
        }
        // With the locator's pointers erased, this drops the fixture's own, before the worker that
        // the trigger was built with is stopped.
        mTrigger = nullptr;
        mWorker.stop();
        DataCacheTest::TearDown();
    }

    // The locator gets a shared pointer to mTrigger, so initialising mTrigger later also changes
    // what the notifier finds, with no second registration. A failed insert ends this helper, not
    // the calling test.
    void RegisterTrigger(bool initialise) {
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(SVNDSubscribeTrigger), Poco::Any(mTrigger)));
        if (initialise) {
            mTrigger->initialise(mManager);
            mInitialised = true;
        }
    }

    // A refresh-token metadata element of the user; its UUID.
    std::string AddUserElement() {
        // Inserted without attributes first, because Write finds the element in the cache by its
        // id. The ssoid and status then go in one by one.
        Ornal::DBData::XObject element(nullptr);
        EXPECT_EQ(mCache->insertXObject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, element),
                  OperationResult::ObjectCreated);
        Write(element.getUUID(), "userStatus", "user");
        Write(element.getUUID(), "ssoid", kUser);
        return element.getUUID();
    }

    // Changes one attribute of an element that must already be in the cache. Telling subscribers
    // is a separate step: the test calls NotifyElementUpdate afterwards.
    void Write(const std::string& uuid, const std::string& attribute, const std::string& value) {
        Ornal::DBData::XObject element(nullptr);
        ASSERT_TRUE(mCache->GetXobject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA,
                                       {"id", uuid}, element));
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
        json->set(attribute, value);
        ASSERT_EQ(mCache->updateCacheXObjectWithJSON(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA,
                                                     element, json),
                  OperationResult::ObjectUpdated);
    }

    // Members are built in this order and destroyed in reverse: mTrigger takes mWorker and mServer
    // takes mConnections, so the users must stay below what they use.
    Ornal::Util::MessageSync mWorker;
    Poco::SharedPtr<SVNDSubscribeTrigger> mTrigger = new SVNDSubscribeTrigger(mWorker);
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> mConnections = new Ornal::Net::WebsocketConnectionManager;
    ornal_service_test::WebsocketServer mServer{mConnections};
    Ornal::Net::WebSocketProxy mProxy{nullptr, nullptr};
    Ornal::Service::SubscriptionManager mManager;
    // Set wherever mTrigger is initialised with mManager, here or in a test, so that TearDown
    // knows to undo it.
    bool mInitialised = false;
    OrnalCacheNotifier mNotifier;
};

TEST_F(OrnalCacheNotifierTest, WithoutTriggerNothingIsSentAndEachCallSaysWhy) {
    EXPECT_FALSE(mNotifier.NotifyElementUpdate(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "x"));
    EXPECT_FALSE(mNotifier.NotifyElementDelete(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "x"));
    EXPECT_FALSE(mNotifier.NotifyResourceUpdate(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA));
    // One line for each of the three calls. The notifier's own status lines are absent, since
    // there was no trigger whose answer they could report.
    EXPECT_EQ(CountContaining("SVNDSubscribeTrigger service not found"), 3);
    EXPECT_EQ(CountContaining("OrnalCacheNotifier:"), 0);
}

TEST_F(OrnalCacheNotifierTest, EachCallAnswersAndLogsWhatTheTriggerAnswered) {
    struct Case {
        bool initialised;
        std::string status;
    };
    // The order matters: the first pass registers the trigger uninitialised, which answers false
    // and is logged as 0; the second initialises that same registered object, which answers true,
    // logged as 1, even though nobody has subscribed.
    for (const Case& c : {Case{false, "0"}, Case{true, "1"}}) {
        SCOPED_TRACE(c.status);
        if (c.initialised) {
            mTrigger->initialise(mManager);
            mInitialised = true;
        } else {
            RegisterTrigger(false);
        }
        // Drops the lines of the earlier steps, so the status lines looked for below come from
        // this pass.
        ClearLog();
        EXPECT_EQ(mNotifier.NotifyElementUpdate(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "x"), c.initialised);
        EXPECT_EQ(mNotifier.NotifyElementDelete(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "x"), c.initialised);
        EXPECT_EQ(mNotifier.NotifyResourceUpdate(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA),
                  c.initialised);
        EXPECT_TRUE(Logged(LogLevel::kDebug, "OrnalCacheNotifier: changedElement done with status: " + c.status));
        EXPECT_TRUE(
            Logged(LogLevel::kDebug, "OrnalCacheNotifier: changedElement for DELETE done with status: " + c.status));
        EXPECT_TRUE(Logged(LogLevel::kDebug,
                           "OrnalCacheNotifier: changedResourceCollection done with status: " + c.status));
    }
}

TEST_F(OrnalCacheNotifierTest, AnElementUpdateReachesItsWebSocketSubscriber) {
    // The subsystem is given mTrigger itself, so the object the notifier finds in the locator is
    // the one that serves this subsystem's subscriptions.
    std::unique_ptr<Ornal::Service::WebsocketSubsystem> subsystem(
        Ornal::Service::WebsocketSubsystem::create(mTrigger, nullptr));
    ASSERT_TRUE(subsystem->initializeSystem());
    // Registered for the notifier to find, without initialising it with mManager: the
    // subscriptions of this test live in the subsystem's own manager.
    RegisterTrigger(false);
    // A second server beside mServer, because the client's connection has to end up in the
    // subsystem's connection manager for its subscription to be seen there.
    auto server = std::make_unique<ornal_service_test::WebsocketServer>(subsystem->getConnectionManager());
    // A service is only served on its own port.
    mCollection.initialise(server->port(), server->port(), server->port());
    // Created before the client starts, since the path it subscribes to contains the element's
    // UUID.
    const std::string uuid = AddUserElement();
    const std::string path = "/RefreshTokenManagement/refreshTokenMetadata/" + uuid;
    const std::string script = "import asyncio, json, websockets\n"
                               "async def main():\n"
                               "    async with websockets.connect('ws://[::1]:" +
                               std::to_string(server->port()) +
                               "/') as ws:\n"
                               "        await ws.send(json.dumps({'type': 'subscribe', 'event': '" + path +
                               "'}))\n"
                               "        for _ in range(3):\n"
                               "            print(await asyncio.wait_for(ws.recv(), 30), flush=True)\n"
                               "asyncio.run(main())\n";
    // Runs beside the test because the script waits for three frames, the acknowledgement, the
    // first data and the update, and the last one is sent after the write below. Each wait in the
    // script ends after 30 seconds.
    std::future<std::string> client = std::async(std::launch::async, [script] { return lumo_test::RunPython(script); });
    // Acknowledged and first data sent: the subscription is in place.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Writing sooner could put the new status into the first data, and the update would then prove
    // nothing. Both signs are awaited: the handler's log line and an initialised subscription in
    // the tree.
    while (CountContaining("RefreshTokenMgmtSubHandler::CheckNewSubscription") == 0 ||
           !SubscriptionReady(*subsystem, path)) {
        // On a timeout the script's output becomes the failure message; get waits for the script
        // to end.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Write(uuid, "userStatus", "activeUser");
    ASSERT_TRUE(mNotifier.NotifyElementUpdate(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, uuid));
    const std::string frames = client.get();
    // Finds the last place where an object opens with a key, so the search for the new status
    // starts in the last frame and a match in an earlier one does not count.
    const std::size_t last = frames.rfind("{\"");
    ASSERT_NE(last, std::string::npos) << frames;
    EXPECT_NE(frames.find("activeUser", last), std::string::npos) << frames;
    // The server uses the subsystem's connection manager, so it goes first.
    server.reset();
    subsystem->uninitializeSystem();
}

}  // namespace
}  // namespace sarvind
