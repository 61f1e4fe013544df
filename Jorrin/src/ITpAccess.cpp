/*
 * Gives two classes their defaulted destructors, defined out of line.
 */
#include "tolm/ITpAccess.h"

namespace tolm {

ITpAccess::~ITpAccess() = default;
ITpAccessFactory::~ITpAccessFactory() = default;

}  // namespace tolm
