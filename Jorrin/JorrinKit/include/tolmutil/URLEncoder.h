#ifndef TOLMUTIL_URLENCODER_H
#define TOLMUTIL_URLENCODER_H

// Percent-encoding of the texts that go into query strings and property
// searches. Only the apostrophe, parentheses, asterisk, hyphen, full stop,
// digits, ASCII letters and underscore pass unchanged.

#include "tolmutil/TolmUtilExport.h"

#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT URLEncoder {
public:
    URLEncoder() = delete;
    static const std::string unsafeString;

    static std::string encode(const std::string& text);
    static bool isUnsafe(char c);
    // "%" and the byte in two upper-case hexadecimal digits.
    static std::string convert(char c);
};

}  // namespace tolmutil

#endif
