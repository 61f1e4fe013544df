#ifndef ORNAL_COMMAND_QUERY_ABSTRACTVALUESEARCH_H
#define ORNAL_COMMAND_QUERY_ABSTRACTVALUESEARCH_H

// The value searches of a query: a query value is a list of alternatives
// separated by ","; "%" stands for any run of characters (also written
// "%25"). A text matches when it equals an alternative as a whole.
//
// Client text never runs as a pattern: every character of an alternative
// other than the wildcard is literal, and the expression is built so that a
// match costs time linear in the text and the pattern (each run of wildcards
// between two literal pieces takes the leftmost place of the next piece).
// A query value longer than MAX_QUERY_VALUE_LENGTH makes the criterion
// invalid, which the request refuses (400). JSON null matches nothing.

#include "Ornal/Command/QueryParameter.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/RegularExpression.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Ornal {
namespace Data {
class AttributeValueBase;
}  // namespace Data

namespace Command {

class AbstractValueSearch : public SearchCriterion {
public:
    static constexpr std::size_t MAX_QUERY_VALUE_LENGTH = 1024;

    explicit AbstractValueSearch(const std::string& queryValue);

    virtual bool matchImpl(const Poco::Dynamic::Var& value, int depth) const = 0;
    virtual bool matchImpl(const Data::AttributeValueBase& value, int depth) const = 0;

    // The alternatives: split at ",", trimmed, empty ones dropped.
    static std::vector<std::string> splitValues(const std::string& text);
    // A new expression (owned by the caller) that matches a whole text equal
    // to any of the alternatives, "%" runs standing for any characters.
    // Poco::InvalidArgumentException for alternatives longer in total than
    // MAX_QUERY_VALUE_LENGTH.
    static Poco::RegularExpression* createRegEx(const std::vector<std::string>& values);
    static Poco::RegularExpression* createRegEx(const std::string& value);

    const std::string& getQueryValue() const { return m_queryValue; }
    const std::vector<std::string>& getSearchValues() const { return m_searchValues; }

    // With an expression: the whole text matches it (never the empty text).
    // Without: the text equals an alternative.
    bool match(const std::string& text) const;
    bool match(const char* text) const { return match(std::string(text)); }
    bool match(const Poco::Dynamic::Var& value) const { return matchImpl(value, 0); }
    bool match(const Data::AttributeValueBase& value) const { return matchImpl(value, 0); }

protected:
    std::string m_queryValue;
    std::vector<std::string> m_searchValues;
    std::unique_ptr<Poco::RegularExpression> m_regEx;
};

}  // namespace Command
}  // namespace Ornal

#endif
