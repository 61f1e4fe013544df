// The vehicle user management client's place in the program while the client
// itself is not part of the build: it starts and stops and reports no users.

#include "sarvind/vum_client/VumClientIf.h"

#include "lumo_logging/LUMOLogging.h"

#include <atomic>

namespace sarvind {
namespace vum_client {

namespace {

class StandInVumClient : public VumClientIf {
public:
    bool Start(std::shared_ptr<fsm::EventDispatcher>, VehicleUserMgmtCallbackIf&) override {
        return !mStarted.exchange(true);
    }
    void Stop() override {
        if (mStarted.exchange(false)) {
            lumo_logging::LUMOLogging::LogDebug("VehicleUserMgmtClient: stopped");
        }
    }

private:
    std::atomic<bool> mStarted{false};
};

}  // namespace

std::shared_ptr<VumClientIf> VumClientIf::Create(std::shared_ptr<thread_handler::ThreadHandler>) {
    return std::make_shared<StandInVumClient>();
}

}  // namespace vum_client
}  // namespace sarvind
