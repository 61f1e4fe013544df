/*
 * Takes TLS alerts from a listening client, drops those whose code is not in the filter and passes
 * the others on in two ways: the latest is kept for CheckAlerts to fetch, and a callback, if one
 * is set, is told at once. The mutex guards the kept alert, while the callback pointer is loaded
 * and stored atomically. Listening lasts from the constructor to the destructor.
 */
#include "yelvo_common/TlsAlerts.h"

#include "lumo_logging/LUMOLogging.h"
#include "socks_zeph/SocksTlsAlertClient.h"

#include <algorithm>

namespace yelvo_common {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

TlsAlerts::TlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes) : TlsAlerts(std::move(codes), nullptr) {}

TlsAlerts::TlsAlerts(std::vector<tls_alert_if::ETlsAlertCode> codes, TlsAlertsCbIf* callback)
    : TlsAlerts(std::make_unique<socks_zeph::SocksTlsAlertClient>(), std::move(codes), callback) {}

TlsAlerts::TlsAlerts(std::unique_ptr<socks_zeph::SocksTlsAlertClientIf> client,
                     std::vector<tls_alert_if::ETlsAlertCode> codes, TlsAlertsCbIf* callback)
    : mClient(std::move(client)), mCallback(callback), mFilter(std::move(codes)) {
    for (const auto code : mFilter) {
        LUMOLogging::LogInfo(LUMOLogEntry("TlsAlerts: Setting Filter for ") << static_cast<unsigned int>(code));
    }
    // Comes last because alerts may arrive from here on, and the filter and callback must be in
    // place by then. A failure is just logged; the object is constructed all the same.
    if (mClient->StartListening(this) != 0) {
        LUMOLogging::LogError("TlsAlerts: Failed to connect to Socks-ZEPH!");
    } else {
        LUMOLogging::LogInfo("TlsAlerts: Connected to Socks-ZEPH!");
    }
}

TlsAlerts::~TlsAlerts() {
    // Also runs when StartListening failed, so the client has to accept that.
    mClient->StopListening();
}

void TlsAlerts::CallbackInit(TlsAlertsCbIf* callback) {
    mCallback.store(callback);
}

TlsAlertRecord TlsAlerts::CheckAlerts() {
    std::lock_guard<std::mutex> lock(mMutex);
    TlsAlertRecord record;
    // Fetching clears the flag, so an alert is reported once. Two alerts between two calls leave
    // just the later one.
    if (mAlertPending) {
        record.alertPending = true;
        record.code = mLastCode;
        record.operationId = mLastOperationId;
        mAlertPending = false;
    }
    return record;
}

void TlsAlerts::SocksTlsAlertOccured(std::string operationId, tls_alert_if::ETlsAlertCode code) {
    LUMOLogging::LogInfo(LUMOLogEntry("TlsAlerts: Received Alert: OperationId='")
                         << operationId << "', TlsAlertCode=" << (static_cast<unsigned int>(code) & 0xFFU));
    // An empty filter lets nothing through.
    if (std::find(mFilter.begin(), mFilter.end(), code) == mFilter.end()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLastCode = code;
        mLastOperationId = operationId;
        mAlertPending = true;
    }
    // Called after the lock is released, so the callback may itself call CheckAlerts without
    // blocking on mMutex. The pointer is loaded once, so CallbackInit(nullptr) cannot clear it
    // between test and call.
    if (TlsAlertsCbIf* callback = mCallback.load()) {
        callback->TlsAlertNotifyCb(operationId, code);
    }
}

void TlsAlerts::SocksTlsAlertError() {
    LUMOLogging::LogDebug("TlsAlerts: Socks-ZEPH Error, socks will start reconnecting");
}

}  // namespace yelvo_common
