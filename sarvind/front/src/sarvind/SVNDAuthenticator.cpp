#include "sarvind/SVNDAuthenticator.h"

#include "sarvind/SVNDLogWrapper.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LogEscape.h"
#include "permwell_if/Permwell.h"

#include <Poco/Exception.h>

#include <cctype>

namespace sarvind {

using lumo_logging::EscapeForLog;

Poco::SharedPtr<SVNDAuthenticatorIf> FindAuthenticator() {
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = ApplicationServices::getService<SVNDAuthenticatorIf>();
    if (!authenticator) {
        SVNDLogWrapper::LogE("SVNDAuthenticatorIf service not found");
    }
    return authenticator;
}

SVNDAuthenticator::SVNDAuthenticator(const AuthenticatorConfig& config)
    : mPermwell(std::make_shared<permwell_if::Permwell>()),
      mFqnPrefix(config.fqnPrefix),
      mVeskarOnlineFqn(config.veskarOnlineFqn) {}

SVNDAuthenticator::~SVNDAuthenticator() = default;

std::string SVNDAuthenticator::changeToLowerCase(const std::string& text) const {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

std::string SVNDAuthenticator::removePrefix(const std::string& text) const {
    if (text.size() < mFqnPrefix.size() ||
        changeToLowerCase(text.substr(0, mFqnPrefix.size())) != changeToLowerCase(mFqnPrefix)) {
        return text;
    }
    std::string rest = text.substr(mFqnPrefix.size());
    // One separator dot after the prefix goes with it, whether the prefix was
    // configured with its own dot or without.
    if (!rest.empty() && rest.front() == '.') {
        rest.erase(0, 1);
    }
    return rest;
}

SecurityCheckResult SVNDAuthenticator::ResolveFqn(const Poco::Net::SocketAddress& address,
                                                  const Poco::Net::SocketAddress& local, std::string& fqn) const {
    fqn.clear();
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients =
        ApplicationServices::getService<Ornal::Net::ClientConnectionManager>();
    if (!clients) {
        SVNDLogWrapper::LogE("ClientConnectionManager service not found");
        return NO_FQN;
    }
    Ornal::Net::ClientConnectionInformation info;
    bool known = false;
    try {
        known = local == Poco::Net::SocketAddress() ? clients->getClientInfo(address, info)
                                                    : clients->getClientInfo(address, local, info);
    } catch (const Poco::Exception& e) {
        // The host could not tell the client's type; the record itself is
        // what counts here, so an unknown connection is all this means.
        SVNDLogWrapper::LogE("Authenticator: client data request failed: " + e.displayText());
    }
    if (!known) {
        SVNDLogWrapper::LogI("Authenticator: Connection info not found for " + address.toString());
        return NO_FQN;
    }
    // The served services are for processes on this machine only.
    if (info.clientType != ORNAL_CLIENT_INTERNAL) {
        SVNDLogWrapper::LogI("Authenticator: connection " + address.toString() + " is no internal client");
        return NOT_ALLOWED;
    }
    if (info.swid.empty()) {
        SVNDLogWrapper::LogI("Authenticator: FQN empty for connection " + address.toString());
        return NO_FQN;
    }
    const std::string declared = removePrefix(info.swid);
    if (declared.empty()) {
        SVNDLogWrapper::LogI("Authenticator: FQN empty for connection " + address.toString());
        return NO_FQN;
    }
    // Any local process can send any "X-SWID"; only the owner of the socket
    // is attested by the kernel.
    if (!info.peerIdentified || !mPermwell->IsBoundToUser(declared, info.peerUid)) {
        SVNDLogWrapper::LogI("Authenticator: FQN " + EscapeForLog(declared) +
                             " is not bound to the owner of connection " + address.toString());
        return NOT_ALLOWED;
    }
    fqn = declared;
    return ALLOWED;
}

std::string SVNDAuthenticator::getFqnFromRequest(const Poco::Net::SocketAddress& address) const {
    std::string fqn;
    ResolveFqn(address, Poco::Net::SocketAddress(), fqn);
    return fqn;
}

bool SVNDAuthenticator::authCheck(const std::string& fqn, const std::string& oid) const {
    SVNDLogWrapper::LogD("Authenticator: FQN: " + EscapeForLog(fqn) + ", OID: " + EscapeForLog(oid));
    const permwell_if::QueryAction action{fqn, "Falk", oid, "", "outgoing"};
    if (mPermwell->CheckAction(action)) {
        SVNDLogWrapper::LogD("Authenticator: auth check passed");
        return true;
    }
    SVNDLogWrapper::LogI("Authenticator: requested action not allowed");
    return false;
}

SecurityCheckResult SVNDAuthenticator::CheckTokenAccess(const Poco::Net::SocketAddress& peer, const std::string& oid,
                                                        const Poco::Net::SocketAddress& local) {
    std::string fqn;
    const SecurityCheckResult identity = ResolveFqn(peer, local, fqn);
    if (identity != ALLOWED) {
        return identity;
    }
    if (oid.empty()) {
        lumo_logging::LUMOLogging::LogVerbose("Authenticator: empty OID");
        return EMPTY_OID;
    }
    return authCheck(fqn, oid) ? ALLOWED : NOT_ALLOWED;
}

SecurityCheckResult SVNDAuthenticator::CheckOnlineClient(const Poco::Net::SocketAddress& peer, bool methodKnown,
                                                         const Poco::Net::SocketAddress& local) {
    std::string fqn;
    const SecurityCheckResult identity = ResolveFqn(peer, local, fqn);
    if (identity != ALLOWED) {
        return identity;
    }
    SVNDLogWrapper::LogD("Authenticator: FQN: " + EscapeForLog(fqn));
    if (!methodKnown) {
        SVNDLogWrapper::LogI("Authenticator: Request type unknown");
    } else if (fqn == mVeskarOnlineFqn) {
        SVNDLogWrapper::LogD("Authenticator: auth check passed");
        return ALLOWED;
    }
    SVNDLogWrapper::LogI("Authenticator: requested action not allowed");
    return NOT_ALLOWED;
}

SecurityCheckResult SVNDAuthenticator::processSecurityCheck(const Ornal::Command::HttpRequest& request,
                                                            const std::string& oid) {
    return CheckTokenAccess(request.getHttpRequest().clientAddress(), oid, request.getHttpRequest().serverAddress());
}

SecurityCheckResult SVNDAuthenticator::processRTMSecurityCheck(const Ornal::Command::HttpRequest& request) {
    const Ornal::Command::HttpRequest::RequestType type = request.getType();
    return CheckOnlineClient(request.getHttpRequest().clientAddress(),
                             type == Ornal::Command::HttpRequest::REQUEST_GET ||
                                 type == Ornal::Command::HttpRequest::REQUEST_POST,
                             request.getHttpRequest().serverAddress());
}

SecurityCheckResult SVNDAuthenticator::processSubSecurityCheck(
    const Ornal::Service::SubscriptionSubscribingEventPayload& payload, const std::string& oid) {
    return CheckTokenAccess(payload.subscription.getPeerAddress(), oid, payload.subscription.getLocalAddress());
}

SecurityCheckResult SVNDAuthenticator::processRTMSubSecurityCheck(
    const Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    return CheckOnlineClient(payload.subscription.getPeerAddress(), true, payload.subscription.getLocalAddress());
}

}  // namespace sarvind
