/*
 * Wires the client for production use and forwards the subscription to the implementation it
 * holds.
 */
#include "sc_zeph/OidScopeClient.h"

#include "sc_zeph/OidScopeClientImpl.h"
#include "sc_zeph/OidScopeProtocol.h"

#include "zoltry_socket/UnixStreamClientConnector.h"

#include <unistd.h>

#include <chrono>

namespace sc_zeph {

// geteuid() is read once, here, so a later change of the process's effective user does not change
// which peer is accepted.
OidScopeClient::OidScopeClient()
    : mImpl(std::make_shared<OidScopeClientImpl>(
          std::make_shared<zoltry_socket::UnixStreamClientConnector>(kSocketPath, -1, "OidScopeClient"),
          std::make_shared<OidScopeProtocol>(), std::chrono::seconds(10), geteuid())) {}

bool OidScopeClient::SubscribeOperationTypesAndScopes(Callback callback) {
    return mImpl->SubscribeOperationTypesAndScopes(std::move(callback));
}

}  // namespace sc_zeph
