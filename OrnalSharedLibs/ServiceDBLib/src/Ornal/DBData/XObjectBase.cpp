#include "Ornal/DBData/XObjectBase.h"

#include <Poco/UUIDGenerator.h>

namespace Ornal {
namespace DBData {

void XObjectBase::generateId() {
    // One generator for the process; Poco::UUIDGenerator guards its own state.
    static Poco::UUIDGenerator generator;
    m_id.assign(generator.createRandom());
}

}  // namespace DBData
}  // namespace Ornal
