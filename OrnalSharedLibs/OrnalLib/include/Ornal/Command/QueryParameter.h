#ifndef ORNAL_COMMAND_QUERYPARAMETER_H
#define ORNAL_COMMAND_QUERYPARAMETER_H

// The roots of the query criteria of a request. Criteria are created on the
// heap, shared through Poco::SharedPtr and not changed after construction
// (except where a criterion says so); they may be shared between threads.

namespace Ornal {
namespace Command {

class QueryParameter {
public:
    virtual ~QueryParameter() = default;

    // False when the criterion's text was malformed.
    bool isValid() const { return m_valid; }

protected:
    QueryParameter() = default;

    bool m_valid = true;
};

// Criteria that select data: free-text and attribute searches.
class SearchCriterion : public QueryParameter {};

// Criteria that shape the answer: field selection, sorting, paging, expansion.
class RenderCriterion : public QueryParameter {};

}  // namespace Command
}  // namespace Ornal

#endif
