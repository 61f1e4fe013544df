/*
 * Keeps three places in step for each user: the token cache in memory, the secure storage and an
 * element in the data cache that clients can read. Users arrive as lists or singly, and tokens
 * arrive singly, as errors or as the list read from storage; each path updates the token cache
 * first and then the user's element. The elements carry status, expiry date and error, but not the
 * token itself. Changes to existing elements are announced one by one, new elements by one update
 * of the whole resource. The flag mUsersListed decides how tokens of unknown users are treated.
 */
#include "sarvind/RefreshTokenMgmtOrnalCache.h"

#include "ElementValues.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/ketral/SVNDOrnalCache.h"
#include "sarvind/utils/SVNDUtils.h"

#include "Global/ServiceLocator.h"
#include "lumo_logging/LUMOLogEntry.h"

#include <algorithm>
#include <utility>

namespace sarvind {

namespace {

using Ornal::DBData::XObject;
using Ornal::Mapping::OperationResult;
using ketral::SVNDOrnalCache;
namespace keys = SVNDxObjectKeys;
namespace values = element_values;

const std::string kPrefix = "RefreshTokenMgmtOrnalCache: ";

// Returns a fresh entry for each log line, already holding the prefix, to which the caller streams
// the rest.
lumo_logging::LUMOLogEntry Line() {
    return lumo_logging::LUMOLogEntry(kPrefix);
}

}  // namespace

RefreshTokenMgmtOrnalCache::RefreshTokenMgmtOrnalCache(std::shared_ptr<TokenCacheIf> tokenCache,
                                                       std::shared_ptr<OrnalCacheNotifierIf> notifier,
                                                       storage::SecureStorageUpdateIf& secureStorage)
    : mTokenCache(std::move(tokenCache)), mNotifier(std::move(notifier)), mSecureStorage(secureStorage) {}

RefreshTokenMgmtOrnalCache::~RefreshTokenMgmtOrnalCache() = default;

// --- element writes -----------------------------------------------------------

void RefreshTokenMgmtOrnalCache::NotifyResourceUpdate() {
    if (mNotifier) {
        mNotifier->NotifyResourceUpdate(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA);
    }
}

// Needs the user's present status in json, if there is one, to choose the new status. An empty
// token makes the user expired; a token for an expired user makes it a plain user again; an active
// user with a token stays active, because the status is then left alone.
void RefreshTokenMgmtOrnalCache::UpdateJsonWithRefreshToken(Poco::JSON::Object::Ptr json,
                                                            const RefreshTokenObject& record) {
    if (record.refreshToken.empty()) {
        json->set(keys::KEY_USER_STATUS, keys::VALUE_EXPIRED_USER);
    } else if (json->has(keys::KEY_USER_STATUS) &&
               json->get(keys::KEY_USER_STATUS).toString() == keys::VALUE_EXPIRED_USER) {
        json->set(keys::KEY_USER_STATUS, keys::VALUE_USER);
    }
    json->set(keys::KEY_EXPIRATION_DATE, record.expiryDate);
    json->set(keys::KEY_STATUS_CODE, keys::VALUE_OK);
    // An empty value clears the stored error text.
    json->set(keys::KEY_ERROR_MESSAGE, Poco::Dynamic::Var());
}

// The element must have been found or inserted before. With silent set, a change is stored but not
// announced, which leaves the announcement to the caller.
bool RefreshTokenMgmtOrnalCache::UpdateObjectToOrnalCache(XObject& element, Poco::JSON::Object::Ptr json,
                                                          bool silent) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ApplicationServices::getService<SVNDOrnalCache>();
    if (json.isNull() || cache.isNull()) {
        return false;
    }
    const OperationResult::Enum result =
        cache->updateCacheXObjectWithJSON(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, element,
                                          json);
    SVNDLogWrapper::LogD(Line() << "OrnalCache update result: " << static_cast<int>(result));
    switch (result) {
    // Only this result means that stored values changed, so only here are subscribers told. Unless
    // silent, the return value is then that of the notification, and false without a notifier.
    case OperationResult::ObjectUpdated:
        if (silent) {
            return true;
        }
        return mNotifier && mNotifier->NotifyElementUpdate(SERVICE_REFRESH_TOKEN_MANAGEMENT,
                                                           RESOURCE_REFRESH_TOKEN_METADATA, element.getUUID());
    // These results count as success and send no notice.
    case OperationResult::ObjectCreated:
    case OperationResult::ObjectUnchanged:
    case OperationResult::ObjectProcessed:
        return true;
    default:
        SVNDLogWrapper::LogD(Line() << "failed to update OrnalCache");
        return false;
    }
}

// The element may be used only when this returns true; it is false both for an unknown user and
// for a missing cache.
bool RefreshTokenMgmtOrnalCache::GetUserXObject(const std::string& ssoId, XObject& element) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    return !cache.isNull() && cache->GetXobject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA,
                                                {keys::KEY_SSOID_LOWERCASE, ssoId}, element);
}

bool RefreshTokenMgmtOrnalCache::UpdateUserStatusToOrnalCache(XObject& element, bool active) {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_USER_STATUS, active ? keys::VALUE_ACTIVE_USER : keys::VALUE_USER);
    return UpdateObjectToOrnalCache(element, json, false);
}

// Inserts an empty element and then writes the values to it. The id written here is what
// GetUserXObject searches by, so an element without it could not be found again.
bool RefreshTokenMgmtOrnalCache::AddObjectToOrnalCache(XObject& element, const std::string& ssoId,
                                                       const RefreshTokenObject& record) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    if (cache->insertXObject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, element) !=
        OperationResult::ObjectCreated) {
        SVNDLogWrapper::LogI(Line() << "failed to insert xObject");
        return false;
    }
    SVNDLogWrapper::LogD(Line() << "xObject created for user: " << ssoId);
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_SSOID_LOWERCASE, ssoId);
    json->set(keys::KEY_USER_STATUS, keys::VALUE_USER);
    // A record with an empty id means that no token came with the user. The element then gets only
    // the id and the plain user status, with no expiry date or status code.
    if (!record.ssoId.empty()) {
        UpdateJsonWithRefreshToken(json, record);
    }
    // A new element is announced by the caller's resource update.
    return UpdateObjectToOrnalCache(element, json, true);
}

// --- users --------------------------------------------------------------------

bool RefreshTokenMgmtOrnalCache::AddUserToCaches(const std::string& ssoId, const RefreshTokenObject& record) {
    SVNDLogWrapper::LogI(Line() << "adding user: " << ssoId << ", expirationDate: " << record.expiryDate);
    mTokenCache->AddUser(ssoId);
    // SetUser and AddUsers pass a default record, whose id is empty, so just the user is entered
    // for them. SetRefreshTokens passes a filled one.
    if (!record.ssoId.empty()) {
        mTokenCache->UpdateRefreshToken(record);
    }
    XObject element(nullptr);
    return AddObjectToOrnalCache(element, ssoId, record);
}

// Sends no resource update itself; a caller that adds users must do so, as SetUsers does once for
// its whole list. A user already known is a success and is left as it is.
bool RefreshTokenMgmtOrnalCache::SetUser(const std::string& ssoId) {
    if (ssoId.empty()) {
        return false;
    }
    if (mTokenCache->HasUser(ssoId)) {
        SVNDLogWrapper::LogD(Line() << "user already exists: " << ssoId);
        return true;
    }
    return AddUserToCaches(ssoId, RefreshTokenObject());
}

void RefreshTokenMgmtOrnalCache::SetUsers(std::shared_ptr<std::vector<std::string>> users) {
    if (!users) {
        return;
    }
    // Set for an empty list too, since that is also a complete answer: from now on
    // SetRefreshTokens treats a token of an unknown user as obsolete instead of adding the user. A
    // null list says nothing and leaves the flag alone.
    mUsersListed = true;
    if (users->empty()) {
        return;
    }
    for (const std::string& ssoId : *users) {
        SetUser(ssoId);
    }
    NotifyResourceUpdate();
}

// Takes a list that need not be complete, so mUsersListed stays as it is. Subscribers are told
// only if at least one user was really added.
void RefreshTokenMgmtOrnalCache::AddUsers(std::shared_ptr<std::vector<std::string>> users) {
    if (!users) {
        return;
    }
    bool added = false;
    for (const std::string& ssoId : *users) {
        if (!ssoId.empty() && !mTokenCache->HasUser(ssoId)) {
            // The call stands left of || so that it always runs. The other way round, with three
            // new users, success with the first would skip the second and third.
            added = AddUserToCaches(ssoId, RefreshTokenObject()) || added;
        }
    }
    if (added) {
        NotifyResourceUpdate();
    }
}

// The element is found by its active status and not by an id, so the caller need not know who was
// active. When no element is active there is nothing more to do.
void RefreshTokenMgmtOrnalCache::DeactivateUser() {
    mTokenCache->DeactivateUser();
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return;
    }
    XObject element(nullptr);
    if (!cache->GetXobject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA,
                           {keys::KEY_USER_STATUS, keys::VALUE_ACTIVE_USER}, element)) {
        return;
    }
    if (!UpdateUserStatusToOrnalCache(element, false)) {
        SVNDLogWrapper::LogI(Line() << "failed to deactivate user in OrnalCache");
    }
}

bool RefreshTokenMgmtOrnalCache::SetActiveUser(const std::string& ssoId) {
    // Tested before anything is changed, so without a data cache the present active user stays
    // active.
    if (ketral::FindOrnalCache().isNull()) {
        return false;
    }
    SVNDLogWrapper::LogI(Line() << "setting active user: " << ssoId);
    // The former user has to be set back before the new one is marked. DeactivateUser looks up one
    // element by the active status, so with two active elements it could pick the wrong one.
    DeactivateUser();
    if (mTokenCache->SetActiveUser(ssoId) != TokenCacheIf::kDone) {
        return false;
    }
    XObject element(nullptr);
    if (!GetUserXObject(ssoId, element)) {
        return false;
    }
    const bool updated = UpdateUserStatusToOrnalCache(element, true);
    if (!updated) {
        SVNDLogWrapper::LogI(Line() << "failed to set active user");
    }
    return updated;
}

void RefreshTokenMgmtOrnalCache::DeleteUserXObject(const std::string& ssoId) {
    XObject element(nullptr);
    if (!GetUserXObject(ssoId, element)) {
        SVNDLogWrapper::LogI(Line() << "xObject to delete not found for user: " << ssoId);
        return;
    }
    // The id is copied now because the notification needs it after the element has been deleted.
    const std::string id = element.getUUID();
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return;
    }
    cache->deleteXObject(id);
    if (mNotifier) {
        mNotifier->NotifyElementDelete(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, id);
    }
}

// Removes the user from all three places: the token cache, the secure storage and the data cache.
// An element that is not found is only logged, so the other two removals stand.
void RefreshTokenMgmtOrnalCache::DeleteUser(const std::string& ssoId) {
    SVNDLogWrapper::LogD(Line() << "deleting user: " << ssoId);
    mTokenCache->DeleteUser(ssoId);
    mSecureStorage.RemoveRefreshTokens({ssoId});
    DeleteUserXObject(ssoId);
}

void RefreshTokenMgmtOrnalCache::DeleteAllUsers() {
    SVNDLogWrapper::LogD(Line() << "deleting all users");
    // The elements go first because the token cache supplies the ids to delete them by; emptied
    // earlier, it would leave the loop nothing to walk.
    for (const std::string& ssoId : mTokenCache->GetUsers()) {
        DeleteUserXObject(ssoId);
    }
    mTokenCache->DeleteAllUsers();
}

// --- refresh tokens -------------------------------------------------------------

bool RefreshTokenMgmtOrnalCache::UpdateRefreshTokenToCaches(const RefreshTokenObject& record) {
    // The token cache decides: if it refuses the record, the element is not touched, so clients
    // never see an expiry date for a token that was not taken.
    if (!mTokenCache->UpdateRefreshToken(record)) {
        return false;
    }
    SVNDLogWrapper::LogI(Line() << "updating user: " << record.ssoId << ", expirationDate: " << record.expiryDate);
    XObject element(nullptr);
    if (!GetUserXObject(record.ssoId, element)) {
        SVNDLogWrapper::LogI("RefreshTokenMgmtOrnalCache::UpdateRefreshTokenToCaches: xObject not found");
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    // The stored status is copied into json because UpdateJsonWithRefreshToken looks for it there.
    // With "expired" stored and a new token, the status goes back to plain user; without the copy
    // it would stay expired.
    const Poco::Dynamic::Var status = values::Value(element, keys::KEY_USER_STATUS);
    if (!status.isEmpty()) {
        json->set(keys::KEY_USER_STATUS, status);
    }
    UpdateJsonWithRefreshToken(json, record);
    return UpdateObjectToOrnalCache(element, json, false);
}

// Takes a new token with its lifetime, which must be at least 1, and works out the expiry date
// from it. The result is false for empty input, an unknown user or a failed cache update.
bool RefreshTokenMgmtOrnalCache::SetRefreshToken(const std::string& ssoId, const std::string& refreshToken,
                                                 int lifetime) {
    if (ssoId.empty() || refreshToken.empty() || lifetime < 1) {
        return false;
    }
    // A token of a user the vehicle does not know would only lie in the
    // storage until the next start-up found it obsolete.
    if (!mTokenCache->HasUser(ssoId)) {
        SVNDLogWrapper::LogI(Line() << "refresh token not stored for unknown user: " << ssoId);
        return false;
    }
    RefreshTokenObject record;
    record.ssoId = ssoId;
    record.refreshToken = refreshToken;
    record.expiryDate = utils::CreateExpiryDate(lifetime);
    record.refreshTokenLifetime = lifetime;
    // The token goes to the secure storage before the caches are updated; the returned value
    // speaks of the caches only.
    mSecureStorage.AddRefreshToken(record);
    return UpdateRefreshTokenToCaches(record);
}

// Records that no token could be had for the user: the element gets the error and the expired
// status, and the token held in memory is emptied. A call without an error code, id or text
// changes nothing.
bool RefreshTokenMgmtOrnalCache::SetRefreshTokenError(const std::string& ssoId, BackendStatusCode code,
                                                      const std::string& errorText) {
    if (code == kBackendStatusNoError || ssoId.empty() || errorText.empty()) {
        return false;
    }
    XObject element(nullptr);
    if (!GetUserXObject(ssoId, element)) {
        SVNDLogWrapper::LogI("RefreshTokenMgmtOrnalCache::SetRefreshTokenError: xObject not found");
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    // There are two outcomes only: any code other than the backend error is shown as a user
    // mismatch.
    json->set(keys::KEY_STATUS_CODE,
              code == kBackendStatusBackendError ? keys::VALUE_ERROR_BACKEND : keys::VALUE_ERROR_USER_MISMATCH);
    json->set(keys::KEY_USER_STATUS, keys::VALUE_EXPIRED_USER);
    json->set(keys::KEY_ERROR_MESSAGE, errorText);
    // An id with an empty token overwrites the token held for the user. The element is written
    // directly and not through UpdateJsonWithRefreshToken, which would set the status code to OK
    // and clear the error text just prepared.
    RefreshTokenObject emptied;
    emptied.ssoId = ssoId;
    if (!mTokenCache->UpdateRefreshToken(emptied)) {
        return false;
    }
    return UpdateObjectToOrnalCache(element, json, false);
}

// Sorts each stored token into one of three cases: a known user is updated, an unknown one is
// added while no whole user list has come, and otherwise the token is obsolete. With A listed and
// tokens for A and B, A is updated and B's token is removed from storage; before any list, B would
// become a user.
void RefreshTokenMgmtOrnalCache::SetRefreshTokens(std::shared_ptr<std::vector<RefreshTokenObject>> tokens) {
    if (!tokens) {
        return;
    }
    SVNDLogWrapper::LogD(Line() << "refresh token list received, size: " << static_cast<unsigned int>(tokens->size()));
    const std::vector<std::string> users = mTokenCache->GetUsers();
    bool added = false;
    std::vector<std::string> obsolete;
    for (RefreshTokenObject& record : *tokens) {
        // An expired record is not dropped but goes on with an empty token, which gives the user
        // the expired status. The record is a reference, so the token is cleared in the caller's
        // list as well.
        if (utils::IsDateExpired(record.expiryDate)) {
            record.refreshToken.clear();
            SVNDLogWrapper::LogI(Line() << "refresh token expired for user: " << record.ssoId);
        }
        const bool known = std::find(users.begin(), users.end(), record.ssoId) != users.end();
        if (known) {
            UpdateRefreshTokenToCaches(record);
        } else if (!mUsersListed) {
            // Before a whole list, users added from lists that were not
            // whole say nothing of the others.
            AddUserToCaches(record.ssoId, record);
            added = true;
        } else {
            SVNDLogWrapper::LogD(Line() << "obsolete refresh token found, SSOID: " << record.ssoId);
            obsolete.push_back(record.ssoId);
        }
    }
    // Added users are announced once for the whole list; known users have been announced one by
    // one as their elements changed.
    if (added) {
        NotifyResourceUpdate();
    }
    // The ids are gathered during the loop and removed from storage in a single call, which is
    // skipped when there are none.
    if (!obsolete.empty()) {
        mSecureStorage.RemoveRefreshTokens(obsolete);
    }
}

// --- listing ----------------------------------------------------------------------

void RefreshTokenMgmtOrnalCache::SetCompiledData(const XObjectList& elements, Poco::JSON::Array::Ptr array) {
    for (const Poco::SharedPtr<XObject>& element : elements) {
        Poco::JSON::Object::Ptr listing = new Poco::JSON::Object();
        // A listing without these three cannot be answered: the request
        // fails as a whole.
        for (const std::string* name : {&keys::KEY_ID, &keys::KEY_URI, &keys::KEY_SSOID_LOWERCASE}) {
            // Converting an empty Var throws, and that is how a missing value ends the whole
            // listing; the optional values below are tested first and become null instead.
            listing->set(*name, values::Value(*element, *name).convert<std::string>());
        }
        for (const std::string* name : {&keys::KEY_ERROR_MESSAGE, &keys::KEY_EXPIRATION_DATE, &keys::KEY_NAME,
                                        &keys::KEY_STATUS_CODE, &keys::KEY_USER_STATUS}) {
            const Poco::Dynamic::Var value = values::Value(*element, *name);
            // Values are listed as text whatever their stored type, so a number 5 appears as "5".
            listing->set(*name, value.isEmpty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(value.toString()));
        }
        array->add(listing);
    }
}

bool RefreshTokenMgmtOrnalCache::GetAllRtmObjects(Poco::JSON::Array::Ptr array) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull() || array.isNull()) {
        return false;
    }
    XObjectList elements;
    const int status =
        cache->GetAllXobjectsWithStatus(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, elements);
    // With any other status the function returns false and leaves the caller's array as it was.
    if (status != 1 && status != 3) {
        SVNDLogWrapper::LogI(Line() << "no xObject found");
        return false;
    }
    SetCompiledData(elements, array);
    return true;
}

}  // namespace sarvind
