#ifndef YELVO_COMMON_TLSALERTSIF_H
#define YELVO_COMMON_TLSALERTSIF_H

// TLS alerts of the SOCKS proxy daemon that pass a filter of codes, for a
// program's main state machine. Listening runs from construction to
// destruction. CallbackInit, CheckAlerts and the destructor run on the
// dispatcher thread; the callback is called on the client's listening
// thread.

#include "tls_alert_if/ETlsAlertCode.h"

#include <string>

namespace yelvo_common {

class TlsAlertsCbIf {
public:
    virtual ~TlsAlertsCbIf() = default;
    virtual void TlsAlertNotifyCb(std::string operationId, tls_alert_if::ETlsAlertCode code) = 0;
};

struct TlsAlertRecord {
    bool alertPending = false;
    tls_alert_if::ETlsAlertCode code = static_cast<tls_alert_if::ETlsAlertCode>(0);
    std::string operationId;
};

class TlsAlertsIf {
public:
    virtual ~TlsAlertsIf() = default;
    virtual void CallbackInit(TlsAlertsCbIf* callback) = 0;
    // The last accepted alert not fetched yet; pending false (code 0, no
    // id) when there is none.
    virtual TlsAlertRecord CheckAlerts() = 0;
};

}  // namespace yelvo_common

#endif
