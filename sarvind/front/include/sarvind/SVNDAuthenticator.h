#ifndef SARVIND_SVNDAUTHENTICATOR_H
#define SARVIND_SVNDAUTHENTICATOR_H

// The authenticator of the served services. A client is named by its FQN:
// the software id that its connection declared ("X-SWID", kept by the web
// server's client connection manager), without the configured prefix. The
// declaration alone proves nothing, so an FQN is only taken when the
// platform's policy binds it to the user id that the kernel reports as the
// owner of the client's socket. "tokenmanagement" then asks the capability
// query whether that FQN may use the OID; "RefreshTokenManagement" admits
// the online client's FQN alone.
//
// A request is judged by the record of the connection that carried it,
// named by the connection manager's serial and never by addresses alone: a
// request that arrives after its connection ended, or after a later
// connection from the same address and port took the record, has no FQN.
// The record is read from the connection manager on the connection's first
// request and kept until the manager reports the connection closed or its
// record changed: the later requests of a kept-alive connection reuse it, a
// new connection (even from the same address and port) reads its own. The
// policy is asked on every request, since it may change while a connection
// stays open.
//
// Created once by the web-interface controller; any thread may call, and
// calls run side by side: the connection records, the kept copies and the
// capability query guard themselves.

#include "sarvind/SVNDAuthenticatorIf.h"

#include "Ornal/Net/ClientConnectionManager.h"

#include <memory>
#include <string>

namespace permwell_if {
class Permwell;
}  // namespace permwell_if

namespace sarvind {

class SVNDAuthenticator : public SVNDAuthenticatorIf {
public:
    struct AuthenticatorConfig {
        std::string fqnPrefix;
        std::string veskarOnlineFqn;
    };

    explicit SVNDAuthenticator(const AuthenticatorConfig& config);
    ~SVNDAuthenticator() override;

    SecurityCheckResult processSecurityCheck(const Ornal::Command::HttpRequest& request,
                                             const std::string& oid) override;
    SecurityCheckResult processSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload& payload,
                                                const std::string& oid) override;
    SecurityCheckResult processRTMSecurityCheck(const Ornal::Command::HttpRequest& request) override;
    SecurityCheckResult processRTMSubSecurityCheck(
        const Ornal::Service::SubscriptionSubscribingEventPayload& payload) override;

    // The checks behind the request operations, by the connection that
    // carried the request (ClientConnectionManager::connectionOf).
    SecurityCheckResult CheckTokenAccess(const Ornal::Net::ClientConnection& connection, const std::string& oid);
    // methodKnown: the request is a GET or a POST (a subscription always is).
    SecurityCheckResult CheckOnlineClient(const Ornal::Net::ClientConnection& connection, bool methodKnown = true);

    // The client's FQN when its connection declared one that is bound to the
    // socket's owner; empty otherwise.
    std::string getFqnFromRequest(const Ornal::Net::ClientConnection& connection) const;
    std::string removePrefix(const std::string& text) const;
    std::string changeToLowerCase(const std::string& text) const;
    bool authCheck(const std::string& fqn, const std::string& oid) const;

private:
    // NO_FQN when the connection declared none, NOT_ALLOWED when the
    // declared one is not bound to the socket's owner, else ALLOWED with fqn.
    SecurityCheckResult ResolveFqn(const Ornal::Net::ClientConnection& connection, std::string& fqn) const;

    class ConnectionRecords;

    std::shared_ptr<permwell_if::Permwell> mPermwell;
    // Shared with the connection managers it observes, which hold it weakly.
    const std::shared_ptr<ConnectionRecords> mRecords;
    const std::string mFqnPrefix;
    const std::string mVeskarOnlineFqn;
};

}  // namespace sarvind

#endif
