#include "Ornal/DBData/XObject.h"

#include <typeinfo>
#include <utility>

namespace Ornal {
namespace DBData {

namespace {

// A copy that shares nothing changeable with the original: an array value's
// list is copied rather than shared, since values change their lists in place.
Poco::Dynamic::Var independentCopy(const Poco::Dynamic::Var& value) {
    if (value.type() == typeid(AttributeValue::ListPtr)) {
        const AttributeValue::ListPtr& list = value.extract<AttributeValue::ListPtr>();
        if (!list.isNull()) {
            return AttributeValue::ListPtr(new AttributeValue::List(*list));
        }
    }
    return value;
}

}  // namespace

XObject::XObject(const Poco::SharedPtr<Element>& element) : m_element(element) {}

Poco::SharedPtr<AttributeValue> XObject::getValue(const std::string& name) const {
    for (const auto& value : m_values) {
        if (!value.isNull() && value->getName() == name) {
            return value;
        }
    }
    return Poco::SharedPtr<AttributeValue>();
}

void XObject::removeValue(const std::string& name) {
    for (auto& value : m_values) {
        if (!value.isNull() && value->getName() == name) {
            value->clear();
        }
    }
}

void XObject::swap(XObject& other) {
    std::swap(m_dbId, other.m_dbId);
    m_name.swap(other.m_name);
    m_id.swap(other.m_id);
    std::swap(m_element, other.m_element);
    m_values.swap(other.m_values);
}

void XObject::copyFrom(const XObject& other, bool deep) {
    m_dbId = other.m_dbId;
    m_name = other.m_name;
    m_id = other.m_id;
    m_element = other.m_element;
    // Built aside and swapped in, so that copying an object onto itself keeps
    // its values.
    ValueList values;
    values.reserve(other.m_values.size());
    for (const auto& value : other.m_values) {
        if (value.isNull()) {
            continue;
        }
        Poco::SharedPtr<AttributeValue> copied(new AttributeValue(m_dbId, value->getAttribute(), value->getDBID()));
        if (deep) {
            copied->setValue(independentCopy(value->getValue()), false);
        }
        values.push_back(copied);
    }
    m_values.swap(values);
}

}  // namespace DBData
}  // namespace Ornal
