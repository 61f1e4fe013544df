#ifndef SARVIND_ELEMENTVALUES_H
#define SARVIND_ELEMENTVALUES_H

// Reading the attribute values of an element object of the data cache, as
// the served services' data classes need them: an attribute the element's
// definition lacks is told apart from one that holds no value.

#include "Ornal/DBData/XObject.h"

#include <Poco/Dynamic/Var.h>

#include <string>

namespace sarvind {
namespace element_values {

// The element's definition has the attribute.
inline bool Has(const Ornal::DBData::XObject& element, const std::string& name) {
    return !element.getValue(name).isNull();
}

// The attribute's value; empty when there is no attribute or no value.
inline Poco::Dynamic::Var Value(const Ornal::DBData::XObject& element, const std::string& name) {
    const Poco::SharedPtr<Ornal::DBData::AttributeValue> value = element.getValue(name);
    return value.isNull() ? Poco::Dynamic::Var() : value->getValue();
}

// The attribute's value as text; "" when there is no attribute or no value.
inline std::string Text(const Ornal::DBData::XObject& element, const std::string& name) {
    const Poco::Dynamic::Var value = Value(element, name);
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

}  // namespace element_values
}  // namespace sarvind

#endif
