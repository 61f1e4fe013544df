#ifndef SARVIND_BACKEND_TOKENFETCHERCONFIG_H
#define SARVIND_BACKEND_TOKENFETCHERCONFIG_H

#include <cstdint>
#include <string>

namespace sarvind {
namespace backend {

// The backend fetcher's settings, filled by the service core from its
// configuration file and passed by value to BackendRequestHandlerFsmIf::StartFsm.
struct TokenFetcherConfig {
    std::string socksOid;            // "backend-socks-oid": the backend token service
    std::string connectionStateTid;  // "connection-state-tid": whose state is followed
    // Renewal horizon (seconds): the expiry horizon plus the check period, so
    // that a token lives at least until the next check. A token that lives
    // no longer than that is renewed at half its lifetime instead, so every
    // token with a positive lifetime is accepted.
    std::int32_t tokenRenewalHorizon = 0;
    std::int32_t expiryCheckPeriodMs = 0;  // period of the expiry check
    std::uint16_t retryDelay = 0;          // ms before a new connection attempt
    std::uint16_t secondRetryDelay = 0;    // ms before a request is sent again; response time-out
    std::uint8_t retryCount = 0;           // connection attempts before giving up
    std::uint8_t secondRetryCount = 0;     // attempts per request before giving up
};

}  // namespace backend
}  // namespace sarvind

#endif
