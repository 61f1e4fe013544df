/*
 * Reads a comma-separated list of member names into sort fields, where a leading "-" asks for
 * descending order.
 */
#include "Ornal/Command/Query/SortingParameter.h"

#include "Ornal/Data/XObjectBase.h"

namespace Ornal {
namespace Command {

OrderedField::OrderedField(const std::string& text)
    : m_name(!text.empty() && text[0] == '-' ? text.substr(1) : text),
      m_order(!text.empty() && text[0] == '-' ? DESCENDING : ASCENDING) {}

// Pieces are taken as they stand, spaces included. "a,-b" gives a ascending and b descending;
// "a,,b" yields a field with an empty name in the middle, while the trailing comma of "a," adds
// none.
SortingParameter::SortingParameter(const std::string& text) {
    std::string::size_type position = 0;
    while (position < text.size()) {
        const auto comma = text.find(',', position);
        m_fields.emplace_back(text.substr(position, comma == std::string::npos ? std::string::npos : comma - position));
        if (comma == std::string::npos) {
            break;
        }
        position = comma + 1;
    }
}

SortingParameter::SortingParameter(const OrderedField& field) : m_fields{field} {}

SortingParameter SortingParameter::defaultOrder() {
    static const std::string kId = Data::XObjectBase::KEY_ID;
    return SortingParameter(OrderedField(kId, OrderedField::ASCENDING));
}

}  // namespace Command
}  // namespace Ornal
