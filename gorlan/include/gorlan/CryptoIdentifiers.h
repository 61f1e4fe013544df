#ifndef GORLAN_CRYPTOIDENTIFIERS_H
#define GORLAN_CRYPTOIDENTIFIERS_H

namespace gorlan {
namespace crypto_identifiers {

// The program's own trust store in the crypto service.
constexpr const char* kTrustStoreName = "GRLN";
// Where an installation keeps the new container's entries until they are
// in the trust store, and the old ones until the new ones are.
constexpr const char* kStagedTrustStoreName = "GRLN-staged";
constexpr const char* kPreviousTrustStoreName = "GRLN-previous";

namespace quarn {
// The root certificate in the key manager's store.
constexpr const char* RootCertificateId = "QUARN";
}  // namespace quarn

}  // namespace crypto_identifiers
}  // namespace gorlan

#endif
