#ifndef TRELK_SEC_GALDER_GALDER_H
#define TRELK_SEC_GALDER_GALDER_H

// Stand-in for the signed-container library: a payload with auxiliary data
// (time stamp, container id, a text and bytes), signed with a key of the
// crypto service and carrying the signer's certificate chain; decoding
// verifies the signature and the signer's chain up to a root certificate
// of the key manager's store. The container is ASCII text, so it travels
// in proto3 string fields. Every call may come from any thread.

#include "trelk/sec/crypto/crypto.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace sec {
namespace galder {

// 0 is success. Codes 4 to 6, 9 to 17, 20 and 21 come only from containers
// whose content is a trust store (AuxiliaryData::text kTrustStoreContent).
using GALDERResultCode = std::uint8_t;
constexpr GALDERResultCode kSuccess = 0;
constexpr GALDERResultCode kGeneralFailure = 1;        // a crypto object missing or failing
constexpr GALDERResultCode kMalformedContainer = 2;    // not a container of this format
constexpr GALDERResultCode kInvalidSignerCertificate = 3;
constexpr GALDERResultCode kEmptyTrustStore = 4;       // a trust store that is not a non-empty array
constexpr GALDERResultCode kInvalidCertificateText = 5;  // a certificate that is not a Base64 string
constexpr GALDERResultCode kInvalidCertificate = 6;    // a certificate that is not one DER X.509 certificate
constexpr GALDERResultCode kSigningFailed = 7;         // no signature made, or none in the container
constexpr GALDERResultCode kMalformedSignature = 8;    // not a DER ECDSA signature
constexpr GALDERResultCode kMissingContainerId = 9;
constexpr GALDERResultCode kPayloadNotJson = 10;
constexpr GALDERResultCode kInvalidTimestamp = 11;     // before the epoch
constexpr GALDERResultCode kEmptyPayload = 12;         // empty or white space only
constexpr GALDERResultCode kPayloadNotObject = 13;
constexpr GALDERResultCode kNoTrustStore = 14;
constexpr GALDERResultCode kInvalidTrustStoreId = 15;  // empty, over 100 octets, or a control character
constexpr GALDERResultCode kDuplicateTrustStoreId = 16;
constexpr GALDERResultCode kPayloadNotUtf8 = 17;
constexpr GALDERResultCode kInvalidSignature = 18;
constexpr GALDERResultCode kUntrustedSigner = 19;      // the signer's chain does not lead to the root
constexpr GALDERResultCode kTrailingData = 20;         // text after the payload's JSON value
constexpr GALDERResultCode kInvalidContainerId = 21;   // over 100 octets, or a control character

// The content type of a trust-store container, in AuxiliaryData::text. Its
// payload is a JSON object that maps each trust-store id to an array of
// certificates, each the URL-safe (or standard) Base64 of its DER form; the
// decoder checks it, and the time stamp and container id, once the
// signature has been verified.
constexpr char kTrustStoreContent[] = "truststore";

template <typename Object>
using GalderResult = crypto::common::ErrorOrObjectResult<GALDERResultCode, Object>;

enum class SignatureAlgorithmType : std::uint8_t {
    kEcdsaSha256 = 1,
};

struct AuxiliaryData {
    std::string text;  // the content type
    std::int64_t timestamp = 0;  // seconds since the epoch
    std::vector<std::uint8_t> data;
    std::string containerId;
};

namespace processors {

class IAuxiliaryDataStapledEncoder {
public:
    virtual ~IAuxiliaryDataStapledEncoder() = default;
    // The signed container around the payload and the auxiliary data.
    virtual GalderResult<std::string> encode(const std::vector<std::uint8_t>& payload, const AuxiliaryData& aux) = 0;
};

class IAuxiliaryDataStapledDecoder {
public:
    virtual ~IAuxiliaryDataStapledDecoder() = default;
    // The verified payload; aux receives the container's own data.
    virtual GalderResult<std::string> decode(const std::string& container, AuxiliaryData& aux) = 0;
};

}  // namespace processors

namespace factories {

class SignedContainerFactory {
public:
    // keyStore holds the signing keys and root certificates (the key
    // manager's store); trustStore is kept for the containers' owner.
    SignedContainerFactory(std::shared_ptr<crypto::ICryptoServiceProvider> provider,
                           std::shared_ptr<crypto::store::ICryptoStore> keyStore,
                           std::shared_ptr<crypto::store::ITrustStore> trustStore);

    // Signs with the key pair of keyId and staples its certificate chain.
    GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledEncoder>> CreateCertificateChainEncoder(
        SignatureAlgorithmType algorithm, std::shared_ptr<crypto::common::IKeyID> keyId, bool flag);
    // Verifies against the root certificate rootId of the key store.
    GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledDecoder>> CreateCertificateChainDecoder(
        std::shared_ptr<crypto::ICryptoServiceProvider> provider, std::shared_ptr<const crypto::common::ICertID> rootId,
        std::shared_ptr<const crypto::common::ICertID> intermediateId, bool flag);

private:
    std::shared_ptr<crypto::ICryptoServiceProvider> mProvider;
    std::shared_ptr<crypto::store::ICryptoStore> mKeyStore;
    std::shared_ptr<crypto::store::ITrustStore> mTrustStore;
};

}  // namespace factories

namespace testing {

enum class Operation { kCreateEncoder, kEncode, kCreateDecoder, kDecode };

// The next `count` calls of the operation fail with `code`; with code 0
// they succeed with an empty object (encoder, decoder) or text (container,
// payload). Not part of the platform interface.
void FailNext(Operation operation, unsigned count, GALDERResultCode code);
void Reset();

}  // namespace testing

}  // namespace galder
}  // namespace sec
}  // namespace trelk

#endif
