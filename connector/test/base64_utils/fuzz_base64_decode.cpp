// Decodes arbitrary text with every decoder and checks them against each
// other, against the validator and against a re-encoding; then encodes the
// input as data and decodes it back.

#include "base64_utils/Base64Utils.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using fuzz_support::Check;

using base64_utils::Base64Utils;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = Base64Utils::Base64Decode(text);
    const std::vector<uint8_t> decodedVector = Base64Utils::Base64DecodeToBinaryVector(text);
    Check(decoded == std::string(decodedVector.begin(), decodedVector.end()));
    Check(Base64Utils::Base64UrlDecode(text) == decoded);
    Check(Base64Utils::Base64UrlDecodeToBinaryVector(text) == decodedVector);
    Check(decoded.size() <= size * 3 / 4 + 2);

    // Decoded bytes encode to a text that decodes to them again.
    if (!decoded.empty()) {
        Check(Base64Utils::Base64Decode(Base64Utils::Base64Encode(decoded)) == decoded);
        Check(Base64Utils::Base64Decode(Base64Utils::Base64UrlEncode(decoded)) == decoded);
    }

    // Whatever passes validation decodes completely.
    if (Base64Utils::Base64Validate(text) && !text.empty()) {
        std::size_t characters = text.size();
        while (characters > 0 && text[characters - 1] == '=') {
            --characters;
        }
        Check(decoded.size() == characters * 3 / 4);
    }

    // The engine from any position never runs past the end.
    std::string out;
    const std::int64_t end = base64_utils::base64_decode(text, out, size / 2);
    Check(end == -1 || (end >= static_cast<std::int64_t>(size / 2) && end <= static_cast<std::int64_t>(size)) ||
          size == 0);

    // The input as data survives both encodings.
    const std::string standard = Base64Utils::Base64Encode(text);
    const std::string urlSafe = Base64Utils::Base64UrlEncode(text);
    Check(standard.size() == (size + 2) / 3 * 4);
    Check(Base64Utils::Base64Validate(standard) && Base64Utils::Base64Validate(urlSafe));
    Check(Base64Utils::Base64Decode(standard) == text);
    Check(Base64Utils::Base64Decode(urlSafe) == text);
    return 0;
}
