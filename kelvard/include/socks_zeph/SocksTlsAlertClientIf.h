#ifndef SOCKS_ZEPH_SOCKSTLSALERTCLIENTIF_H
#define SOCKS_ZEPH_SOCKSTLSALERTCLIENTIF_H

#include "tls_alert_if/ETlsAlertCode.h"

#include <string>

namespace socks_zeph {

// Implemented by the programs' TLS-alert adapters. Both operations are
// called on the client's listening thread; neither may destroy the client.
class SocksTlsAlertClientCallbackIf {
public:
    virtual ~SocksTlsAlertClientCallbackIf() = default;
    virtual void SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) = 0;
    virtual void SocksTlsAlertError() = 0;
};

// Client of the SOCKS proxy daemon's TLS-alert socket. StartListening and
// StopListening run on the owner's thread.
class SocksTlsAlertClientIf {
public:
    static constexpr int kStarted = 0;
    static constexpr int kAlreadyListening = 2;

    virtual ~SocksTlsAlertClientIf() = default;
    // kStarted once the listening thread runs (whether or not the daemon is
    // reachable), kAlreadyListening when it already did.
    virtual int StartListening(SocksTlsAlertClientCallbackIf* callback) = 0;
    // No callback runs or starts after it returns; a blocking read ends.
    virtual void StopListening() = 0;
};

}  // namespace socks_zeph

#endif
