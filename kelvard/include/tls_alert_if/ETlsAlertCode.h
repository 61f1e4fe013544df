#ifndef TLS_ALERT_IF_ETLSALERTCODE_H
#define TLS_ALERT_IF_ETLSALERTCODE_H

#include <cstdint>

namespace tls_alert_if {

// The alert code as the SOCKS proxy daemon reports it: one octet, numbered
// as the TLS alert descriptions. Any other octet value passes through too
// (the daemon uses 200 for a condition of its own).
enum class ETlsAlertCode : std::uint8_t {
    kCertificateRevoked = 44,
    kCertificateUnknown = 46,
    kUnknownCa = 48,
    kDecryptError = 51,
    kSocksZephSpecific = 200,
};

}  // namespace tls_alert_if

#endif
