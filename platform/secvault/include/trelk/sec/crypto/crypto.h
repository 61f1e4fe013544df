#ifndef TRELK_SEC_CRYPTO_CRYPTO_H
#define TRELK_SEC_CRYPTO_CRYPTO_H

// Stand-in for the crypto service library: initialisation, a provider, its
// trust-store manager, the trust stores' value blobs (slots 0 to 255), key
// pairs (ECDSA P-256) with their certificates and CSRs, certificate entries,
// the key manager's read-only store ("QUARN" store), certificate handling
// and signatures.
//
// Everything is kept below a directory so that it survives a restart, each
// item encrypted and authenticated (AES-256/GCM, bound to its store, kind
// and id or slot) under a key kept in a file of its own (mode 0600), and
// replaced atomically: a crash in the middle of a write leaves the old item
// or the new one. Private keys never leave the library. Every call may come
// from any thread; the library serialises them.

#include "trelk/sec/crypto/common.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace sec {
namespace crypto {

namespace store {

// What every store offers: ids, and reading certificates and public keys.
// Ids are letters, digits, '-' and '_' (at most 64).
class ICryptoStore {
public:
    virtual ~ICryptoStore() = default;

    virtual std::string getName() const = 0;
    virtual common::CryptoResult<std::shared_ptr<common::IKeyID>> makeKeyId(const std::string& id) = 0;
    virtual common::CryptoResult<std::shared_ptr<const common::ICertID>> makeCertId(const std::string& id) = 0;
    // kNotFound when the entry is absent.
    virtual common::CryptoResult<common::ByteVector> loadCertificate(const common::ICertID& certId) = 0;
    // The chain stored with the key pair (PEM); kNotFound without one.
    virtual common::CryptoResult<common::ByteVector> loadCertificateForKeyPair(const common::IKeyID& keyId) = 0;
    // DER SubjectPublicKeyInfo of the key pair, or else of the certificate
    // entry of the same id; kNotFound without either.
    virtual common::CryptoResult<common::ByteVector> loadPublicKey(const common::IKeyID& keyId) = 0;
};

// The key manager's store: provisioned at the plant, read-only here.
class IQUARNStore : public ICryptoStore {};

// A named trust store: value blobs, indexed 0 to 255; key pairs; entries.
class ITrustStore : public ICryptoStore {
public:
    // Replaces whatever the blob held by exactly these bytes.
    virtual common::CryptoResultCode storeValueBlob(std::uint8_t index, const common::ByteVector& bytes) = 0;
    // kNotFound for an absent blob; kIntegrityError for one that fails
    // authentication.
    virtual common::CryptoResult<common::ByteVector> readValueBlob(std::uint8_t index) = 0;
    // 0 for an absent blob.
    virtual common::CryptoResult<std::uint64_t> getValueBlobSize(std::uint8_t index) = 0;
    // The blob is absent afterwards (also when it was before).
    virtual common::CryptoResultCode deleteValueBlob(std::uint8_t index) = 0;

    // true while no key pair is stored under the id.
    virtual common::CryptoResult<bool> isKeyIdFree(const common::IKeyID& keyId) = 0;
    // A new key pair in place of any there (and of its certificate). Key
    // type 2 is ECDSA P-256, the only one; others are kInvalidArgument.
    virtual common::CryptoResultCode generateKeyPair(const common::IKeyID& keyId, const std::uint8_t& keyType) = 0;
    // kNoSuchKeyPair when there is none.
    virtual common::CryptoResultCode deleteKeyPair(const common::IKeyID& keyId) = 0;
    // A PKCS#10 request (PEM, SHA-256) for the common name, signed by the
    // key pair. Option 0 is the only one.
    virtual common::CryptoResult<common::ByteVector> generateCsr(const std::string& commonName,
                                                                 const std::uint8_t& option,
                                                                 const common::IKeyID& keyId) = 0;
    // A PEM chain whose first certificate holds the key pair's public key
    // (else kVerificationFailed), kept with the key pair.
    virtual common::CryptoResultCode storeCertificateForKeyPair(const common::IKeyID& keyId,
                                                                const common::ByteVector& chain) = 0;
    // Key pair and certificate to a free id (else kKeyIdOccupied); the
    // source id is free afterwards. A failure leaves the source as it was.
    virtual common::CryptoResultCode moveKeyPair(const common::IKeyID& source, const common::IKeyID& destination) = 0;
    virtual common::CryptoResultCode storeCertificate(const common::ICertID& certId,
                                                      const common::ByteVector& certificate) = 0;
    // The entry is absent afterwards (kNotFound when it was before).
    virtual common::CryptoResultCode removeCertificate(const common::ICertID& certId) = 0;
};

}  // namespace store

namespace operation {

// Signs with a key pair's private key (inside the library) and verifies
// with its public key, or with the certificate entry of the key id.
// Algorithm 0: ECDSA with SHA-256, DER-encoded signatures.
class IDigitalSignature {
public:
    virtual ~IDigitalSignature() = default;
    virtual common::CryptoResult<common::ByteVector> sign(const common::ByteVector& content) = 0;
    // 0 when the signature fits; kVerificationFailed when not.
    virtual common::CryptoResultCode verify(const common::ByteVector& signature, const common::ByteVector& data) = 0;
};

// X.509 certificate operations on bytes (PEM or DER accepted).
class ICertificateHandler {
public:
    virtual ~ICertificateHandler() = default;
    // Each certificate of a PEM chain, in order, as PEM.
    virtual common::CryptoResult<std::vector<common::ByteVector>> splitCertificatesChain(
        const common::ByteVector& chain) = 0;
    // Option 0 is the only one.
    virtual common::CryptoResult<common::ByteVector> pemToDer(const common::ByteVector& pem,
                                                              const std::uint8_t& option) = 0;
    virtual common::CryptoResult<common::ByteVector> derToPem(const common::ByteVector& der, bool flag) = 0;
    // The subject's common name.
    virtual common::CryptoResult<std::string> getCertificateCommonName(const common::ByteVector& certificate) = 0;
    // 0 when the issuer's name and key sign the certificate.
    virtual common::CryptoResultCode verifyCertificate(const common::ByteVector& certificate,
                                                       const common::ByteVector& issuer) = 0;
    // Seconds since the epoch (UTC); years up to 9999.
    virtual common::CryptoResult<std::int64_t> getCertificateNotBeforeDate(const common::ByteVector& certificate) = 0;
    virtual common::CryptoResult<std::int64_t> getCertificateNotAfterDate(const common::ByteVector& certificate) = 0;
};

class ITrustStoreManager {
public:
    virtual ~ITrustStoreManager() = default;

    // Creates the store, or opens it when it exists. Names are letters,
    // digits, '-' and '_' (at most 64).
    virtual common::CryptoResult<std::shared_ptr<store::ITrustStore>> createTrustStore(const std::string& name) = 0;
    // kNotFound when the store does not exist yet.
    virtual common::CryptoResult<std::shared_ptr<store::ITrustStore>> getTrustStore(const std::string& name) = 0;
    virtual common::CryptoResult<std::shared_ptr<store::IQUARNStore>> lookupForQUARNStore() = 0;
};

}  // namespace operation

class ICryptoServiceProvider {
public:
    virtual ~ICryptoServiceProvider() = default;

    virtual common::CryptoResult<std::shared_ptr<operation::ITrustStoreManager>> createTrustStoreManager() = 0;
    virtual common::CryptoResult<std::shared_ptr<operation::ICertificateHandler>> createCertificateHandler() = 0;
    virtual common::CryptoResult<std::shared_ptr<operation::IDigitalSignature>> createDigitalSignature(
        const std::uint8_t& algorithm, const common::IKeyID& keyId) = 0;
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
