#ifndef TRELK_SERVICES_DIAGNOSTICINFO_DIAGNOSTICINFO_TESTING_H
#define TRELK_SERVICES_DIAGNOSTICINFO_DIAGNOSTICINFO_TESTING_H

// Test hook of the diagnostic-information stand-in. Not part of the
// platform interface.

#include "trelk/services/diagnosticinfo/diagnosticinfo_proxy.h"

#include <chrono>

namespace trelk {
namespace services {
namespace diagnosticinfo {
namespace testing {

// The record every new subscription receives while the fixed value is on.
datatypes::DT_identificationData_struct FixedRecord();
// Offers or withdraws the service; running searches hear of it.
void SetAvailable(bool available);
// Whether a new subscription gets the fixed record (default on).
void SetSendFixedOnSubscribe(bool on);
// One sample to every subscribed proxy.
void Publish(const datatypes::IdentificationData& sample);
// A notification without a new sample.
void NotifyWithoutSample();
// Subscribed proxies now.
int Subscribers();
// Waits until the binding thread has run everything queued so far.
bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Available, fixed value on, nothing queued.
void Reset();

}  // namespace testing
}  // namespace diagnosticinfo
}  // namespace services
}  // namespace trelk

#endif
