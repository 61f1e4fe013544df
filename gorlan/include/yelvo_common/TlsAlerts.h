#ifndef YELVO_COMMON_TLSALERTS_H
#define YELVO_COMMON_TLSALERTS_H

#include "socks_zeph/SocksTlsAlertClientIf.h"
#include "yelvo_common/TlsAlertsIf.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace yelvo_common {

class TlsAlerts : public TlsAlertsIf, public socks_zeph::SocksTlsAlertClientCallbackIf {
public:
    explicit TlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes);
    TlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes, TlsAlertsCbIf* callback);
    // Over a given client (tests: one on another socket).
    TlsAlerts(std::unique_ptr<socks_zeph::SocksTlsAlertClientIf> client, std::vector<tls_alert_if::ETlsAlertCode> codes,
              TlsAlertsCbIf* callback);
    // Stops the client first: its thread must not call an adapter that is
    // half gone.
    ~TlsAlerts() override;

    void CallbackInit(TlsAlertsCbIf* callback) override;
    TlsAlertRecord CheckAlerts() override;
    void SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) override;
    void SocksTlsAlertError() override;

private:
    std::unique_ptr<socks_zeph::SocksTlsAlertClientIf> mClient;
    std::atomic<TlsAlertsCbIf*> mCallback{nullptr};
    std::vector<tls_alert_if::ETlsAlertCode> mFilter;
    // Guards the last alert, so that CheckAlerts returns code and id of one
    // alert. Leaf lock; the callback is called without it.
    std::mutex mMutex;
    bool mAlertPending = false;
    tls_alert_if::ETlsAlertCode mLastCode = static_cast<tls_alert_if::ETlsAlertCode>(0);
    std::string mLastOperationId;
};

}  // namespace yelvo_common

#endif
