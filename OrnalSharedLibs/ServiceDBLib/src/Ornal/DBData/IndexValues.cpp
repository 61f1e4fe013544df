#include "Ornal/DBData/IndexValues.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <typeinfo>

namespace Ornal {
namespace DBData {
namespace Index {

namespace {

using Poco::Dynamic::Var;

// Whether Poco can write the value as text, decided by type where the type
// tells (the stored forms of this model), by trying otherwise.
bool hasTextForm(const Var& value) {
    const std::type_info& type = value.type();
    if (type == typeid(std::string) || value.isNumeric()) {
        return true;
    }
    if (type == typeid(Poco::URI) || type == typeid(Poco::SharedPtr<XObject>) ||
        type == typeid(AttributeValue::ListPtr)) {
        return false;
    }
    try {
        value.convert<std::string>();
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

template <class P>
bool pointeeLess(const Var& a, const Var& b) {
    return std::less<const void*>()(a.extract<P>().get(), b.extract<P>().get());
}

// The order of values whose text forms could not be compared: values with a
// text form first, then by type, then by what identifies a value of that
// type. A strict weak order, so a map stays sound whatever it holds.
bool fallbackLess(const Var& a, const Var& b) {
    const bool aText = hasTextForm(a);
    const bool bText = hasTextForm(b);
    if (aText != bText) {
        return aText;
    }
    if (aText) {
        return false;
    }
    const int byType = std::strcmp(a.type().name(), b.type().name());
    if (byType != 0) {
        return byType < 0;
    }
    if (a.type() == typeid(Poco::URI)) {
        return a.extract<Poco::URI>().toString() < b.extract<Poco::URI>().toString();
    }
    if (a.type() == typeid(Poco::SharedPtr<XObject>)) {
        return pointeeLess<Poco::SharedPtr<XObject>>(a, b);
    }
    if (a.type() == typeid(AttributeValue::ListPtr)) {
        return pointeeLess<AttributeValue::ListPtr>(a, b);
    }
    return false;
}

}  // namespace

// Two texts compare as Poco::Dynamic::Var would compare them, without the
// copies its text conversion makes on every comparison.
bool bothTexts(const Var& a, const Var& b) {
    return a.type() == typeid(std::string) && b.type() == typeid(std::string);
}

bool keyLess(const Var& a, const Var& b) {
    if (a.isEmpty() || b.isEmpty()) {
        return false;  // as Poco::Dynamic::Var orders them
    }
    if (bothTexts(a, b)) {
        return a.extract<std::string>() < b.extract<std::string>();
    }
    if (hasTextForm(a) && hasTextForm(b)) {
        try {
            return a < b;
        } catch (const Poco::Exception&) {
            // A text form that could not be made after all: order as below.
        }
    }
    return fallbackLess(a, b);
}

bool keyEqual(const Var& a, const Var& b) {
    if (bothTexts(a, b)) {
        return a.extract<std::string>() == b.extract<std::string>();
    }
    if (a.isEmpty() || b.isEmpty() || (hasTextForm(a) && hasTextForm(b))) {
        try {
            return a == b;
        } catch (const Poco::Exception&) {
            // As below.
        }
    }
    return !fallbackLess(a, b) && !fallbackLess(b, a);
}

bool IndexEntry::operator<(const IndexEntry& other) const {
    if (m_objectId != other.m_objectId) {
        return m_objectId < other.m_objectId;
    }
    return m_valueId < other.m_valueId;
}

bool IndexEntry::operator==(const IndexEntry& other) const {
    return m_objectId == other.m_objectId && m_valueId == other.m_valueId;
}

bool SimpleValue::operator<(const SimpleValue& other) const {
    if (other.m_value.isEmpty()) {
        return !m_value.isEmpty();
    }
    if (m_value.isEmpty()) {
        return false;
    }
    return keyLess(m_value, other.m_value);
}

bool SimpleValue::operator==(const SimpleValue& other) const {
    return keyEqual(m_value, other.m_value);
}

bool SimpleValue::match(const Poco::Dynamic::Var& value) const {
    return keyEqual(m_value, value);
}

bool SimpleValue::match(const Poco::RegularExpression& expression) const {
    if (!m_text) {
        if (m_textError) {
            throw Poco::RuntimeException(*m_textError);
        }
        try {
            Var text(m_value);
            Attribute::convertToString(text);
            m_text = text.isEmpty() ? std::string() : text.extract<std::string>();
        } catch (const Poco::Exception& e) {
            // Converted once: later searches fail without converting (and
            // logging) again.
            m_textError = e.message();
            throw;
        }
    }
    return expression.match(*m_text, 0);
}

ArrayValue::ArrayValue(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        ORNAL_LOG_TRACE("Initialise ArrayValue with empty value");
        return;
    }
    const AttributeValue::ListPtr& list = value.extract<AttributeValue::ListPtr>();
    if (list.isNull()) {
        ORNAL_LOG_TRACE("Initialise ArrayValue with empty value");
        return;
    }
    m_values.reserve(list->size());
    for (const Var& element : *list) {
        m_values.emplace_back(element);
    }
}

bool ArrayValue::operator<(const ArrayValue& other) const {
    return std::lexicographical_compare(m_values.begin(), m_values.end(), other.m_values.begin(),
                                        other.m_values.end());
}

}  // namespace Index
}  // namespace DBData
}  // namespace Ornal
