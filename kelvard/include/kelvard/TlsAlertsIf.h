#ifndef KELVARD_TLSALERTSIF_H
#define KELVARD_TLSALERTSIF_H

#include "tls_alert_if/ETlsAlertCode.h"

#include <memory>
#include <string>

namespace kelvard {

// Implemented by the main state machine; called on the TLS-alert client's
// listening thread, so it only copies the alert into an asynchronous event.
class TlsAlertsCbIf {
public:
    virtual ~TlsAlertsCbIf() = default;
    virtual void TlsAlertNotifyCb(std::string operationId, tls_alert_if::ETlsAlertCode code) = 0;
};

// Watches the SOCKS proxy daemon's TLS alerts and passes on those that call
// for a certificate renewal. Start and Stop run on the dispatcher thread.
class TlsAlertsIf {
public:
    static std::shared_ptr<TlsAlertsIf> Create();

    virtual ~TlsAlertsIf() = default;
    virtual void Start(TlsAlertsCbIf* callback) = 0;
    virtual void Stop() = 0;
};

}  // namespace kelvard

#endif
