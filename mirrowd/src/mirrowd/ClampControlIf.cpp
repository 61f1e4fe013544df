#include "mirrowd/ClampControlIf.h"

#include "lumo_logging/LUMOLogging.h"

namespace mirrowd {

namespace {

// The adapter over the common clamp 15 handler needs the clamp control
// client library, which this build does not carry yet. Until it does, the
// program runs with this one: the clamp control service never connects, so
// the main loop never subscribes and clamp 15 never starts an update; the
// MQTT trigger works as ever.
class ClampControlWithoutService : public ClampControlIf {
public:
    bool Subscribe() override { return true; }
    void ClampControlInit() override {
        lumo_logging::LUMOLogging::LogWarning(
            "ClampControl: no clamp control client in this build, clamp 15 starts no update");
    }
};

}  // namespace

std::shared_ptr<ClampControlIf> ClampControlIf::Create(ClampControlCbIf& /*callback*/) {
    return std::make_shared<ClampControlWithoutService>();
}

}  // namespace mirrowd
