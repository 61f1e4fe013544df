#ifndef BASE64_UTILS_BASE64UTILS_H
#define BASE64_UTILS_BASE64UTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base64_utils {

// Standard padded Base64 of length bytes.
std::string base64_encode(const unsigned char* data, std::size_t length);

// Decodes from pos on into out, leniently: both alphabets (also mixed),
// white space skipped, padding optional; the scan stops at "=" or at the
// first byte outside the encoding. Returns the position after the last byte
// consumed, so that a caller can decode the next item from there, or -1
// when one Base64 character is left over after the last full group.
std::int64_t base64_decode(const std::string& text, std::string& out, unsigned long pos);

// Whether text has the shape of Base64: only characters of either alphabet,
// and either padded to a multiple of four with at most two "=", or unpadded
// with a length of 2 or 3 modulo 4. White space is not allowed.
bool base64_validate(const std::string& text);

// The Base64 codec of the system (RFC 4648). Encoders always pad with "=";
// the decoders are those of base64_decode and give an empty result when
// nothing could be decoded. Stateless: any thread may call it.
class Base64Utils {
public:
    Base64Utils() = delete;

    static std::string Base64Encode(const std::string& data);
    static std::string Base64EncodeFromBinaryVector(const std::vector<uint8_t>& data);
    static std::string Base64UrlEncode(const std::string& data);
    static std::string Base64UrlEncodeFromBinaryVector(const std::vector<uint8_t>& data);

    static std::string Base64Decode(const std::string& text);
    static std::int64_t Base64Decode(const std::string& text, std::string& out, unsigned long pos);
    static std::string Base64UrlDecode(const std::string& text);
    static std::vector<uint8_t> Base64DecodeToBinaryVector(const std::string& text);
    static std::vector<uint8_t> Base64UrlDecodeToBinaryVector(const std::string& text);

    static bool Base64Validate(const std::string& text);
};

}  // namespace base64_utils

#endif
