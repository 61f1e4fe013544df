#include "sarvind/vum_client/VumClientIf.h"

#include "lumo_logging/LUMOLogging.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sarvind {
namespace vum_client {

namespace {

// Reports its one user on a worker thread of its own, as the real client
// reports from its worker: first the user list, then the active user; with
// no user it reports nothing. Owns that thread; Stop and the destructor join it.
class SingleUserVumClient : public VumClientIf {
public:
    explicit SingleUserVumClient(std::string ssoId) : mSsoId(std::move(ssoId)) {}
    ~SingleUserVumClient() override { Stop(); }

    bool Start(std::shared_ptr<fsm::EventDispatcher>, VehicleUserMgmtCallbackIf& callback) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mWorker.joinable()) {
            return false;
        }
        mWorker = std::thread([this, &callback]() {
            if (mSsoId.empty()) {
                return;
            }
            callback.UserObjectUpdated(std::make_shared<std::vector<std::string>>(1, mSsoId));
            callback.ActiveUserObjectUpdated(mSsoId);
        });
        return true;
    }

    void Stop() override {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            worker = std::move(mWorker);
        }
        if (worker.joinable()) {
            lumo_logging::LUMOLogging::LogDebug("VehicleUserMgmtClient: shutdown Jorrin");
        }
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        } else if (worker.joinable()) {
            worker.detach();
        }
    }

private:
    const std::string mSsoId;
    std::mutex mMutex;
    std::thread mWorker;
};

}  // namespace

std::shared_ptr<VumClientIf> VumClientIf::Create(std::shared_ptr<thread_handler::ThreadHandler>) {
    return std::make_shared<SingleUserVumClient>(std::string());
}

std::unique_ptr<VumClientIf> VumClientIf::CreateSingleUser(const std::string& ssoId) {
    return std::make_unique<SingleUserVumClient>(ssoId);
}

}  // namespace vum_client
}  // namespace sarvind
