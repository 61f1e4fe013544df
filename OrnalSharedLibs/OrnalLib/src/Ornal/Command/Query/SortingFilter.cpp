/*
 * Orders two JSON objects by the value of one named member, for use in sorting. compare() finds
 * the member in both objects and compareValues() ranks the values, first by kind and then within
 * the kind, calling itself for array elements. Mixed data thus still gets an order: a missing
 * member comes first, then null, numbers, texts, arrays and objects.
 */
#include "Ornal/Command/Query/SortingFilter.h"

#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Util/JSONTools.h"

#include <Poco/Exception.h>

namespace Ornal {
namespace Command {

namespace {

// The numbers are the sort rank: compareValues() compares them directly when the kinds differ, so
// reordering them changes the order of results.
enum class Kind { Null = 0, Number = 1, Text = 2, Array = 3, Object = 4 };

Kind kindOf(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        return Kind::Null;
    }
    if (Util::JSONTools::extractJsonObject(value) != nullptr) {
        return Kind::Object;
    }
    if (Util::JSONTools::extractJsonArray(value) != nullptr) {
        return Kind::Array;
    }
    if (value.isNumeric() || value.isBoolean()) {
        return Kind::Number;
    }
    return Kind::Text;
}

// The member's value in place: Poco's get() copies it, which a sort would
// do for every comparison.
const Poco::Dynamic::Var* memberOf(const Poco::JSON::Object& object, const std::string& name) {
    // The returned pointer refers into the object and holds only while the object is unchanged.
    for (const auto& member : object) {
        if (member.first == name) {
            return &member.second;
        }
    }
    return nullptr;
}

template <class T>
JsonObjectCompare::Result order(const T& x, const T& y) {
    return x < y ? JsonObjectCompare::BEFORE : (y < x ? JsonObjectCompare::AFTER : JsonObjectCompare::EQUAL);
}

// Long double holds every 64-bit integer and every double exactly, so
// integers and floating numbers compare by their true values.
long double numberOf(const Poco::Dynamic::Var& value) {
    // Unsigned values have their own conversion because one above the Int64 maximum would not fit
    // the signed type. A boolean counts as 0 or 1.
    if (value.isInteger() || value.isBoolean()) {
        return value.isSigned() ? static_cast<long double>(value.convert<Poco::Int64>())
                                : static_cast<long double>(value.convert<Poco::UInt64>());
    }
    return static_cast<long double>(value.convert<double>());
}

// A value without a text form sorts as the empty text.
std::string textOf(const Poco::Dynamic::Var& value) {
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

}  // namespace

JsonObjectCompare::Result JsonObjectCompare::compare(const Poco::SharedPtr<Poco::JSON::Object>& a,
                                                     const Poco::SharedPtr<Poco::JSON::Object>& b,
                                                     const std::string& name) {
    // Both pointers must be non-null, as they are dereferenced below.
    if (a.get() == b.get()) {
        return EQUAL;
    }
    const Poco::Dynamic::Var* x = memberOf(*a, name);
    const Poco::Dynamic::Var* y = memberOf(*b, name);
    // At least one member is missing here, so x == y holds just when both are.
    if (x == nullptr || y == nullptr) {
        return x == y ? EQUAL : (x != nullptr ? AFTER : BEFORE);
    }
    return compareValues(*x, *y, 0);
}

JsonObjectCompare::Result JsonObjectCompare::compareValues(const Poco::Dynamic::Var& x, const Poco::Dynamic::Var& y,
                                                           int depth) {
    // Array nesting is followed to a limit: [[1]] sorts before [[2]], but [[[1]]] and [[[2]]]
    // count as equal, since their numbers sit at depth 3.
    if (depth > 2) {
        return EQUAL;
    }
    // Two held strings are compared in place, without the kind tests and the text copies made
    // further down. The order is by bytes, so "10" comes before "9".
    if (x.type() == typeid(std::string) && y.type() == typeid(std::string)) {
        return order(x.extract<std::string>(), y.extract<std::string>());
    }
    const Kind xKind = kindOf(x);
    const Kind yKind = kindOf(y);
    if (xKind != yKind) {
        return order(static_cast<int>(xKind), static_cast<int>(yKind));
    }
    switch (xKind) {
    case Kind::Null:
        return EQUAL;
    case Kind::Number:
        return order(numberOf(x), numberOf(y));
    case Kind::Text:
        return order(textOf(x), textOf(y));
    case Kind::Object:
        // Objects are ranked by their id alone; one without an id counts as having an empty id.
        return order(Util::JSONTools::extractJsonObject(x)->optValue<std::string>(Data::XObjectBase::KEY_ID, ""),
                     Util::JSONTools::extractJsonObject(y)->optValue<std::string>(Data::XObjectBase::KEY_ID, ""));
    case Kind::Array: {
        const Poco::JSON::Array& xArray = *Util::JSONTools::extractJsonArray(x);
        const Poco::JSON::Array& yArray = *Util::JSONTools::extractJsonArray(y);
        // The shorter array comes first whatever it holds, so [9] precedes [1,2]. With equal sizes
        // the first differing element decides.
        if (xArray.size() != yArray.size()) {
            return order(xArray.size(), yArray.size());
        }
        for (unsigned int i = 0; i < xArray.size(); ++i) {
            const Result result = compareValues(xArray.get(i), yArray.get(i), depth + 1);
            if (result != EQUAL) {
                return result;
            }
        }
        return EQUAL;
    }
    }
    return EQUAL;
}

}  // namespace Command
}  // namespace Ornal
