/*
 * Decides whether a client may subscribe to a token element or to the refresh token metadata, and
 * passes token subscriptions on to the cache access. A decision is expressed by cancelling the
 * subscription in the payload; leaving it uncancelled accepts it, and SVNDSubscribeTrigger reads
 * that state straight afterwards. Token subscriptions go through enable, accepted and disable
 * calls on the cache access, while the refresh token side keeps no state.
 */
#include "sarvind/SVNDSubscribeHandler.h"

#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDServiceNames.h"

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "lumo_logging/LUMOLogging.h"

namespace sarvind {

using Ornal::Service::SubscriptionBadRequest;
using Ornal::Service::SubscriptionForbidden;
using Ornal::Service::SubscriptionNotFound;
using lumo_logging::LUMOLogging;

// Has to run before clients subscribe: without a cache access, token subscriptions are cancelled
// as forbidden.
void SVNDSubscribeHandler::SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess) {
    mCacheAccess = std::move(cacheAccess);
}

// Each path ends in at most one cancel. Resource and element are tested first, because the OID
// lookup needs both and the security check needs the OID.
void SVNDSubscribeHandler::CheckNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    LUMOLogging::LogDebug("SVNDSubscribeHandler::CheckNewSubscription");
    Ornal::Service::SubscriptionObject& subscription = payload.subscription;
    if (!mCacheAccess) {
        LUMOLogging::LogError("CacheAccessIf not set");
        subscription.cancel(SubscriptionForbidden, "");
        return;
    }
    const Ornal::Command::UrlPath& path = subscription.getUrlPath();
    const std::string& resource = path.getResource();
    if (resource != RESOURCE_ACCESS_TOKENS && resource != RESOURCE_USER_TOKENS) {
        subscription.cancel(SubscriptionNotFound, "");
        return;
    }
    const std::string& element = path.getElement();
    // An empty element would mean the whole collection, which is not offered to any client.
    if (element.empty()) {
        subscription.cancel(SubscriptionForbidden, "HTTP403 - Client is not authorized to subscribe to all tokens");
        return;
    }
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        subscription.cancel(SubscriptionForbidden, "");
        return;
    }
    const std::string oid = mCacheAccess->GetOidForUuid(resource, element);
    switch (authenticator->processSubSecurityCheck(payload, oid)) {
        case ALLOWED:
            // Enabled only after ALLOWED, so refused clients leave no trace in the cache. If
            // enabling fails, the subscription is cancelled as well.
            if (!mCacheAccess->EnableSubscription(resource, element)) {
                subscription.cancel(SubscriptionForbidden, "");
            }
            return;
        case NO_FQN:
            subscription.cancel(SubscriptionBadRequest, "HTTP400 - Bad Request");
            return;
        case EMPTY_OID:
            subscription.cancel(SubscriptionNotFound, "HTTP404 - Token with UUID " + element + " is not Found");
            return;
        default:
            subscription.cancel(SubscriptionForbidden, "HTTP403 - Client is not authorized to request token " + oid);
            return;
    }
}

// Counterpart of EnableSubscription. The trigger calls it for each removed subscription of the
// token service, not just for the last one of a path.
void SVNDSubscribeHandler::OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload const& payload) {
    LUMOLogging::LogDebug("SVNDSubscribeHandler::OnUnsubscribe");
    const Ornal::Command::UrlPath& path = payload.subscription.getUrlPath();
    if (mCacheAccess) {
        mCacheAccess->DisableSubscription(path.getResource(), path.getElement());
    }
}

// Repeats the resource and element tests of CheckNewSubscription and silently ignores anything
// else.
void SVNDSubscribeHandler::OnAccepted(const Ornal::Service::SubscriptionObject& subscription) {
    const Ornal::Command::UrlPath& path = subscription.getUrlPath();
    const std::string& resource = path.getResource();
    if (mCacheAccess && (resource == RESOURCE_ACCESS_TOKENS || resource == RESOURCE_USER_TOKENS) &&
        !path.getElement().empty()) {
        mCacheAccess->SubscriptionAccepted(resource, path.getElement());
    }
}

// Needs no cache access: the client is checked for the service as a whole, not for an OID.
void RefreshTokenMgmtSubHandler::CheckNewSubscription(Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    LUMOLogging::LogDebug("RefreshTokenMgmtSubHandler::CheckNewSubscription");
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = FindAuthenticator();
    if (!authenticator) {
        payload.subscription.cancel(SubscriptionForbidden, "");
        return;
    }
    RefuseUnlessAllowed(payload, authenticator->processRTMSubSecurityCheck(payload));
}

// Shared with the factory reset check of the trigger. ALLOWED leaves the payload untouched;
// EMPTY_OID ends as 403 here, whereas a token subscription turns it into 404.
void RefuseUnlessAllowed(Ornal::Service::SubscriptionSubscribingEventPayload& payload, SecurityCheckResult check) {
    if (check == NO_FQN) {
        payload.subscription.cancel(SubscriptionBadRequest, "HTTP400 - Bad Request");
    } else if (check != ALLOWED) {
        payload.subscription.cancel(SubscriptionForbidden, "HTTP403 - Client is not authorized to subscribe");
    }
}

// Nothing to undo, since accepting such a subscription records nothing here.
void RefreshTokenMgmtSubHandler::OnUnsubscribe(Ornal::Service::SubscriptionRemovedEventPayload const&) {
    LUMOLogging::LogDebug("RefreshTokenMgmtSubHandler::OnUnsubscribe");
}

}  // namespace sarvind
