#include "sarvind/CacheController.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/utils/SVNDUtils.h"
#include "sarvind/vum_client/SsoidKey.h"

#include "Ornal/Util/MessageSync.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LogEscape.h"

#include <algorithm>
#include <future>
#include <set>
#include <utility>

namespace sarvind {

namespace {

RequestResult Result(ResultCode code) {
    RequestResult result;
    result.mCode = code;
    return result;
}

std::string AttributeText(const Poco::JSON::Object::Ptr& element, const std::string& name) {
    if (element.isNull() || !element->has(name)) {
        return std::string();
    }
    const Poco::Dynamic::Var value = element->get(name);
    if (value.isEmpty()) {
        return std::string();
    }
    return value.isString() ? value.extract<std::string>() : value.convert<std::string>();
}

}  // namespace

CacheController::CacheController(TokenFetcherIf& fetcher, storage::SecureStorageUpdateIf& secureStorage,
                                 const CacheControllerConfig& config, Parts parts)
    : mFetcher(fetcher),
      mSecureStorage(secureStorage),
      mTokenCache(std::move(parts.tokenCache)),
      mTokenHandler(std::move(parts.tokenHandler)),
      mRefreshTokenMgmtCache(std::move(parts.refreshTokenMgmtCache)),
      mFactoryResetCache(std::move(parts.factoryResetCache)),
      mTaskQueue(std::move(parts.taskQueue)),
      mDeleteRequestLimit(config.deleteRequestLimit) {}

CacheController::~CacheController() = default;

bool CacheController::PostLocked(std::function<void(CacheController&)> work) {
    std::weak_ptr<CacheController> self = weak_from_this();
    return mTaskQueue->Push([self, work = std::move(work)]() {
        const std::shared_ptr<CacheController> controller = self.lock();
        if (!controller) {
            return;
        }
        std::lock_guard<std::shared_mutex> lock(controller->mMutex);
        work(*controller);
    });
}

bool CacheController::PostLockedAndWait(std::function<void(CacheController&)> work) {
    // Broken, not fulfilled, when the task is dropped without running (the
    // stop's closed queue drops what is queued): the task holds the only
    // reference, so the drop ends this wait at once.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!PostLocked([work = std::move(work), done = std::move(done)](CacheController& self) {
            work(self);
            done->set_value();
        })) {
        return false;
    }
    // The worker cannot start the task while this thread holds its view.
    Ornal::Util::MessageSync::SharedViewPause pause;
    finished.wait();
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

// --- results from the backend fetcher -------------------------------------

// A factory reset ends every token of before it. A result that was on the
// fetcher's dispatcher queue ahead of a reset's orders reaches this after
// the reset's task may have run, so what decides is not whether a reset is
// ongoing now but whether one was asked since its request was made.
std::optional<std::uint64_t> CacheController::NewestRequestEpoch(const RequestKey& key) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    const auto found = mRequests.find(key);
    if (found == mRequests.end()) {
        // Never asked for by this controller: of the epoch it arrives in.
        return mResetsDone.load();
    }
    const RequestEpochs& epochs = found->second;
    if (!epochs.handing) {
        return epochs.taken;
    }
    // A request of this key is being handed over: the result answers it, or
    // one before it still queued on the dispatcher. Told apart only when
    // both are of one epoch, or there was none before.
    if (!epochs.taken || *epochs.taken == *epochs.handing) {
        return epochs.handing;
    }
    return std::nullopt;
}

bool CacheController::NoResetSince(const std::optional<std::uint64_t>& epoch) const {
    return epoch && *epoch == mResetsAsked.load();
}

bool CacheController::PostResult(const RequestKey& key, const RequestEpoch& reported, const char* name,
                                 std::function<void(CacheController&)> work) {
    SVNDLogWrapper::LogD(std::string("CacheController::") + name);
    // The fetcher reports the epoch of the request a result answers (a
    // refresh token that comes with a user token: of that user-token
    // request). Only a fetcher that keeps none leaves it to the newest
    // request of the result's key.
    const std::optional<std::uint64_t> epoch = reported ? reported : NewestRequestEpoch(key);
    if (!NoResetSince(epoch)) {
        SVNDLogWrapper::LogI(std::string(name) + ": dropped, its request was made before a factory reset");
        return false;
    }
    return PostLocked([epoch, name, work = std::move(work)](CacheController& self) {
        // A reset asked after the hand-over is queued before this task.
        if (!self.NoResetSince(epoch)) {
            SVNDLogWrapper::LogI(std::string(name) + ": dropped, a factory reset was asked since its request");
            return;
        }
        SVNDLogWrapper::LogD(std::string(name) + ": processing");
        work(self);
    });
}

void CacheController::CountResetDone() {
    ++mResetsDone;
    mFetcher.BeginRequestEpoch(mResetsDone.load());
}

void CacheController::RequestHanding(const std::vector<RequestKey>& keys) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    for (const RequestKey& key : keys) {
        mRequests[key].handing = mResetsDone.load();
    }
}

void CacheController::RequestTaken(const std::vector<RequestKey>& keys) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    for (const RequestKey& key : keys) {
        RequestEpochs& epochs = mRequests[key];
        epochs.taken = epochs.handing;
        epochs.handing.reset();
    }
}

bool CacheController::SetToken(const std::string& scope, const std::string& accessToken, int lifetime,
                               RequestEpoch epoch) {
    return PostResult({scope, std::string()}, epoch, "SetToken",
                      [scope, accessToken, lifetime](CacheController& self) {
                          self.CheckFactoryDefault(accessToken);
                          self.mTokenHandler->SetToken(scope, accessToken, lifetime);
                      });
}

bool CacheController::SetTokenError(const std::string& scope, int errorCode, const std::string& errorText,
                                    RequestEpoch epoch) {
    return PostResult({scope, std::string()}, epoch, "SetTokenError",
                      [scope, errorCode, errorText](CacheController& self) {
                          self.mTokenHandler->SetTokenError(scope, errorCode, errorText);
                      });
}

bool CacheController::SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                                   int lifetime, RequestEpoch epoch) {
    return PostResult({scope, ssoId}, epoch, "SetUserToken", [scope, ssoId, token, lifetime](CacheController& self) {
        self.CheckFactoryDefault(token);
        if (self.mTokenCache->GetActiveUser() != ssoId) {
            SVNDLogWrapper::LogI("SetUserToken: SSOID does not match active user");
            return;
        }
        self.mTokenHandler->SetUserToken(scope, ssoId, token, lifetime);
    });
}

bool CacheController::SetUserTokenError(const std::string& scope, const std::string& ssoId, int errorCode,
                                        const std::string& errorText, RequestEpoch epoch) {
    return PostResult({scope, ssoId}, epoch, "SetUserTokenError",
                      [scope, ssoId, errorCode, errorText](CacheController& self) {
                          if (self.mTokenCache->GetActiveUser() != ssoId) {
                              SVNDLogWrapper::LogI("SetUserTokenError: SSOID does not match active user");
                              return;
                          }
                          self.mTokenHandler->SetUserTokenError(scope, ssoId, errorCode, errorText,
                                                                kBackendStatusBackendError);
                      });
}

bool CacheController::SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime,
                                      RequestEpoch epoch) {
    return PostResult({std::string(), ssoId}, epoch, "SetRefreshToken",
                      [ssoId, refreshToken, lifetime](CacheController& self) {
                          self.CheckFactoryDefault(refreshToken);
                          self.mRefreshTokenMgmtCache->SetRefreshToken(ssoId, refreshToken, lifetime);
                      });
}

bool CacheController::SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code,
                                           const std::string& errorText, RequestEpoch epoch) {
    return PostResult({std::string(), ssoId}, epoch, "SetRefreshTokenError",
                      [ssoId, code, errorText](CacheController& self) {
                          self.mRefreshTokenMgmtCache->SetRefreshTokenError(ssoId, code, errorText);
                      });
}

ExpiringScopes CacheController::UpdateExpiredTokens() {
    SVNDLogWrapper::LogD("CacheController::UpdateExpiredTokens");
    if (!mIsPrepareForShutdown && !IsFactoryResetOngoing()) {
        PostLocked([](CacheController& self) { self.ProcessUpdateExpiredTokens(); });
    }
    return ExpiringScopes();
}

void CacheController::ProcessUpdateExpiredTokens() {
    SVNDLogWrapper::LogD("UpdateExpiredTokens: processing");
    const std::vector<std::string> vehicleScopes = mTokenCache->GetExpiringScopes(kTokenAuthVehicle);
    SVNDLogWrapper::LogI("UpdateExpiredTokens: " + std::to_string(vehicleScopes.size()) +
                         " expiring vehicle token(s) to be updated");
    if (!vehicleScopes.empty()) {
        ClearAccessTokens(vehicleScopes, std::string());
        RequestAccessTokens(vehicleScopes, std::string());
    }
    const std::string activeUser = mTokenCache->GetActiveUser();
    if (activeUser.empty()) {
        SVNDLogWrapper::LogD("UpdateExpiredTokens: No active user");
        return;
    }
    const std::vector<std::string> userScopes = mTokenCache->GetExpiringScopes(kTokenAuthPersonalized);
    SVNDLogWrapper::LogI("UpdateExpiredTokens: " + std::to_string(userScopes.size()) +
                         " expiring user token(s) to be updated");
    if (!userScopes.empty()) {
        ClearAccessTokens(userScopes, activeUser);
        RequestAccessTokens(userScopes, activeUser);
    }
}

// --- token requests --------------------------------------------------------

RequestResult CacheController::RequestAccessTokens(const std::vector<std::string>& scopes,
                                                   const std::string& ssoId) {
    std::vector<RequestKey> keys;
    for (const std::string& scope : scopes) {
        keys.emplace_back(scope, ssoId);
    }
    if (ssoId.empty()) {
        RequestHanding(keys);
        const RequestResult result = mFetcher.HandleBackendRequestList(scopes);
        RequestTaken(keys);
        return result;
    }
    const std::string refreshToken = mTokenCache->GetRefreshToken(ssoId);
    if (refreshToken.empty()) {
        SVNDLogWrapper::LogI("RequestToken: no refresh token found for SSOID: " + ssoId);
        return Result(kNoRefreshToken);
    }
    RequestHanding(keys);
    const RequestResult result = mFetcher.HandleBackendRequestList(scopes, ssoId, refreshToken);
    RequestTaken(keys);
    return result;
}

void CacheController::ClearAccessTokens(const std::vector<std::string>& scopes, const std::string& ssoId) {
    for (const std::string& scope : scopes) {
        if (ssoId.empty()) {
            mTokenHandler->SetToken(scope, std::string(), 0);
        } else {
            mTokenHandler->SetUserToken(scope, ssoId, std::string(), 0);
        }
    }
}

RequestResult CacheController::RequestToken(const std::string& oid, const std::string& ssoId) {
    if (Ornal::Util::MessageSync::SharedView::held()) {
        // A reader beside the worker: the request changes the caches, so it
        // runs there. Dropped at shutdown, it is answered as unavailable.
        RequestResult result = Result(kListNotReceived);
        PostLockedAndWait([&result, &oid, &ssoId](CacheController& self) { result = self.RequestTokenLocked(oid, ssoId); });
        return result;
    }
    std::lock_guard<std::shared_mutex> lock(mMutex);
    return RequestTokenLocked(oid, ssoId);
}

RequestResult CacheController::RequestTokenLocked(const std::string& oid, const std::string& ssoId) {
    const std::string scope = mTokenCache->GetScope(oid);
    if (scope.empty()) {
        return Result(kNoScope);
    }
    SVNDLogWrapper::LogI("RequestToken: OID: " + oid + ". Requesting token from backend with scope: " + scope);
    mTokenHandler->ClearTokenWithoutNotification(oid, scope, ssoId);
    return RequestAccessTokens({scope}, ssoId);
}

RequestResult CacheController::RequestRefreshToken(const std::string& requestedSsoId, const std::string& idToken) {
    // The token comes back, and is stored, under the user's key.
    const std::string ssoId = vum_client::CanonicalSsoid(requestedSsoId);
    std::lock_guard<std::shared_mutex> lock(mMutex);
    if (!mTokenCache->HasUser(ssoId)) {
        SVNDLogWrapper::LogI("RequestRefreshToken: Unknown user: " + lumo_logging::EscapeForLog(ssoId));
        return Result(kUnknownOidOrUser);
    }
    SVNDLogWrapper::LogD("RequestRefreshToken: Requesting refresh token from backend for user: " + ssoId);
    const std::vector<RequestKey> keys = {{std::string(), ssoId}};
    RequestHanding(keys);
    const RequestResult result = mFetcher.HandleBackendRequest(ssoId, idToken);
    RequestTaken(keys);
    return result;
}

// --- subscriptions and deletion --------------------------------------------

bool CacheController::EnableSubscription(const std::string& resource, const std::string& uuid) {
    // A missing token is cleared in the element: a change of the data cache,
    // which the worker reads without mMutex. The subscription thread may wait
    // for the worker here: the subscribing event is raised without a lock of
    // the subscription side, and the framework waits for the worker on this
    // thread anyway right after, to load the new subscription's data.
    bool allowed = false;
    const bool ran = PostLockedAndWait([&allowed, &resource, &uuid](CacheController& self) {
        allowed = self.EnableSubscriptionLocked(resource, uuid);
    });
    if (!ran) {
        SVNDLogWrapper::LogI("EnableSubscription: worker not available, refused for UUID: " +
                             lumo_logging::EscapeForLog(uuid));
        return false;
    }
    return allowed;
}

bool CacheController::EnableSubscriptionLocked(const std::string& resource, const std::string& uuid) {
    const Poco::JSON::Object::Ptr element = mTokenHandler->GetElementData(resource, uuid);
    if (element.isNull()) {
        return false;
    }
    const std::string oid = GetOidFromJsonObj(element);
    if (oid.empty()) {
        return false;
    }
    SVNDLogWrapper::LogI("EnableSubscription: found OID: " + oid + " for UUID: " + lumo_logging::EscapeForLog(uuid));
    const std::string scope = mTokenCache->GetScope(oid);
    if (scope.empty()) {
        return false;
    }
    MetadataObj metadata;
    mTokenCache->GetMetadata(oid, metadata);
    if (utils::IsPersistentError(metadata.mStatusCode)) {
        SVNDLogWrapper::LogD("EnableSubscription: persistent error: " +
                             utils::HttpCodeToHttpStatusString(metadata.mStatusCode) + " found for UUID: " + uuid);
    } else {
        const TokenAuthLevel level = mTokenCache->IsVehicleOid(oid) ? kTokenAuthVehicle : kTokenAuthPersonalized;
        if (mTokenCache->GetValidToken(scope, level).empty()) {
            // The subscriber's first update shows no stale token; the new one
            // is asked for once the subscription is accepted.
            mTokenHandler->ClearTokenWithoutNotification(oid, scope, GetSsoidFromJsonObj(element));
        }
    }
    mTokenCache->UpdateSubscription(oid, true);
    return true;
}

void CacheController::SubscriptionAccepted(const std::string& resource, const std::string& uuid) {
    // A subscription can be refused after EnableSubscription let it pass
    // (its data cannot be loaded, its connection closed): the backend is
    // asked only for the token of one that was accepted. Nothing waits for
    // the request.
    if (!PostLocked([resource, uuid](CacheController& self) { self.RequestSubscribedTokenLocked(resource, uuid); })) {
        SVNDLogWrapper::LogI("SubscriptionAccepted: worker not available, no token requested for UUID: " +
                             lumo_logging::EscapeForLog(uuid));
    }
}

void CacheController::RequestSubscribedTokenLocked(const std::string& resource, const std::string& uuid) {
    const Poco::JSON::Object::Ptr element = mTokenHandler->GetElementData(resource, uuid);
    if (element.isNull()) {
        return;
    }
    const std::string oid = GetOidFromJsonObj(element);
    const std::string scope = oid.empty() ? std::string() : mTokenCache->GetScope(oid);
    if (scope.empty()) {
        return;
    }
    MetadataObj metadata;
    mTokenCache->GetMetadata(oid, metadata);
    // Gone again before this ran, or never to be renewed automatically.
    if (metadata.mSubscriptionCount == 0 || utils::IsPersistentError(metadata.mStatusCode)) {
        return;
    }
    const TokenAuthLevel level = mTokenCache->IsVehicleOid(oid) ? kTokenAuthVehicle : kTokenAuthPersonalized;
    if (!mTokenCache->GetValidToken(scope, level).empty()) {
        return;
    }
    SVNDLogWrapper::LogI("EnableSubscription: No valid token for OID: " + oid +
                         ", requesting new from backend with scope: " + scope);
    RequestAccessTokens({scope}, GetSsoidFromJsonObj(element));
}

void CacheController::DisableSubscription(const std::string& resource, const std::string& uuid) {
    // Reads the data cache and changes only the token cache (which has locks
    // of its own), so it acts at once. It must not wait for the worker: it
    // runs under the event filter's removal mutex, and for a closed WebSocket
    // under the connection lock on the thread that removes it, which may be
    // the reactor in one of its handlers, while the worker's updates to
    // subscribers need that filter and the reactor.
    std::lock_guard<std::shared_mutex> lock(mMutex);
    const std::string oid = mTokenHandler->GetOidForUuid(resource, uuid);
    if (!oid.empty()) {
        SVNDLogWrapper::LogI("DisableSubscription: found OID: " + oid +
                             " for UUID: " + lumo_logging::EscapeForLog(uuid));
        mTokenCache->UpdateSubscription(oid, false);
    }
}

ResultCode CacheController::DeleteToken(const std::string& resource, const std::string& uuid) {
    std::lock_guard<std::shared_mutex> lock(mMutex);
    const Poco::JSON::Object::Ptr element = mTokenHandler->GetElementData(resource, uuid);
    if (element.isNull()) {
        return kNoScope;
    }
    const std::string oid = GetOidFromJsonObj(element);
    const std::string scope = oid.empty() ? std::string() : mTokenCache->GetScope(oid);
    if (scope.empty()) {
        return kNoScope;
    }
    const std::string ssoId = GetSsoidFromJsonObj(element);
    if (ssoId.empty()) {
        mTokenHandler->SetToken(scope, std::string(), 0);
    } else {
        mTokenHandler->SetUserToken(scope, ssoId, std::string(), 0);
    }
    if (!mTokenCache->GetSubscribedOidList(scope).empty()) {
        SVNDLogWrapper::LogI(std::string("DeleteToken") +
                             ": found subscriptions, requesting new token from backend with scope: " + scope);
        RequestAccessTokens({scope}, ssoId);
    }
    return kSuccess;
}

bool CacheController::IsDeleteAllowed(const std::string& oid) {
    std::uint8_t& count = mDeleteCounters[oid];
    if (count >= mDeleteRequestLimit) {
        return false;
    }
    ++count;
    return true;
}

void CacheController::ClearDeleteCounters() {
    mDeleteCounters.clear();
}

// --- lookups ----------------------------------------------------------------

ResultCode CacheController::HasOid(const std::string& oid, const std::string& ssoId) {
    if (mTokenCache->HasOid(oid)) {
        return mTokenCache->IsVehicleOid(oid) == ssoId.empty() ? kSuccess : kAuthLevelMismatch;
    }
    return mTokenCache->IsOidCacheEmpty() ? kListNotReceived : kUnknownOidOrUser;
}

ResultCode CacheController::HasUser(const std::string& ssoId) {
    // Before any users list nobody is known, whatever the storage held.
    if (!mIsAnyUserListReceived) {
        return kListNotReceived;
    }
    // A user an answer of the users service named is known from that answer
    // on, whole list or not; only one nobody named waits for a whole list.
    if (mTokenCache->HasUser(vum_client::CanonicalSsoid(ssoId))) {
        return kSuccess;
    }
    if (!mIsUserListReceived) {
        return kListNotReceived;
    }
    if (mTokenCache->GetUsers().empty()) {
        return kEmptyUserList;
    }
    return kUnknownOidOrUser;
}

std::string CacheController::GetOidForUuid(const std::string& resource, const std::string& uuid) {
    std::lock_guard<std::shared_mutex> lock(mMutex);
    SVNDLogWrapper::LogD("CacheController::GetOidForUuid");
    return mTokenHandler->GetOidForUuid(resource, uuid);
}

Poco::JSON::Object::Ptr CacheController::GetTokenData(const std::string& resource, const std::string& oid) {
    if (!Ornal::Util::MessageSync::SharedView::held()) {
        std::lock_guard<std::shared_mutex> lock(mMutex);
        SVNDLogWrapper::LogD("CacheController::GetTokenData");
        return mTokenHandler->GetTokenData(resource, oid);
    }
    // A reader beside the worker: the view keeps the worker's tasks out,
    // the shared lock the subscription thread's changes.
    Poco::JSON::Object::Ptr json;
    bool syncNeeded = false;
    {
        std::shared_lock<std::shared_mutex> lock(mMutex);
        SVNDLogWrapper::LogD("CacheController::GetTokenData");
        json = mTokenHandler->ReadTokenData(resource, oid, syncNeeded);
    }
    if (syncNeeded) {
        // The element must carry the token handed out: a write, for the worker.
        PostLockedAndWait([resource, oid](CacheController& self) { self.mTokenHandler->SyncTokenData(resource, oid); });
    }
    return json;
}

TokenStatus CacheController::GetTokenStatus(const std::string& oid) {
    TokenStatus status;
    status.mStatusCode = INTERNAL_ERROR;
    MetadataObj metadata;
    if (mTokenCache->GetMetadata(oid, metadata)) {
        SVNDLogWrapper::LogD("GetTokenStatus: statusCode: " + std::to_string(metadata.mStatusCode));
        status.mStatusCode = metadata.mStatusCode;
        status.mErrorText = metadata.mErrorText;
    }
    return status;
}

std::string CacheController::GetActiveUser() {
    SVNDLogWrapper::LogD("CacheController::GetActiveUser");
    return mTokenCache->GetActiveUser();
}

std::string CacheController::GetOidFromJsonObj(const Poco::JSON::Object::Ptr& element) {
    return AttributeText(element, SVNDxObjectKeys::KEY_NAME);
}

std::string CacheController::GetSsoidFromJsonObj(const Poco::JSON::Object::Ptr& element) {
    return AttributeText(element, SVNDxObjectKeys::KEY_SSOID_LOWERCASE);
}

// --- OID/scope list ---------------------------------------------------------

void CacheController::UpdateOidAndScopeList(std::vector<oid_scope::OidScope> list) {
    SVNDLogWrapper::LogI("CacheController: Received OID-scope list with size: " + std::to_string(list.size()));
    if (!mIsRunning) {
        return;
    }
    if (list.empty()) {
        SVNDLogWrapper::LogI("CacheController: OID-scope list is empty");
        return;
    }
    PostLocked([list = std::move(list)](CacheController& self) { self.ProcessOidAndScopeList(list); });
}

void CacheController::ProcessOidAndScopeList(const std::vector<oid_scope::OidScope>& list) {
    SVNDLogWrapper::LogD("UpdateOidAndScopeList: processing");
    std::set<std::string> leftOver = mTokenCache->GetAllOids();
    std::vector<const oid_scope::OidScope*> added;
    if (leftOver.empty()) {
        for (const oid_scope::OidScope& entry : list) {
            added.push_back(&entry);
        }
    } else {
        for (const oid_scope::OidScope& entry : list) {
            if (entry.oid.empty() || entry.scope.empty()) {
                SVNDLogWrapper::LogI("CacheController: OID and scope not cached due to invalid argument");
                continue;
            }
            if (mTokenCache->HasOid(entry.oid) && mTokenCache->GetScope(entry.oid) == entry.scope) {
                leftOver.erase(entry.oid);
                continue;
            }
            added.push_back(&entry);
        }
        // OIDs no longer listed, and OIDs whose scope changed (added again
        // below with the new scope).
        for (const std::string& oid : leftOver) {
            mTokenHandler->RemoveOid(oid);
        }
    }
    const std::string activeUser = mTokenCache->GetActiveUser();
    for (const oid_scope::OidScope* entry : added) {
        const TokenAuthLevel level = static_cast<TokenAuthLevel>(entry->authLevel);
        // Only an OID the cache really took gets an element: a repeated OID
        // in one list must not give it a second element.
        if (mTokenCache->AddOid(entry->oid, entry->scope, level) != TokenCacheIf::kDone) {
            continue;
        }
        if (level == kTokenAuthVehicle) {
            mTokenHandler->CreateXobject(RESOURCE_ACCESS_TOKENS, entry->oid, std::string());
        } else if (!activeUser.empty()) {
            mTokenHandler->CreateXobject(RESOURCE_USER_TOKENS, entry->oid, activeUser);
        }
    }
    lumo_logging::LUMOLogging::LogVerbose("UpdateOidAndScopeList: done");
}

// --- users ------------------------------------------------------------------

// Every users list of the client passes here before it is compared with the
// users the caches hold: each id keyed as the caches key it, those that are
// no single-sign-on id then left out (logged with the caller's name).
std::vector<std::string> CacheController::UserKeys(const std::vector<std::string>& ssoIds, const char* caller) {
    std::vector<std::string> keys;
    keys.reserve(ssoIds.size());
    for (const std::string& ssoId : ssoIds) {
        std::string key = vum_client::CanonicalSsoid(ssoId);
        if (!utils::IsSsoidValid(key)) {
            SVNDLogWrapper::LogI(std::string(caller) + ": ignoring user: " + ssoId);
            continue;
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// The users service's answers are never dropped, also while a factory reset
// is pending: their tasks run after the reset's, in order, and the client
// reads the users again after the reset anyway.
void CacheController::UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) {
    SVNDLogWrapper::LogD("CacheController::UserObjectUpdated");
    if (!mIsRunning || !ssoIds) {
        return;
    }
    PostLocked([ssoIds](CacheController& self) { self.ProcessUserList(*ssoIds); });
}

void CacheController::ProcessUserList(const std::vector<std::string>& listed) {
    SVNDLogWrapper::LogI("UserObjectUpdated: processing");
    mIsUserListReceived = true;
    mIsAnyUserListReceived = true;
    const std::vector<std::string> users = UserKeys(listed, "UserObjectUpdated");
    const std::string activeUser = mTokenCache->GetActiveUser();
    for (const std::string& known : mTokenCache->GetUsers()) {
        if (std::find(users.begin(), users.end(), known) != users.end()) {
            continue;
        }
        if (known == activeUser) {
            DeactivateUser(known);
        }
        mRefreshTokenMgmtCache->DeleteUser(known);
    }
    mRefreshTokenMgmtCache->SetUsers(std::make_shared<std::vector<std::string>>(users));
}

void CacheController::UserObjectsAdded(std::shared_ptr<std::vector<std::string>> ssoIds) {
    SVNDLogWrapper::LogD("CacheController::UserObjectsAdded");
    if (!mIsRunning || !ssoIds) {
        return;
    }
    PostLocked([ssoIds](CacheController& self) {
        SVNDLogWrapper::LogI("UserObjectsAdded: processing");
        self.mIsAnyUserListReceived = true;
        self.mRefreshTokenMgmtCache->AddUsers(
            std::make_shared<std::vector<std::string>>(UserKeys(*ssoIds, "UserObjectsAdded")));
    });
}

void CacheController::ActiveUserObjectUpdated(const std::string& ssoId) {
    SVNDLogWrapper::LogD("CacheController::ActiveUserObjectUpdated");
    if (!mIsRunning) {
        return;
    }
    PostLocked([ssoId](CacheController& self) { self.ProcessActiveUser(ssoId); });
}

void CacheController::ProcessActiveUser(const std::string& announced) {
    SVNDLogWrapper::LogI("ActiveUserObjectUpdated: processing");
    const std::string ssoId = vum_client::CanonicalSsoid(announced);
    const std::string current = mTokenCache->GetActiveUser();
    if (!current.empty()) {
        if (current == ssoId) {
            SVNDLogWrapper::LogD("ActiveUserObjectUpdated: already set");
            return;
        }
        DeactivateUser(current);
    }
    if (!utils::IsSsoidValid(ssoId)) {
        SVNDLogWrapper::LogI("ActiveUserObjectUpdated: ignoring user: " + announced);
        return;
    }
    // A user the caches do not know is not active: no token elements for it.
    if (!mRefreshTokenMgmtCache->SetActiveUser(ssoId)) {
        SVNDLogWrapper::LogI("ActiveUserObjectUpdated: user not activated: " + ssoId);
        return;
    }
    for (const std::string& oid : mTokenCache->GetUserTokenOids()) {
        mTokenHandler->CreateXobject(RESOURCE_USER_TOKENS, oid, ssoId);
    }
}

void CacheController::FollowResets(vum_client::UsersForgottenIf* client) {
    std::lock_guard<std::mutex> lock(mResetFollowerMutex);
    mResetFollower = client;
}

void CacheController::DeactivateUser(const std::string& ssoId) {
    SVNDLogWrapper::LogI("CacheController: deactivate user: " + ssoId);
    mTokenHandler->DeleteUserTokens(ssoId);
    mTokenCache->ClearUserSubscriptions();
    mRefreshTokenMgmtCache->DeactivateUser();
}

// --- refresh tokens ---------------------------------------------------------

void CacheController::SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) {
    SVNDLogWrapper::LogD("CacheController::SetRefreshTokens");
    if (!mIsRunning || IsFactoryResetOngoing()) {
        return;
    }
    if (tokens.empty()) {
        SVNDLogWrapper::LogI("SetRefreshTokens: empty list received");
        return;
    }
    auto shared = std::make_shared<std::vector<RefreshTokenObject>>(tokens);
    PostLocked([shared](CacheController& self) {
        SVNDLogWrapper::LogD("SetRefreshTokens: processing");
        self.mRefreshTokenMgmtCache->SetRefreshTokens(shared);
        lumo_logging::LUMOLogging::LogVerbose("SetRefreshTokens: done");
    });
}

bool CacheController::GetAllRtmObjects(Poco::JSON::Array::Ptr array) {
    std::lock_guard<std::shared_mutex> lock(mMutex);
    SVNDLogWrapper::LogD("CacheController::GetAllRtmObjects");
    return mRefreshTokenMgmtCache->GetAllRtmObjects(array);
}

// --- factory reset ----------------------------------------------------------

void CacheController::InitFactoryResetData() {
    SVNDLogWrapper::LogD("CacheController::InitFactoryResetData");
    PostLocked([](CacheController& self) {
        SVNDLogWrapper::LogD("InitFactoryResetData: processing");
        self.mFactoryResetCache->InitFactoryResetData();
    });
}

bool CacheController::GetFactoryResetData(Poco::JSON::Object::Ptr object) {
    std::lock_guard<std::shared_mutex> lock(mMutex);
    SVNDLogWrapper::LogD("CacheController::GetFactoryResetData");
    return mFactoryResetCache->GetFactoryResetData(object);
}

bool CacheController::HandleFactoryReset() {
    if (mIsPrepareForShutdown || !mIsRunning) {
        SVNDLogWrapper::LogD("FactoryReset not allowed");
        return false;
    }
    SVNDLogWrapper::LogI("FactoryReset requested");
    std::weak_ptr<CacheController> self = weak_from_this();
    // Counted before its task is queued: from here on no result of a request
    // made before is taken, also once the task ran while another reset
    // still waits.
    ++mResetsAsked;
    const bool posted = mTaskQueue->Push([self]() {
        if (const std::shared_ptr<CacheController> controller = self.lock()) {
            controller->HandleFactoryResetActions();
        }
    });
    if (!posted) {
        --mResetsAsked;
    }
    return posted;
}

void CacheController::HandleFactoryResetActions() {
    if (mIsPrepareForShutdown) {
        SVNDLogWrapper::LogD("FactoryReset rejected in PREP_SHUTDOWN state");
        // The client was told the reset was accepted; the resource must show
        // that it failed rather than keep the old outcome.
        {
            std::lock_guard<std::shared_mutex> lock(mMutex);
            mFactoryResetCache->SetFactoryResetData(false, true);
            CountResetDone();
        }
        return;
    }
    std::lock_guard<std::shared_mutex> lock(mMutex);
    SVNDLogWrapper::LogD("FactoryReset ongoing");
    mFetcher.DisconnectForFactoryReset();
    ClearDeleteCounters();
    mSecureStorage.RemoveAllRefreshTokens();
    const std::string activeUser = mTokenCache->GetActiveUser();
    if (!activeUser.empty()) {
        DeactivateUser(activeUser);
    }
    mRefreshTokenMgmtCache->DeleteAllUsers();
    mIsUserListReceived = false;
    mIsAnyUserListReceived = false;
    const bool cleared = mTokenHandler->ClearAllTokensInOrnalCache();
    if (cleared) {
        // Done only once the storage says no stored token can come back
        // (RefreshTokensRemoved); until then the resource keeps what it had.
        ++mResetsAwaitingStorage;
        mTokenSinceReset = false;
    } else {
        mFactoryResetCache->SetFactoryResetData(false, true);
    }
    mIsFactoryDefault = false;
    CountResetDone();
    mFetcher.ReconnectAfterFactoryReset();
    {
        // The users service pushes only on change: without a read now, the
        // named active user would stay refused until its next change.
        std::lock_guard<std::mutex> followerLock(mResetFollowerMutex);
        if (mResetFollower) {
            mResetFollower->UsersForgotten();
        }
    }
    SVNDLogWrapper::LogI("FactoryReset done");
}

void CacheController::RefreshTokensRemoved(bool removed) {
    SVNDLogWrapper::LogD(std::string("CacheController::RefreshTokensRemoved: ") + (removed ? "done" : "failed"));
    const bool posted = PostLocked([removed](CacheController& self) {
        if (self.mResetsAwaitingStorage == 0) {
            return;
        }
        --self.mResetsAwaitingStorage;
        if (!removed) {
            SVNDLogWrapper::LogE("FactoryReset failed: stored refresh tokens not removed");
            self.mFactoryResetCache->SetFactoryResetData(false, true);
            self.mIsFactoryDefault = false;
            return;
        }
        // Shown done with its time, also when a token has come since: then
        // the default state ends at once, as it would had the token come
        // just after this outcome.
        self.mFactoryResetCache->SetFactoryResetData(true, false);
        self.mIsFactoryDefault = !self.mTokenSinceReset;
        if (self.mTokenSinceReset) {
            self.mFactoryResetCache->SetFactoryResetData(false, false);
        }
    });
    if (!posted) {
        SVNDLogWrapper::LogE(std::string("FactoryReset outcome lost, worker stopped: ") +
                             (removed ? "done" : "failed"));
    }
}

void CacheController::CheckFactoryDefault(const std::string& token) {
    if (!token.empty()) {
        mTokenSinceReset = true;
    }
    if (mIsFactoryDefault && !token.empty()) {
        mFactoryResetCache->SetFactoryResetData(false, false);
        mIsFactoryDefault = false;
        SVNDLogWrapper::LogD("FactoryReset default state cleared");
    }
}

bool CacheController::IsFactoryResetOngoing() const {
    return mResetsDone.load() != mResetsAsked.load();
}

// --- lifecycle and health ---------------------------------------------------

void CacheController::Start() {
    mIsRunning = true;
}

void CacheController::Stop() {
    if (mIsRunning.exchange(false)) {
        mTokenHandler->Stop();
    }
}

void CacheController::PlaStateChanged(PlaProcessState state) {
    mIsPrepareForShutdown = state == PREP_SHUTDOWN;
    SVNDLogWrapper::LogD(std::string("CacheController: PlaStateChanged: state: ") +
                         (state == PREP_SHUTDOWN ? "PREP_SHUTDOWN" : "ON"));
}

bool CacheController::CheckHealthStatus() {
    const int count = mPendingHealthChecks;
    if (count > kMaxPendingHealthChecks) {
        SVNDLogWrapper::LogI(std::string("CacheController::CheckHealthStatus") +
                             ": working thread not responding, count: " + std::to_string(count));
        return false;
    }
    SVNDLogWrapper::LogD("CacheController::CheckHealthStatus");
    ++mPendingHealthChecks;
    std::weak_ptr<CacheController> self = weak_from_this();
    // Takes no lock: it only shows that the worker still runs.
    mTaskQueue->Push([self]() {
        if (const std::shared_ptr<CacheController> controller = self.lock()) {
            --controller->mPendingHealthChecks;
            SVNDLogWrapper::LogI("CheckHealthStatus: processed");
        }
    });
    return true;
}

}  // namespace sarvind
