// Which WebSocket subscriptions of the served services the trigger accepts,
// and that every accepted token subscription is uncounted exactly once when
// it goes away, through a real subscription manager over real WebSocket
// connections on loopback. The client check and the cache controller are
// test doubles.

#include "sarvind/SVNDSubscribeTrigger.h"
#include "sarvind/ketral/SVNDOrnalCache.h"

#include "MockCacheAccess.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Ornal/DBData/SarvindCollection.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "WebsocketTestServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using Ornal::Command::WebSocketRequestObject;
using Ornal::Net::WebSocketProxy;
using Ornal::Service::SubscriptionObjectPtr;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;


// Answers every check with a configured result and remembers what it was
// asked.
class FakeAuthenticator : public SVNDAuthenticatorIf {
public:
    // The two request checks are fixed to NOT_ALLOWED, so the configurable answer steers nothing
    // but the two subscription checks.
    SecurityCheckResult processSecurityCheck(const Ornal::Command::HttpRequest&, const std::string&) override {
        return NOT_ALLOWED;
    }
    SecurityCheckResult processSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload&,
                                                const std::string& oid) override {
        // The OID is recorded before answering, whatever the answer is, so a test can compare the
        // whole sequence of questions in call order.
        askedOids.push_back(oid);
        return answer;
    }
    SecurityCheckResult processRTMSecurityCheck(const Ornal::Command::HttpRequest&) override { return NOT_ALLOWED; }
    SecurityCheckResult processRTMSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload&) override {
        // This check receives no OID, so a counter is all there is to remember.
        ++rtmChecks;
        return answer;
    }

    // ALLOWED is the default, so a test that leaves this alone gets past the client check and any
    // refusal it sees comes from elsewhere.
    SecurityCheckResult answer = ALLOWED;
    std::vector<std::string> askedOids;
    int rtmChecks = 0;
};

class SVNDSubscribeTriggerTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        mClient = mServer.connect(&mProxy);
        // Subscriptions are only entered for elements the data cache holds.
        mCollection.initialise();
        // The cache is built from the collection's services, so the collection has to be
        // initialised before this line.
        mDataCache = new DataCache(nullptr, mCollection.getServices());
        // Nothing else in the fixture gives kElement or kUserElement a value, so kTokenPath can be
        // put together only after these inserts.
        ASSERT_TRUE(mDataCache->Ornal::JSONDataCache::JSONDataCache::insertXObject("tokenmanagement", "accessTokens", kElement));
        ASSERT_TRUE(mDataCache->Ornal::JSONDataCache::JSONDataCache::insertXObject("tokenmanagement", "userTokens", kUserElement));
        kTokenPath = "/tokenmanagement/accessTokens/" + kElement;
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(DataCache), Poco::Any(mDataCache)));
        // Poco::Any hands a value back only under its exact stored type. The fake is therefore
        // wrapped as a pointer to the interface first; stored as a FakeAuthenticator pointer it
        // could not be fetched as an SVNDAuthenticatorIf one.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(
            &typeid(SVNDAuthenticatorIf), Poco::Any(Poco::SharedPtr<SVNDAuthenticatorIf>(mAuthenticator))));
        // This OID is what the refusal text "not authorized to request token oid.v" is built from.
        // EnableSubscription answers true by default, meaning that the controller has counted the
        // subscription; one test overrides that with false.
        ON_CALL(*mCache, GetOidForUuid(_, _)).WillByDefault(Return("oid.v"));
        ON_CALL(*mCache, EnableSubscription(_, _)).WillByDefault(Return(true));
        mWorker.start();
        mTrigger = std::make_unique<SVNDSubscribeTrigger>(mWorker);
        // The controller is set before the trigger is attached to the manager. A trigger attached
        // without it refuses token subscriptions with 403, as the test of the unwired trigger
        // shows.
        mTrigger->SetCallbacks(mCache);
        mTrigger->initialise(mManager);
    }

    void TearDown() override {
        // Subscriptions go first, while the trigger is still attached and can handle their
        // removal. The trigger is then detached and destroyed before the worker it was constructed
        // with is stopped.
        mManager.removeAllSubscriptions(mProxy);
        mTrigger->deinitialise();
        mTrigger.reset();
        mWorker.stop();
        for (const std::type_info* type : {&typeid(SVNDAuthenticatorIf), &typeid(DataCache)}) {
            // The locator is reached through a static call and outlives the fixture, so a
            // registration left behind would be found by the next test. Erasing repeats until
            // nothing is left, which is also fine when a test has already erased the entry itself.
            while (ApplicationServices::getLocator()->erase(type)) {
            }
        }
        LoggedTest::TearDown();
    }

    // A null proxy stands for mProxy. The event is pasted into the JSON text unescaped, so it must
    // not contain quotes or backslashes.
    SubscriptionObjectPtr Subscribe(const std::string& event, WebSocketProxy* proxy = nullptr) {
        return mManager.addSubscription(
            proxy != nullptr ? *proxy : mProxy,
            WebSocketRequestObject("{\"type\":\"subscribe\",\"event\":\"" + event + "\"}"));
    }

    using DataCache = ketral::SVNDOrnalCache;

    std::string kElement;
    std::string kUserElement;
    std::string kTokenPath;
    Ornal::DBData::SarvindCollection mCollection;
    Poco::SharedPtr<DataCache> mDataCache;
    // Members are built in the order of declaration and destroyed in reverse. The connection
    // manager must therefore stand before the server that takes it, and the worker and the manager
    // before the trigger that uses them.
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> mConnections = new Ornal::Net::WebsocketConnectionManager;
    ornal_service_test::WebsocketServer mServer{mConnections};
    WebSocketProxy mProxy{nullptr, nullptr};
    std::unique_ptr<ornal_service_test::Client> mClient;
    Poco::SharedPtr<FakeAuthenticator> mAuthenticator = new FakeAuthenticator();
    // NiceMock keeps calls without an expectation silent and lets them use the ON_CALL defaults. A
    // call that breaks an explicit expectation, such as Times(0), still fails the test.
    std::shared_ptr<NiceMock<MockCacheAccess>> mCache = std::make_shared<NiceMock<MockCacheAccess>>();
    Ornal::Util::MessageSync mWorker;
    Ornal::Service::SubscriptionManager mManager;
    std::unique_ptr<SVNDSubscribeTrigger> mTrigger;
};

TEST_F(SVNDSubscribeTriggerTest, NewSubscriptionsAreDecidedByServiceResourceAndClient) {
    // An error of 0 means that the subscription was accepted. The answer is what the fake client
    // check would say; rows refused for their path use ALLOWED to show that the client's rights do
    // not help there.
    struct Case {
        std::string event;
        SecurityCheckResult answer;
        unsigned short error;
        std::string text;
        int enables;  // EnableSubscription calls
    };
    // Just the two accepted token elements expect an EnableSubscription call. The refused rows
    // expect none, so a refusal must come before anything is counted, and the accepted reset and
    // metadata rows are not counted at all.
    const std::vector<Case> cases = {
        {"/", ALLOWED, 404, "", 0},
        {"/tokenmanagement", ALLOWED, 403, "HTTP403 - Request is not allowed", 0},
        {"/FactoryReset", ALLOWED, 403, "HTTP403 - Request is not allowed", 0},
        {"/tokenmanagement/accessTokens", ALLOWED, 403,
         "HTTP403 - Client is not authorized to subscribe to all tokens", 0},
        {"/tokenmanagement/others/" + kElement, ALLOWED, 404, "", 0},
        {kTokenPath, ALLOWED, 0, "", 1},
        {"/tokenmanagement/userTokens/" + kUserElement, ALLOWED, 0, "", 1},
        {kTokenPath, NO_FQN, 400, "HTTP400 - Bad Request", 0},
        {kTokenPath, NOT_ALLOWED, 403, "HTTP403 - Client is not authorized to request token oid.v", 0},
        {"/tokenmanagement/accessTokens/00000000-0000-4000-8000-000000000009", EMPTY_OID, 404,
         "HTTP404 - Token with UUID 00000000-0000-4000-8000-000000000009 is not Found", 0},
        {"/FactoryReset/resets", ALLOWED, 0, "", 0},
        {"/FactoryReset/resets", NOT_ALLOWED, 403, "HTTP403 - Client is not authorized to subscribe", 0},
        {"/FactoryReset/resets", NO_FQN, 400, "HTTP400 - Bad Request", 0},
        {"/FactoryReset/others", ALLOWED, 404, "", 0},
        {"/RefreshTokenManagement/refreshTokenMetadata", ALLOWED, 0, "", 0},
        {"/RefreshTokenManagement/refreshTokenMetadata", NOT_ALLOWED, 403,
         "HTTP403 - Client is not authorized to subscribe", 0},
        {"/RefreshTokenManagement/refreshTokenMetadata", NO_FQN, 400, "HTTP400 - Bad Request", 0},
        {"/RefreshTokenManagement/identityTokens", ALLOWED, 403, "HTTP403 - Request is not allowed", 0},
        {"/unknown/things", ALLOWED, 404, "", 0},
    };
    for (const Case& c : cases) {
        mAuthenticator->answer = c.answer;
        // No action is given, so a permitted call falls back on the default from SetUp and returns
        // true. Verifying at the end of the round clears the expectations but keeps that default
        // for the next row.
        EXPECT_CALL(*mCache, EnableSubscription(_, _)).Times(c.enables);
        const SubscriptionObjectPtr subscription = Subscribe(c.event);
        EXPECT_EQ(subscription->getError(), c.error) << c.event << " answered " << int(c.answer);
        EXPECT_EQ(subscription->getErrorText(), c.text) << c.event << " answered " << int(c.answer);
        ::testing::Mock::VerifyAndClearExpectations(mCache.get());
        // Several rows share a path and a connection; kTokenPath alone appears three times with
        // different answers. Unsubscribing after each row makes the next one a new subscription
        // instead of a repeat.
        mManager.removeSubscription(
            mProxy, WebSocketRequestObject("{\"type\":\"unsubscribe\",\"event\":\"" + c.event + "\"}"));
    }
}

// Only an accepted subscription of a token element lets its missing token
// be asked for; the other services' subscriptions ask for nothing.
TEST_F(SVNDSubscribeTriggerTest, AnAcceptedTokenSubscriptionIsHandedToTheControllerAndNoOther) {
    // Subscribing alone must not report an acceptance to the controller. That happens in
    // subscriptionAccepted, which this test calls by hand further down.
    EXPECT_CALL(*mCache, SubscriptionAccepted(_, _)).Times(0);
    const SubscriptionObjectPtr token = Subscribe(kTokenPath);
    const SubscriptionObjectPtr reset = Subscribe("/FactoryReset/resets");
    const SubscriptionObjectPtr metadata = Subscribe("/RefreshTokenManagement/refreshTokenMetadata");
    ASSERT_EQ(token->getError(), 0);
    ASSERT_EQ(reset->getError(), 0);
    ASSERT_EQ(metadata->getError(), 0);
    ::testing::Mock::VerifyAndClearExpectations(mCache.get());

    // Three accepted subscriptions are passed on, but one call with exactly these arguments is
    // allowed. A call for the reset or metadata subscription would break the expectation by its
    // arguments or by its number.
    EXPECT_CALL(*mCache, SubscriptionAccepted("accessTokens", kElement)).Times(1);
    mTrigger->subscriptionAccepted(*token);
    mTrigger->subscriptionAccepted(*reset);
    mTrigger->subscriptionAccepted(*metadata);
}

TEST_F(SVNDSubscribeTriggerTest, TokenSubscriptionIsRefusedWhenTheControllerCannotCountIt) {
    // The client check passes here, so the refusal comes from the controller's false. Its 403 has
    // an empty text, unlike the 403 of a client that is not authorized.
    EXPECT_CALL(*mCache, EnableSubscription("accessTokens", kElement)).WillOnce(Return(false));
    const SubscriptionObjectPtr subscription = Subscribe(kTokenPath);
    EXPECT_EQ(subscription->getError(), 403);
    EXPECT_EQ(subscription->getErrorText(), "");
}

TEST_F(SVNDSubscribeTriggerTest, TokenSubscriptionsAreRefusedWithoutControllerOrAuthenticator) {
    // This second trigger never gets SetCallbacks and has a manager of its own, so the fixture's
    // wired trigger does not take part in the decision.
    SVNDSubscribeTrigger unwired(mWorker);
    Ornal::Service::SubscriptionManager manager;
    unwired.initialise(manager);
    const SubscriptionObjectPtr early =
        manager.addSubscription(mProxy, WebSocketRequestObject("{\"type\":\"subscribe\",\"event\":\"" + kTokenPath + "\"}"));
    EXPECT_EQ(early->getError(), 403);
    EXPECT_EQ(early->getErrorText(), "");
    EXPECT_TRUE(Logged(ara::log::LogLevel::kError, "CacheAccessIf not set"));
    // The manager was declared after the trigger and is destroyed before it, so the trigger has to
    // be detached while the manager still exists.
    unwired.deinitialise();

    // The fixture's trigger was initialised while the authenticator was registered. Refusals after
    // this loop show that the service is looked up for every new subscription and not kept from
    // the start.
    while (ApplicationServices::getLocator()->erase(&typeid(SVNDAuthenticatorIf))) {
    }
    for (const std::string& event : {kTokenPath, std::string("/RefreshTokenManagement/refreshTokenMetadata"),
                                     std::string("/FactoryReset/resets")}) {
        const SubscriptionObjectPtr subscription = Subscribe(event);
        EXPECT_EQ(subscription->getError(), 403) << event;
        EXPECT_EQ(subscription->getErrorText(), "") << event;
    }
    // One line for each of the three subscriptions above, so all three services depend on the
    // authenticator.
    EXPECT_EQ(CountContaining("SVNDAuthenticatorIf service not found"), 3);
}

TEST_F(SVNDSubscribeTriggerTest, EveryRemovedSubscriptionOfOneElementIsUncountedOnce) {
    WebSocketProxy second{nullptr, nullptr};
    WebSocketProxy third{nullptr, nullptr};
    auto secondClient = mServer.connect(&second);
    auto thirdClient = mServer.connect(&third);
    // Two connections subscribe to the same element, and each of them has to be counted.
    EXPECT_CALL(*mCache, EnableSubscription("accessTokens", kElement)).Times(2).WillRepeatedly(Return(true));

    ASSERT_EQ(Subscribe(kTokenPath)->getError(), 0);
    // The query makes this a different event for the same element; the controller is still
    // expected to be called with the bare element id.
    ASSERT_EQ(Subscribe(kTokenPath + "?$fields=token", &second)->getError(), 0);
    // The unsubscribe event for the element is already registered by the first subscription, so
    // the second registration fails and is logged once. The second subscription is accepted all
    // the same.
    EXPECT_EQ(CountContaining("Failed to register unsubscribe event for "), 1);

    // Removing one of the two subscriptions must uncount one. The expectations are verified after
    // each removal, so an extra call here could not be hidden by a missing one in the next step.
    EXPECT_CALL(*mCache, DisableSubscription("accessTokens", kElement)).Times(1);
    EXPECT_EQ(mManager.removeAllSubscriptions(second), 1u);
    ::testing::Mock::VerifyAndClearExpectations(mCache.get());

    EXPECT_CALL(*mCache, DisableSubscription("accessTokens", kElement)).Times(1);
    EXPECT_EQ(mManager.removeAllSubscriptions(mProxy), 1u);
    ::testing::Mock::VerifyAndClearExpectations(mCache.get());

    // The path is free again: a later subscription is counted and uncounted
    // like the first.
    EXPECT_CALL(*mCache, EnableSubscription("accessTokens", kElement)).WillOnce(Return(true));
    ASSERT_EQ(Subscribe(kTokenPath, &third)->getError(), 0);
    EXPECT_CALL(*mCache, DisableSubscription("accessTokens", kElement)).Times(1);
    EXPECT_EQ(mManager.removeAllSubscriptions(third), 1u);
    // The registration was removed cleanly both times the element lost its last subscriber.
    EXPECT_EQ(CountContaining("Failed to remove unsubscribe event for "), 0);
}

TEST_F(SVNDSubscribeTriggerTest, RemovingOtherServicesSubscriptionsUncountsNoToken) {
    WebSocketProxy second{nullptr, nullptr};
    auto secondClient = mServer.connect(&second);
    // This expectation is not cleared during the test, so it covers all three removals below.
    EXPECT_CALL(*mCache, DisableSubscription(_, _)).Times(0);
    ASSERT_EQ(Subscribe("/RefreshTokenManagement/refreshTokenMetadata")->getError(), 0);
    ASSERT_EQ(Subscribe("/FactoryReset/resets")->getError(), 0);
    ASSERT_EQ(Subscribe("/FactoryReset/resets", &second)->getError(), 0);
    EXPECT_EQ(mManager.removeAllSubscriptions(mProxy), 2u);
    EXPECT_EQ(mManager.removeAllSubscriptions(second), 1u);
    // The metadata subscription goes through the check without an OID, while both reset
    // subscriptions ask the other check with the service name in place of a token OID.
    EXPECT_EQ(mAuthenticator->rtmChecks, 1);
    EXPECT_EQ(mAuthenticator->askedOids, std::vector<std::string>({"FactoryReset", "FactoryReset"}));
    // The unsubscribe handler did run for all three subscriptions, so the absent
    // DisableSubscription calls are its decision and not the result of events that never arrived.
    EXPECT_EQ(CountContaining("SVNDSubscribeTrigger::OnUnsubscribe"), 3);
}

}  // namespace
}  // namespace sarvind
