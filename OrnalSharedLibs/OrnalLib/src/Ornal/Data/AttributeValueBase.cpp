/*
 * Compares two values through their generic form using only "less than", so values where neither
 * is smaller count as equal and give 0.
 */
#include "Ornal/Data/AttributeValueBase.h"

namespace Ornal {
namespace Data {

int AttributeValueBase::compare(const AttributeValueBase& other) const {
    const Poco::Dynamic::Var mine = asGeneric();
    const Poco::Dynamic::Var theirs = other.asGeneric();
    if (mine < theirs) {
        return -1;
    }
    if (theirs < mine) {
        return 1;
    }
    return 0;
}

}  // namespace Data
}  // namespace Ornal
