#ifndef TOLMUTIL_JSONEXCEPTION_H
#define TOLMUTIL_JSONEXCEPTION_H

#include <exception>
#include <string>

#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// The one error of the JSON layer; its text is one of a few fixed texts
// ("Poco Json parser error", "Key not found", "Bad cast", ...).
class TOLMUTIL_EXPORT JsonException : public std::exception {
public:
    explicit JsonException(const std::string& message);
    ~JsonException() override;
    const char* what() const noexcept override;

private:
    std::string m_message;
};

}  // namespace tolmutil

#endif
