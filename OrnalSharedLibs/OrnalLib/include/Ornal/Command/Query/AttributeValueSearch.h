#ifndef ORNAL_COMMAND_QUERY_ATTRIBUTEVALUESEARCH_H
#define ORNAL_COMMAND_QUERY_ATTRIBUTEVALUESEARCH_H

// Attribute search (any query key that is not a keyword, "color=red"): one
// member's value matches, arrays element by element, a nested object or a
// reference to a data object by its id. Floating numbers compare
// numerically with the alternatives when there is no wildcard.

#include "Ornal/Command/Query/AbstractValueSearch.h"

namespace Ornal {
namespace Command {

class AttributeValueSearch : public AbstractValueSearch {
public:
    AttributeValueSearch(const std::string& attributeName, const std::string& queryValue);

    const std::string& getAttributeName() const { return m_attributeName; }

    bool matchImpl(const Poco::Dynamic::Var& value, int depth) const override;
    bool matchImpl(const Data::AttributeValueBase& value, int depth) const override;
    // A value that is neither object nor array.
    bool matchPrimitive(const Poco::Dynamic::Var& value) const;

private:
    std::string m_attributeName;
};

}  // namespace Command
}  // namespace Ornal

#endif
