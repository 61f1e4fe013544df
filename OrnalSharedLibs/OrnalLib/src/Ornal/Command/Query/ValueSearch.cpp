/*
 * Tests values against a comma-separated list of alternatives, one of which has to fit.
 * AnyValueSearch looks through the members of an object and compiles a regular expression for each
 * valid query; AttributeValueSearch compares one attribute, sees an object as its id, and needs an
 * expression only for wildcards. Each walks both plain JSON and attribute values, descending
 * through matchImpl() until the depth reaches 2, and texts end up in the shared match(). A query
 * that is too long is marked invalid and matches nothing.
 */
#include "Ornal/Command/Query/AbstractValueSearch.h"
#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Data/AttributeValueBase.h"
#include "Ornal/Data/GenericObject.h"
#include "Ornal/Util/JSONTools.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <cmath>

namespace Ornal {
namespace Command {

namespace {

// Every byte other than an ASCII letter, digit or "_" (and bytes above 127,
// which are literal without UTF-8 mode) is written as a hexadecimal escape,
// so no character of the alternative is read as pattern syntax, a NUL
// included.
void appendLiteral(std::string& pattern, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '_' || byte >= 0x80) {
            pattern += c;
        } else {
            // Two digits are written each time, so a digit that follows in the text is not drawn
            // into the escape: ".5" becomes "\x2e5".
            pattern += "\\x";
            pattern += kHex[byte >> 4];
            pattern += kHex[byte & 0x0f];
        }
    }
}

// "^L0", then for each inner piece an atomic lazy gap "(?>.*?Li)", then
// ".*Lk$" when there was a wildcard. Placing each inner piece at its
// leftmost possible position never loses a match, and the atomic groups
// keep the engine from trying the others, so matching stays linear.
std::string patternOf(const std::string& alternative) {
    // With "%" as the wildcard, "ab%cd%ef" gives the pieces ab, cd and ef and the pattern
    // "^ab(?>.*?cd).*ef$". A run of wildcards counts as one, so "a%%b" gives "^a.*b$". A wildcard
    // at either end leaves an empty piece there: "%x%" becomes "^(?>.*?x).*$".
    const char wildcard = UrlPath::QUERY_WILDCARD[0];
    std::vector<std::string> pieces(1);
    bool inRun = false;
    for (const char c : alternative) {
        if (c == wildcard) {
            if (!inRun) {
                pieces.emplace_back();
                inRun = true;
            }
        } else {
            pieces.back() += c;
            inRun = false;
        }
    }
    std::string pattern = "^";
    appendLiteral(pattern, pieces.front());
    // The first and last pieces are left out of this loop because they are tied to the ends of the
    // text.
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        pattern += "(?>.*?";
        appendLiteral(pattern, pieces[i]);
        pattern += ")";
    }
    if (pieces.size() > 1) {
        pattern += ".*";
        appendLiteral(pattern, pieces.back());
    }
    pattern += "$";
    return pattern;
}

bool hasWildcard(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        if (value.find(UrlPath::QUERY_WILDCARD) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The tolerance is absolute, not relative. Neighbouring doubles of magnitude 2 or more lie further
// apart than this, so two such numbers match only when they are equal.
constexpr double kMachineEpsilon = 2.220446049250313e-16;

// The elements of an array value. A value that does not give them is a
// programming error, reported with the caller's texts.
std::vector<const Data::AttributeValueBase*> elementsOf(const Data::AttributeValueBase& value, const char* logText,
                                                        const char* exceptionText) {
    const auto* array = dynamic_cast<const Data::AttributeValueArrayBase*>(&value);
    // A value can report isArray() without its class providing the array interface; the cast finds
    // that out.
    if (array == nullptr) {
        ORNAL_LOG_ERROR("Invalid argument: " << logText);
        throw Poco::InvalidArgumentException(exceptionText);
    }
    return array->getValueArray();
}

const Data::AttributeValueObjectBase& referenceOf(const Data::AttributeValueBase& value) {
    const auto* reference = dynamic_cast<const Data::AttributeValueObjectBase*>(&value);
    if (reference == nullptr) {
        ORNAL_LOG_ERROR("Invalid argument: Attribute value can not be converted to XObjectBase");
        throw Poco::InvalidArgumentException("Attribute value can not be converted to XObjectBase");
    }
    return *reference;
}

// A held text is matched in place; other values by their text form.
bool matchText(const AbstractValueSearch& search, const Poco::Dynamic::Var& value) {
    if (value.type() == typeid(std::string)) {
        return search.match(value.extract<std::string>());
    }
    return search.match(value.toString());
}

}  // namespace

// The limit applies to the whole query text, before splitting. A longer text does not throw here;
// it leaves the search in a state where the match functions return false.
AbstractValueSearch::AbstractValueSearch(const std::string& queryValue)
    : m_queryValue(queryValue), m_searchValues(splitValues(queryValue)) {
    m_valid = queryValue.size() <= MAX_QUERY_VALUE_LENGTH;
}

// Blank pieces are dropped and the others trimmed, so "a, ,b" gives just "a" and "b".
std::vector<std::string> AbstractValueSearch::splitValues(const std::string& text) {
    const Poco::StringTokenizer tokens(text, ",", Poco::StringTokenizer::TOK_IGNORE_EMPTY |
                                                      Poco::StringTokenizer::TOK_TRIM);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

// The caller owns the returned expression; the constructors below hand it to m_regEx.
Poco::RegularExpression* AbstractValueSearch::createRegEx(const std::vector<std::string>& values) {
    std::size_t length = 0;
    std::string pattern;
    for (const std::string& value : values) {
        length += value.size();
        // Queries that passed the constructor's test cannot get here, since their pieces are no
        // longer than the whole. The check serves callers who bring their own values.
        if (length > MAX_QUERY_VALUE_LENGTH) {
            throw Poco::InvalidArgumentException("search value too long");
        }
        if (!pattern.empty()) {
            // Each alternative has its own "^" and "$", and "|" binds loosest, so "a,b" becomes
            // "^a$|^b$" without needing a group.
            pattern += "|";
        }
        pattern += patternOf(value);
    }
    // "%" stands for any characters, line breaks included, and "$" is the
    // end of the text only.
    return new Poco::RegularExpression(pattern, Poco::RegularExpression::RE_DOTALL |
                                                    Poco::RegularExpression::RE_DOLLAR_ENDONLY,
                                       true);
}

// The value is a single alternative here: a comma in it is matched literally instead of separating
// two.
Poco::RegularExpression* AbstractValueSearch::createRegEx(const std::string& value) {
    return createRegEx(std::vector<std::string>{value});
}

bool AbstractValueSearch::match(const std::string& text) const {
    if (!m_valid) {
        return false;
    }
    // Empty text does not match on either path: Poco's match() sets RE_NOTEMPTY, so even a lone
    // wildcard fails on it, and splitValues() leaves no empty alternative for the comparison
    // below.
    if (m_regEx) {
        return m_regEx->match(text, 0);
    }
    for (const std::string& value : m_searchValues) {
        if (value == text) {
            return true;
        }
    }
    return false;
}

AnyValueSearch::AnyValueSearch(const std::string& queryValue) : AbstractValueSearch(queryValue) {
    if (m_valid) {
        m_regEx.reset(createRegEx(m_searchValues));
    }
}

const Poco::RegularExpression& AnyValueSearch::getRegEx() const {
    // An invalid query has no expression, as the constructor compiles one only when m_valid holds.
    if (!m_regEx) {
        throw Poco::NullPointerException("invalid search criterion");
    }
    return *m_regEx;
}

// Starting at depth 0, the member values of an object are tested at depth 1, and whatever lies
// inside those reaches depth 2 and is not looked at. {"a":"x"} is therefore searched for "x", but
// {"a":{"b":"x"}} is not.
bool AnyValueSearch::matchImpl(const Poco::Dynamic::Var& value, int depth) const {
    if (depth >= 2 || !m_valid) {
        return false;
    }
    const Poco::JSON::Object* object = nullptr;
    if (Util::JSONTools::testJsonObject(value, &object)) {
        for (const auto& member : *object) {
            if (matchImpl(member.second, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    const Poco::JSON::Array* array = nullptr;
    if (Util::JSONTools::testJsonArray(value, &array)) {
        for (const auto& element : *array) {
            // An object in an array keeps the array's depth, so a list of objects is searched as
            // deeply as a single one: in [{"a":"x"}] the "x" is reached at depth 1. Other elements
            // use up a level.
            const int elementDepth = Util::JSONTools::testJsonObject(element, nullptr) ? depth : depth + 1;
            if (matchImpl(element, elementDepth)) {
                return true;
            }
        }
        return false;
    }
    // JSON null has no text: it never matches.
    return !value.isEmpty() && matchText(*this, value);
}

// Follows the same depth rules as the JSON overload, with a reference in the role of an object and
// its attributes in that of the members. Null entries are skipped, and a plain value passes to the
// JSON overload at an unchanged depth.
bool AnyValueSearch::matchImpl(const Data::AttributeValueBase& value, int depth) const {
    if (depth >= 2 || !m_valid) {
        return false;
    }
    if (value.isArray()) {
        for (const Data::AttributeValueBase* element :
             elementsOf(value, "Unable to retrieve elements of array attribute",
                        "Unable to retrieve elements of array attribute")) {
            if (element != nullptr && matchImpl(*element, element->isXObjReference() ? depth : depth + 1)) {
                return true;
            }
        }
        return false;
    }
    if (value.isXObjReference()) {
        for (const auto& attribute : referenceOf(value).getObject().getAttributes()) {
            const Data::AttributeValueBase* held =
                attribute.second.isNull() ? nullptr : attribute.second->getValueBase();
            if (held != nullptr && matchImpl(*held, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    return matchImpl(value.asGeneric(), depth);
}

AttributeValueSearch::AttributeValueSearch(const std::string& attributeName, const std::string& queryValue)
    : AbstractValueSearch(queryValue), m_attributeName(attributeName) {
    // Without a wildcard m_regEx stays empty, which makes match() compare for equality and lets
    // matchPrimitive() compare floating numbers by value.
    if (m_valid && hasWildcard(m_searchValues)) {
        m_regEx.reset(createRegEx(m_searchValues));
    }
}

bool AttributeValueSearch::matchImpl(const Poco::Dynamic::Var& value, int depth) const {
    if (depth >= 2 || !m_valid) {
        return false;
    }
    const Poco::JSON::Object* object = nullptr;
    if (Util::JSONTools::testJsonObject(value, &object)) {
        // An object is matched by its id instead of its members, and one without an id does not
        // match.
        const std::string id = object->optValue<std::string>(Data::XObjectBase::KEY_ID, std::string());
        return !id.empty() && match(id);
    }
    const Poco::JSON::Array* array = nullptr;
    if (Util::JSONTools::testJsonArray(value, &array)) {
        for (const auto& element : *array) {
            // Unlike in AnyValueSearch, an object element may use up a level, because its id is
            // read directly at depth 1. The elements of an array within an array reach depth 2 and
            // are not tested.
            if (matchImpl(element, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    return matchPrimitive(value);
}

bool AttributeValueSearch::matchImpl(const Data::AttributeValueBase& value, int depth) const {
    if (depth >= 2 || !m_valid) {
        return false;
    }
    // The array test comes first so that elements which are references get to the id comparison
    // through the recursive call.
    if (value.isArray()) {
        for (const Data::AttributeValueBase* element :
             elementsOf(value, "Attribute arrays need to implement Data::AttributeValueArrayBase interface",
                        "Attribute array needs to implement data::AttributeValueArrayBase interface")) {
            if (element != nullptr && matchImpl(*element, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    if (value.isXObjReference()) {
        return match(referenceOf(value).getObject().getId().toString());
    }
    return matchPrimitive(value.asGeneric());
}

bool AttributeValueSearch::matchPrimitive(const Poco::Dynamic::Var& value) const {
    if (value.isEmpty()) {
        return false;  // JSON null has no text: it never matches
    }
    // Integers are compared by their text, so 5 matches "5" but not "5.0", and one beyond 2^53
    // loses no digits in a conversion to double.
    if (value.isBoolean() || value.isInteger()) {
        return matchText(*this, value);
    }
    // Floating numbers are compared by value, so 1.5 matches "1.50". A query with a wildcard has
    // no single number to compare with, so all its alternatives are matched against the number's
    // text instead.
    if (value.isNumeric() && !m_regEx) {
        const double number = value.convert<double>();
        for (const std::string& alternative : m_searchValues) {
            double parsed = 0.0;
            if (!Poco::NumberParser::tryParseFloat(alternative, parsed, '.', ',')) {
                parsed = 0.0;
            }
            if (std::fabs(number - parsed) <= kMachineEpsilon) {
                return true;
            }
        }
        return false;
    }
    return matchText(*this, value);
}

}  // namespace Command
}  // namespace Ornal
