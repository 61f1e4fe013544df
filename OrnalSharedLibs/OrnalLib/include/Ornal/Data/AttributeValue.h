#ifndef ORNAL_DATA_ATTRIBUTEVALUE_H
#define ORNAL_DATA_ATTRIBUTEVALUE_H

// The typed values of the generic data model: integers, unsigned integers,
// numbers, booleans, texts, URIs, UUIDs and arrays of each. Object values
// and arrays of them are in AttributeValueObject.h.
//
// Every class holds its native value by value; two values are of the same
// class exactly when their type() is equal. setValue copies only between
// values of the same class, compare orders values of the same class natively
// and all other pairs by their generic forms.

#include "Ornal/Data/AttributeValueBase.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Ornal {
namespace Data {

namespace Util {

// A new JSON array with each value's JSON form at the level, in order.
template <class Range,
          class = std::enable_if_t<!std::is_same<std::decay_t<Range>, std::string>::value &&
                                   !std::is_same<std::decay_t<Range>, Poco::Dynamic::Var>::value>>
Poco::SharedPtr<Poco::JSON::Array> toJson(const Range& values, int level) {
    Poco::SharedPtr<Poco::JSON::Array> array(new Poco::JSON::Array);
    for (const auto& value : values) {
        array->add(value.toJSON(level));
    }
    return array;
}

}  // namespace Util

namespace detail {

inline int orderOf(bool less, bool greater) {
    return less ? -1 : (greater ? 1 : 0);
}

template <class T>
int nativeCompare(const T& a, const T& b) {
    return orderOf(a < b, b < a);
}

// A held object is of exactly its declared class, so its ordering is called
// directly, not through the vtable: GCC reads the vtable of a class whose
// key function is elsewhere as an empty array and warned of the load.
template <class B>
int nativeCompare(const GenericObject<B>& a, const GenericObject<B>& b) {
    return orderOf(a.GenericObject<B>::operator<(b), b.GenericObject<B>::operator<(a));
}

// URIs are ordered by their paths alone: scheme, authority, query and
// fragment do not take part.
inline int nativeCompare(const Poco::URI& a, const Poco::URI& b) {
    return nativeCompare(a.getPath(), b.getPath());
}

// Lexicographic over the elements; a prefix orders first.
template <class X>
int nativeCompare(const std::vector<X>& a, const std::vector<X>& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const int order = a[i].compare(b[i]);
        if (order != 0) {
            return order;
        }
    }
    return orderOf(a.size() < b.size(), b.size() < a.size());
}

inline std::string textOf(const std::string& value) {
    return value;
}
inline std::string textOf(const Poco::URI& value) {
    return value.toString();
}
inline std::string textOf(const Poco::UUID& value) {
    return value.toString();
}

}  // namespace detail

// One value of native type T, with interface B (AttributeValueBase or one of
// its refinements). Derived classes name the concrete value classes.
template <class T, class B>
class AttributeValue : public B {
public:
    using ValueType = T;

    explicit AttributeValue(const T& value) : m_value(value) {}
    explicit AttributeValue(T&& value) : m_value(std::move(value)) {}

    const std::type_info& type() const override { return typeid(T); }
    Poco::Dynamic::Var asGeneric() const override { return Poco::Dynamic::Var(m_value); }
    Poco::Dynamic::Var toJSON(int /*level*/) const override { return this->asGeneric(); }
    bool isXObjReference() const override { return false; }
    bool isArray() const override { return false; }

    bool setValue(const AttributeValueBase& other) override {
        if (typeid(*this) != typeid(other)) {
            return false;
        }
        m_value = static_cast<const AttributeValue&>(other).m_value;
        return true;
    }

    int compare(const AttributeValueBase& other) const override {
        if (typeid(*this) != typeid(other)) {
            return AttributeValueBase::compare(other);
        }
        return detail::nativeCompare(m_value, static_cast<const AttributeValue&>(other).m_value);
    }

    const T& getValue() const { return m_value; }
    void assign(const T& value) { m_value = value; }

protected:
    T m_value;
};

class AttributeValueInteger final : public AttributeValue<long, AttributeValueBase> {
public:
    using AttributeValue::AttributeValue;
};

class AttributeValueIntegerUnsigned final : public AttributeValue<unsigned long, AttributeValueBase> {
public:
    using AttributeValue::AttributeValue;
};

class AttributeValueNumber final : public AttributeValue<double, AttributeValueBase> {
public:
    using AttributeValue::AttributeValue;
};

class AttributeValueBoolean final : public AttributeValue<bool, AttributeValueBase> {
public:
    using AttributeValue::AttributeValue;
};

// Text, URI or UUID: the generic and JSON forms are the text
// (Poco::URI::toString, the canonical lower-case Poco::UUID::toString).
template <class T>
class AttributeValueStringable final : public AttributeValue<T, AttributeValueStringableBase> {
    static_assert(std::is_same<T, std::string>::value || std::is_same<T, Poco::URI>::value ||
                      std::is_same<T, Poco::UUID>::value,
                  "text values hold std::string, Poco::URI or Poco::UUID");

public:
    using AttributeValue<T, AttributeValueStringableBase>::AttributeValue;

    Poco::Dynamic::Var asGeneric() const override { return Poco::Dynamic::Var(toString()); }
    std::string toString() const override { return detail::textOf(this->m_value); }
};

// True for the object value class of AttributeValueObject.h.
template <class X>
struct IsObjectValue : std::is_base_of<AttributeValueObjectBase, X> {};

// A list of values of the element class X, held by value in order. Its
// generic form is a std::vector of Poco::Dynamic::Var holding the native
// element values (Poco::URI and Poco::UUID values, not their texts).
template <class X>
class AttributeValueArray final : public AttributeValue<std::vector<X>, AttributeValueArrayBase> {
    using Base = AttributeValue<std::vector<X>, AttributeValueArrayBase>;

public:
    using ElementType = X;
    using Base::Base;

    // Texts only: one element per text, in order.
    template <class U = X, class = std::enable_if_t<std::is_same<U, AttributeValueStringable<std::string>>::value>>
    explicit AttributeValueArray(const std::vector<std::string>& texts) : Base(std::vector<X>()) {
        this->m_value.reserve(texts.size());
        for (const std::string& text : texts) {
            this->m_value.emplace_back(text);
        }
    }

    // Texts only: the texts in order.
    template <class U = X, class = std::enable_if_t<std::is_same<U, AttributeValueStringable<std::string>>::value>>
    std::vector<std::string> simplify() const {
        std::vector<std::string> texts;
        texts.reserve(this->m_value.size());
        for (const X& element : this->m_value) {
            texts.push_back(element.getValue());
        }
        return texts;
    }

    bool isArray() const override { return true; }
    bool isXObjReference() const override { return IsObjectValue<X>::value; }

    Poco::Dynamic::Var asGeneric() const override {
        std::vector<Poco::Dynamic::Var> values;
        values.reserve(this->m_value.size());
        for (const X& element : this->m_value) {
            values.emplace_back(element.getValue());
        }
        return Poco::Dynamic::Var(values);
    }

    Poco::Dynamic::Var toJSON(int level) const override { return Util::toJson(this->m_value, level); }

    std::vector<const AttributeValueBase*> getValueArray() const override {
        std::vector<const AttributeValueBase*> pointers;
        pointers.reserve(size());
        for (const X& element : this->m_value) {
            pointers.push_back(&element);
        }
        return pointers;
    }

    std::vector<AttributeValueBase*> getValueArray() override {
        std::vector<AttributeValueBase*> pointers;
        pointers.reserve(size());
        for (X& element : this->m_value) {
            pointers.push_back(&element);
        }
        return pointers;
    }

    std::size_t size() const override { return this->m_value.size(); }
};

}  // namespace Data
}  // namespace Ornal

#endif
