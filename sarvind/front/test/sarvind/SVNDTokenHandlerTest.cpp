// The token elements of "tokenmanagement" in the real data cache, in step
// with the real token cache: writes, errors, quiet resets, removal, reads,
// and which changes reach the subscribers.

#include "sarvind/SVNDTokenHandler.h"

#include "sarvind/SVNDServiceNames.h"

#include "DataCacheTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using sarvind_test::Notification;

const std::string kUser = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kOtherUser = "11111111-2222-3333-4444-555555555555";
// The fixture's TearDown searches the log for exactly this text, so tests should use this constant
// for token values to be covered by that check.
const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.sig";

// Tests act through mHandler and then compare three places: the element in the data cache, the
// entry in mTokenCache and the changes recorded by mNotifier. Taken() returns the recorded changes
// and empties the record, so a bare call to it discards what the preparation produced.
class SVNDTokenHandlerTest : public sarvind_test::DataCacheTest {
protected:
    void SetUp() override {
        DataCacheTest::SetUp();
        mHandler = std::make_unique<SVNDTokenHandler>(mTokenCache, mNotifier);
    }

    void TearDown() override {
        // No token text in any line of any test.
        EXPECT_EQ(CountContaining(kToken), 0);
        DataCacheTest::TearDown();
    }

    // A known OID with its element.
    void AddVehicleOid(const std::string& oid, const std::string& scope, bool element = true) {
        // The OID enters the token cache before its element is created. A failed ASSERT in a
        // helper leaves the helper only, not the test that called it.
        ASSERT_EQ(mTokenCache->AddOid(oid, scope, kTokenAuthVehicle), TokenCacheIf::kDone);
        // Passing false for the element gives an OID that the token cache knows but the data cache
        // does not, which is how the "xObject not found" path is reached.
        if (element) {
            mHandler->CreateXobject(RESOURCE_ACCESS_TOKENS, oid, "");
        }
    }
    void AddUserOid(const std::string& oid, const std::string& scope, const std::string& ssoId) {
        ASSERT_EQ(mTokenCache->AddOid(oid, scope, kTokenAuthPersonalized), TokenCacheIf::kDone);
        // The owner is stored in the element alone; AddOid is not told about it.
        mHandler->CreateXobject(RESOURCE_USER_TOKENS, oid, ssoId);
    }
    Poco::JSON::Object::Ptr Access(const std::string& oid) {
        // The element is found by its name field, which holds the OID. The result is null when
        // there is no such element.
        return Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", oid);
    }
    Poco::JSON::Object::Ptr User(const std::string& oid) {
        return Element(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, "name", oid);
    }
    static Notification Update(const std::string& resource, const Poco::JSON::Object::Ptr& element) {
        // The id is read from the element, so the element must still exist when the expectation is
        // built. Tests of deletions save the id beforehand instead.
        return {"update", SERVICE_TOKENMANAGEMENT, resource, Text(element, "id")};
    }

    // The handler shares this cache, so a test can check what the handler stored or put an entry
    // in without the handler's knowledge.
    std::shared_ptr<TokenCacheIf> mTokenCache = TokenCacheIf::Create(300);
    std::shared_ptr<sarvind_test::RecordingNotifier> mNotifier = std::make_shared<sarvind_test::RecordingNotifier>();
    std::unique_ptr<SVNDTokenHandler> mHandler;
};

TEST_F(SVNDTokenHandlerTest, ANewElementCarriesItsOidAnEmptyTokenAndNoStatusAndIsNotAnnounced) {
    AddVehicleOid("oid.v", "scope.v");
    AddUserOid("oid.p", "scope.p", kUser);
    const Poco::JSON::Object::Ptr vehicle = Access("oid.v");
    ASSERT_FALSE(vehicle.isNull());
    EXPECT_EQ(Text(vehicle, "token"), "");
    EXPECT_EQ(Text(vehicle, "statusCode"), "<none>");
    EXPECT_EQ(Text(vehicle, "uri"), "/tokenmanagement/accessTokens/" + Text(vehicle, "id"));
    EXPECT_EQ(Text(User("oid.p"), "ssoid"), kUser);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: xObject created with OID: oid.v"));
    EXPECT_TRUE(mNotifier->Taken().empty());
}

TEST_F(SVNDTokenHandlerTest, ATokenForAScopeWithoutOidsChangesNothing) {
    AddVehicleOid("oid.v", "scope.v");
    ClearLog();
    // The scope leads to no OID, so the handler does not log, leaves other elements alone and does
    // not put the token into the token cache either.
    mHandler->SetToken("scope.none", kToken, 3600);
    EXPECT_EQ(CountContaining("SVNDTokenHandler"), 0);
    EXPECT_EQ(mTokenCache->GetValidToken("scope.none", kTokenAuthVehicle), "");
    EXPECT_EQ(Text(Access("oid.v"), "token"), "");
}

TEST_F(SVNDTokenHandlerTest, ATokenReachesEveryElementOfItsScopeAndIsCachedOnce) {
    // This OID gets no element. Its failed lookup is logged and must not keep the token from
    // oid.b, which shares the scope, or from the token cache.
    AddVehicleOid("oid.a", "scope.s", false);
    AddVehicleOid("oid.b", "scope.s");
    ClearLog();
    mHandler->SetToken("scope.s", kToken, 3600);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: xObject not found"));
    const Poco::JSON::Object::Ptr element = Access("oid.b");
    EXPECT_EQ(Text(element, "token"), kToken);
    EXPECT_EQ(Text(element, "statusCode"), "ok");
    EXPECT_EQ(mTokenCache->GetValidToken("scope.s", kTokenAuthVehicle), kToken);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDTokenHandler: Update token(s) for scope: scope.s"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDTokenHandler: OrnalCache update done"));
}

TEST_F(SVNDTokenHandlerTest, OnlyARealChangeOfASubscribedElementIsAnnounced) {
    AddVehicleOid("oid.v", "scope.v");
    AddVehicleOid("oid.w", "scope.w");
    // Only oid.v is marked as subscribed. Both OIDs get a token below, so the different outcome
    // comes from this mark alone.
    ASSERT_EQ(mTokenCache->UpdateSubscription("oid.v", true), TokenCacheIf::kDone);
    ClearLog();
    mHandler->SetToken("scope.w", kToken, 3600);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDTokenHandler: skip notification for OID: oid.w"));
    EXPECT_TRUE(mNotifier->Taken().empty());

    // The token changes from empty to kToken on a subscribed element, so exactly one update with
    // that element's id is expected.
    mHandler->SetToken("scope.v", kToken, 3600);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: trigger notification for OID: oid.v"));
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{Update(RESOURCE_ACCESS_TOKENS, Access("oid.v"))});
    // The same token again changes nothing.
    mHandler->SetToken("scope.v", kToken, 3600);
    EXPECT_TRUE(mNotifier->Taken().empty());
    // Clearing it is a change; clearing it again is none.
    mHandler->SetToken("scope.v", "", 0);
    EXPECT_EQ(Text(Access("oid.v"), "token"), "");
    EXPECT_EQ(mNotifier->Taken().size(), 1U);
    // The token is already empty, so writing the empty value again is no change and must not reach
    // the subscribers.
    mHandler->SetToken("scope.v", "", 0);
    EXPECT_TRUE(mNotifier->Taken().empty());
}

// The element's status follows the backend status code, not the HTTP code. The vehicle call takes
// no such code and gives "errorBackend"; for user tokens the code passed with the error chooses
// between "errorBackend" and "errorUserMismatch".
TEST_F(SVNDTokenHandlerTest, ErrorsWriteTheirStatusByBackendCodeAndEmptyTheToken) {
    struct Case {
        std::string name;
        std::function<void(SVNDTokenHandler&)> act;
        std::string resource;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"vehicle error", [](SVNDTokenHandler& h) { h.SetTokenError("scope.v", 500, "backend down"); },
         RESOURCE_ACCESS_TOKENS, "errorBackend"},
        {"user backend error",
         [](SVNDTokenHandler& h) { h.SetUserTokenError("scope.p", kUser, 500, "backend down", kBackendStatusBackendError); },
         RESOURCE_USER_TOKENS, "errorBackend"},
        {"user mismatch",
         [](SVNDTokenHandler& h) {
             h.SetUserTokenError("scope.p", kUser, 401, "backend down", static_cast<BackendStatusCode>(2));
         },
         RESOURCE_USER_TOKENS, "errorUserMismatch"},
    };
    AddVehicleOid("oid.v", "scope.v");
    AddUserOid("oid.p", "scope.p", kUser);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string oid = c.resource == RESOURCE_ACCESS_TOKENS ? "oid.v" : "oid.p";
        if (c.resource == RESOURCE_ACCESS_TOKENS) {
            // A valid token is written before every error. Without it the token would be empty
            // from the start, and the check that the error empties it would prove nothing.
            mHandler->SetToken("scope.v", kToken, 3600);
        } else {
            mHandler->SetUserToken("scope.p", kUser, kToken, 3600);
        }
        c.act(*mHandler);
        const Poco::JSON::Object::Ptr element =
            Element(SERVICE_TOKENMANAGEMENT, c.resource, "name", oid);
        EXPECT_EQ(Text(element, "token"), "");
        EXPECT_EQ(Text(element, "statusCode"), c.status);
        EXPECT_EQ(Text(element, "errorMessage"), "backend down");
    }
    // The later rows touch only the personalised scope, so the vehicle entry still holds the 500
    // and the text from the first row.
    MetadataObj metadata;
    ASSERT_TRUE(mTokenCache->GetMetadata("oid.v", metadata));
    EXPECT_EQ(metadata.mStatusCode, 500);
    EXPECT_EQ(metadata.mErrorText, "backend down");
}

// A scope shared by a vehicle OID and a personalised one holds an entry of
// each kind; emptying one keeps that entry's own error, never the other's,
// whichever of the two OIDs sorts first.
TEST_F(SVNDTokenHandlerTest, AnEmptiedTokenKeepsTheErrorOfItsOwnKindOnly) {
    struct Case {
        const char* what;
        std::string vehicleOid;
        std::string userOid;
    };
    const std::vector<Case> cases = {
        {"personalised OID first", "oid.b.vehicle", "oid.a.user"},
        {"vehicle OID first", "oid.a.vehicle", "oid.b.user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rounds run in the same fixture with the same caches. Deriving the scope from the
        // vehicle OID keeps them apart: "scope.oid.b.vehicle" in the first round and
        // "scope.oid.a.vehicle" in the second.
        const std::string scope = std::string("scope.") + c.vehicleOid;
        AddVehicleOid(c.vehicleOid, scope);
        AddUserOid(c.userOid, scope, kUser);
        ASSERT_EQ(mTokenCache->UpdateSubscription(c.vehicleOid, true), TokenCacheIf::kDone);
        // The personalised entry gets its 401 first and the vehicle entry a good token afterwards.
        // If the entry were looked up by scope without its kind, emptying the vehicle token could
        // pick up this 401.
        mHandler->SetUserTokenError(scope, kUser, 401, "unauthorized", kBackendStatusBackendError);
        mHandler->SetToken(scope, kToken, 3600);

        // The renewal (and a DELETE) empties the vehicle token first.
        mHandler->SetToken(scope, "", 0);
        MetadataObj vehicle;
        ASSERT_TRUE(mTokenCache->GetMetadata(c.vehicleOid, vehicle));
        // The vehicle entry had no error of its own, so emptying it leaves 200 with no text, and
        // the element stays at "ok".
        EXPECT_EQ(vehicle.mStatusCode, 200);
        EXPECT_EQ(vehicle.mErrorText, "");
        EXPECT_EQ(Text(Access(c.vehicleOid), "statusCode"), "ok");
        // The emptied vehicle scope has to be listed as expiring, or it would not be picked up for
        // another renewal.
        const std::vector<std::string> expiring = mTokenCache->GetExpiringScopes(kTokenAuthVehicle);
        EXPECT_NE(std::find(expiring.begin(), expiring.end(), scope), expiring.end()) << "renewed again";

        // The personalised entry keeps its own error through a quiet reset.
        mHandler->SetUserToken(scope, kUser, "", 0);
        MetadataObj user;
        ASSERT_TRUE(mTokenCache->GetMetadata(c.userOid, user));
        EXPECT_EQ(user.mStatusCode, 401);
        EXPECT_EQ(user.mErrorText, "unauthorized");
    }
}

TEST_F(SVNDTokenHandlerTest, AUserTokenIsWrittenIntoUserTokensOnly) {
    AddVehicleOid("oid.v", "scope.v");
    ClearLog();
    // The scope has a vehicle OID but no personalised one. The handler looks for oid.v among the
    // user tokens, finds no element there and must not fall back on the access token of the same
    // name.
    mHandler->SetUserToken("scope.v", kUser, kToken, 3600);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: Update user token for OID: oid.v"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: xObject not found"));
    EXPECT_EQ(Text(Access("oid.v"), "token"), "");
}

TEST_F(SVNDTokenHandlerTest, AQuietResetEmptiesTheTokenKeepsThePersistentErrorAndAnnouncesNothing) {
    AddVehicleOid("oid.v", "scope.v");
    ASSERT_EQ(mTokenCache->UpdateSubscription("oid.v", true), TokenCacheIf::kDone);
    // The error is followed by a good token, so the element is back at "ok" before the reset.
    // Taken() then drops the changes made on the way.
    mHandler->SetTokenError("scope.v", 403, "forbidden");
    mHandler->SetToken("scope.v", kToken, 3600);
    mNotifier->Taken();

    // With an empty scope the call does nothing, and the element keeps its token.
    mHandler->ClearTokenWithoutNotification("oid.v", "", "");
    EXPECT_EQ(Text(Access("oid.v"), "token"), kToken);

    // With the scope given, the token disappears from the element and from the token cache. The
    // OID is subscribed, so a normal write of this change would have been announced.
    mHandler->ClearTokenWithoutNotification("oid.v", "scope.v", "");
    const Poco::JSON::Object::Ptr waiting = Access("oid.v");
    EXPECT_EQ(Text(waiting, "token"), "");
    EXPECT_EQ(Text(waiting, "statusCode"), "ok");
    EXPECT_TRUE(mNotifier->Taken().empty());
    EXPECT_EQ(mTokenCache->GetValidToken("scope.v", kTokenAuthVehicle), "");

    // An element in an error state is quietly cleared to "ok".
    mHandler->SetTokenError("scope.v", 500, "backend down");
    mNotifier->Taken();
    mHandler->ClearTokenWithoutNotification("oid.v", "scope.v", "");
    EXPECT_EQ(Text(Access("oid.v"), "statusCode"), "ok");
    EXPECT_TRUE(mNotifier->Taken().empty());
    MetadataObj metadata;
    ASSERT_TRUE(mTokenCache->GetMetadata("oid.v", metadata));
    // The quiet reset changes the status shown by the element but not the stored error. The two
    // differ afterwards: the element says "ok" while the token cache still reports 500.
    EXPECT_EQ(metadata.mStatusCode, 500);
}

TEST_F(SVNDTokenHandlerTest, AUsersTokensAreFirstMarkedMismatchedThenDeletedOthersStay) {
    AddUserOid("oid.p1", "scope.p1", kUser);
    AddUserOid("oid.p2", "scope.p2", kUser);
    AddUserOid("oid.q", "scope.q", kOtherUser);
    // Of the user's two OIDs only oid.p1 is subscribed and holds a token, which is what makes
    // their notifications differ below.
    ASSERT_EQ(mTokenCache->UpdateSubscription("oid.p1", true), TokenCacheIf::kDone);
    mHandler->SetUserToken("scope.p1", kUser, kToken, 3600);
    // The ids are needed for the expected deletions and can no longer be read once the elements
    // are gone.
    const std::string p1 = Text(User("oid.p1"), "id");
    const std::string p2 = Text(User("oid.p2"), "id");
    mNotifier->Taken();

    mHandler->DeleteUserTokens(kUser);
    // The order matters: subscribers of oid.p1 see the update with the mismatch before the element
    // is deleted. oid.p2 gets no update, but its deletion is announced although it has no
    // subscriber.
    EXPECT_EQ(mNotifier->Taken(),
              (std::vector<Notification>{{"update", SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, p1},
                                         {"delete", SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, p1},
                                         {"delete", SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, p2}}));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: Clear user token for OID: oid.p1 with error: SSOID in "
                                        "request doesn't match current active user"));
    EXPECT_TRUE(User("oid.p1").isNull());
    EXPECT_TRUE(User("oid.p2").isNull());
    EXPECT_FALSE(User("oid.q").isNull());
    EXPECT_EQ(mTokenCache->GetValidToken("scope.p1", kTokenAuthPersonalized), "");
}

TEST_F(SVNDTokenHandlerTest, ClearingAllVehicleTokensAnnouncesEveryElementThatHeldOne) {
    // Having no elements to clear counts as success.
    EXPECT_TRUE(mHandler->ClearAllTokensInOrnalCache());
    AddVehicleOid("oid.a", "scope.a");
    AddVehicleOid("oid.b", "scope.b");
    AddUserOid("oid.p", "scope.p", kUser);
    // oid.a gets a token and oid.b stays empty, so clearing changes only one of the two vehicle
    // elements.
    mHandler->SetToken("scope.a", kToken, 3600);
    mHandler->SetUserToken("scope.p", kUser, kToken, 3600);
    mNotifier->Taken();

    EXPECT_TRUE(mHandler->ClearAllTokensInOrnalCache());
    // oid.a was never marked as subscribed and is announced nevertheless, unlike a change made
    // through SetToken. oid.b held no token and is left out, and the user token is not touched.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{Update(RESOURCE_ACCESS_TOKENS, Access("oid.a"))});
    EXPECT_EQ(Text(Access("oid.a"), "token"), "");
    EXPECT_EQ(Text(User("oid.p"), "token"), kToken);
    EXPECT_EQ(mTokenCache->GetValidToken("scope.a", kTokenAuthVehicle), "");
}

TEST_F(SVNDTokenHandlerTest, ReadsGiveTheElementWithTheValidTokenOrNothing) {
    AddVehicleOid("oid.v", "scope.v");
    AddUserOid("oid.p", "scope.p", kUser);
    // Neither of these two OIDs is added to the token cache: the first element lacks an owner and
    // the second a scope. They are the cases in which the element exists but a read still returns
    // null.
    mHandler->CreateXobject(RESOURCE_USER_TOKENS, "oid.noowner", "");
    mHandler->CreateXobject(RESOURCE_ACCESS_TOKENS, "oid.noscope", "");
    // The token is stored behind the handler's back, so the element is still empty. The read has
    // to take the token from the token cache and write it into the element as well.
    ASSERT_EQ(mTokenCache->SetValidToken("scope.v", kTokenAuthVehicle, kToken, 3600), TokenCacheIf::kDone);

    const Poco::JSON::Object::Ptr data = mHandler->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.v");
    ASSERT_FALSE(data.isNull());
    EXPECT_EQ(data->getValue<std::string>("token"), kToken);
    EXPECT_EQ(data->getValue<std::string>("name"), "oid.v");
    // An access token has no owner, and the status is not part of what is handed out.
    EXPECT_FALSE(data->has("ssoid"));
    EXPECT_FALSE(data->has("statusCode"));
    // The element now carries the token handed out.
    EXPECT_EQ(Text(Access("oid.v"), "token"), kToken);
    EXPECT_TRUE(mHandler->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.noscope").isNull());
    EXPECT_TRUE(mHandler->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.unknown").isNull());

    const std::string userId = Text(User("oid.p"), "id");
    // No token was stored for oid.p, yet the read succeeds. A missing token is therefore no reason
    // for a null result, whereas a missing element, scope or owner is.
    const Poco::JSON::Object::Ptr user = mHandler->GetElementData(RESOURCE_USER_TOKENS, userId);
    ASSERT_FALSE(user.isNull());
    EXPECT_EQ(user->getValue<std::string>("ssoid"), kUser);
    EXPECT_EQ(mHandler->GetOidForUuid(RESOURCE_USER_TOKENS, userId), "oid.p");
    // The id is looked up within the given resource only, so a user token's id finds nothing among
    // the access tokens.
    EXPECT_EQ(mHandler->GetOidForUuid(RESOURCE_ACCESS_TOKENS, userId), "");

    const std::string ownerless = Text(User("oid.noowner"), "id");
    ClearLog();
    EXPECT_TRUE(mHandler->GetElementData(RESOURCE_USER_TOKENS, ownerless).isNull());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: SSOID not found for UUID: " + ownerless));
    // The same id fails for a different reason here: under the access tokens there is no such
    // element, so the log names the element and not the owner.
    EXPECT_TRUE(mHandler->GetElementData(RESOURCE_ACCESS_TOKENS, ownerless).isNull());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: Element not found: " + ownerless));
}

TEST_F(SVNDTokenHandlerTest, ARemovedOidLeavesBothCachesAndIsAnnounced) {
    AddVehicleOid("oid.v", "scope.v");
    // The id has to be saved before the removal, because the expected notification names an
    // element that no longer exists by then.
    const std::string id = Text(Access("oid.v"), "id");
    mHandler->RemoveOid("oid.v");
    EXPECT_TRUE(Access("oid.v").isNull());
    EXPECT_FALSE(mTokenCache->HasOid("oid.v"));
    EXPECT_EQ(mNotifier->Taken(),
              (std::vector<Notification>{{"delete", SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, id}}));
    // Removing the OID again finds no element and ends with a log line, so a repeated removal is
    // harmless.
    mHandler->RemoveOid("oid.v");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDTokenHandler: RemoveOid: xObject not found"));
}

TEST_F(SVNDTokenHandlerTest, AfterStopALoopEndsAfterTheItemInHand) {
    AddVehicleOid("oid.1", "scope.s");
    AddVehicleOid("oid.2", "scope.s");
    AddVehicleOid("oid.3", "scope.s");
    // Stop is called before the write even begins. The loop still finishes one item, so it looks
    // at the stop request after an item and not before it: oid.1 gets the token, oid.2 and oid.3
    // stay empty, and the closing log line is not reached.
    mHandler->Stop();
    ClearLog();
    mHandler->SetToken("scope.s", kToken, 3600);
    EXPECT_EQ(Text(Access("oid.1"), "token"), kToken);
    EXPECT_EQ(Text(Access("oid.2"), "token"), "");
    EXPECT_EQ(Text(Access("oid.3"), "token"), "");
    EXPECT_FALSE(Logged(LogLevel::kDebug, "SVNDTokenHandler: OrnalCache update done"));
}

TEST_F(SVNDTokenHandlerTest, WithoutDataCacheEveryOperationFailsQuietlyOrSaysSo) {
    AddVehicleOid("oid.v", "scope.v");
    // The OID and its element are set up first, because CreateXobject needs the data cache that is
    // withdrawn here.
    Unregister();
    ClearLog();
    EXPECT_FALSE(mHandler->ClearAllTokensInOrnalCache());
    EXPECT_TRUE(mHandler->GetTokenData(RESOURCE_ACCESS_TOKENS, "oid.v").isNull());
    EXPECT_TRUE(mHandler->GetElementData(RESOURCE_ACCESS_TOKENS, "x").isNull());
    EXPECT_EQ(mHandler->GetOidForUuid(RESOURCE_ACCESS_TOKENS, "x"), "");
    mHandler->DeleteUserTokens(kUser);
    // The five calls above log one line each. The reads report the missing cache through null or
    // an empty string, and ClearAllTokensInOrnalCache through false.
    EXPECT_EQ(CountContaining("SVNDOrnalCache service not found"), 5);
    ClearLog();
    mHandler->CreateXobject(RESOURCE_ACCESS_TOKENS, "oid.w", "");
    mHandler->RemoveOid("oid.v");
    // Creating an element and removing an OID give up without this log line, so a caller gets no
    // sign from it that nothing was done.
    EXPECT_EQ(CountContaining("SVNDOrnalCache service not found"), 0);
    // Without a data cache the token cache is left alone too.
    EXPECT_TRUE(mTokenCache->HasOid("oid.v"));
}

}  // namespace
}  // namespace sarvind
