/*
 * Checks through the capture hooks that a client's checkpoints are recorded under its instance
 * name, and that one made to fail throws and is not recorded.
 */
#include "ara/phm/capture.h"
#include "ara/phm/phm_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace ara {
namespace phm {
namespace {

using namespace std::chrono_literals;

TEST(PhmClientTest, RecordsCheckpointsOfTheClientsInstanceUntilMadeToFail) {
    capture::Reset();
    Phm_client client("sarvind_inst");
    SupervisionEntity entity(client);
    HealthChannel channel(client);
    EXPECT_EQ(capture::ClientInstances(), std::vector<std::string>{"sarvind_inst"});
    EXPECT_EQ(capture::SupervisionEntities(), 1);
    EXPECT_EQ(capture::HealthChannels(), 1);

    // Reported from a second thread, so the wait below may start before the checkpoint exists; the
    // join ends that thread's use of entity.
    std::thread reporter([&entity] { entity.CheckpointReached(4, 12); });
    EXPECT_TRUE(capture::WaitForCheckpoints(1, 5s));
    reporter.join();
    capture::FailCheckpoints("not supervised");
    try {
        entity.CheckpointReached(4, 13);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "not supervised");
    }
    EXPECT_EQ(capture::FailedCheckpoints(), 1);
    const auto checkpoints = capture::Checkpoints();
    // Fatal on a mismatch, since indexing an empty list below would be undefined.
    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(checkpoints[0].instance, "sarvind_inst");
    EXPECT_EQ(checkpoints[0].supervisionEntityId, 4);
    EXPECT_EQ(checkpoints[0].checkpointId, 12);
    // Checkpoint 13 failed, so the count stays at 1 and this wait must time out.
    EXPECT_FALSE(capture::WaitForCheckpoints(2, 10ms));
}

}  // namespace
}  // namespace phm
}  // namespace ara
