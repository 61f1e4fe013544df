/*
 * Keeps a UUID as parsed value and as text, and changes both together.
 */
#include "Ornal/DBData/UUID.h"

#include <Poco/Exception.h>

#include <utility>

namespace Ornal {
namespace DBData {

UUID::UUID(const Poco::UUID& value) {
    assign(value);
}

UUID::UUID(const std::string& text) {
    if (!assign(text)) {
        throw Poco::SyntaxException("Invalid UUID string: " + text);
    }
}

bool UUID::assign(const Poco::UUID& value) {
    m_value = value;
    m_text = value.toString();
    return true;
}

// Empty text is valid and means the null UUID. Malformed text returns false and leaves the old
// value in place.
bool UUID::assign(const std::string& text) {
    if (text.empty()) {
        m_value = Poco::UUID::null();
        m_text.clear();
        return true;
    }
    Poco::UUID parsed;
    if (!parsed.tryParse(text)) {
        return false;
    }
    m_value = parsed;
    // Kept as given, so upper-case digits survive.
    m_text = text;
    return true;
}

void UUID::swap(UUID& other) {
    std::swap(m_value, other.m_value);
    m_text.swap(other.m_text);
}

}  // namespace DBData
}  // namespace Ornal
