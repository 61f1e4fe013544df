// Container text in: the framing parser, the signature's encoding check and
// the trust-store content checks (run here whether or not a signature
// holds) end with one of their codes and never crash; the payload checks
// also take the input as a payload of its own.

#include "../src/ContainerFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

namespace galder = trelk::sec::galder;

bool ContentCode(galder::GALDERResultCode code) {
    static const std::set<galder::GALDERResultCode> codes = {
        galder::kSuccess,           galder::kEmptyTrustStore,   galder::kInvalidCertificateText,
        galder::kInvalidCertificate, galder::kMissingContainerId, galder::kPayloadNotJson,
        galder::kInvalidTimestamp,  galder::kEmptyPayload,      galder::kPayloadNotObject,
        galder::kNoTrustStore,      galder::kInvalidTrustStoreId, galder::kDuplicateTrustStoreId,
        galder::kPayloadNotUtf8,    galder::kTrailingData,      galder::kInvalidContainerId};
    return codes.count(code) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    galder::format::Parsed parsed;
    const auto framing = galder::format::Parse(text, parsed);
    Check(framing == galder::kSuccess || framing == galder::kMalformedContainer);
    if (framing == galder::kSuccess) {
        const auto signature = galder::format::CheckSignatureEncoding(parsed.signature);
        Check(signature == galder::kSuccess || signature == galder::kSigningFailed ||
              signature == galder::kMalformedSignature);
        Check(ContentCode(galder::format::CheckTrustStoreContainer(parsed)));
    }
    const auto payload = galder::format::CheckTrustStorePayload(text);
    Check(ContentCode(payload) && payload != galder::kMissingContainerId && payload != galder::kInvalidTimestamp &&
          payload != galder::kInvalidContainerId);
    return 0;
}
