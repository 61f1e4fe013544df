#ifndef ORNAL_COMMAND_QUERY_ANYVALUESEARCH_H
#define ORNAL_COMMAND_QUERY_ANYVALUESEARCH_H

// Free-text search ("$q"): a record matches when one of its member values
// matches, looking one level into nested objects and arrays (and into the
// objects that are elements of such arrays). A value without alternatives
// matches nothing.

#include "Ornal/Command/Query/AbstractValueSearch.h"

namespace Ornal {
namespace Command {

class AnyValueSearch : public AbstractValueSearch {
public:
    explicit AnyValueSearch(const std::string& queryValue);

    // Only for a valid criterion, which always holds an expression.
    const Poco::RegularExpression& getRegEx() const;

    bool matchImpl(const Poco::Dynamic::Var& value, int depth) const override;
    bool matchImpl(const Data::AttributeValueBase& value, int depth) const override;
};

}  // namespace Command
}  // namespace Ornal

#endif
