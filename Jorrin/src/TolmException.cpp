/*
 * Formats the complete message in the constructor, so what() only returns stored text. The cause
 * is read there and its pointer is not kept.
 */
#include "tolm/TolmException.h"

#include <sstream>

namespace tolm {

TolmException::TolmException(const std::string& message, const std::string& reason, const std::exception* cause)
    : m_message(message), m_reason(reason) {
    std::ostringstream out;
    // Reason "unknown", message "read failed" and cause "timeout" give "TolmException: unknown
    // read failed reason: timeout" and a newline.
    out << "TolmException: " << reason << " " << message;
    if (cause != nullptr) {
        out << " reason: " << cause->what();
    }
    out << "\n";
    m_what = out.str();
}

TolmException::~TolmException() = default;

const char* TolmException::what() const noexcept { return m_what.c_str(); }

}  // namespace tolm
