// The clamp control and immobilizer adapters come with the clamp control
// client library, which this build does not have yet. Until then the
// program refuses to start rather than wait for triggers that never come.

#include "kelvard/ClampControlIf.h"
#include "kelvard/ImmobilizerIf.h"

#include <stdexcept>

namespace kelvard {

std::shared_ptr<ClampControlIf> ClampControlIf::Create(ClampControlCbIf& /*owner*/) {
    throw std::runtime_error("clamp control adapter not available in this build");
}

std::shared_ptr<ImmobilizerIf> ImmobilizerIf::Create(ImmobilizerCbIf& /*cb*/) {
    throw std::runtime_error("immobilizer adapter not available in this build");
}

}  // namespace kelvard
