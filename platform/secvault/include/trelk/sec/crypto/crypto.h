#ifndef TRELK_SEC_CRYPTO_CRYPTO_H
#define TRELK_SEC_CRYPTO_CRYPTO_H

// Stand-in for the crypto service library: initialisation, a provider, its
// trust-store manager and the trust stores' value blobs (slots 0 to 255).
//
// Blobs are kept below a directory so that they survive a restart, each
// encrypted and authenticated (AES-256/GCM, bound to its store and slot)
// under a key kept in a file of its own (mode 0600), and replaced atomically:
// a crash in the middle of a write leaves the old blob or the new one.
// Every call may come from any thread; the library serialises them.

#include "trelk/sec/crypto/common.h"

#include <cstdint>
#include <memory>
#include <string>

namespace trelk {
namespace sec {
namespace crypto {

namespace store {

// A named trust store: its value blobs, indexed 0 to 255.
class ITrustStore {
public:
    virtual ~ITrustStore() = default;

    virtual std::string getName() const = 0;
    // Replaces whatever the blob held by exactly these bytes.
    virtual common::CryptoResultCode storeValueBlob(std::uint8_t index, const common::ByteVector& bytes) = 0;
    // kNotFound for an absent blob; kIntegrityError for one that fails
    // authentication.
    virtual common::CryptoResult<common::ByteVector> readValueBlob(std::uint8_t index) = 0;
    // 0 for an absent blob.
    virtual common::CryptoResult<std::uint64_t> getValueBlobSize(std::uint8_t index) = 0;
    // The blob is absent afterwards (also when it was before).
    virtual common::CryptoResultCode deleteValueBlob(std::uint8_t index) = 0;
};

}  // namespace store

namespace operation {

class ITrustStoreManager {
public:
    virtual ~ITrustStoreManager() = default;

    // Creates the store, or opens it when it exists. Names are letters,
    // digits, '-' and '_' (at most 64).
    virtual common::CryptoResult<std::shared_ptr<store::ITrustStore>> createTrustStore(const std::string& name) = 0;
    // kNotFound when the store does not exist yet.
    virtual common::CryptoResult<std::shared_ptr<store::ITrustStore>> getTrustStore(const std::string& name) = 0;
};

}  // namespace operation

class ICryptoServiceProvider {
public:
    virtual ~ICryptoServiceProvider() = default;

    virtual common::CryptoResult<std::shared_ptr<operation::ITrustStoreManager>> createTrustStoreManager() = 0;
};

// Counted: each successful initCryptoLib needs its cleanupCryptoLib. Stores
// refuse their operations (kNotInitialized) while the count is 0.
common::CryptoResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib();
common::CryptoResultCode cleanupCryptoLib();
std::string getApiVersion();

}  // namespace crypto
}  // namespace sec
}  // namespace trelk

#endif
