#ifndef SARVIND_SVNDAUTHENTICATORIF_H
#define SARVIND_SVNDAUTHENTICATORIF_H

// Who may use the served services: the request handlers ask the one
// authenticator of the process (found in the service locator under this
// type) before they hand out a token or refresh-token data. Any thread.

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <string>

namespace Ornal {
namespace Command {
class HttpRequest;
}  // namespace Command
namespace Service {
struct SubscriptionSubscribingEventPayload;
}  // namespace Service
}  // namespace Ornal

namespace sarvind {

enum SecurityCheckResult : std::uint8_t {
    ALLOWED = 0,
    NOT_ALLOWED = 1,
    NO_FQN = 2,
    EMPTY_OID = 3,
};

class SVNDAuthenticatorIf {
public:
    virtual ~SVNDAuthenticatorIf() = default;

    // A request on "tokenmanagement" for the OID.
    virtual SecurityCheckResult processSecurityCheck(const Ornal::Command::HttpRequest& request,
                                                     const std::string& oid) = 0;
    // A subscription on "tokenmanagement" for the OID.
    virtual SecurityCheckResult processSubSecurityCheck(const Ornal::Service::SubscriptionSubscribingEventPayload& payload,
                                                        const std::string& oid) = 0;
    // A request on "RefreshTokenManagement".
    virtual SecurityCheckResult processRTMSecurityCheck(const Ornal::Command::HttpRequest& request) = 0;
    // A subscription on "RefreshTokenManagement".
    virtual SecurityCheckResult processRTMSubSecurityCheck(
        const Ornal::Service::SubscriptionSubscribingEventPayload& payload) = 0;
};

// The authenticator registered in the service locator; logs
// "SVNDAuthenticatorIf service not found" and returns an empty pointer when
// there is none.
Poco::SharedPtr<SVNDAuthenticatorIf> FindAuthenticator();

}  // namespace sarvind

#endif
