// The users and refresh tokens of "RefreshTokenManagement" in the real data
// cache, in step with the real token cache and a recording storage.

#include "sarvind/RefreshTokenMgmtOrnalCache.h"

#include "sarvind/SVNDServiceNames.h"
#include "sarvind/utils/SVNDUtils.h"

#include "DataCacheTestSupport.h"

#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using sarvind_test::Notification;

const std::string kUserA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kUserB = "11111111-2222-3333-4444-555555555555";
// One token text for all users, distinctive enough that TearDown can search the whole log for it.
const std::string kRefreshToken = "rt-0123456789abcdef";

class RefreshTokenMgmtOrnalCacheTest : public sarvind_test::DataCacheTest {
protected:
    // Checks after each test that no log line contained the refresh token, whatever path the test
    // took. It has to run before the base class takes the fixture down.
    void TearDown() override {
        EXPECT_EQ(CountContaining(kRefreshToken), 0);
        DataCacheTest::TearDown();
    }

    // Null when the data cache has no element for the user, which the tests use to check that none
    // was created or that it is gone.
    Poco::JSON::Object::Ptr Of(const std::string& ssoId) {
        return Element(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, "ssoid", ssoId);
    }
    std::string Status(const std::string& ssoId) { return Text(Of(ssoId), "userStatus"); }
    // Takes the id from the element as it is now, so it cannot describe an element already
    // deleted; the deletion test saves the id beforehand.
    Notification Update(const std::string& ssoId) {
        return {"update", SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, Text(Of(ssoId), "id")};
    }
    // Concerns the whole collection, so the element id is empty.
    static Notification ResourceUpdate() {
        return {"resource", SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, ""};
    }
    void SetUsers(std::vector<std::string> users) {
        mRtm.SetUsers(std::make_shared<std::vector<std::string>>(std::move(users)));
    }

    std::shared_ptr<TokenCacheIf> mTokenCache = TokenCacheIf::Create(300);
    std::shared_ptr<sarvind_test::RecordingNotifier> mNotifier = std::make_shared<sarvind_test::RecordingNotifier>();
    sarvind_test::RecordingStorage mStorage;
    // Declared after the token cache, notifier and storage that it is built from, so it is also
    // destroyed before them.
    RefreshTokenMgmtOrnalCache mRtm{mTokenCache, mNotifier, mStorage};
};

TEST_F(RefreshTokenMgmtOrnalCacheTest, NewUsersGetElementsAndEachListOneResourceUpdate) {
    SetUsers({kUserA, kUserB});
    EXPECT_EQ(Status(kUserA), "user");
    EXPECT_EQ(Status(kUserB), "user");
    EXPECT_TRUE(mTokenCache->HasUser(kUserA));
    // Two new users, yet a single notification, for the collection and not for each element. Taken
    // also empties the recorder, so the next check sees just what follows.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{ResourceUpdate()});

    // The same list again adds no second elements, so the count stays at 2, but it is still
    // announced. AddUsers differs here: it stays silent when nobody is new.
    SetUsers({kUserA, kUserB});
    EXPECT_EQ(Count(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA), 2U);
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{ResourceUpdate()});

    // Neither an empty list nor a null pointer announces anything.
    SetUsers({});
    mRtm.SetUsers(nullptr);
    EXPECT_TRUE(mNotifier->Taken().empty());
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, OneActiveUserAtATime) {
    SetUsers({kUserA, kUserB});
    mNotifier->Taken();
    ASSERT_TRUE(mRtm.SetActiveUser(kUserA));
    EXPECT_EQ(Status(kUserA), "activeUser");
    EXPECT_EQ(mTokenCache->GetActiveUser(), kUserA);

    // The same user again: down to "user" and back up, both announced.
    mNotifier->Taken();
    ASSERT_TRUE(mRtm.SetActiveUser(kUserA));
    EXPECT_EQ(mNotifier->Taken(), (std::vector<Notification>{Update(kUserA), Update(kUserA)}));

    ASSERT_TRUE(mRtm.SetActiveUser(kUserB));
    // Raising the new user lowers the former one, so two elements never both show "activeUser".
    EXPECT_EQ(Status(kUserA), "user");
    EXPECT_EQ(Status(kUserB), "activeUser");

    // An unknown user ends the active one and becomes none.
    EXPECT_FALSE(mRtm.SetActiveUser("22222222-2222-3333-4444-555555555555"));
    EXPECT_EQ(Status(kUserB), "user");
    // The token cache follows the data cache: with nobody active it gives an empty string,
    // although the call itself returned false.
    EXPECT_EQ(mTokenCache->GetActiveUser(), "");
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, ARefreshTokenKeepsTheActiveStateAndRevivesAnExpiredUser) {
    SetUsers({kUserA, kUserB});
    ASSERT_TRUE(mRtm.SetActiveUser(kUserA));
    mNotifier->Taken();

    // The lifetime is in seconds; the element shows it as a date, checked below to be still ahead.
    ASSERT_TRUE(mRtm.SetRefreshToken(kUserA, kRefreshToken, 3600));
    const Poco::JSON::Object::Ptr active = Of(kUserA);
    EXPECT_EQ(Text(active, "userStatus"), "activeUser");
    EXPECT_EQ(Text(active, "statusCode"), "ok");
    EXPECT_FALSE(utils::IsDateExpired(Text(active, "expirationDate")));
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), kRefreshToken);
    ASSERT_EQ(mStorage.added.size(), 1U);
    EXPECT_EQ(mStorage.added[0].refreshToken, kRefreshToken);
    // Status code and date change together, but subscribers get a single update for the element.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{Update(kUserA)});

    // An error expires the user whether or not it is active; here it is the inactive one, so that
    // the next step can show what a new token revives it to.
    ASSERT_TRUE(mRtm.SetRefreshTokenError(kUserB, kBackendStatusBackendError, "invalid_grant"));
    EXPECT_EQ(Status(kUserB), "expiredUser");
    EXPECT_EQ(Text(Of(kUserB), "errorMessage"), "invalid_grant");
    ASSERT_TRUE(mRtm.SetRefreshToken(kUserB, kRefreshToken, 3600));
    // Back to "user" and not "activeUser", because kUserA is the active one.
    EXPECT_EQ(Status(kUserB), "user");
    EXPECT_EQ(Text(Of(kUserB), "statusCode"), "ok");
    // A cleared message is held as this text and not as an empty string.
    EXPECT_EQ(Text(Of(kUserB), "errorMessage"), "<none>");
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, AnInvalidOrUnknownUsersRefreshTokenIsNeitherStoredNorShown) {
    SetUsers({kUserA});
    struct Case {
        std::string name;
        std::string ssoId;
        std::string token;
        int lifetime;
    };
    // Each row spoils one condition and keeps the others good, so a refusal can be put down to
    // that condition alone.
    const std::vector<Case> cases = {
        {"no lifetime", kUserA, kRefreshToken, 0},
        {"no token", kUserA, "", 3600},
        {"no user", "", kRefreshToken, 3600},
        // Unknown to the vehicle: nothing may reach the storage.
        {"unknown user", kUserB, kRefreshToken, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mRtm.SetRefreshToken(c.ssoId, c.token, c.lifetime));
    }
    EXPECT_TRUE(mStorage.added.empty());
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), "");
    // The refused token must not have created an element for the unknown user as a side effect.
    EXPECT_TRUE(Of(kUserB).isNull());
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, ARefreshTokenErrorIsShownByItsBackendCode) {
    struct Case {
        BackendStatusCode code;
        std::string statusCode;  // "" for no change
    };
    // Two codes that expire the user, each with its own status code, and the no-error code, which
    // must change nothing.
    const std::vector<Case> cases = {
        {kBackendStatusBackendError, "errorBackend"},
        {static_cast<BackendStatusCode>(2), "errorUserMismatch"},
        {kBackendStatusNoError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusCode);
        SetUsers({kUserA});
        // Gives each pass a good starting point: the error of the pass before left the user
        // expired and without a token, and a new token revives it.
        ASSERT_TRUE(mRtm.SetRefreshToken(kUserA, kRefreshToken, 3600));
        // The expected answer follows from the table: true where a status code is given, false for
        // the empty one.
        EXPECT_EQ(mRtm.SetRefreshTokenError(kUserA, c.code, "failed"), !c.statusCode.empty());
        if (c.statusCode.empty()) {
            EXPECT_EQ(Text(Of(kUserA), "statusCode"), "ok");
            EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), kRefreshToken);
        } else {
            EXPECT_EQ(Text(Of(kUserA), "statusCode"), c.statusCode);
            EXPECT_EQ(Status(kUserA), "expiredUser");
            // After an error the token cache no longer hands out the token, so it cannot be used
            // although the user remains.
            EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), "");
        }
    }
    // The stored token and its date stay: only the backend may replace them.
    EXPECT_FALSE(Text(Of(kUserA), "expirationDate").empty());
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, StoredTokensCreateTheUsersWhenNoneAreKnown) {
    // No user list has come before this, so the stored tokens are what makes the users known. One
    // is good for another hour, the other ran out long ago.
    auto stored = std::make_shared<std::vector<RefreshTokenObject>>(std::vector<RefreshTokenObject>{
        {kUserA, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
        {kUserB, kRefreshToken, "2001-01-01T00:00:00Z", 3600},
    });
    mRtm.SetRefreshTokens(stored);
    EXPECT_EQ(Status(kUserA), "user");
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), kRefreshToken);
    // An expired token still creates its user, with the old date shown, but the token is not put
    // into the token cache.
    EXPECT_EQ(Status(kUserB), "expiredUser");
    EXPECT_EQ(Text(Of(kUserB), "expirationDate"), "2001-01-01T00:00:00Z");
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserB), "");
    // Both users are new, so the collection is announced once, with no update for the single
    // elements.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{ResourceUpdate()});
    // Running out is no reason to delete: the expired token stays in the storage.
    EXPECT_TRUE(mStorage.removed.empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "RefreshTokenMgmtOrnalCache: refresh token expired for user: " + kUserB));
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, StoredTokensOfUsersTheVehicleNoLongerHasAreRemovedInOneGo) {
    SetUsers({kUserA});
    mNotifier->Taken();
    const std::string gone = "22222222-2222-3333-4444-555555555555";
    // The known user stands between the two unknown ones, so a loop that stops at the first
    // unknown user, or removes in separate calls, would show.
    auto stored = std::make_shared<std::vector<RefreshTokenObject>>(std::vector<RefreshTokenObject>{
        {kUserB, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
        {kUserA, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
        {gone, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
    });
    mRtm.SetRefreshTokens(stored);
    // The outer list has one entry for each call to the storage: a single call names both users,
    // in the order they were stored.
    EXPECT_EQ(mStorage.removed, (std::vector<std::vector<std::string>>{{kUserB, gone}}));
    EXPECT_TRUE(Of(kUserB).isNull());
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), kRefreshToken);
    // No element was added, so this is an update of the one that changed, unlike the collection
    // update sent when stored tokens create users.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{Update(kUserA)});
}

// The vehicle said it has no users before the storage was read: the stored
// tokens are of users it no longer has.
TEST_F(RefreshTokenMgmtOrnalCacheTest, StoredTokensAfterAnEmptyUsersListAreRemoved) {
    // An empty list counts as a known list. That sets this case apart from the one where no list
    // has come at all and stored tokens create their users.
    SetUsers({});
    mNotifier->Taken();
    auto stored = std::make_shared<std::vector<RefreshTokenObject>>(std::vector<RefreshTokenObject>{
        {kUserA, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
        {kUserB, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
    });
    mRtm.SetRefreshTokens(stored);
    EXPECT_EQ(mStorage.removed, (std::vector<std::vector<std::string>>{{kUserA, kUserB}}));
    EXPECT_TRUE(Of(kUserA).isNull());
    // No element came or went, so there is nothing to announce.
    EXPECT_TRUE(mNotifier->Taken().empty());
}

// Users added from a list that was not known to be whole say nothing of
// the others: the stored tokens read after them are all the users'; a whole
// list then removes.
TEST_F(RefreshTokenMgmtOrnalCacheTest, StoredTokensAfterAddedUsersAreKeptUntilAWholeList) {
    // Makes the user known without marking the list as whole, which is what keeps the other stored
    // tokens from being removed below.
    mRtm.AddUsers(std::make_shared<std::vector<std::string>>(std::vector<std::string>{kUserA}));
    EXPECT_EQ(Status(kUserA), "user");
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{ResourceUpdate()});
    auto stored = std::make_shared<std::vector<RefreshTokenObject>>(std::vector<RefreshTokenObject>{
        {kUserB, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
        {kUserA, kRefreshToken, utils::CreateExpiryDate(3600), 3600},
    });
    mRtm.SetRefreshTokens(stored);
    EXPECT_TRUE(mStorage.removed.empty());
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserA), kRefreshToken);
    // kUserB was in no list; its stored token alone creates it, as when no users are known.
    EXPECT_EQ(mTokenCache->GetRefreshToken(kUserB), kRefreshToken);
    EXPECT_EQ(Status(kUserB), "user");
    // Added again: nobody new, no update.
    mNotifier->Taken();
    mRtm.AddUsers(std::make_shared<std::vector<std::string>>(std::vector<std::string>{kUserA, kUserB}));
    EXPECT_TRUE(mNotifier->Taken().empty());
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, DeletingAUserRemovesItsStoredTokenDeletingAllKeepsThem) {
    SetUsers({kUserA, kUserB});
    // Read now, because the notification of the deletion carries this id and the element is gone
    // by then.
    const std::string idA = Text(Of(kUserA), "id");
    mNotifier->Taken();
    mRtm.DeleteUser(kUserA);
    // Deleting one user also takes its token out of the storage, in a call naming just that user.
    EXPECT_EQ(mStorage.removed, (std::vector<std::vector<std::string>>{{kUserA}}));
    EXPECT_FALSE(mTokenCache->HasUser(kUserA));
    EXPECT_EQ(mNotifier->Taken(), (std::vector<Notification>{
                                      {"delete", SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, idA}}));

    // Empties the data cache and the token cache but leaves the storage alone: the one removal
    // counted below is still that of DeleteUser.
    mRtm.DeleteAllUsers();
    EXPECT_EQ(Count(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA), 0U);
    EXPECT_TRUE(mTokenCache->GetUsers().empty());
    EXPECT_EQ(mStorage.removed.size(), 1U);
    EXPECT_EQ(mStorage.removedAll, 0);
}

TEST_F(RefreshTokenMgmtOrnalCacheTest, TheListingHasEightMembersWithNullForMissingValues) {
    Poco::JSON::Array::Ptr empty = new Poco::JSON::Array();
    // No users is a valid answer: true with an empty array, as opposed to the false at the end of
    // this test.
    ASSERT_TRUE(mRtm.GetAllRtmObjects(empty));
    EXPECT_EQ(empty->size(), 0U);

    SetUsers({kUserA});
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    ASSERT_TRUE(mRtm.GetAllRtmObjects(array));
    ASSERT_EQ(array->size(), 1U);
    const Poco::JSON::Object::Ptr listing = array->getObject(0);
    // The count stays at eight for a user without a token too, since missing values are listed as
    // null and not left out.
    EXPECT_EQ(listing->size(), 8U);
    EXPECT_EQ(listing->getValue<std::string>("ssoid"), kUserA);
    EXPECT_EQ(listing->getValue<std::string>("userStatus"), "user");
    EXPECT_EQ(listing->getValue<std::string>("uri"),
              "/RefreshTokenManagement/refreshTokenMetadata/" + listing->getValue<std::string>("id"));
    // Checked as text, because there a member that is null can be told from one that is absent.
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(listing, text);
    EXPECT_NE(text.str().find("\"expirationDate\":null"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"errorMessage\":null"), std::string::npos) << text.str();

    // Takes the data cache out of the locator. The listing then fails and logs why, so a caller
    // does not mistake a missing cache for a vehicle without users.
    Unregister();
    EXPECT_FALSE(mRtm.GetAllRtmObjects(array));
    EXPECT_TRUE(Logged(LogLevel::kError, "SVNDOrnalCache service not found"));
}

}  // namespace
}  // namespace sarvind
