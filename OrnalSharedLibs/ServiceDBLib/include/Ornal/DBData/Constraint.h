#ifndef ORNAL_DBDATA_CONSTRAINT_H
#define ORNAL_DBDATA_CONSTRAINT_H

// Constraints on the values of an attribute: allowed texts (enumeration), a
// pattern a text must match as a whole (format), the element classes an
// object reference may point to (one-of), and a numeric range with a
// resolution. Built while a service's schema is set up, read-only afterwards;
// the attribute checks (Attribute.h) dispatch on the kind.

#include "Ornal/DBData/aDBTableEntry.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/RegularExpression.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Ornal {
namespace Command {
class UrlPath;
}  // namespace Command

namespace DBData {

enum ConstraintType : std::uint32_t {
    ConstraintTypeOneOf = 0,
    ConstraintTypeEnum = 1,
    ConstraintTypeFormat = 2,
    ConstraintTypeResolution = 3,
};

class aConstraint : public aDBTableEntry {
public:
    explicit aConstraint(ConstraintType type) : m_type(type) {}
    ConstraintType getType() const { return m_type; }

private:
    ConstraintType m_type;
};

class ConstraintEnum : public aConstraint {
public:
    ConstraintEnum() : aConstraint(ConstraintTypeEnum) {}

    std::set<std::string>& getEnumValues() { return m_values; }
    const std::set<std::string>& getEnumValues() const { return m_values; }
    void setEnumValues(std::set<std::string>&& values) { m_values = std::move(values); }
    void setEnumValues(const std::set<std::string>& values) { m_values = values; }

private:
    std::set<std::string> m_values;
};

class ConstraintFormat : public aConstraint {
public:
    // The empty format.
    ConstraintFormat();

    const std::string& getFormat() const { return m_format; }
    void setFormat(const std::string& format);
    void setFormat(std::string&& format);
    void setFormat(const char* format);

    // Whether the whole text matches the format, with exactly the result of
    // Poco::RegularExpression::match(text, format, 0). The expression is
    // compiled once per format, when it is set; a format that does not
    // compile throws its Poco::RegularExpressionException at every check.
    bool matches(const std::string& text) const;

private:
    void compile();

    std::string m_format;
    std::shared_ptr<const Poco::RegularExpression> m_expression;
    std::string m_compileError;
};

class ConstraintOneOf : public aConstraint {
public:
    // One allowed reference: the lower-case service, resource and element
    // class named by a class text "service.resource.element".
    struct ElementType {
        std::string service;
        std::string resource;
        std::string element;
    };

    ConstraintOneOf() : aConstraint(ConstraintTypeOneOf) {}

    const std::vector<std::string>& getClasses() const { return m_classes; }
    std::vector<ElementType> getAllowedReferences() const { return m_allowed; }
    // Rebuilds the allowed references; a class text that does not have
    // exactly three dot-separated parts raises Poco::BugcheckException
    // "Invalid OneOf value" (references before it stay).
    void setClasses(std::vector<std::string>&& classes);
    void setClasses(const std::vector<std::string>& classes);

    // True when the path's service and resource (any letter case) are those
    // of an allowed reference; the element class plays no part.
    bool checkUrlPath(const Command::UrlPath& path) const;

private:
    std::vector<std::string> m_classes;
    std::vector<ElementType> m_allowed;
};

class ConstraintResolution : public aConstraint {
public:
    // Bounds plus and minus the largest finite double, no resolution.
    ConstraintResolution();

    const Poco::Dynamic::Var& getMaximum() const { return m_maximum; }
    const Poco::Dynamic::Var& getMinimum() const { return m_minimum; }
    const Poco::Dynamic::Var& getResolution() const { return m_resolution; }
    void setMaximum(const Poco::Dynamic::Var& maximum) { m_maximum = maximum; }
    void setMinimum(const Poco::Dynamic::Var& minimum) { m_minimum = minimum; }
    void setResolution(const Poco::Dynamic::Var& resolution) { m_resolution = resolution; }

    // Rounds value to the nearest multiple of the resolution (when one is
    // set) and tests minimum <= value <= maximum in the value's type. Bounds
    // and resolution are converted to that type here: an empty one throws
    // Poco::InvalidAccessException, one out of the type's range the
    // conversion's Poco::RangeException (so the default bounds fail for the
    // integer types). A rounding that leaves the type's range refuses the
    // value and leaves it unchanged.
    bool checkValue(double& value) const;
    bool checkValue(unsigned long& value) const;
    bool checkValue(long& value) const;

private:
    template <class T>
    bool inRange(const T& value, const T& minimum, const T& maximum) const;

    Poco::Dynamic::Var m_maximum;
    Poco::Dynamic::Var m_minimum;
    Poco::Dynamic::Var m_resolution;
};

}  // namespace DBData
}  // namespace Ornal

#endif
