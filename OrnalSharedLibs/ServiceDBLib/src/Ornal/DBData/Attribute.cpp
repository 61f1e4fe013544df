/*
 * Converts dynamic values to the C++ type that an attribute type calls for and tests them against
 * an optional constraint. The static checkAttributeValueContent ties the parts together: it
 * settles null values, treats object references apart, converts a copy of other values and then
 * picks the constraint check by type. The converters work in place, leave an empty value alone and
 * throw on a value they cannot use, which checkAttributeValueContent turns into false. The three
 * numeric types share convertNumeric, steered by NumericTarget, and checkNumericValue, which
 * accepts a resolution constraint and nothing else.
 */
#include "Ornal/DBData/Attribute.h"

#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Data/XObjectBase.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

namespace Ornal {
namespace DBData {

namespace {

using Poco::Dynamic::Var;

const std::string kSetPrefix = "Attribute::setValue trying to set ";

// Logs and throws the same text. Being noreturn, it may end a function that has to return a value,
// as in referenceText.
[[noreturn]] void refuse(const std::string& text) {
    ORNAL_LOG_ERROR(text);
    throw Poco::RuntimeException(text);
}

// What sets the three numeric conversions apart: the target type's name in
// the messages, which held values it converts directly, and how a text is
// read.
template <class T>
struct NumericTarget;

template <>
struct NumericTarget<long> {
    static constexpr const char* kName = "64bit integer";
    static bool convertsDirectly(const Var& value) { return value.isInteger(); }
    // std::stoll's rules, base 10: leading blanks and a sign, digits up to the
    // first other character; no digits or a number out of range fail.
    static bool parse(const std::string& text, long& out) {
        // For example " -7" gives -7 and "12abc" gives 12, while "" and "abc" leave end at begin
        // and fail.
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE from
        // an earlier call would reject a good number.
        errno = 0;
        const long long parsed = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE) {
            return false;
        }
        out = static_cast<long>(parsed);
        return true;
    }
};

template <>
struct NumericTarget<double> {
    static constexpr const char* kName = "double";
    // Wider than the integer targets: held integers and floating-point numbers both convert
    // straight to double.
    static bool convertsDirectly(const Var& value) { return value.isNumeric(); }
    static bool parse(const std::string& text, double& out) {
        // The point is the decimal separator and the comma the thousands separator, so "1,234.5"
        // reads as 1234.5.
        return Poco::NumberParser::tryParseFloat(text, out, '.', ',');
    }
};

template <>
struct NumericTarget<unsigned long> {
    static constexpr const char* kName = "64bit unsigned integer";
    static bool convertsDirectly(const Var& value) { return value.isInteger(); }
    // Stricter than the signed reader: "12abc" fails here, because characters after the digits are
    // not tolerated. The comma is accepted as thousands separator.
    static bool parse(const std::string& text, unsigned long& out) {
        // The parser writes through a reference to Poco::UInt64, which need not be the same type
        // as unsigned long, hence the separate variable.
        Poco::UInt64 parsed = 0;
        if (!Poco::NumberParser::tryParseUnsigned64(text, parsed, ',')) {
            return false;
        }
        out = parsed;
        return true;
    }
};

// Replaces the value by a T. Held numbers are converted by Poco, texts are read by the target's
// parse, and anything else is refused. The value is assigned after a successful conversion, so a
// throw leaves it as it was.
template <class T>
void convertNumeric(Var& value) {
    using Target = NumericTarget<T>;
    // Null stays null here; whether it is allowed is decided in checkAttributeValueContent. A
    // value that already has the target type needs no work, so converting twice does no harm.
    if (value.isEmpty() || value.type() == typeid(T)) {
        return;
    }
    const std::string prefix = kSetPrefix + Target::kName;
    if (Target::convertsDirectly(value)) {
        T converted{};
        // Poco checks the range here: a held -1 does not fit unsigned long and throws. The log
        // gets Poco's reason, while the caller gets a Poco::RuntimeException with a uniform text.
        try {
            converted = value.convert<T>();
        } catch (const Poco::Exception& e) {
            ORNAL_LOG_ERROR(prefix << " type failed converting: invalid (" << e.message() << ")");
            throw Poco::RuntimeException(prefix + " type failed converting: invalid");
        } catch (const std::exception& e) {
            ORNAL_LOG_ERROR(prefix << " type failed converting: invalid (" << e.what() << ")");
            throw Poco::RuntimeException(prefix + " type failed converting: invalid");
        }
        value = converted;
        return;
    }
    if (value.isString()) {
        T parsed{};
        if (!Target::parse(value.extract<std::string>(), parsed)) {
            refuse(prefix + " type failed converting: parsing failed");
        }
        value = parsed;
        return;
    }
    // Floating-point numbers included: they are never truncated to integers.
    refuse(prefix + " type with wrong value");
}

// The text of an object reference, by the form it came in.
std::string referenceText(const Var& value) {
    // The two object forms give the text stored under KEY_URI. A null pointer and an object
    // without that key fail alike, with one message.
    if (value.type() == typeid(Poco::SharedPtr<XObject>)) {
        const Poco::SharedPtr<XObject>& object = value.extract<Poco::SharedPtr<XObject>>();
        Poco::SharedPtr<AttributeValue> uri;
        if (!object.isNull()) {
            uri = object->getValue(Data::XObjectBase::KEY_URI);
        }
        if (uri.isNull()) {
            ORNAL_LOG_ERROR("Missing 'uri' attribute in object reference!");
            throw Poco::RuntimeException("Attribute::setValue trying to set object reference type without 'uri' attribute");
        }
        return uri->getValue().convert<std::string>();
    }
    // Only the pointer form of a JSON object is recognised; an object held by value ends in the
    // refusal below.
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
        if (object.isNull() || !object->has(Data::XObjectBase::KEY_URI)) {
            ORNAL_LOG_ERROR("Missing 'uri' attribute in object reference!");
            throw Poco::RuntimeException("Attribute::setValue trying to set object reference type without 'uri' attribute");
        }
        return object->get(Data::XObjectBase::KEY_URI).convert<std::string>();
    }
    if (value.type() == typeid(std::string)) {
        return value.extract<std::string>();
    }
    refuse(kSetPrefix + "object reference type with unhandled value type");
}

}  // namespace

Attribute::Attribute(const std::string& name, const AttributeType& type, bool isArray)
    : m_name(name), m_type(type), m_isArray(isArray) {}

// The element is ignored, so the result equals that of the constructor above.
Attribute::Attribute(const std::string& name, Poco::SharedPtr<Element> /*element*/, const AttributeType& type,
                     bool isArray)
    : Attribute(name, type, isArray) {}

// Copies the pointers, so the constraint objects stay shared with the caller.
// checkAttributeValueContent looks at the first entry alone, so the order of the list matters.
void Attribute::setConstraints(const std::vector<Poco::SharedPtr<aConstraint>>& constraints) {
    if (&constraints != &m_constraints) {
        m_constraints = constraints;
    }
}

void Attribute::setConstraints(std::vector<Poco::SharedPtr<aConstraint>>&& constraints) {
    m_constraints = std::move(constraints);
    // The content of a moved-from vector is unspecified in general; clearing it hands the caller a
    // definitely empty one.
    constraints.clear();
}

// Constraints take no part: two attributes with the same name, type and array flag are equal even
// when they accept different values.
bool Attribute::operator==(const Attribute& other) const {
    return m_type == other.m_type && m_isArray == other.m_isArray && m_name == other.m_name;
}

bool Attribute::isDefaultAttribute(const std::string& name) {
    return Data::XObjectBase::isXObjectAttribute(name);
}

void Attribute::convertValue(Poco::Dynamic::Var& value) const {
    convertValue(m_type, value);
}

bool Attribute::checkAttributeValueContent(Poco::Dynamic::Var& value, bool allowNull) const {
    // No constraints, or a null pointer in first place, both reach the static check as nullptr,
    // which means that conversion alone decides.
    const aConstraint* constraint = m_constraints.empty() ? nullptr : m_constraints.front().get();
    return checkAttributeValueContent(m_type, value, constraint, allowNull);
}

// Each case returns, so a type value outside the cases reaches the log and the throw at the end.
void Attribute::convertValue(AttributeType type, Poco::Dynamic::Var& value) {
    switch (type) {
    case String:
        convertToString(value);
        return;
    case Integer:
        convertToInteger(value);
        return;
    case Number:
        convertToNumber(value);
        return;
    case Boolean:
        convertToBoolean(value);
        return;
    case ObjectRef:
        convertToObjectRef(value);
        return;
    case IntegerUnsigned:
        convertToIntegerUnsigned(value);
        return;
    }
    ORNAL_LOG_ERROR("unknown attribute type " << static_cast<std::uint32_t>(type));
    throw Poco::RuntimeException("unknown attribute type");
}

// Accepts texts, booleans and numbers. Other content, such as a list or an object, is refused
// instead of being given some printed form.
void Attribute::convertToString(Poco::Dynamic::Var& value) {
    if (value.isEmpty() || value.isString()) {
        return;
    }
    // Booleans become words and are handled ahead of the numeric test, which refuses what is not a
    // number.
    if (value.isBoolean()) {
        value = std::string(value.extract<bool>() ? "true" : "false");
        return;
    }
    if (!value.isNumeric()) {
        refuse(kSetPrefix + "string type with wrong value");
    }
    std::string text;
    try {
        // Signed and unsigned integers take separate 64-bit routes. An unsigned
        // 18446744073709551615 would not fit Poco::Int64, and a negative number would not fit
        // Poco::UInt64.
        if (value.isInteger()) {
            text = value.isSigned() ? Poco::NumberFormatter::format(value.convert<Poco::Int64>())
                                    : Poco::NumberFormatter::format(value.convert<Poco::UInt64>());
        } else {
            text = Poco::NumberFormatter::format(value.convert<double>());
        }
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR(e.message());
        throw Poco::RuntimeException(kSetPrefix + "string type failed converting: invalid");
    } catch (const std::exception& e) {
        ORNAL_LOG_ERROR(e.what());
        throw Poco::RuntimeException(kSetPrefix + "string type failed converting: invalid");
    }
    value = text;
}

void Attribute::convertToInteger(Poco::Dynamic::Var& value) {
    convertNumeric<long>(value);
}

void Attribute::convertToNumber(Poco::Dynamic::Var& value) {
    convertNumeric<double>(value);
}

void Attribute::convertToIntegerUnsigned(Poco::Dynamic::Var& value) {
    convertNumeric<unsigned long>(value);
}

// Accepts booleans, integers and the words or numbers that Poco reads as a boolean. A
// floating-point number is refused, even 1.0.
void Attribute::convertToBoolean(Poco::Dynamic::Var& value) {
    if (value.isEmpty() || value.type() == typeid(bool)) {
        return;
    }
    // Zero gives false and other integers give true, so 5 becomes true.
    if (value.isInteger()) {
        value = value.convert<bool>();
        return;
    }
    bool parsed = false;
    if (value.isString() && Poco::NumberParser::tryParseBool(value.extract<std::string>(), parsed)) {
        value = parsed;
        return;
    }
    refuse(kSetPrefix + "boolean type with wrong value");
}

// Turns any accepted form of a reference into a Poco::URI and proves that its path names an
// element. Errors from referenceText, such as a missing uri, are not syntax errors and pass
// straight to the caller.
void Attribute::convertToObjectRef(Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        return;
    }
    Poco::URI uri;
    Command::UrlPath path;
    try {
        // A URI is checked as it is; every other form gives its text first.
        uri = value.type() == typeid(Poco::URI) ? value.extract<Poco::URI>() : Poco::URI(referenceText(value));
        path = Command::UrlPath(uri);
    } catch (const Poco::SyntaxException& e) {
        ORNAL_LOG_ERROR("Invalid URI value for object reference: " << e.displayText());
        // Marking the path invalid sends a malformed URI through the same rejection as a
        // well-formed one that names something other than an element.
        path.setCharacteristicInvalid();
    }
    if (!path.isValid() || path.getCharacteristic() != Command::UrlPath::ELEMENT) {
        ORNAL_LOG_ERROR("Invalid URI value for object reference");
        throw Poco::RuntimeException(kSetPrefix + "object reference type with invalid value");
    }
    // Assigned after the checks, so a rejected reference leaves the value in its old form.
    value = uri;
}

// Returns whether the value fits the type and the constraint. Except for references, the value
// also ends up in the attribute's own type, and that holds even when the constraint then fails:
// the text "42" for an Integer is already the number 42 by the time the constraint is asked.
bool Attribute::checkAttributeValueContent(AttributeType type, Poco::Dynamic::Var& value, const aConstraint* constraint,
                                           bool allowNull) {
    // An empty value skips conversion and constraint; allowNull alone decides.
    if (value.isEmpty()) {
        if (!allowNull) {
            ORNAL_LOG_WARNING("Null value is not allowed.");
        }
        return allowNull;
    }
    if (type == ObjectRef) {
        // References are stored in the form they came in; a converted copy
        // proves that the value names one element, with or without a
        // constraint on which elements it may name.
        try {
            Var reference(value);
            convertToObjectRef(reference);
            if (constraint == nullptr) {
                return true;
            }
            return checkAttributeObjectRefValue(reference.extract<Poco::URI>(), *constraint);
        } catch (const Poco::Exception& e) {
            ORNAL_LOG_WARNING("Attribute check has failed: " << e.displayText());
            return false;
        }
    }
    try {
        // The conversion runs on a copy that is swapped in afterwards, so a value that cannot be
        // converted keeps its old content.
        Var converted(value);
        convertValue(type, converted);
        value.swap(converted);
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Attribute::checkAttributeValueContent: Failed to convert value - " << e.displayText());
        return false;
    }
    if (constraint == nullptr) {
        return true;
    }
    // Each extract names the exact type its converter produces, since extract does not convert. A
    // text that is not a std::string passes convertToString unchanged, fails here with a Poco
    // exception and counts as a failed check.
    try {
        switch (type) {
        case String:
            return checkAttributeStringValue(value.extract<std::string>(), *constraint);
        case Integer: {
            // The check takes the number by reference and may change it, so it works on a local
            // variable that is written back when the check passes.
            long number = value.extract<long>();
            const bool passed = checkAttributeIntegerValue(number, *constraint);
            if (passed) {
                value = number;
            }
            return passed;
        }
        case Number: {
            double number = value.extract<double>();
            const bool passed = checkAttributeNumberValue(number, *constraint);
            if (passed) {
                value = number;
            }
            return passed;
        }
        case IntegerUnsigned: {
            unsigned long number = value.extract<unsigned long>();
            const bool passed = checkAttributeIntegerValue(number, *constraint);
            if (passed) {
                value = number;
            }
            return passed;
        }
        default:
            // Booleans are never checked against a constraint.
            return true;
        }
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_WARNING("Attribute check has failed: " << e.displayText());
        return false;
    }
}

// The constraint's type tag picks the branch, and the dynamic_cast confirms that the class agrees
// with the tag. A constraint kind that does not suit texts fails the value and is not ignored.
bool Attribute::checkAttributeStringValue(const std::string& text, const aConstraint& constraint) {
    switch (constraint.getType()) {
    case ConstraintTypeEnum: {
        const auto* enumeration = dynamic_cast<const ConstraintEnum*>(&constraint);
        if (enumeration == nullptr) {
            // A tag that disagrees with the class is a programming error. The bugcheck throws a
            // Poco exception, so a call through checkAttributeValueContent ends there as a failed
            // check.
            poco_bugcheck_msg("constraint type does not match class");
        }
        if (enumeration->getEnumValues().count(text) != 0) {
            return true;
        }
        ORNAL_LOG_WARNING("checkAttributeStringValue: unknown enum value '" << text << "'");
        return false;
    }
    case ConstraintTypeFormat: {
        const auto* format = dynamic_cast<const ConstraintFormat*>(&constraint);
        if (format == nullptr) {
            poco_bugcheck_msg("constraint type does not match class");
        }
        if (format->matches(text)) {
            return true;
        }
        ORNAL_LOG_WARNING("checkAttributeStringValue: '" << text << "' doesn't match format " << format->getFormat());
        return false;
    }
    default:
        ORNAL_LOG_ERROR("Unsupported constraint type " << static_cast<std::uint32_t>(constraint.getType())
                                                       << " for string attribute");
        return false;
    }
}

bool Attribute::checkAttributeIntegerValue(long& value, const aConstraint& constraint) {
    return checkNumericValue<long>(value, constraint);
}

bool Attribute::checkAttributeIntegerValue(unsigned long& value, const aConstraint& constraint) {
    return checkNumericValue<unsigned long>(value, constraint);
}

bool Attribute::checkAttributeNumberValue(double& value, const aConstraint& constraint) {
    return checkNumericValue<double>(value, constraint);
}

// Here a wrong tag or class gives false with a log entry, without a bugcheck.
bool Attribute::checkAttributeObjectRefValue(const Poco::URI& uri, const aConstraint& constraint) {
    if (constraint.getType() != ConstraintTypeOneOf) {
        ORNAL_LOG_ERROR("Unhandled constraint type for object references "
                        << static_cast<std::uint32_t>(constraint.getType()));
        return false;
    }
    const auto* oneOf = dynamic_cast<const ConstraintOneOf*>(&constraint);
    if (oneOf == nullptr) {
        ORNAL_LOG_ERROR("Invalid constraint type for object references!");
        return false;
    }
    // The path is built again from the converted URI, because convertToObjectRef hands on the URI
    // alone.
    if (oneOf->checkUrlPath(Command::UrlPath(uri))) {
        return true;
    }
    ORNAL_LOG_ERROR("Object reference '" << uri.toString() << "' is not allowed");
    return false;
}

}  // namespace DBData

// Shared by the three numeric checks. The number goes to checkValue by reference, so a change made
// there travels back to checkAttributeValueContent.
template <class T>
bool checkNumericValue(T& value, const DBData::aConstraint& constraint) {
    if (constraint.getType() != DBData::ConstraintTypeResolution) {
        ORNAL_LOG_ERROR("Unsupported constraint type " << static_cast<std::uint32_t>(constraint.getType())
                                                       << " for numeric attribute type");
        return false;
    }
    const auto* resolution = dynamic_cast<const DBData::ConstraintResolution*>(&constraint);
    if (resolution == nullptr) {
        poco_bugcheck_msg("constraint type does not match class");
    }
    return resolution->checkValue(value);
}

// The template body is in this source file, so other source files can link to these three types
// alone. Another numeric type needs a line here.
template bool checkNumericValue<long>(long&, const DBData::aConstraint&);
template bool checkNumericValue<unsigned long>(unsigned long&, const DBData::aConstraint&);
template bool checkNumericValue<double>(double&, const DBData::aConstraint&);

}  // namespace Ornal
