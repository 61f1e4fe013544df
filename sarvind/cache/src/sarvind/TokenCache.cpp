/*
 * Keeps OIDs, backend token results and users in three in-memory maps and answers queries about
 * them. An OID entry supplies a scope and a kind, and that pair is the key into the token map, so
 * several OIDs can share one token entry. Operations that need both maps copy the key or scopes
 * out under the OID mutex, release it, and only then lock the token mutex. Tokens can be stored
 * without a matching OID, but subscriptions need an earlier AddOid, and refresh tokens and
 * activation need an earlier AddUser. Access tokens expire by a monotonic clock, refresh tokens by
 * their stored date.
 */
#include "sarvind/TokenCache.h"

#include "sarvind/utils/SVNDUtils.h"

#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace sarvind {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

const char kPrefix[] = "SVNDCache: ";

// Starts a log message with the shared prefix. The messages built in this code name scopes, OIDs
// and SSO ids, but leave out the text of access and refresh tokens; keep it so when adding one.
LUMOLogEntry Line() {
    return LUMOLogEntry(kPrefix);
}

LUMOLogEntry OidLine(const std::string& oid) {
    return LUMOLogEntry(kPrefix) << "OID: " << oid;
}

// Reduces the level to the bool that both the OID entries and the token keys store, so the two
// tables agree on the kind.
bool IsPersonalized(TokenAuthLevel level) {
    return level == kTokenAuthPersonalized;
}

}  // namespace

// Callers get only the interface and share ownership; the cache lives until the last shared_ptr to
// it is gone.
std::shared_ptr<TokenCacheIf> TokenCacheIf::Create(unsigned short tokenExpiryHorizon) {
    return std::make_shared<TokenCache>(tokenExpiryHorizon);
}

// The horizon is const after construction, which is why HorizonOf can read it without any of the
// mutexes.
TokenCache::TokenCache(unsigned short tokenExpiryHorizon) : mTokenExpiryHorizon(tokenExpiryHorizon) {}

// --- OID table ---------------------------------------------------------------

ResultCode TokenCache::AddOid(const std::string& oid, const std::string& scope, TokenAuthLevel level) {
    if (oid.empty() || scope.empty()) {
        LUMOLogging::LogDebug(Line() << "OID and scope not cached due to invalid argument");
        return kInvalidArgument;
    }
    // emplace leaves an existing entry as it is. Adding a known OID again therefore changes
    // neither its scope, its kind nor its subscription count, even if the arguments differ, and
    // the caller learns this from kAlreadyPresent.
    std::lock_guard<std::mutex> lock(mOidMutex);
    const bool personalized = IsPersonalized(level);
    const auto inserted = mOids.emplace(oid, OidMetadataObj{scope, 0, personalized});
    if (!inserted.second) {
        LUMOLogging::LogVerbose(OidLine(oid) << " already cached");
        return kAlreadyPresent;
    }
    LUMOLogging::LogInfo(OidLine(oid) << " cached with scope: " << scope << ", authLevel: "
                                      << (personalized ? "PERSONALIZED" : "VEHICLE"));
    return kDone;
}

bool TokenCache::HasOid(const std::string& oid) {
    std::lock_guard<std::mutex> lock(mOidMutex);
    return mOids.count(oid) != 0;
}

// An unknown OID gives false, just like a personalised one, so false alone does not mean that the
// OID is a user OID.
bool TokenCache::IsVehicleOid(const std::string& oid) {
    std::lock_guard<std::mutex> lock(mOidMutex);
    const auto found = mOids.find(oid);
    return found != mOids.end() && !found->second.mPersonalized;
}

bool TokenCache::IsOidCacheEmpty() {
    std::lock_guard<std::mutex> lock(mOidMutex);
    return mOids.empty();
}

// An empty result means the OID is unknown, since AddOid refuses empty scopes.
std::string TokenCache::GetScope(const std::string& oid) {
    std::lock_guard<std::mutex> lock(mOidMutex);
    const auto found = mOids.find(oid);
    if (found == mOids.end()) {
        LUMOLogging::LogInfo(OidLine(oid) << " not found");
        return {};
    }
    return found->second.mScope;
}

// Subscriptions are counted, not flagged: after two enables and one disable the count is 1 and the
// OID still counts as subscribed.
ResultCode TokenCache::UpdateSubscription(const std::string& oid, bool enable) {
    std::lock_guard<std::mutex> lock(mOidMutex);
    const auto found = mOids.find(oid);
    if (found == mOids.end()) {
        LUMOLogging::LogInfo(OidLine(oid) << " not found");
        return kNotFound;
    }
    // The count stops at both ends of its 16-bit range instead of wrapping. Without the check a
    // disable at 0 would give 65535 and make an unsubscribed OID look subscribed. A call that hits
    // a limit changes nothing and still returns kDone.
    auto& count = found->second.mSubscriptionCount;
    if (enable && count < std::numeric_limits<std::uint16_t>::max()) {
        ++count;
    } else if (!enable && count > 0) {
        --count;
    }
    LUMOLogging::LogInfo(Line() << "subscription " << (enable ? "enabled" : "disabled") << " for OID: " << oid
                                << " count: " << count);
    return kDone;
}

// Matches by scope alone, so vehicle and personalised OIDs of the same scope both appear in the
// result.
std::set<std::string> TokenCache::OidsOfScope(const std::string& scope, bool subscribedOnly) {
    std::set<std::string> oids;
    if (scope.empty()) {
        return oids;
    }
    std::lock_guard<std::mutex> lock(mOidMutex);
    for (const auto& entry : mOids) {
        if (entry.second.mScope == scope && (!subscribedOnly || entry.second.mSubscriptionCount != 0)) {
            oids.insert(entry.first);
        }
    }
    return oids;
}

std::set<std::string> TokenCache::GetOidList(const std::string& scope) {
    return OidsOfScope(scope, false);
}

std::set<std::string> TokenCache::GetSubscribedOidList(const std::string& scope) {
    return OidsOfScope(scope, true);
}

std::set<std::string> TokenCache::GetAllOids() {
    std::set<std::string> oids;
    std::lock_guard<std::mutex> lock(mOidMutex);
    for (const auto& entry : mOids) {
        oids.insert(entry.first);
    }
    return oids;
}

// Lists personalised OIDs whether or not they are subscribed or have a token, in the ascending
// order of the map.
std::vector<std::string> TokenCache::GetUserTokenOids() {
    std::vector<std::string> oids;
    std::lock_guard<std::mutex> lock(mOidMutex);
    for (const auto& entry : mOids) {
        if (entry.second.mPersonalized) {
            oids.push_back(entry.first);
        }
    }
    return oids;
}

// Sets the counts straight to zero however many subscribers there were. The OIDs and their tokens
// stay, but GetExpiringScopes no longer reports these scopes until a new subscription arrives.
void TokenCache::ClearUserSubscriptions() {
    std::lock_guard<std::mutex> lock(mOidMutex);
    for (auto& entry : mOids) {
        if (entry.second.mPersonalized && entry.second.mSubscriptionCount != 0) {
            entry.second.mSubscriptionCount = 0;
            LUMOLogging::LogDebug(Line() << "subscription disabled for OID: " << entry.first);
        }
    }
}

// --- Token table ---------------------------------------------------------------

bool TokenCache::StoreToken(const TokenKey& key, TokenCacheObj obj, Clock::time_point expiry) {
    const auto found = mTokens.find(key);
    if (found == mTokens.end()) {
        mTokens.emplace(key, TokenEntry{std::move(obj), expiry});
        return true;
    }
    found->second = TokenEntry{std::move(obj), expiry};
    return false;
}

// Stores the object unchecked, so unlike SetValidToken it also accepts an empty token or a
// lifetime of 0.
ResultCode TokenCache::UpdateToken(const std::string& scope, TokenAuthLevel level, TokenCacheObj obj) {
    // The expiry and the empty flag must be taken before obj is moved into the table, because its
    // token can no longer be relied on afterwards.
    const auto expiry = Clock::now() + std::chrono::seconds(obj.mLifetime);
    const bool empty = obj.mToken.empty();
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const bool created = StoreToken({scope, IsPersonalized(level)}, std::move(obj), expiry);
    if (created) {
        LUMOLogging::LogDebug(Line() << (empty ? "empty token cached for scope: " : "token cached for scope: ")
                                     << scope);
    } else {
        LUMOLogging::LogDebug(Line() << (empty ? "token invalidated for scope: " : "token updated for scope: ")
                                     << scope);
    }
    return kDone;
}

ResultCode TokenCache::SetValidToken(const std::string& scope, TokenAuthLevel level, std::string token,
                                     int lifetime) {
    // Refuses before touching the table, so a bad token or lifetime leaves the previous entry in
    // place.
    if (token.empty() || lifetime < 1) {
        return kInvalidArgument;
    }
    // The lifetime runs from the time of the call, so waiting for the mutex does not lengthen the
    // token's validity.
    const auto expiry = Clock::now() + std::chrono::seconds(lifetime);
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const bool created =
        StoreToken({scope, IsPersonalized(level)}, TokenCacheObj{std::move(token), {}, 200, lifetime}, expiry);
    LUMOLogging::LogDebug(Line() << (created ? "token cached for scope: " : "token updated for scope: ") << scope);
    return kDone;
}

// Overwrites the entry even if it holds a token that has not expired yet. The error text and
// status stored here are what GetMetadata later reports for each OID of this scope and kind.
void TokenCache::SetTokenError(const std::string& scope, TokenAuthLevel level, std::string errorText,
                               int statusCode) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const bool created =
        StoreToken({scope, IsPersonalized(level)}, TokenCacheObj{{}, std::move(errorText), statusCode, 0}, now);
    LUMOLogging::LogDebug(Line() << (created ? "empty token cached for scope: " : "token invalidated for scope: ")
                                 << scope);
}

void TokenCache::InvalidateToken(const std::string& scope, TokenAuthLevel level) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mTokenMutex);
    // An unknown scope gets a default entry with status 200 and no token, so GetMetadata reports
    // 200 for it rather than 0.
    const auto found = mTokens.find({scope, IsPersonalized(level)});
    if (found == mTokens.end()) {
        mTokens.emplace(TokenKey{scope, IsPersonalized(level)}, TokenEntry{TokenCacheObj{}, now});
        LUMOLogging::LogDebug(Line() << "empty token cached for scope: " << scope);
        return;
    }
    // Only the token, lifetime and expiry are reset. Error text and status stay, so an entry with
    // a persistent error is still skipped by GetExpiringScopes after this call.
    found->second.first.mToken.clear();
    found->second.first.mLifetime = 0;
    found->second.second = now;
    LUMOLogging::LogDebug(Line() << "token invalidated for scope: " << scope);
}

// Returns the stored token without looking at its expiry, whereas GetValidToken checks it. An
// empty string can mean no entry, or an entry that holds an error or was invalidated.
std::string TokenCache::GetToken(const std::string& scope, TokenAuthLevel level) {
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const auto found = mTokens.find({scope, IsPersonalized(level)});
    if (found == mTokens.end()) {
        LUMOLogging::LogInfo(Line() << "token not found for scope: " << scope);
        return {};
    }
    return found->second.first.mToken;
}

TokenCache::Clock::duration TokenCache::HorizonOf(int lifetime) const {
    // With a horizon of 300, a token of 3600 seconds is served for its first 3300 seconds, while
    // one of 200 seconds gets a horizon of 100 and is served for 100.
    if (lifetime > static_cast<int>(mTokenExpiryHorizon)) {
        return std::chrono::seconds(mTokenExpiryHorizon);
    }
    // A token that lives no longer than the horizon would never be served:
    // it is served for the first half of its life and renewed then.
    return std::chrono::milliseconds(std::max(lifetime, 0) * 500LL);
}

std::string TokenCache::GetValidToken(const std::string& scope, TokenAuthLevel level) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const auto found = mTokens.find({scope, IsPersonalized(level)});
    if (found == mTokens.end()) {
        LUMOLogging::LogInfo(Line() << "token not found for scope: " << scope);
        return {};
    }
    // A token whose remaining time equals its horizon exactly is still served. GetExpiringScopes
    // uses the opposite comparison on the same values, so at a given instant a token is either
    // served or due, not both; change the two together.
    if (found->second.second < now + HorizonOf(found->second.first.mLifetime)) {
        LUMOLogging::LogInfo(Line() << "token expired for scope: " << scope);
        return {};
    }
    return found->second.first.mToken;
}

void TokenCache::ClearAllTokens() {
    std::lock_guard<std::mutex> lock(mTokenMutex);
    mTokens.clear();
    LUMOLogging::LogDebug(Line() << "all tokens deleted");
}

// --- Both tables -----------------------------------------------------------------

bool TokenCache::GetMetadata(const std::string& oid, MetadataObj& metadata) {
    TokenKey key;
    {
        std::lock_guard<std::mutex> lock(mOidMutex);
        const auto found = mOids.find(oid);
        if (found == mOids.end()) {
            LUMOLogging::LogInfo(OidLine(oid) << " not found");
            return false;
        }
        // The key is copied because the iterator into mOids must not be used once this block
        // releases the mutex.
        key = {found->second.mScope, found->second.mPersonalized};
        metadata = MetadataObj{{}, 0, found->second.mSubscriptionCount};
    }
    std::lock_guard<std::mutex> lock(mTokenMutex);
    const auto found = mTokens.find(key);
    if (found == mTokens.end()) {
        LUMOLogging::LogInfo(Line() << "metadata not found for: " << oid);
    } else {
        metadata.mErrorText = found->second.first.mErrorText;
        metadata.mStatusCode = found->second.first.mStatusCode;
    }
    return true;
}

std::vector<std::string> TokenCache::GetExpiringScopes(TokenAuthLevel level) {
    const auto now = Clock::now();
    const bool personalized = IsPersonalized(level);
    // The set merges OIDs that share a scope, so two subscribed OIDs of one scope cause one
    // renewal, and it gives the result its ascending order.
    std::set<std::string> scopes;
    {
        std::lock_guard<std::mutex> lock(mOidMutex);
        for (const auto& entry : mOids) {
            if (entry.second.mSubscriptionCount != 0 && entry.second.mPersonalized == personalized) {
                scopes.insert(entry.second.mScope);
            }
        }
    }
    std::vector<std::string> due;
    std::lock_guard<std::mutex> lock(mTokenMutex);
    for (const auto& scope : scopes) {
        const auto found = mTokens.find({scope, personalized});
        // A scope without an entry falls through to the push below, which is how a first token
        // comes to be requested. An empty token is due too, unless its status is a persistent
        // error; those are left out so that they are not requested again on every check.
        if (found == mTokens.end()) {
            LUMOLogging::LogDebug(Line() << "token not found for existing metadata");
        } else if (utils::IsPersistentError(found->second.first.mStatusCode) ||
                   (!found->second.first.mToken.empty() &&
                    found->second.second >= now + HorizonOf(found->second.first.mLifetime))) {
            continue;
        }
        LUMOLogging::LogInfo(Line() << "token to be updated for scope: " << scope);
        due.push_back(scope);
    }
    return due;
}

// Finds the tokens through the personalised OIDs, subscribed or not, so it must run while those
// OIDs are still in the table. Erasing with the kind set to true leaves a vehicle token of the
// same scope alone.
void TokenCache::DeleteUserTokens() {
    std::set<std::string> scopes;
    {
        std::lock_guard<std::mutex> lock(mOidMutex);
        for (const auto& entry : mOids) {
            if (entry.second.mPersonalized) {
                scopes.insert(entry.second.mScope);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mTokenMutex);
    for (const auto& scope : scopes) {
        if (mTokens.erase({scope, true}) != 0) {
            LUMOLogging::LogDebug(Line() << "user token deleted for scope: " << scope);
        }
    }
}

void TokenCache::DeleteOid(const std::string& oid) {
    TokenKey orphan;
    bool hasOrphan = false;
    {
        std::lock_guard<std::mutex> lock(mOidMutex);
        const auto found = mOids.find(oid);
        if (found == mOids.end()) {
            LUMOLogging::LogDebug(Line() << "DeleteOid" << ": OID not found: " << oid);
            return;
        }
        LUMOLogging::LogDebug(Line() << "Deleting OID: " << oid);
        // The key has to be copied before the erase, which destroys the entry that found points
        // to.
        orphan = {found->second.mScope, found->second.mPersonalized};
        mOids.erase(found);
        // Assumes the token is unused until the scan finds another user. The scan must come after
        // the erase, or the deleted OID would match itself and its token would stay.
        hasOrphan = true;
        // The entry stays while another OID of the same scope and kind uses it.
        for (const auto& entry : mOids) {
            if (entry.second.mScope == orphan.first && entry.second.mPersonalized == orphan.second) {
                hasOrphan = false;
                break;
            }
        }
    }
    if (hasOrphan) {
        LUMOLogging::LogDebug(Line() << "Deleting token for scope: " << orphan.first);
        std::lock_guard<std::mutex> lock(mTokenMutex);
        mTokens.erase(orphan);
    }
}

// --- User table ------------------------------------------------------------------

ResultCode TokenCache::AddUser(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    if (!mUsers.emplace(ssoId, InternalRefreshTokenObject{}).second) {
        LUMOLogging::LogInfo(Line() << "user already exists: " << ssoId);
        return kAlreadyPresent;
    }
    LUMOLogging::LogDebug(Line() << "user added for SSOID: " << ssoId);
    return kDone;
}

// The refresh token and active flag go with the entry, so deleting the active user leaves nobody
// active. User tokens in the token table are not touched; DeleteUserTokens removes those.
void TokenCache::DeleteUser(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    if (mUsers.erase(ssoId) == 0) {
        LUMOLogging::LogInfo(Line() << "DeleteUser" << ": user not found: " << ssoId);
        return;
    }
    LUMOLogging::LogDebug(Line() << "user deleted for SSOID: " << ssoId);
}

std::vector<std::string> TokenCache::GetUsers() {
    std::vector<std::string> users;
    std::lock_guard<std::mutex> lock(mUserMutex);
    for (const auto& entry : mUsers) {
        users.push_back(entry.first);
    }
    return users;
}

void TokenCache::DeleteAllUsers() {
    std::lock_guard<std::mutex> lock(mUserMutex);
    mUsers.clear();
    LUMOLogging::LogDebug(Line() << "all users deleted");
}

bool TokenCache::HasUser(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    return mUsers.count(ssoId) != 0;
}

ResultCode TokenCache::SetActiveUser(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    // An unknown user is rejected before any flag changes, so the current active user stays
    // active.
    const auto found = mUsers.find(ssoId);
    if (found == mUsers.end()) {
        LUMOLogging::LogInfo(Line() << "SetActiveUser" << ": user not found: " << ssoId);
        return kNotFound;
    }
    // Setting this flag and clearing the others happen under one lock, so GetActiveUser cannot see
    // two active users or none in between.
    found->second.mActive = true;
    ClearActiveUser(ssoId);
    return kDone;
}

// Takes no lock itself: std::mutex is not recursive, and both callers already hold it.
void TokenCache::ClearActiveUser(const std::string& ssoId) {
    for (auto& entry : mUsers) {
        if (entry.first != ssoId) {
            entry.second.mActive = false;
        }
    }
}

std::string TokenCache::GetActiveUser() {
    std::lock_guard<std::mutex> lock(mUserMutex);
    for (const auto& entry : mUsers) {
        if (entry.second.mActive) {
            LUMOLogging::LogDebug(Line() << "found active user: " << entry.first);
            return entry.first;
        }
    }
    // An empty string stands for no active user.
    LUMOLogging::LogInfo(Line() << "no active user found");
    return {};
}

void TokenCache::DeactivateUser() {
    std::lock_guard<std::mutex> lock(mUserMutex);
    ClearActiveUser({});
}

// Updates existing users only and leaves the active flag alone. Invalid values are refused before
// the lookup, so the previous refresh token survives a bad call.
bool TokenCache::SetValidRefreshToken(const std::string& ssoId, std::string refreshToken, std::string expiryDate,
                                      int lifetime) {
    if (refreshToken.empty() || lifetime < 1 || expiryDate.empty()) {
        LUMOLogging::LogWarning(Line() << "SetValidRefreshToken" << ": invalid values");
        return false;
    }
    std::lock_guard<std::mutex> lock(mUserMutex);
    const auto found = mUsers.find(ssoId);
    if (found == mUsers.end()) {
        LUMOLogging::LogInfo(Line() << "SetValidRefreshToken" << ": user not found for SSOID: " << ssoId);
        return false;
    }
    found->second.mRefreshToken = std::move(refreshToken);
    found->second.mExpiryDate = std::move(expiryDate);
    found->second.mLifetime = lifetime;
    LUMOLogging::LogDebug(Line() << "refresh token updated for SSOID: " << ssoId);
    return true;
}

// Takes the values unchecked, unlike SetValidRefreshToken: an object with an empty refresh token
// acts as an invalidation, after which GetRefreshToken returns nothing.
bool TokenCache::UpdateRefreshToken(const RefreshTokenObject& obj) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    const auto found = mUsers.find(obj.ssoId);
    if (found == mUsers.end()) {
        LUMOLogging::LogInfo(Line() << "UpdateRefreshToken" << ": user not found for SSOID: " << obj.ssoId);
        return false;
    }
    found->second.mRefreshToken = obj.refreshToken;
    found->second.mExpiryDate = obj.expiryDate;
    found->second.mLifetime = obj.refreshTokenLifetime;
    LUMOLogging::LogDebug(Line() << "refresh token " << (obj.refreshToken.empty() ? "invalidated" : "updated")
                                 << " for SSOID: " << obj.ssoId);
    return true;
}

// The user stays in the table and keeps the active flag; only the refresh token data is emptied.
bool TokenCache::InvalidateRefreshToken(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    const auto found = mUsers.find(ssoId);
    if (found == mUsers.end()) {
        LUMOLogging::LogInfo(Line() << "InvalidateRefreshToken" << ": user not found for SSOID: " << ssoId);
        return false;
    }
    found->second.mRefreshToken.clear();
    found->second.mExpiryDate.clear();
    found->second.mLifetime = 0;
    LUMOLogging::LogDebug(Line() << "refresh token invalidated for SSOID: " << ssoId);
    return true;
}

// Unknown user, empty token and expired token all return an empty string; only the log tells them
// apart.
std::string TokenCache::GetRefreshToken(const std::string& ssoId) {
    std::lock_guard<std::mutex> lock(mUserMutex);
    const auto found = mUsers.find(ssoId);
    if (found == mUsers.end()) {
        LUMOLogging::LogInfo(Line() << "refresh token not found for SSOID: " << ssoId);
        return {};
    }
    if (found->second.mRefreshToken.empty()) {
        LUMOLogging::LogInfo(Line() << "refresh token is empty for SSOID: " << ssoId);
        return {};
    }
    // Expiry is judged by the stored date, not by mLifetime. An expired token is withheld but not
    // erased, so the entry stays until it is updated, invalidated or deleted.
    if (utils::IsDateExpired(found->second.mExpiryDate)) {
        LUMOLogging::LogInfo(Line() << "refresh token expired for SSOID: " << ssoId);
        return {};
    }
    return found->second.mRefreshToken;
}

}  // namespace sarvind
