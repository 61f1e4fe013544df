#include "DebugUtils/DebugUtils.h"

namespace DebugUtils {

bool setThreadName(std::string const& /*name*/, std::string const& /*caller*/) {
    return true;
}

}  // namespace DebugUtils
