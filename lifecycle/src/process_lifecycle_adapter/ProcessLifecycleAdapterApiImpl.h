#ifndef PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPIIMPL_H
#define PROCESS_LIFECYCLE_ADAPTER_PROCESSLIFECYCLEADAPTERAPIIMPL_H

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"

#include "ara/exec/application_client.h"
#include "ara/phm/phm_client.h"
#include "ara/stm/component_client.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace process_lifecycle_adapter {

// The platform side on the platform's three clients.
//
// Threads: Initialize on the adapter owner's thread, Start and IAmAlive on
// the "keepAlive" thread, Terminating on the signal thread,
// StateChangeRequested on the state-notification client's thread and
// StateChanged on whichever thread confirms. Initialize writes every field
// before the keep-alive thread exists, and that thread alone writes the
// health-management objects afterwards. Only the state-notification client
// has a lock: a program may confirm from inside its state callback while the
// adapter is being destroyed.
class ProcessLifecycleAdapterApiImpl : public ProcessLifecycleAdapterApiIf {
public:
    ProcessLifecycleAdapterApiImpl() = default;
    ~ProcessLifecycleAdapterApiImpl() override;
    ProcessLifecycleAdapterApiImpl(const ProcessLifecycleAdapterApiImpl&) = delete;
    ProcessLifecycleAdapterApiImpl& operator=(const ProcessLifecycleAdapterApiImpl&) = delete;

    void Initialize(std::string const& component) override;
    void Initialize(std::string const& component,
                    ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Start() override;
    std::uint16_t GetIAmAliveTime() override;
    void IAmAlive() override;
    void Terminating() override;
    void StateChanged(ProcessState state, unsigned int seq) override;
    void StateChanged(bool) override;

    // The state-notification client's request handler.
    void StateChangeRequested(ara::stm::ComponentClient const& client, unsigned int seq,
                              std::string const& state);

private:
    bool ReadConfiguration(std::string const& component);

    ara::exec::ApplicationClient mApplicationClient;
    std::unique_ptr<ara::phm::SupervisionEntity> mSupervisionEntity;
    std::unique_ptr<ara::phm::Phm_client> mPhmClient;
    std::unique_ptr<ara::phm::HealthChannel> mHealthChannel;
    std::mutex mComponentClientMutex;  // guards the client and the flag below; never held while a client is destroyed
    std::condition_variable mComponentClientStored;
    std::unique_ptr<ara::stm::ComponentClient> mComponentClient;
    // A client is being made: its thread may already deliver a request, and
    // a confirmation made meanwhile waits until the client is stored.
    bool mCreatingComponentClient = false;
    std::uint16_t mSupervisionCycle = 0;
    std::uint16_t mExpectedAliveIndications = 0;
    std::uint16_t mSupervisionEntityId = 0;
    std::uint16_t mCheckpointId = 0;
    std::string mInstanceId;
    ProcessLifecycleAdapterStateCallbackIf* mStateCallback = nullptr;
    std::string mComponentName;
    bool mConfigurationValid = false;
};

}  // namespace process_lifecycle_adapter

#endif
