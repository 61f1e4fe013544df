/*
 * Exercises the token cache through its interface alone, checking returned values and log lines
 * together. The cache ties three tables: OIDs with their scope, level and subscription count;
 * access tokens kept per scope and level; and users with their refresh tokens. Renewal is where
 * the first two meet, since a scope is listed as expiring only when a subscribed OID of the asked
 * level needs a token for it. Storing a token, reading it and asking for expiring scopes depend on
 * the clock, so a few tests really wait for a token to run out.
 */
#include "sarvind/TokenCacheIf.h"

#include "lumo_test/SimProcess.h"
#include "sarvind/utils/SVNDUtils.h"
#include "support/CoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr TokenAuthLevel kVehicle = kTokenAuthVehicle;
constexpr TokenAuthLevel kUser = kTokenAuthPersonalized;

class TokenCacheTest : public sarvind_test::LoggedTest {
protected:
    // GoogleTest builds a new fixture for every test, so each starts with empty tables. The
    // argument is the expiry horizon in seconds: a 3600 s token is served for 3300 s here, long
    // enough to count as valid throughout a test. Tests that must see an expiry create their own
    // cache with a horizon of 1 s or store a very short token.
    std::shared_ptr<TokenCacheIf> mCache = TokenCacheIf::Create(300);
};

// --- OIDs ----------------------------------------------------------------------

TEST_F(TokenCacheTest, AnOidIsCachedOnceAndKeepsItsFirstScopeAndLevel) {
    EXPECT_EQ(mCache->AddOid("oid1", "scopeA", kUser), TokenCacheIf::kDone);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: OID: oid1 cached with scope: scopeA, authLevel: PERSONALIZED"));
    // The second call differs in both scope and level, so the checks below would show either of
    // them being overwritten.
    EXPECT_EQ(mCache->AddOid("oid1", "scopeB", kVehicle), TokenCacheIf::kAlreadyPresent);
    EXPECT_TRUE(Logged(LogLevel::kVerbose, "SVNDCache: OID: oid1 already cached"));
    EXPECT_EQ(mCache->GetScope("oid1"), "scopeA");
    EXPECT_FALSE(mCache->IsVehicleOid("oid1"));
    EXPECT_TRUE(mCache->HasOid("oid1"));
}

TEST_F(TokenCacheTest, EmptyOidOrScopeIsRefused) {
    EXPECT_EQ(mCache->AddOid("", "s", kVehicle), TokenCacheIf::kInvalidArgument);
    EXPECT_EQ(mCache->AddOid("o", "", kVehicle), TokenCacheIf::kInvalidArgument);
    EXPECT_TRUE(mCache->IsOidCacheEmpty());
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: OID and scope not cached due to invalid argument"));
}

TEST_F(TokenCacheTest, LevelsOtherThanOneCountAsVehicle) {
    // The cast yields a value that is neither of the two named levels. The cache must not treat
    // such an OID as personalised.
    mCache->AddOid("v", "s", static_cast<TokenAuthLevel>(7));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: OID: v cached with scope: s, authLevel: VEHICLE"));
    EXPECT_TRUE(mCache->IsVehicleOid("v"));
    // False is also the answer for an OID that is not cached, so a false result alone does not
    // prove that the OID is personalised.
    EXPECT_FALSE(mCache->IsVehicleOid("unknown"));
    EXPECT_EQ(mCache->GetScope("unknown"), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: OID: unknown not found"));
}

TEST_F(TokenCacheTest, SubscriptionCountStopsAtBothEnds) {
    mCache->AddOid("o", "s", kVehicle);
    // Unsubscribing at count 0 succeeds and leaves 0. An unsigned counter that simply decremented
    // would wrap to its largest value and make the OID look subscribed.
    EXPECT_EQ(mCache->UpdateSubscription("o", false), TokenCacheIf::kDone);
    MetadataObj md;
    ASSERT_TRUE(mCache->GetMetadata("o", md));
    EXPECT_EQ(md.mSubscriptionCount, 0);
    // One step more than the upper limit: the count reaches 65535 after 65535 calls and the last
    // call must leave it there. A 16-bit counter that wrapped would end at 0 and read as
    // unsubscribed.
    for (int i = 0; i < 65536; ++i) {
        mCache->UpdateSubscription("o", true);
    }
    ASSERT_TRUE(mCache->GetMetadata("o", md));
    EXPECT_EQ(md.mSubscriptionCount, 65535);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: subscription enabled for OID: o count: 65535"));
    EXPECT_EQ(mCache->UpdateSubscription("nope", true), TokenCacheIf::kNotFound);
}

TEST_F(TokenCacheTest, OidListsFollowScopeAndSubscription) {
    // Added as b, a, c so that the lists below, which come back in OID order, cannot match by
    // insertion order.
    mCache->AddOid("b", "s", kVehicle);
    mCache->AddOid("a", "s", kUser);
    mCache->AddOid("c", "t", kUser);
    mCache->UpdateSubscription("b", true);
    mCache->UpdateSubscription("c", true);
    EXPECT_THAT(mCache->GetOidList("s"), ElementsAre("a", "b"));
    // An empty scope matches nothing; it does not act as a wildcard for all OIDs.
    EXPECT_THAT(mCache->GetOidList(""), IsEmpty());
    EXPECT_THAT(mCache->GetSubscribedOidList("s"), ElementsAre("b"));
    EXPECT_THAT(mCache->GetAllOids(), ElementsAre("a", "b", "c"));
    EXPECT_THAT(mCache->GetUserTokenOids(), ElementsAre("a", "c"));
    // Only the personalised OIDs lose their subscriptions: c drops out of the list for t, while
    // the vehicle OID b stays subscribed.
    mCache->ClearUserSubscriptions();
    EXPECT_THAT(mCache->GetSubscribedOidList("t"), IsEmpty());
    EXPECT_THAT(mCache->GetSubscribedOidList("s"), ElementsAre("b"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: subscription disabled for OID: c"));
}

// --- Tokens ----------------------------------------------------------------------

// Waits until the scope's token is no longer served; how long that took
// from just before the token was stored, or -1 s when it never happened.
std::chrono::steady_clock::duration ServedFor(TokenCacheIf& cache, int lifetime) {
    // The clock starts before the token is stored, so the result can be longer than the time
    // served but not shorter. Callers therefore check lower bounds only, and a slow machine does
    // not fail them.
    const auto start = std::chrono::steady_clock::now();
    cache.SetValidToken("s", kVehicle, "tok", lifetime);
    if (!lumo_test::WaitFor([&] { return cache.GetValidToken("s", kVehicle).empty(); }, std::chrono::seconds(30))) {
        // A negative duration fails every lower-bound check of the callers, so a token that never
        // expires is reported as a failure.
        return std::chrono::seconds(-1);
    }
    return std::chrono::steady_clock::now() - start;
}

TEST_F(TokenCacheTest, TokenWithinTheHorizonIsNoLongerValidButStillKnown) {
    // Horizon 1 s: a 3 s token is served for its first 2 s only.
    const auto cache = TokenCacheIf::Create(1);
    cache->AddOid("o", "s", kVehicle);
    cache->UpdateSubscription("o", true);
    ASSERT_EQ(cache->SetValidToken("s", kVehicle, "tok", 3), TokenCacheIf::kDone);
    EXPECT_EQ(cache->GetValidToken("s", kVehicle), "tok");
    EXPECT_THAT(cache->GetExpiringScopes(kVehicle), IsEmpty());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return cache->GetValidToken("s", kVehicle).empty(); }, 30s));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: token expired for scope: s"));
    // GetToken ignores the expiry that GetValidToken applies, so the same entry yields a token
    // here and an empty text there.
    EXPECT_EQ(cache->GetToken("s", kVehicle), "tok");
    EXPECT_THAT(cache->GetExpiringScopes(kVehicle), ElementsAre("s"));
    cache->SetValidToken("s", kVehicle, "tok2", 3600);
    EXPECT_EQ(cache->GetValidToken("s", kVehicle), "tok2");
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: token updated for scope: s"));
}

// A backend may issue tokens that live no longer than the horizon; each is
// served for the first half of its lifetime, then renewed.
TEST_F(TokenCacheTest, ATokenNoLongerLivedThanTheHorizonIsServedForHalfItsLifetime) {
    mCache->AddOid("o", "s", kVehicle);
    mCache->UpdateSubscription("o", true);
    // The values surround the horizon of 300 s. A 300 s token still falls under the half-life rule
    // and is served for 150 s, while 301 s is the first to use the full horizon, which leaves it 1
    // s. Each round replaces the token of the round before.
    for (const int lifetime : {100, 299, 300, 301, 3600}) {
        SCOPED_TRACE(lifetime);
        ASSERT_EQ(mCache->SetValidToken("s", kVehicle, "tok", lifetime), TokenCacheIf::kDone);
        EXPECT_EQ(mCache->GetValidToken("s", kVehicle), "tok");
        EXPECT_THAT(mCache->GetExpiringScopes(kVehicle), IsEmpty());
    }
    // A token of 2 s is served for 1 s, and due for renewal from then on.
    const auto served = ServedFor(*mCache, 2);
    EXPECT_GE(served, 1s);
    EXPECT_THAT(mCache->GetExpiringScopes(kVehicle), ElementsAre("s"));
    EXPECT_EQ(mCache->GetToken("s", kVehicle), "tok");
}

TEST_F(TokenCacheTest, ATokenLongerLivedThanTheHorizonKeepsTheConfiguredHorizon) {
    // Horizon 1 s: a 4 s token is served for 3 s, not for half its life.
    const auto cache = TokenCacheIf::Create(1);
    EXPECT_GE(ServedFor(*cache, 4), 3s);
}

TEST_F(TokenCacheTest, InvalidValidTokensLeaveTheEntryUntouched) {
    mCache->SetValidToken("s", kVehicle, "tok", 3600);
    // A refused call must not clear the entry either: the token stored first is still served after
    // both refusals.
    EXPECT_EQ(mCache->SetValidToken("s", kVehicle, "other", 0), TokenCacheIf::kInvalidArgument);
    EXPECT_EQ(mCache->SetValidToken("s", kVehicle, "", 100), TokenCacheIf::kInvalidArgument);
    EXPECT_EQ(mCache->GetValidToken("s", kVehicle), "tok");
}

TEST_F(TokenCacheTest, InvalidateKeepsAnErrorAndCreatesAnEmptyEntryWhenAbsent) {
    mCache->AddOid("o1", "err", kVehicle);
    mCache->AddOid("o2", "new", kVehicle);
    mCache->SetTokenError("err", kVehicle, "HTTP401 - no", 401);
    // The entry already holds an error, and invalidating keeps its status and text. Were they
    // reset, a persistent error such as 401 would no longer hold back renewal.
    mCache->InvalidateToken("err", kVehicle);
    // Nothing is stored for this scope yet, so an empty entry appears with status 200. That
    // differs from having no entry at all, which metadata reports as status 0.
    mCache->InvalidateToken("new", kVehicle);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: empty token cached for scope: new"));
    MetadataObj md;
    ASSERT_TRUE(mCache->GetMetadata("o1", md));
    EXPECT_EQ(md.mStatusCode, 401);
    EXPECT_EQ(md.mErrorText, "HTTP401 - no");
    ASSERT_TRUE(mCache->GetMetadata("o2", md));
    EXPECT_EQ(md.mStatusCode, 200);
    EXPECT_EQ(md.mErrorText, "");
}

TEST_F(TokenCacheTest, MetadataOfAKnownOidWithoutTokenHasStatusZero) {
    mCache->AddOid("o", "s", kVehicle);
    mCache->UpdateSubscription("o", true);
    // Filled with other values beforehand, so that the checks prove each field is overwritten even
    // when no token entry exists.
    MetadataObj md{"x", 5, 9};
    // The result tells whether the OID is known, not whether it has a token; only the unknown OID
    // below gives false.
    ASSERT_TRUE(mCache->GetMetadata("o", md));
    EXPECT_EQ(md.mStatusCode, 0);
    EXPECT_EQ(md.mErrorText, "");
    EXPECT_EQ(md.mSubscriptionCount, 1);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: metadata not found for: o"));
    EXPECT_FALSE(mCache->GetMetadata("unknown", md));
}

TEST_F(TokenCacheTest, UpdateTokenStoresWhatItIsGiven) {
    EXPECT_EQ(mCache->UpdateToken("s", kVehicle, TokenCacheObj{"t", "", 200, 3600}), TokenCacheIf::kDone);
    EXPECT_EQ(mCache->GetValidToken("s", kVehicle), "t");
    // Unlike SetValidToken, this call accepts an empty token and a lifetime of 0, so a failed
    // fetch replaces the token that was served until now.
    mCache->UpdateToken("s", kVehicle, TokenCacheObj{"", "HTTP503 - x", 503, 0});
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: token invalidated for scope: s"));
    EXPECT_EQ(mCache->GetToken("s", kVehicle), "");
    // A negative lifetime is stored as well, but the token has already expired and is never served
    // as valid.
    mCache->UpdateToken("n", kVehicle, TokenCacheObj{"t", "", 200, -5});
    EXPECT_EQ(mCache->GetValidToken("n", kVehicle), "");
}

// A vehicle OID and a personalised OID of one scope must never see each
// other's token: a user's token handed to a vehicle client (or the reverse)
// would grant the wrong identity.
TEST_F(TokenCacheTest, VehicleAndUserTokensOfOneScopeAreKeptApart) {
    mCache->AddOid("vehicleOid", "shared", kVehicle);
    mCache->AddOid("userOid", "shared", kUser);
    mCache->SetValidToken("shared", kUser, "user-token", 3600);
    EXPECT_EQ(mCache->GetValidToken("shared", kVehicle), "");
    EXPECT_EQ(mCache->GetToken("shared", kVehicle), "");
    mCache->SetValidToken("shared", kVehicle, "vehicle-token", 3600);
    EXPECT_EQ(mCache->GetValidToken("shared", kUser), "user-token");
    EXPECT_EQ(mCache->GetValidToken("shared", kVehicle), "vehicle-token");

    mCache->DeleteUserTokens();
    EXPECT_EQ(mCache->GetToken("shared", kUser), "");
    EXPECT_EQ(mCache->GetValidToken("shared", kVehicle), "vehicle-token");

    // Errors are kept apart like tokens: GetMetadata picks the entry by the OID's own level, so
    // the user's 401 must not show up for the vehicle OID of the same scope.
    mCache->SetTokenError("shared", kUser, "HTTP401 - x", 401);
    MetadataObj md;
    ASSERT_TRUE(mCache->GetMetadata("vehicleOid", md));
    EXPECT_EQ(md.mStatusCode, 200);
    ASSERT_TRUE(mCache->GetMetadata("userOid", md));
    EXPECT_EQ(md.mStatusCode, 401);
}

TEST_F(TokenCacheTest, ASharedTokenSurvivesUntilItsLastOidIsDeleted) {
    mCache->AddOid("o1", "s", kVehicle);
    mCache->AddOid("o2", "s", kVehicle);
    // Shares the scope but not the level, so it must not keep the vehicle token alive once o1 and
    // o2 are gone, and its own token must survive their deletion.
    mCache->AddOid("u", "s", kUser);
    mCache->SetValidToken("s", kVehicle, "tok", 3600);
    mCache->SetValidToken("s", kUser, "utok", 3600);
    mCache->DeleteOid("o1");
    EXPECT_EQ(mCache->GetToken("s", kVehicle), "tok");
    mCache->DeleteOid("o2");
    EXPECT_EQ(mCache->GetToken("s", kVehicle), "");
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: Deleting token for scope: s"));
    EXPECT_EQ(mCache->GetToken("s", kUser), "utok");
    // Deleting an OID that is already gone is harmless and only leaves a log line.
    mCache->DeleteOid("o1");
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDCache: DeleteOid: OID not found: o1"));
}

TEST_F(TokenCacheTest, ClearAllTokensKeepsOidsAndUsers) {
    mCache->AddOid("o", "s", kVehicle);
    mCache->AddUser("u");
    mCache->SetValidToken("s", kVehicle, "tok", 3600);
    mCache->ClearAllTokens();
    EXPECT_EQ(mCache->GetToken("s", kVehicle), "");
    EXPECT_TRUE(mCache->HasOid("o"));
    EXPECT_TRUE(mCache->HasUser("u"));
}

// One row of the renewal rule: the state to set up for a single OID and whether its scope must
// then be listed for the personalised level.
struct ExpiringCase {
    const char* name;
    int subscriptions;
    // Also the level under which the token or error is stored, so OID and entry always match.
    TokenAuthLevel oidLevel;
    // 0: no entry; 1: token with lifetime; 2: error with status
    int entry;
    // Read together with entry: the lifetime in seconds for 1, the status code for 2, unused for
    // 0.
    int value;
    bool listed;
};

class ExpiringScopesTest : public TokenCacheTest, public ::testing::WithParamInterface<ExpiringCase> {};

TEST_P(ExpiringScopesTest, RenewalRule) {
    const ExpiringCase& c = GetParam();
    mCache->AddOid("o", "s", c.oidLevel);
    for (int i = 0; i < c.subscriptions; ++i) {
        mCache->UpdateSubscription("o", true);
    }
    if (c.entry == 1) {
        mCache->SetValidToken("s", c.oidLevel, "tok", c.value);
    } else if (c.entry == 2) {
        mCache->SetTokenError("s", c.oidLevel, "e", c.value);
    }
    // The query always asks for the personalised level. That is why the OtherLevel case, a
    // subscribed vehicle OID without a token, expects an empty list.
    const auto scopes = mCache->GetExpiringScopes(kUser);
    if (c.listed) {
        EXPECT_THAT(scopes, ElementsAre("s"));
    } else {
        EXPECT_THAT(scopes, IsEmpty());
    }
}

// Without an entry, the subscription decides. With an error, the status decides: 401 and 308 are
// persistent and not fetched again, while 503 is retried. With a token, the remaining time
// decides. The names become part of the test names, so GoogleTest requires them to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiringScopesTest,
    ::testing::Values(ExpiringCase{"SubscribedWithoutEntry", 1, kUser, 0, 0, true},
                      ExpiringCase{"UnsubscribedWithoutEntry", 0, kUser, 0, 0, false},
                      ExpiringCase{"OtherLevel", 1, kVehicle, 0, 0, false},
                      ExpiringCase{"PersistentError401", 1, kUser, 2, 401, false},
                      ExpiringCase{"PersistentError308", 1, kUser, 2, 308, false},
                      ExpiringCase{"TransientError503", 1, kUser, 2, 503, true},
                      ExpiringCase{"ExpiresAfterHorizon", 1, kUser, 1, 3600, false},
                      // Renewed at half its lifetime, not at once.
                      ExpiringCase{"LivesNoLongerThanTheHorizon", 1, kUser, 1, 299, false}),
    [](const ::testing::TestParamInfo<ExpiringCase>& info) { return std::string(info.param.name); });

TEST_F(TokenCacheTest, ExpiringScopesListEachScopeOnceInOrder) {
    mCache->AddOid("o1", "z", kVehicle);
    mCache->AddOid("o2", "a", kVehicle);
    // A second subscribed OID of scope z, which must not list the scope twice; z was also added
    // before a, yet a comes first in the result.
    mCache->AddOid("o3", "z", kVehicle);
    for (const char* oid : {"o1", "o2", "o3"}) {
        mCache->UpdateSubscription(oid, true);
    }
    EXPECT_THAT(mCache->GetExpiringScopes(kVehicle), ElementsAre("a", "z"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: token to be updated for scope: a"));
}

// --- Users -----------------------------------------------------------------------

TEST_F(TokenCacheTest, ExactlyOneUserIsActive) {
    mCache->AddUser("b");
    mCache->AddUser("a");
    EXPECT_EQ(mCache->AddUser("a"), TokenCacheIf::kAlreadyPresent);
    // Adding users does not activate any of them.
    EXPECT_EQ(mCache->GetActiveUser(), "");
    EXPECT_EQ(mCache->SetActiveUser("b"), TokenCacheIf::kDone);
    // A failed switch leaves the previous user active instead of clearing it.
    EXPECT_EQ(mCache->SetActiveUser("x"), TokenCacheIf::kNotFound);
    EXPECT_EQ(mCache->GetActiveUser(), "b");
    EXPECT_EQ(mCache->SetActiveUser("a"), TokenCacheIf::kDone);
    EXPECT_EQ(mCache->GetActiveUser(), "a");
    // Deactivating keeps the user in the table, as the list of users below shows.
    mCache->DeactivateUser();
    EXPECT_EQ(mCache->GetActiveUser(), "");
    EXPECT_THAT(mCache->GetUsers(), ElementsAre("a", "b"));
    mCache->DeleteUser("a");
    mCache->DeleteUser("a");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: DeleteUser: user not found: a"));
    mCache->DeleteAllUsers();
    EXPECT_THAT(mCache->GetUsers(), IsEmpty());
}

TEST_F(TokenCacheTest, RefreshTokensAreHandedOutOnlyWhileValid) {
    mCache->AddUser("u");
    // Each of these four calls has exactly one fault: no expiry date, no token, a lifetime of 0,
    // an unknown user. The empty result afterwards proves that none of them stored anything.
    EXPECT_FALSE(mCache->SetValidRefreshToken("u", "rt", "", 100));
    EXPECT_FALSE(mCache->SetValidRefreshToken("u", "", utils::CreateExpiryDate(100), 100));
    EXPECT_FALSE(mCache->SetValidRefreshToken("u", "rt", utils::CreateExpiryDate(100), 0));
    EXPECT_FALSE(mCache->SetValidRefreshToken("x", "rt", utils::CreateExpiryDate(100), 100));
    EXPECT_EQ(mCache->GetRefreshToken("u"), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: refresh token is empty for SSOID: u"));

    EXPECT_TRUE(mCache->SetValidRefreshToken("u", "rt", utils::CreateExpiryDate(100), 100));
    EXPECT_EQ(mCache->GetRefreshToken("u"), "rt");
    // UpdateRefreshToken stores the record without the checks of SetValidRefreshToken. The date
    // alone decides when reading: it lies in the past, so the token is withheld although the
    // lifetime of 5 is positive.
    EXPECT_TRUE(mCache->UpdateRefreshToken(RefreshTokenObject{"u", "rt2", "2000-01-01T00:00:00Z", 5}));
    EXPECT_EQ(mCache->GetRefreshToken("u"), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: refresh token expired for SSOID: u"));
    // A date that cannot be parsed is accepted when stored but counts as expired when read, so the
    // doubtful token is not handed out.
    EXPECT_TRUE(mCache->UpdateRefreshToken(RefreshTokenObject{"u", "rt3", "not a date", 5}));
    EXPECT_EQ(mCache->GetRefreshToken("u"), "");
    EXPECT_TRUE(mCache->InvalidateRefreshToken("u"));
    EXPECT_FALSE(mCache->InvalidateRefreshToken("x"));
    EXPECT_FALSE(mCache->UpdateRefreshToken(RefreshTokenObject{"x", "a", "b", 1}));
    EXPECT_EQ(mCache->GetRefreshToken("x"), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDCache: refresh token not found for SSOID: x"));
}

TEST_F(TokenCacheTest, RefreshTokensNeverReachTheLog) {
    mCache->AddUser("u");
    // Both tokens in this test begin with the same marker, so one search of the log covers the
    // refresh token and the access token.
    mCache->SetValidRefreshToken("u", "secret-refresh", utils::CreateExpiryDate(100), 100);
    mCache->GetRefreshToken("u");
    mCache->SetValidToken("s", kVehicle, "secret-access", 1000);
    mCache->GetValidToken("s", kVehicle);
    EXPECT_EQ(CountContaining("secret-"), 0);
}

TEST_F(TokenCacheTest, TablesCanBeUsedFromSeveralThreadsAtOnce) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value because the loop changes it; stop is captured by
        // reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([this, t, &stop] {
            int i = 0;
            while (!stop.load()) {
                // The prefix gives each thread its own keys, so the threads compete for the tables
                // rather than for one entry. The remainder repeats 50 ids per thread, so OIDs are
                // added again after their deletion.
                const std::string id = std::to_string(t) + "-" + std::to_string(i++ % 50);
                mCache->AddOid(id, "s" + id, kVehicle);
                mCache->UpdateSubscription(id, true);
                mCache->SetValidToken("s" + id, kVehicle, "t", 100);
                mCache->GetExpiringScopes(kVehicle);
                mCache->AddUser(id);
                mCache->SetActiveUser(id);
                mCache->DeleteOid(id);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    // A std::thread destroyed while still joinable ends the process, so every thread must be
    // joined before the vector goes away.
    for (auto& thread : threads) {
        thread.join();
    }
    // Users are never deleted or deactivated in the loop, so whichever thread switched last, some
    // user must be active.
    EXPECT_EQ(mCache->GetActiveUser().empty(), false);
}

}  // namespace
}  // namespace sarvind
