/*
 * Records the clients, supervision entities, health channels and checkpoints of this process in
 * one shared state under one mutex, which the capture functions read, set up and clear. A
 * checkpoint is either stored or, while a failure text is set, counted as failed and thrown back
 * to its caller; both ways wake the waiters. Logging happens after the mutex is released, so it
 * does not hold up other callers.
 */
#include "ara/phm/capture.h"
#include "ara/phm/phm_client.h"

#include "ara/log/logging.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace ara {
namespace phm {

namespace {

struct State {
    std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    std::vector<capture::Checkpoint> checkpoints;
    std::vector<std::string> clients;
    std::string failure;
    int supervisionEntities = 0;
    int healthChannels = 0;
    int failedCheckpoints = 0;
};

// Initialization of a function's static is thread-safe, so the first use may come from any thread
// or from the constructor of another static.
State& GlobalState() {
    static State* state = new State();  // never destroyed: objects may outlive statics
    return *state;
}

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("PHM", "health management stand-in");
    ara::log::LogStream(level, logger) << text;
}

}  // namespace

Phm_client::Phm_client(std::string instance) : mInstance(std::move(instance)) {
    {
        State& state = GlobalState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Uses the member because the parameter has already been moved from.
        state.clients.push_back(mInstance);
    }
    Log(ara::log::LogLevel::kInfo, "health management client for instance " + mInstance);
}

Phm_client::~Phm_client() = default;

SupervisionEntity::SupervisionEntity(const Phm_client_interface& client) : mClient(client) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts constructions, not living objects: the destructor does not lower it.
    ++state.supervisionEntities;
}

SupervisionEntity::~SupervisionEntity() = default;

void SupervisionEntity::CheckpointReached(std::uint16_t supervisionEntityId,
                                          std::uint16_t checkpointId) {
    const std::string what = "checkpoint " + std::to_string(checkpointId) +
                             " of supervision entity " + std::to_string(supervisionEntityId) +
                             " (instance " + mClient.InstanceId() + ")";
    std::string failure;
    {
        State& state = GlobalState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Copied under the lock, so recording, logging and throwing follow the same decision even
        // if FailCheckpoints runs in between.
        failure = state.failure;
        if (failure.empty()) {
            // The time is taken under the lock, so the stored checkpoints are in order of time.
            state.checkpoints.push_back({mClient.InstanceId(), supervisionEntityId, checkpointId,
                                         std::chrono::steady_clock::now()});
        } else {
            ++state.failedCheckpoints;
        }
        state.changed.notify_all();
    }
    if (!failure.empty()) {
        Log(ara::log::LogLevel::kWarn, what + " refused: " + failure);
        throw std::runtime_error(failure);
    }
    Log(ara::log::LogLevel::kDebug, what);
}

HealthChannel::HealthChannel(const Phm_client_interface& client) : mClient(client) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.healthChannels;
}

HealthChannel::~HealthChannel() = default;

namespace capture {

// Waiters need no wake-up here, as clearing the list cannot bring a waiter nearer to its count.
void Reset() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.checkpoints.clear();
    state.clients.clear();
    state.failure.clear();
    state.supervisionEntities = 0;
    state.healthChannels = 0;
    state.failedCheckpoints = 0;
}

void FailCheckpoints(const std::string& what) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failure = what;
}

std::vector<Checkpoint> Checkpoints() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The copy is made before the lock is released, so the caller can go through it while further
    // checkpoints arrive.
    return state.checkpoints;
}

bool WaitForCheckpoints(std::size_t count, std::chrono::milliseconds limit) {
    State& state = GlobalState();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The mutex is released while waiting, which lets CheckpointReached record. The condition is
    // tested first, so checkpoints recorded before the call count too, and a count of 0 returns
    // true at once.
    return state.changed.wait_for(lock, limit,
                                  [&] { return state.checkpoints.size() >= count; });
}

std::vector<std::string> ClientInstances() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.clients;
}

int SupervisionEntities() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.supervisionEntities;
}

int HealthChannels() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.healthChannels;
}

int FailedCheckpoints() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.failedCheckpoints;
}

}  // namespace capture
}  // namespace phm
}  // namespace ara
