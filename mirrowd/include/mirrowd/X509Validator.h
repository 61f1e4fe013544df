#ifndef MIRROWD_X509VALIDATOR_H
#define MIRROWD_X509VALIDATOR_H

#include <chrono>
#include <string>

namespace mirrowd {
namespace x509_validator {

// Logs whether the X.509 library at run time is the one built against.
void VersionCheck();

// true when the certificate (DER or PEM) stays valid for at least another
// 365 days after now; false when it has expired, expires sooner or cannot
// be read. Validity ends past the clock's range (year 9999) count as far
// in the future.
bool IsCertificateValid(const std::string& certificate, std::chrono::system_clock::time_point now);

// "%Y/%m/%d %H:%M:%S UTC" of the whole seconds; empty when not representable.
std::string TimePointToString(std::chrono::system_clock::time_point time);

}  // namespace x509_validator
}  // namespace mirrowd

#endif
