#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCLIENT_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCLIENT_H

// The token service's vehicle user management client: follows the users and
// the active user of the Tolm service "VehicleUserManagement" and hands the
// token cache the users' single-sign-on ids and the active user's.
//
// Owns one worker thread (started through the thread handler by Start,
// ended by Stop and the destructor): it subscribes on each connection of
// the service, keeps the users list and calls the token cache. The Tolm
// access object's callbacks only queue records for it (bounded queue of
// 10000). A full queue makes room by dropping the users and active-user
// records that later ones of their kind make stale, so the newest of each
// is always queued. Start and Stop on the owner's thread.
//
// Every users list that reaches this client is handed on: the access
// object leaves out the empty answers that may only mean the service is
// not ready yet.

#include "sarvind/vum_client/UserData.h"
#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"
#include "sarvind/vum_client/VehicleUserMgmtTolmCallbacksIf.h"
#include "sarvind/vum_client/VumClientIf.h"
#include "thread_safe_queue/ThreadSafeQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

class ClientServiceBase;
class VehicleUserMgmtJorrin;

class VehicleUserMgmtClient : public VumClientIf, public VehicleUserMgmtTolmCallbacksIf {
public:
    enum RESPONSE_TYPE : std::int32_t {
        RESPONSE_STOP = 0,
        RESPONSE_CONNECTED = 1,
        RESPONSE_ACTIVE_USER = 2,
        RESPONSE_USERS = 3,
    };
    struct ResponseData {
        RESPONSE_TYPE type = RESPONSE_STOP;
        std::shared_ptr<std::vector<UserData>> data;
    };

    static constexpr std::uint64_t kMaxQueuedResponses = 10000;

    // registryUri: where the Tolm registry service is found.
    VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler, const std::string& registryUri);
    // Over a Tolm set-up made by the caller (tests give one whose executors
    // fail).
    VehicleUserMgmtClient(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                          std::unique_ptr<ClientServiceBase> clientServiceBase);
    ~VehicleUserMgmtClient() override;

    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, VehicleUserMgmtCallbackIf& callback) override;
    void Stop() override;

    void ConnectionNotification(bool connected) override;
    void ActiveUserNotification(const std::string& uuid) override;
    void UsersNotification(std::shared_ptr<std::vector<UserData>> users) override;

    // The single-sign-on id of the user with this element id in the last
    // users list; false (ssoid unchanged) when there is none.
    bool GetSsoidForUuid(const std::string& uuid, std::string& ssoid) const;

private:
    void ResponseHandler();
    void PushUsersUpdate(std::shared_ptr<std::vector<UserData>> users);
    void PushActiveUserUpdate(std::shared_ptr<std::vector<UserData>> users);
    bool Queue(ResponseData record);
    // Tells the token cache the active user's id when the users list has it.
    void ResolveActiveUser();

    VehicleUserMgmtCallbackIf* mCallback = nullptr;
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::unique_ptr<ClientServiceBase> mClientServiceBase;
    // Shared so that the functions it hands the Tolm library can hold it
    // weakly.
    std::shared_ptr<VehicleUserMgmtJorrin> mJorrin;
    std::shared_ptr<thread_safe_queue::ThreadSafeQueue<ResponseData>> mResponseQueue;
    // Worker thread only.
    std::shared_ptr<std::vector<UserData>> mUsers;
    // The latest active user's element id, resolved again after each users
    // list (it may come before the list that holds it). Worker thread only.
    std::string mActiveUserUuid;
    std::condition_variable mStopCondition;
    std::mutex mStopMutex;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mConnected{false};
    // Guarded by mStopMutex.
    bool mThreadStopped = true;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
