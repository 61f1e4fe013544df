#ifndef SOCKS_ZEPH_SOCKSTLSALERTCLIENT_H
#define SOCKS_ZEPH_SOCKSTLSALERTCLIENT_H

#include "socks_zeph/SocksTlsAlertClientIf.h"

#include <memory>

namespace socks_zeph {

class SocksTlsAlertClientImpl;

// The client on the daemon's fixed socket path. Owns one listening thread
// (through its implementation), joined when the client is destroyed.
class SocksTlsAlertClient : public SocksTlsAlertClientIf {
public:
    static constexpr const char* kSocketDirectory = "/var/run/adaptive/lumo/solbrin-pald/socks-zeph";
    static constexpr const char* kSocketName = "/sockstlsalertifsocket";

    SocksTlsAlertClient();
    ~SocksTlsAlertClient() override;

    int StartListening(SocksTlsAlertClientCallbackIf* callback) override;
    void StopListening() override;

private:
    std::unique_ptr<SocksTlsAlertClientImpl> mImpl;
};

}  // namespace socks_zeph

#endif
