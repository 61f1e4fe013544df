#ifndef ORNAL_COMMAND_QUERY_SORTINGFILTER_H
#define ORNAL_COMMAND_QUERY_SORTINGFILTER_H

// The sort of answer records by a sorting criterion.
//
// JsonObjectCompare orders two records on one member. It is a strict weak
// ordering, as a sort needs: a record without the member comes first; the
// member values are ranked by kind first (JSON null, numbers and booleans,
// texts, arrays, objects) and then compared within their kind: numbers by
// value, texts byte-wise, arrays by length and then element by element,
// objects by their "id" texts. Below two levels of nesting all values are
// equal.

#include "Ornal/Command/Query/SortingParameter.h"
#include "Ornal/Util/AbstractQuery.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Ornal {
namespace Command {

class JsonObjectCompare {
public:
    enum Result { BEFORE = -1, EQUAL = 0, AFTER = 1 };

    static Result compare(const Poco::SharedPtr<Poco::JSON::Object>& a, const Poco::SharedPtr<Poco::JSON::Object>& b,
                          const std::string& name);
    static Result compareValues(const Poco::Dynamic::Var& x, const Poco::Dynamic::Var& y, int depth);
};

// Sorts lists of Element by the fields of a sorting criterion, comparing
// with Compare::compare(a, b, name). The sort is stable: records equal on
// every field keep their order, so pages of one list do not overlap.
template <class List, class Compare, class Element>
class SortingFilter : public Util::AbstractFilter<List> {
public:
    explicit SortingFilter(const SortingParameter& sorting) : m_sorting(sorting) {}

    // A sorted copy of the list.
    List execute(const List& input) override {
        List sorted(input);
        sort(sorted);
        return sorted;
    }

    void sort(List& list) const {
        std::stable_sort(list.begin(), list.end(),
                         [this](const Element& a, const Element& b) { return (*this)(a, b); });
    }

    // Whether a sorts before b.
    bool operator()(const Element& a, const Element& b) const {
        for (const OrderedField& field : m_sorting.getFields()) {
            const auto result = field.isOrderDescending() ? Compare::compare(b, a, field.getName())
                                                          : Compare::compare(a, b, field.getName());
            if (result == Compare::BEFORE) {
                return true;
            }
            if (result == Compare::AFTER) {
                return false;
            }
        }
        return false;
    }

private:
    SortingParameter m_sorting;
};

using JsonRecordSortingFilter =
    SortingFilter<std::vector<Poco::SharedPtr<Poco::JSON::Object>>, JsonObjectCompare, Poco::SharedPtr<Poco::JSON::Object>>;

}  // namespace Command
}  // namespace Ornal

#endif
