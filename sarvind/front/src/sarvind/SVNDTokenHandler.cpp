/*
 * Keeps two stores in step: the token cache, with one entry per scope and kind, and the Ornal
 * cache, whose elements are found by OID or UUID and are what clients read and subscribe to. A
 * write resolves the scope to its OIDs, updates the token cache entry first and then each element,
 * and notifies when an element has changed and is subscribed to. Reads take their members from the
 * element but the token from the token cache, and may write that token back. An empty SSOID
 * selects the vehicle kind throughout, for the resource as well as the level.
 */
#include "sarvind/SVNDTokenHandler.h"

#include "ElementValues.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/ketral/SVNDOrnalCache.h"

#include "Global/ServiceLocator.h"
#include "lumo_logging/LUMOLogEntry.h"
#include "lumo_logging/LogEscape.h"

#include <utility>
#include <vector>

namespace sarvind {

namespace {

using ketral::SVNDOrnalCache;
using lumo_logging::EscapeForLog;
using Ornal::DBData::XObject;
using Ornal::Mapping::OperationResult;
namespace keys = SVNDxObjectKeys;
namespace values = element_values;

// Every line of this class but the missing-cache one carries the prefix.
lumo_logging::LUMOLogEntry Line() {
    return lumo_logging::LUMOLogEntry("SVNDTokenHandler: ");
}

// "Update" for a token, "Clear" for none; " user" for the user tokens.
std::string Action(const std::string& token, const std::string& resource) {
    std::string action = token.empty() ? "Clear" : "Update";
    if (resource == RESOURCE_USER_TOKENS) {
        action += " user";
    }
    return action;
}

// Must agree with GetResource and LevelOfResource: an empty SSOID gives the access tokens resource
// and the vehicle level, any other the user tokens and the personalized level. If they differed, a
// token would be stored under one level and read under another.
TokenAuthLevel LevelOf(const std::string& ssoId) {
    return ssoId.empty() ? kTokenAuthVehicle : kTokenAuthPersonalized;
}

// The same mapping for reads, which know the resource but no SSOID.
TokenAuthLevel LevelOfResource(const std::string& resource) {
    return resource == RESOURCE_USER_TOKENS ? kTokenAuthPersonalized : kTokenAuthVehicle;
}

// Lookups whose callers go on quietly without a data cache.
Poco::SharedPtr<SVNDOrnalCache> QuietCache() {
    return ApplicationServices::getService<SVNDOrnalCache>();
}

}  // namespace

// The token cache must not be null, as it is used without a test. The notifier may be null:
// removals and clearing then go on without notification, while WriteXobject returns false when it
// would have had to notify.
SVNDTokenHandler::SVNDTokenHandler(std::shared_ptr<TokenCacheIf> tokenCache,
                                   std::shared_ptr<OrnalCacheNotifierIf> notifier)
    : mTokenCache(std::move(tokenCache)), mNotifier(std::move(notifier)) {}

SVNDTokenHandler::~SVNDTokenHandler() = default;

// Only raises a flag. The loops test it after each element, so the element in hand is finished,
// and a loop started after Stop still handles its first one.
void SVNDTokenHandler::Stop() {
    mStopped = true;
}

std::string SVNDTokenHandler::GetResource(const std::string& ssoId) {
    return ssoId.empty() ? RESOURCE_ACCESS_TOKENS : RESOURCE_USER_TOKENS;
}

// Writes status and text together, so that an OK status also wipes the text of an earlier error. A
// null object is ignored.
void SVNDTokenHandler::SetErrorData(Poco::JSON::Object::Ptr json, const std::string& status,
                                    const std::string& errorText) {
    if (json.isNull()) {
        return;
    }
    json->set(keys::KEY_STATUS_CODE, status);
    json->set(keys::KEY_ERROR_MESSAGE, errorText);
}

// An empty scope gives an empty set, which makes SaveToken and SaveTokenError return without
// touching either store.
std::set<std::string> SVNDTokenHandler::CreateOidList(const std::string& scope) {
    if (scope.empty()) {
        return {};
    }
    return mTokenCache->GetOidList(scope);
}

// Replaces the whole entry of the scope and level. With a token, the error fields keep the
// defaults of a new TokenCacheObj, so a fresh token ends a stored error. Without one, they are
// copied from the metadata of the given OID: a stored status of 403 and its text survive the
// clearing. An empty OID means there is nothing to copy from.
void SVNDTokenHandler::UpdateTokenCache(const std::string& oid, const std::string& scope, TokenAuthLevel level,
                                        const std::string& token, int lifetime) {
    TokenCacheObj entry;
    entry.mToken = token;
    entry.mLifetime = lifetime;
    if (token.empty() && !oid.empty()) {
        // Emptying the token must not forget a persistent error of the scope.
        MetadataObj metadata;
        if (mTokenCache->GetMetadata(oid, metadata)) {
            entry.mErrorText = metadata.mErrorText;
            entry.mStatusCode = metadata.mStatusCode;
        }
    }
    mTokenCache->UpdateToken(scope, level, entry);
}

// Finds an element by one attribute and fills the caller's XObject. The text passed as missing is
// logged only when the element is absent; a missing data cache returns false without it.
bool SVNDTokenHandler::FindXobject(const std::string& resource, const std::string& attribute,
                                   const std::string& value, XObject& element, const std::string& missing) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    if (!cache->GetXobject(SERVICE_TOKENMANAGEMENT, resource, {attribute, value}, element)) {
        SVNDLogWrapper::LogI(Line() << missing);
        return false;
    }
    return true;
}

bool SVNDTokenHandler::ReadXobject(const std::string& resource, const std::string& oid, XObject& element) {
    return FindXobject(resource, keys::KEY_NAME, oid, element, "xObject not found");
}

// Writes the element and sends the notification if one is due. True means that the element is in
// the wanted state, even when nobody was notified; false means that the write failed, or that a
// subscribed change could not be announced.
bool SVNDTokenHandler::WriteXobject(const std::string& resource, const std::string& oid, XObject& element,
                                    Poco::JSON::Object::Ptr json) {
    Poco::SharedPtr<SVNDOrnalCache> cache = QuietCache();
    if (cache.isNull()) {
        return false;
    }
    const OperationResult::Enum result = cache->updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, resource,
                                                                           element, json);
    SVNDLogWrapper::LogD(Line() << "OrnalCache update result: " << static_cast<int>(result));
    switch (result) {
    case OperationResult::ObjectUpdated: {
        MetadataObj metadata;
        mTokenCache->GetMetadata(oid, metadata);
        // Without subscribers there is nobody to tell, so the write alone counts as success.
        if (metadata.mSubscriptionCount == 0) {
            SVNDLogWrapper::LogD(Line() << "skip notification for OID: " << oid);
            return true;
        }
        if (!mNotifier) {
            return false;
        }
        SVNDLogWrapper::LogI(Line() << "trigger notification for OID: " << oid);
        return mNotifier->NotifyElementUpdate(SERVICE_TOKENMANAGEMENT, resource, element.getUUID());
    }
    // The stored data did not change in a way that subscribers need to hear about, so no
    // notification goes out.
    case OperationResult::ObjectCreated:
    case OperationResult::ObjectUnchanged:
    case OperationResult::ObjectProcessed:
        return true;
    default:
        return false;
    }
}

// The quiet way to write: it sends no notification, whatever the result. The update result is only
// logged, so true says no more than that a data cache was there.
bool SVNDTokenHandler::SetTokenData(const std::string& resource, Poco::JSON::Object::Ptr json,
                                    XObject& element) {
    Poco::SharedPtr<SVNDOrnalCache> cache = QuietCache();
    if (cache.isNull()) {
        return false;
    }
    const OperationResult::Enum result = cache->updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, resource,
                                                                           element, json);
    SVNDLogWrapper::LogI(Line() << "OrnalCache sync status code: " << static_cast<int>(result));
    return true;
}

// --- tokens ------------------------------------------------------------------

void SVNDTokenHandler::SetToken(const std::string& scope, const std::string& token, int lifetime) {
    // The empty SSOID makes this a vehicle token.
    SaveToken(scope, std::string(), token, lifetime);
}

void SVNDTokenHandler::SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                                    int lifetime) {
    SaveToken(scope, ssoId, token, lifetime);
}

// Stores the token once for the scope and then in the element of each OID. The token cache goes
// first, so a read that arrives during the loop already gets the new token, because reads take it
// from there. An empty token clears instead of setting.
void SVNDTokenHandler::SaveToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                                 int lifetime) {
    const std::set<std::string> oids = CreateOidList(scope);
    if (oids.empty()) {
        return;
    }
    const std::string resource = GetResource(ssoId);
    SVNDLogWrapper::LogD(Line() << Action(token, resource) << " token(s) for scope: " << scope);
    // One entry per scope and kind in the token cache, whatever number of
    // OIDs share it. What an emptied entry keeps comes from an OID of the
    // same kind: the other kind's entry of the scope holds its own errors.
    const TokenAuthLevel level = LevelOf(ssoId);
    std::string sameKind;
    for (const std::string& oid : oids) {
        // True when both sides name the same kind. For a vehicle token the right side is true, so
        // the first vehicle OID is taken; for a user token it is false, so the first OID that is
        // not a vehicle one is. If none fits, sameKind stays empty and no stored error is carried
        // over.
        if (mTokenCache->IsVehicleOid(oid) == (level == kTokenAuthVehicle)) {
            sameKind = oid;
            break;
        }
    }
    UpdateTokenCache(sameKind, scope, level, token, lifetime);
    for (const std::string& oid : oids) {
        // The set can hold OIDs without an element in this resource. UpdateToken returns false for
        // those, and the loop goes on with the next.
        UpdateToken(resource, oid, token);
        if (mStopped) {
            return;
        }
    }
    SVNDLogWrapper::LogD(Line() << "OrnalCache update done");
}

// Sets or clears the token of one element and resets its status to OK with an empty text. The JSON
// holds just the members to write.
bool SVNDTokenHandler::UpdateToken(const std::string& resource, const std::string& oid, const std::string& token) {
    SVNDLogWrapper::LogI(Line() << Action(token, resource) << " token for OID: " << oid);
    XObject element(nullptr);
    if (!ReadXobject(resource, oid, element)) {
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    if (!token.empty()) {
        // A token that is already empty is left out, so that clearing twice writes only status and
        // text.
        json->set(keys::KEY_TOKEN, token);
    } else if (!values::Text(element, keys::KEY_TOKEN).empty()) {
        json->set(keys::KEY_TOKEN, std::string());
    }
    SetErrorData(json, keys::VALUE_OK, std::string());
    return WriteXobject(resource, oid, element, json);
}

// --- errors ------------------------------------------------------------------

void SVNDTokenHandler::SetTokenError(const std::string& scope, int httpStatus, const std::string& errorText) {
    SaveTokenError(scope, std::string(), httpStatus, errorText, kBackendStatusBackendError);
}

void SVNDTokenHandler::SetUserTokenError(const std::string& scope, const std::string& ssoId, int httpStatus,
                                         const std::string& errorText, BackendStatusCode code) {
    SaveTokenError(scope, ssoId, httpStatus, errorText, code);
}

// Puts an error in place of the token for the scope and then for each of its OIDs. The token cache
// keeps the HTTP status, which later decides whether the error is persistent; the elements get a
// status derived from the backend code instead.
void SVNDTokenHandler::SaveTokenError(const std::string& scope, const std::string& ssoId, int httpStatus,
                                      const std::string& errorText, BackendStatusCode code) {
    const std::set<std::string> oids = CreateOidList(scope);
    if (oids.empty()) {
        return;
    }
    const std::string resource = GetResource(ssoId);
    SVNDLogWrapper::LogD(Line() << Action(std::string(), resource) << " token(s) for scope: " << scope
                                << " with error: " << errorText);
    // This entry carries the new error itself and goes to the token cache directly.
    // UpdateTokenCache would replace it with the error stored before.
    TokenCacheObj entry;
    entry.mErrorText = errorText;
    entry.mStatusCode = httpStatus;
    entry.mLifetime = 0;
    mTokenCache->UpdateToken(scope, LevelOf(ssoId), entry);
    for (const std::string& oid : oids) {
        UpdateTokenError(resource, oid, errorText, code);
        if (mStopped) {
            return;
        }
    }
    SVNDLogWrapper::LogD(Line() << "OrnalCache update done");
}

bool SVNDTokenHandler::UpdateTokenError(const std::string& resource, const std::string& oid,
                                        const std::string& errorText, BackendStatusCode code) {
    SVNDLogWrapper::LogI(Line() << Action(std::string(), resource) << " token for OID: " << oid
                                << " with error: " << errorText);
    XObject element(nullptr);
    if (!ReadXobject(resource, oid, element)) {
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    // The token is emptied only if there is one, so an error on an element without a token changes
    // just its status and text.
    if (!values::Text(element, keys::KEY_TOKEN).empty()) {
        json->set(keys::KEY_TOKEN, std::string());
    }
    // Only two statuses reach the clients: each code other than the backend error is shown as a
    // user mismatch.
    SetErrorData(json, code == kBackendStatusBackendError ? keys::VALUE_ERROR_BACKEND : keys::VALUE_ERROR_USER_MISMATCH,
                 errorText);
    return WriteXobject(resource, oid, element, json);
}

// --- quiet reset and creation -----------------------------------------------

void SVNDTokenHandler::ClearTokenWithoutNotification(const std::string& oid, const std::string& scope,
                                                     const std::string& ssoId) {
    if (oid.empty() || scope.empty()) {
        return;
    }
    const std::string resource = GetResource(ssoId);
    SVNDLogWrapper::LogD(Line() << Action(std::string(), resource) << " token for OID: " << oid);
    UpdateTokenCache(oid, scope, LevelOf(ssoId), std::string(), 0);
    XObject element(nullptr);
    if (!ReadXobject(resource, oid, element)) {
        return;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    const Poco::Dynamic::Var token = values::Value(element, keys::KEY_TOKEN);
    // Three cases follow. Token empty and status OK: nothing is left to write. Token empty with
    // another status: status and text are reset as well. Token filled or absent: only the token
    // member is set to empty, and the status stays as it is.
    if (!token.isEmpty() && token.convert<std::string>().empty()) {
        if (values::Text(element, keys::KEY_STATUS_CODE) == keys::VALUE_OK) {
            return;
        }
        SetErrorData(json, keys::VALUE_OK, std::string());
    }
    json->set(keys::KEY_TOKEN, std::string());
    SetTokenData(resource, json, element);
}

// Adds an element with an empty token, so that later reads and writes find it by its name. The
// insert comes first because the update works on the element that insertXObject fills in. Sends no
// notification.
void SVNDTokenHandler::CreateXobject(const std::string& resource, const std::string& oid, const std::string& ssoId) {
    Poco::SharedPtr<SVNDOrnalCache> cache = QuietCache();
    if (cache.isNull()) {
        return;
    }
    XObject element(nullptr);
    if (cache->insertXObject(SERVICE_TOKENMANAGEMENT, resource, element) != OperationResult::ObjectCreated) {
        SVNDLogWrapper::LogI(Line() << "failed to insert xObject");
        return;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_TOKEN, std::string());
    json->set(keys::KEY_NAME, oid);
    // Only user token elements carry an SSOID; DeleteUserTokens selects by it, and GetElementData
    // refuses a user element without one.
    if (!ssoId.empty()) {
        json->set(keys::KEY_SSOID_LOWERCASE, ssoId);
    }
    // The new element has none of these members yet, so ObjectUpdated is the one result that
    // counts as success.
    if (cache->updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, resource, element, json) ==
        OperationResult::ObjectUpdated) {
        SVNDLogWrapper::LogI(Line() << "xObject created with OID: " << oid);
    } else {
        SVNDLogWrapper::LogI(Line() << "failed to update xObject data after creation");
    }
}

// --- removal -----------------------------------------------------------------

void SVNDTokenHandler::RemoveOid(const std::string& oid) {
    // Without a data cache the method returns before DeleteOid, so neither store loses the OID.
    Poco::SharedPtr<SVNDOrnalCache> cache = QuietCache();
    if (cache.isNull()) {
        return;
    }
    // The kind has to be asked before DeleteOid takes the OID out of the token cache.
    const std::string resource = mTokenCache->IsVehicleOid(oid) ? RESOURCE_ACCESS_TOKENS : RESOURCE_USER_TOKENS;
    mTokenCache->DeleteOid(oid);
    XObject element(nullptr);
    if (!cache->GetXobject(SERVICE_TOKENMANAGEMENT, resource, {keys::KEY_NAME, oid}, element)) {
        SVNDLogWrapper::LogI(Line() << "RemoveOid: xObject not found");
        return;
    }
    // Read before the deletion, because the notification needs the UUID after the element has
    // gone.
    const std::string id = element.getUUID();
    if (!cache->deleteXObject(id)) {
        SVNDLogWrapper::LogI(Line() << "RemoveOid: failed to remove xObject for UUID: " << id);
        return;
    }
    if (mNotifier) {
        mNotifier->NotifyElementDelete(SERVICE_TOKENMANAGEMENT, resource, id);
    }
}

// Removes the user tokens from the token cache first, so they are gone there even if no data cache
// is found. Then it walks the user elements, deletes those of the given SSOID and leaves the
// others in place. An empty SSOID does nothing.
void SVNDTokenHandler::DeleteUserTokens(const std::string& ssoId) {
    if (ssoId.empty()) {
        return;
    }
    SVNDLogWrapper::LogD(Line() << "delete user tokens for SSOID: " << ssoId);
    mTokenCache->DeleteUserTokens();
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return;
    }
    SVNDOrnalCache::XObjectList elements;
    if (!cache->GetAllXobjects(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, elements) || elements.empty()) {
        return;
    }
    for (Poco::SharedPtr<XObject> element : elements) {
        if (values::Text(*element, keys::KEY_SSOID_LOWERCASE) != ssoId) {
            continue;
        }
        // Subscribers first learn why the token goes, then that the element goes.
        UpdateTokenError(RESOURCE_USER_TOKENS, values::Text(*element, keys::KEY_NAME),
                         "SSOID in request doesn't match current active user", static_cast<BackendStatusCode>(2));
        const std::string id = element->getUUID();
        // Subscribers hear of a removal only after it has succeeded. A failed one is logged, and
        // the loop goes on with the next element.
        if (cache->deleteXObject(id)) {
            if (mNotifier) {
                mNotifier->NotifyElementDelete(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, id);
            }
        } else {
            SVNDLogWrapper::LogI(Line() << "failed to remove xObject for UUID: " << id);
        }
        if (mStopped) {
            return;
        }
    }
}

// The data cache is looked up first, so without it the token cache is left as it was too. Only the
// elements of the access tokens resource are emptied here.
bool SVNDTokenHandler::ClearAllTokensInOrnalCache() {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    mTokenCache->ClearAllTokens();
    SVNDLogWrapper::LogD(Line() << "ClearAllTokensInOrnalCache");
    SVNDOrnalCache::XObjectList elements;
    // Status 1 ends successfully with nothing to write, 3 has elements to empty, and any other
    // status is a failure.
    switch (cache->GetAllXobjectsWithStatus(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, elements)) {
    case 1:
        return true;
    case 3:
        return UpdateOrnalCacheWithEmptyTokens(elements);
    default:
        return false;
    }
}

// Empties the tokens but keeps the elements. One JSON object serves for all of them, as each gets
// the same empty token and OK status. A failed update is logged and does not change the result;
// only a missing cache or a stop returns false.
bool SVNDTokenHandler::UpdateOrnalCacheWithEmptyTokens(const std::vector<Poco::SharedPtr<XObject>>& elements) {
    Poco::SharedPtr<SVNDOrnalCache> cache = QuietCache();
    if (cache.isNull()) {
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_TOKEN, std::string());
    SetErrorData(json, keys::VALUE_OK, std::string());
    for (Poco::SharedPtr<XObject> element : elements) {
        // Elements without a token are skipped, so they cause neither a write nor a notification,
        // and they keep their status and text.
        if (!values::Text(*element, keys::KEY_TOKEN).empty()) {
            const std::string id = element->getUUID();
            const OperationResult::Enum result =
                cache->updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, *element, json);
            if (result == OperationResult::ObjectUpdated) {
                // Notifies directly, without the subscription count that WriteXobject looks at
                // first.
                if (mNotifier) {
                    mNotifier->NotifyElementUpdate(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, id);
                }
            } else {
                SVNDLogWrapper::LogI(Line() << "OrnalCache update failed for UUID: " << id
                                            << " with result: " << static_cast<int>(result));
            }
        }
        // A stop gives false even after the last element, so true means that the loop ended
        // without one.
        if (mStopped) {
            return false;
        }
    }
    return true;
}

// --- reads -------------------------------------------------------------------

Poco::JSON::Object::Ptr SVNDTokenHandler::CopyDataToJsonObj(const XObject& element) {
    for (const std::string* name : {&keys::KEY_ID, &keys::KEY_URI, &keys::KEY_TOKEN, &keys::KEY_NAME}) {
        if (!values::Has(element, *name)) {
            return nullptr;
        }
    }
    // Key order, as the clients of this service have always received it.
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_ID, values::Text(element, keys::KEY_ID));
    json->set(keys::KEY_URI, values::Text(element, keys::KEY_URI));
    json->set(keys::KEY_NAME, values::Text(element, keys::KEY_NAME));
    json->set(keys::KEY_TOKEN, values::Text(element, keys::KEY_TOKEN));
    if (values::Has(element, keys::KEY_SSOID_LOWERCASE)) {
        json->set(keys::KEY_SSOID_LOWERCASE, values::Text(element, keys::KEY_SSOID_LOWERCASE));
    }
    return json;
}

// Builds the answer for one OID and also leaves the element with the caller, who needs it to
// compare the token or write it back. Null means no element, a missing member, or no scope for the
// OID.
Poco::JSON::Object::Ptr SVNDTokenHandler::TokenAnswer(const std::string& resource, const std::string& oid,
                                                      XObject& element, bool logScope) {
    if (!FindXobject(resource, keys::KEY_NAME, oid, element, "xObject does not exist")) {
        return nullptr;
    }
    Poco::JSON::Object::Ptr json = CopyDataToJsonObj(element);
    if (json.isNull()) {
        SVNDLogWrapper::LogI(Line() << "xObject mandatory data field missing");
        return nullptr;
    }
    const std::string scope = mTokenCache->GetScope(oid);
    if (scope.empty()) {
        return nullptr;
    }
    if (logScope) {
        SVNDLogWrapper::LogD(Line() << "found scope: " << scope);
    }
    // Replaces the token copied from the element with the one the token cache holds valid for the
    // scope and level. The element may still carry an old token, so it must not decide what is
    // handed out.
    json->set(keys::KEY_TOKEN, mTokenCache->GetValidToken(scope, LevelOfResource(resource)));
    return json;
}

Poco::JSON::Object::Ptr SVNDTokenHandler::ReadTokenData(const std::string& resource, const std::string& oid,
                                                        bool& syncNeeded) {
    XObject element(nullptr);
    return ReadTokenData(resource, oid, element, syncNeeded);
}

// Reads without writing and reports through syncNeeded whether the element lags behind. The flag
// is reset first, so it is false on each early return.
Poco::JSON::Object::Ptr SVNDTokenHandler::ReadTokenData(const std::string& resource, const std::string& oid,
                                                        XObject& element, bool& syncNeeded) {
    syncNeeded = false;
    Poco::JSON::Object::Ptr json = TokenAnswer(resource, oid, element, true);
    if (json.isNull()) {
        return nullptr;
    }
    const std::string token = json->getValue<std::string>(keys::KEY_TOKEN);
    // An empty token is handed out as it is and does not overwrite the one in the element.
    if (token.empty()) {
        return json;
    }
    // The other members came from the element itself: only the token can
    // differ. An element that carries it would be written unchanged, so the
    // write is left out and only its line stays.
    if (values::Text(element, keys::KEY_TOKEN) == token) {
        SVNDLogWrapper::LogI(Line() << "OrnalCache sync status code: "
                                    << static_cast<int>(OperationResult::ObjectUnchanged));
    } else {
        syncNeeded = true;
    }
    return json;
}

// The write that a caller of ReadTokenData makes up for when syncNeeded was true. It reads
// everything again instead of taking the earlier answer, since the token may have been replaced or
// cleared in between. The write is quiet, like the one in GetTokenData.
void SVNDTokenHandler::SyncTokenData(const std::string& resource, const std::string& oid) {
    XObject element(nullptr);
    Poco::JSON::Object::Ptr json = TokenAnswer(resource, oid, element, false);
    if (json.isNull() || json->getValue<std::string>(keys::KEY_TOKEN).empty()) {
        // Gone or cleared since the read: nothing handed out to keep.
        return;
    }
    SetTokenData(resource, json, element);
}

// Read and write-back in one call. Example: the token cache holds "new" and the element "old"; the
// answer carries "new", syncNeeded is true, and the element is rewritten with "new" before the
// return. Null if the read fails, in which case nothing is written.
Poco::JSON::Object::Ptr SVNDTokenHandler::GetTokenData(const std::string& resource, const std::string& oid) {
    XObject element(nullptr);
    bool syncNeeded = false;
    Poco::JSON::Object::Ptr json = ReadTokenData(resource, oid, element, syncNeeded);
    if (syncNeeded) {
        // The element carries the token that is handed out.
        SetTokenData(resource, json, element);
    }
    return json;
}

// Looks up by UUID and returns the token as the element holds it, without asking the token cache,
// unlike GetTokenData.
Poco::JSON::Object::Ptr SVNDTokenHandler::GetElementData(const std::string& resource, const std::string& uuid) {
    XObject element(nullptr);
    // The UUID is escaped before it goes into the log line, as it is in the other lines that print
    // one handed in by the caller.
    if (!FindXobject(resource, keys::KEY_ID, uuid, element, "Element not found: " + EscapeForLog(uuid))) {
        return nullptr;
    }
    Poco::JSON::Object::Ptr json = CopyDataToJsonObj(element);
    if (json.isNull()) {
        SVNDLogWrapper::LogI(Line() << "xObject data fields missing");
        return nullptr;
    }
    // A user token without its SSOID could not be tied to a user, so it is treated as not found.
    if (resource == RESOURCE_USER_TOKENS && values::Text(element, keys::KEY_SSOID_LOWERCASE).empty()) {
        SVNDLogWrapper::LogI(Line() << "SSOID not found for UUID: " << EscapeForLog(uuid));
        return nullptr;
    }
    return json;
}

// An empty result covers an unknown UUID, a missing data cache and an element without a name;
// callers cannot tell these apart, only the log can.
std::string SVNDTokenHandler::GetOidForUuid(const std::string& resource, const std::string& uuid) {
    XObject element(nullptr);
    if (!FindXobject(resource, keys::KEY_ID, uuid, element, "Element not found: " + EscapeForLog(uuid))) {
        return std::string();
    }
    const std::string oid = values::Text(element, keys::KEY_NAME);
    if (oid.empty()) {
        SVNDLogWrapper::LogI(Line() << "OID not found for UUID: " << EscapeForLog(uuid));
    }
    return oid;
}

}  // namespace sarvind
