#ifndef ORNAL_COMMAND_QUERY_SORTINGPARAMETER_H
#define ORNAL_COMMAND_QUERY_SORTINGPARAMETER_H

// Sorting ("$sortby"): an ordered list of member names, each ascending or
// descending ("-name"). Without "$sortby" answers are sorted by "id".

#include "Ornal/Command/QueryParameter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ornal {
namespace Command {

class OrderedField {
public:
    enum Order : std::int32_t { ASCENDING = 0, DESCENDING = 1 };

    // A leading "-" makes the field descending; everything else, blanks and
    // a leading "+" included, is the name.
    explicit OrderedField(const std::string& text);
    OrderedField(std::string name, Order order) : m_name(std::move(name)), m_order(order) {}

    const std::string& getName() const { return m_name; }
    Order getOrder() const { return m_order; }
    bool isOrderDescending() const { return m_order == DESCENDING; }

private:
    std::string m_name;
    Order m_order;
};

class SortingParameter : public RenderCriterion {
public:
    // The entries between commas, untrimmed; a trailing comma adds nothing,
    // a leading or a doubled one adds a field with an empty name.
    explicit SortingParameter(const std::string& text);
    explicit SortingParameter(const OrderedField& field);

    // "id" ascending.
    static SortingParameter defaultOrder();

    const std::vector<OrderedField>& getFields() const { return m_fields; }

private:
    std::vector<OrderedField> m_fields;
};

}  // namespace Command
}  // namespace Ornal

#endif
