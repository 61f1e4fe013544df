#ifndef TOLM_TOLMEXCEPTION_H
#define TOLM_TOLMEXCEPTION_H

// The one exception type of the Tolm client. The message names the failed
// operation, the reason is "JSONException" or "unknown", and the cause's
// text (not the cause) is kept in the description. Never changes; what()
// may be called from any thread.

#include "tolm/JorrinExport.h"

#include <exception>
#include <string>

namespace tolm {

class JORRIN_EXPORT TolmException : public std::exception {
public:
    // cause may be null.
    TolmException(const std::string& message, const std::string& reason, const std::exception* cause);
    ~TolmException() override;
    // "TolmException: " reason " " message [" reason: " cause text] "\n"
    const char* what() const noexcept override;
    const std::string& getMessage() const { return m_message; }
    const std::string& getReason() const { return m_reason; }

private:
    std::string m_what;
    std::string m_message;
    std::string m_reason;
};

}  // namespace tolm

#endif
