#ifndef ORNAL_DBDATA_UUID_H
#define ORNAL_DBDATA_UUID_H

// The UUID of a data-cache record: the parsed value together with the text
// it was given. The text is kept exactly as assigned (an upper-case text
// stays upper-case); a value assigned as Poco::UUID gets the canonical
// lower-case text. A default or empty-text UUID is the null value with an
// empty text. Plain value type.

#include <Poco/UUID.h>

#include <string>

namespace Ornal {
namespace DBData {

class UUID {
public:
    UUID() = default;
    UUID(const Poco::UUID& value);  // NOLINT: a Poco::UUID is a UUID
    // Poco::SyntaxException "Invalid UUID string: <text>" for a text that is
    // neither empty nor a UUID.
    UUID(const std::string& text);  // NOLINT

    // Always true.
    bool assign(const Poco::UUID& value);
    // An empty text gives the null value and true. Otherwise the text is
    // parsed (Poco::UUID::tryParse); false leaves value and text unchanged.
    bool assign(const std::string& text);

    operator const std::string&() const { return m_text; }
    const std::string& toString() const { return m_text; }
    operator const Poco::UUID&() const { return m_value; }
    const Poco::UUID& get() const { return m_value; }

    // The null value, whatever the text.
    bool isEmpty() const { return m_value == Poco::UUID::null(); }
    void swap(UUID& other);

private:
    Poco::UUID m_value;
    std::string m_text;
};

}  // namespace DBData
}  // namespace Ornal

#endif
