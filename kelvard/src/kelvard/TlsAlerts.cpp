/*
 * Passes TLS alerts from the socket client on to one registered callback, dropping those whose
 * code is not in the filter list. Start hands the adapter itself to the client as listener, and
 * alerts then come in through SocksTlsAlertOccured. The callback is a raw pointer that is not
 * owned here, so its object must outlive the listening.
 */
#include "kelvard/TlsAlerts.h"

#include "socks_zeph/SocksTlsAlertClient.h"

#include "lumo_logging/LUMOLogging.h"

#include <algorithm>

namespace kelvard {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

LUMOLogEntry Entry(const char* text) {
    return LUMOLogEntry("TlsAlerts: ") << text;
}

}  // namespace

std::shared_ptr<socks_zeph::SocksTlsAlertClientIf> CreateSocksTlsAlertClient() {
    return std::make_shared<socks_zeph::SocksTlsAlertClient>();
}

const std::vector<tls_alert_if::ETlsAlertCode>& TlsAlertFilter() {
    // Built once, on the first call, so the returned reference stays valid for later callers on
    // either thread.
    static const std::vector<tls_alert_if::ETlsAlertCode> filter = {
        tls_alert_if::ETlsAlertCode::kCertificateRevoked, tls_alert_if::ETlsAlertCode::kSocksZephSpecific,
        tls_alert_if::ETlsAlertCode::kDecryptError};
    return filter;
}

std::shared_ptr<TlsAlertsIf> TlsAlertsIf::Create() {
    return std::make_shared<TlsAlerts>();
}

TlsAlerts::TlsAlerts() : TlsAlerts(CreateSocksTlsAlertClient()) {}

TlsAlerts::TlsAlerts(std::shared_ptr<socks_zeph::SocksTlsAlertClientIf> client) : mClient(std::move(client)) {}

TlsAlerts::~TlsAlerts() {
    mClient->StopListening();
}

void TlsAlerts::Start(TlsAlertsCbIf* callback) {
    // Set before listening starts, since an alert may arrive before StartListening has returned.
    mCallback.store(callback);
    // This loop only logs the codes; the client is not given the list, and the filter is applied
    // to each alert as it arrives.
    for (const auto code : TlsAlertFilter()) {
        LUMOLogging::LogDebug(Entry("Setting Filter for ") << static_cast<unsigned int>(code));
    }
    if (mClient->StartListening(this) != socks_zeph::SocksTlsAlertClientIf::kStarted) {
        LUMOLogging::LogError(Entry("Failed to connect to Socks-ZEPH!"));
    } else {
        LUMOLogging::LogInfo(Entry("Connected to Socks-ZEPH!"));
    }
}

void TlsAlerts::Stop() {
    // Reverse order of Start: the callback is cleared only after the client was told to stop.
    mClient->StopListening();
    mCallback.store(nullptr);
}

void TlsAlerts::SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) {
    LUMOLogging::LogInfo(Entry("Received Alert: OperationId='") << operationId << "', TlsAlertCode="
                                                                << static_cast<unsigned int>(code));
    const auto& filter = TlsAlertFilter();
    if (std::find(filter.begin(), filter.end(), code) == filter.end()) {
        LUMOLogging::LogDebug(Entry("TLS alert ignored"));
        return;
    }
    // Loaded once, so the pointer tested is the pointer called even if Stop clears the member in
    // between.
    TlsAlertsCbIf* callback = mCallback.load();
    if (callback == nullptr) {
        LUMOLogging::LogWarning(Entry("Callback not set, TLS Alert is ignored"));
        return;
    }
    LUMOLogging::LogDebug(Entry("TLS alert accepted"));
    callback->TlsAlertNotifyCb(std::move(operationId), code);
}

void TlsAlerts::SocksTlsAlertError() {
    LUMOLogging::LogDebug(Entry("Socks-ZEPH Error, socks will start reconnecting"));
}

}  // namespace kelvard
