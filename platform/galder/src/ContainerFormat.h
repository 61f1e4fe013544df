#ifndef TRELK_SEC_GALDER_CONTAINERFORMAT_H
#define TRELK_SEC_GALDER_CONTAINERFORMAT_H

// The container text, shared by the library and the signing tool:
//
//   GALDER-1
//   payload:<Base64>
//   timestamp:<decimal seconds>
//   id:<Base64>
//   text:<Base64>
//   data:<Base64>
//   signer:<Base64 of the signer's PEM chain, signer first>
//   signature:<Base64 of the ECDSA P-256/SHA-256 signature (DER) over every
//             octet before this line>
//
// Lines end with LF; nothing follows the last one.

#include "trelk/sec/galder/galder.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trelk {
namespace sec {
namespace galder {
namespace format {

struct Parsed {
    std::string payload;
    AuxiliaryData aux;
    std::string signerChain;
    std::string signedPart;
    std::vector<std::uint8_t> signature;
};

using Signer = std::function<bool(const std::string& signedPart, std::vector<std::uint8_t>& signature)>;

// Empty when sign fails.
std::string Compose(const std::string& payload, const AuxiliaryData& aux, const std::string& signerChain,
                    const Signer& sign);
GALDERResultCode Parse(const std::string& container, Parsed& parsed);
// The signature by the chain's first certificate, and the chain up to one
// of the root certificates (PEM or DER text), valid at the time.
GALDERResultCode Verify(const Parsed& parsed, const std::string& roots, std::chrono::system_clock::time_point now);
// kSigningFailed for no signature, kMalformedSignature for one that is not
// a DER ECDSA signature.
GALDERResultCode CheckSignatureEncoding(const std::vector<std::uint8_t>& signature);
// The content of a verified trust-store container: time stamp, id and
// payload. The payload's check alone is the second.
GALDERResultCode CheckTrustStoreContainer(const Parsed& parsed);
GALDERResultCode CheckTrustStorePayload(const std::string& payload);
// Verify, then the content's own checks: what the decoder and the tool's
// unwrap apply.
GALDERResultCode Open(const Parsed& parsed, const std::string& roots, std::chrono::system_clock::time_point now);

}  // namespace format
}  // namespace galder
}  // namespace sec
}  // namespace trelk

#endif
