#ifndef TOLMUTIL_BASE64DECODER_H
#define TOLMUTIL_BASE64DECODER_H

// Decoding of a Base64 text (standard alphabet) into a caller's buffer of
// fixed size.

#include "tolmutil/TolmUtilExport.h"

#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT Base64Decoder {
public:
    Base64Decoder() = delete;
    // Zeroes the length bytes of buffer, then stores up to length decoded
    // bytes; returns how many were stored. Decoding stops at the end of the
    // text or at the first error; what came before an error is kept.
    static unsigned long decodeBase64(const std::string& text, unsigned char* buffer, unsigned long length);
};

}  // namespace tolmutil

#endif
