/*
 * Tests values against three kinds of limit: a regular expression, a list of dotted class names,
 * and a numeric range with optional rounding. The setters do the costly work once, compiling the
 * pattern or splitting and lower-casing the names, so the checks just read the prepared form.
 * Numeric checks take the value by reference and write the rounded number back before they compare
 * it with the bounds. A caller therefore sees the adjusted value, even when the range test then
 * fails.
 */
#include "Ornal/DBData/Constraint.h"

#include "Ornal/Command/UrlPath.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <cmath>
#include <limits>
#include <utility>

namespace Ornal {
namespace DBData {

// Compiling here gives matches() an expression, or a stored error, before any setFormat() call.
ConstraintFormat::ConstraintFormat() : aConstraint(ConstraintTypeFormat) {
    compile();
}

void ConstraintFormat::setFormat(const std::string& format) {
    m_format = format;
    compile();
}

void ConstraintFormat::setFormat(std::string&& format) {
    m_format = std::move(format);
    compile();
}

void ConstraintFormat::setFormat(const char* format) {
    m_format = format;
    compile();
}

void ConstraintFormat::compile() {
    // The same compile options as Poco::RegularExpression::match(text,
    // pattern, 0), so a check answers exactly as that call would, without
    // compiling the pattern for every value.
    m_expression.reset();
    // Expression and error are both cleared first, so a failed compile cannot leave the previous
    // pattern in use.
    m_compileError.clear();
    try {
        m_expression = std::make_shared<const Poco::RegularExpression>(m_format, 0, false);
    } catch (const Poco::RegularExpressionException& e) {
        // A bad pattern does not throw from setFormat(); the message is kept and matches() throws
        // it on each call.
        m_compileError = e.message();
    }
}

bool ConstraintFormat::matches(const std::string& text) const {
    if (!m_expression) {
        throw Poco::RegularExpressionException(m_compileError);
    }
    // True when the match spans the whole text: [0-9]+ accepts "42" but not "42a", where it covers
    // two of three characters.
    return m_expression->match(text, 0, 0);
}

void ConstraintOneOf::setClasses(std::vector<std::string>&& classes) {
    m_classes = std::move(classes);
    m_allowed.clear();
    m_allowed.reserve(m_classes.size());
    for (const std::string& text : m_classes) {
        const Poco::StringTokenizer parts(text, ".", 0);
        // With option 0 the tokenizer keeps empty tokens, so "a..b" counts as three parts, while
        // "a.b" stops in the bugcheck.
        if (parts.count() != 3) {
            poco_bugcheck_msg("Invalid OneOf value");
        }
        m_allowed.push_back({Poco::toLower(parts[0]), Poco::toLower(parts[1]), Poco::toLower(parts[2])});
    }
}

// Works on a copy because the other overload takes over the vector it is given.
void ConstraintOneOf::setClasses(const std::vector<std::string>& classes) {
    std::vector<std::string> copied(classes);
    setClasses(std::move(copied));
}

bool ConstraintOneOf::checkUrlPath(const Command::UrlPath& path) const {
    const std::string service = Poco::toLower(path.getService());
    const std::string resource = Poco::toLower(path.getResource());
    // Both sides are lower-case here, so case does not matter. Service and resource must match in
    // the same entry; an empty list allows nothing.
    for (const ElementType& allowed : m_allowed) {
        if (allowed.service == service && allowed.resource == resource) {
            return true;
        }
    }
    return false;
}

// The lower default is the negated maximum, since numeric_limits<double>::min() is the smallest
// positive normal number.
ConstraintResolution::ConstraintResolution()
    : aConstraint(ConstraintTypeResolution),
      m_maximum(std::numeric_limits<double>::max()),
      m_minimum(-std::numeric_limits<double>::max()) {}

// Both bounds belong to the range: 10 passes for 1 to 10.
template <class T>
bool ConstraintResolution::inRange(const T& value, const T& minimum, const T& maximum) const {
    // A NaN passes: neither comparison holds for it.
    if (value < minimum || value > maximum) {
        ORNAL_LOG_DEBUG("Value " << value << " not between " << minimum << " and " << maximum << ".");
        return false;
    }
    return true;
}

bool ConstraintResolution::checkValue(double& value) const {
    const double minimum = m_minimum.convert<double>();
    const double maximum = m_maximum.convert<double>();
    if (!m_resolution.isEmpty()) {
        const double resolution = m_resolution.convert<double>();
        // Written as a negation so that a NaN resolution is caught along with zero and negative
        // ones.
        if (!(resolution > 0.0)) {
            poco_bugcheck_msg("invalid resolution");
        }
        const double steps = 1.0 / resolution;
        // Resolution 0.25 gives 4 steps per unit: 1.3 becomes 5.2, rounds to 5 and ends as 1.25.
        // Ties go away from zero.
        value = std::round(value * steps) / steps;
    }
    // The rounded value is what counts: with resolution 0.5 and maximum 9.9, 9.8 becomes 10 and is
    // refused.
    return inRange(value, minimum, maximum);
}

bool ConstraintResolution::checkValue(long& value) const {
    const long minimum = m_minimum.convert<long>();
    const long maximum = m_maximum.convert<long>();
    if (!m_resolution.isEmpty()) {
        const long resolution = m_resolution.convert<long>();
        // A step of 1 changes nothing; zero and negative steps are skipped too, so the modulo
        // below cannot divide by zero.
        if (resolution > 1) {
            // Rounded in the magnitude, which holds every long, then given
            // back its sign; a result beyond the long range is out of any
            // range the bounds can state.
            const unsigned long step = static_cast<unsigned long>(resolution);
            const unsigned long magnitude =
                value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
            const unsigned long remainder = magnitude % step;
            // With step 10, 14 goes to 10, 15 to 20 and -15 to -20. The sum cannot wrap: the
            // magnitude is at most 2^63 and the step is smaller.
            const unsigned long rounded = remainder < step / 2 ? magnitude - remainder : magnitude - remainder + step;
            // The negative side reaches one further than the positive one, hence the extra 1.
            const unsigned long limit = static_cast<unsigned long>(std::numeric_limits<long>::max()) + (value < 0 ? 1 : 0);
            if (rounded > limit) {
                ORNAL_LOG_DEBUG("Value " << value << " rounded beyond the 64bit integer range.");
                return false;
            }
            value = value < 0 ? static_cast<long>(0UL - rounded) : static_cast<long>(rounded);
        }
    }
    return inRange(value, minimum, maximum);
}

bool ConstraintResolution::checkValue(unsigned long& value) const {
    const unsigned long minimum = m_minimum.convert<unsigned long>();
    const unsigned long maximum = m_maximum.convert<unsigned long>();
    if (!m_resolution.isEmpty()) {
        const unsigned long resolution = m_resolution.convert<unsigned long>();
        if (resolution > 1) {
            const unsigned long remainder = value % resolution;
            // With resolution 10, 24 drops to 20, while 27 has remainder 7 and goes up by 3 to 30.
            if (remainder < resolution / 2) {
                value -= remainder;
            } else {
                // Rounding up past the largest value would wrap around to a
                // small number that passes the bounds.
                const unsigned long up = resolution - remainder;
                if (value > std::numeric_limits<unsigned long>::max() - up) {
                    ORNAL_LOG_DEBUG("Value " << value << " rounded beyond the 64bit unsigned integer range.");
                    return false;
                }
                value += up;
            }
        }
    }
    return inRange(value, minimum, maximum);
}

}  // namespace DBData
}  // namespace Ornal
