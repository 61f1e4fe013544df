/*
 * Forwards start and stop to an implementation built here over a Unix stream connector for the
 * alert socket's path.
 */
#include "socks_zeph/SocksTlsAlertClient.h"

#include "socks_zeph/SocksTlsAlertClientImpl.h"

#include "zoltry_socket/UnixStreamClientConnector.h"

#include <string>

namespace socks_zeph {

SocksTlsAlertClient::SocksTlsAlertClient()
    : mImpl(std::make_unique<SocksTlsAlertClientImpl>(std::make_shared<zoltry_socket::UnixStreamClientConnector>(
          std::string(kSocketDirectory) + kSocketName, -1, "SocksTlsAlertClient"))) {}

// Defined here because a unique_ptr can delete SocksTlsAlertClientImpl only where that type is
// complete.
SocksTlsAlertClient::~SocksTlsAlertClient() = default;

int SocksTlsAlertClient::StartListening(SocksTlsAlertClientCallbackIf* callback) {
    return mImpl->StartListening(callback);
}

void SocksTlsAlertClient::StopListening() {
    mImpl->StopListening();
}

}  // namespace socks_zeph
