#ifndef ARA_PHM_CAPTURE_H
#define ARA_PHM_CAPTURE_H

// Test hook of the health management stand-in: records clients and
// checkpoints with their time, and lets a test make checkpoints fail. Not
// part of the platform interface.

#include "ara/phm/phm_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ara {
namespace phm {
namespace capture {

struct Checkpoint {
    std::string instance;
    std::uint16_t supervisionEntityId;
    std::uint16_t checkpointId;
    std::chrono::steady_clock::time_point time;
};

// Forgets everything recorded and lets checkpoints succeed again.
void Reset();
// Later CheckpointReached calls throw std::runtime_error with this text;
// an empty text lets them succeed again. Failed checkpoints are not recorded.
void FailCheckpoints(const std::string& what);
std::vector<Checkpoint> Checkpoints();
// Waits until at least `count` checkpoints are recorded; false at the limit.
bool WaitForCheckpoints(std::size_t count, std::chrono::milliseconds limit);
// Instance ids of every Phm_client constructed since the last Reset.
std::vector<std::string> ClientInstances();
// Objects constructed since the last Reset.
int SupervisionEntities();
int HealthChannels();
// CheckpointReached calls that threw since the last Reset.
int FailedCheckpoints();

}  // namespace capture
}  // namespace phm
}  // namespace ara

#endif
