#ifndef KELVARD_TLSALERTS_H
#define KELVARD_TLSALERTS_H

#include "kelvard/TlsAlertsIf.h"
#include "socks_zeph/SocksTlsAlertClientIf.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kelvard {

// A new TLS-alert client on the daemon's socket.
std::shared_ptr<socks_zeph::SocksTlsAlertClientIf> CreateSocksTlsAlertClient();

// The alert codes that call for a renewal: certificate revoked, the
// daemon's own 200, decrypt error.
const std::vector<tls_alert_if::ETlsAlertCode>& TlsAlertFilter();

// The adapter between the TLS-alert client and the main state machine. The
// callback pointer is the only member the client's thread reads.
class TlsAlerts : public TlsAlertsIf, public socks_zeph::SocksTlsAlertClientCallbackIf {
public:
    TlsAlerts();
    // Over a given client (tests: one on another socket).
    explicit TlsAlerts(std::shared_ptr<socks_zeph::SocksTlsAlertClientIf> client);
    // Stops the client first: its thread must not call an adapter that is
    // half gone.
    ~TlsAlerts() override;

    void Start(TlsAlertsCbIf* callback) override;
    void Stop() override;
    void SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) override;
    void SocksTlsAlertError() override;

private:
    std::shared_ptr<socks_zeph::SocksTlsAlertClientIf> mClient;
    std::atomic<TlsAlertsCbIf*> mCallback{nullptr};
};

}  // namespace kelvard

#endif
