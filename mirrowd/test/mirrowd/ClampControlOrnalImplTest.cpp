// What the clamp adapter passes to the program from the clamp 15 handler:
// clamp states only once the program has subscribed, connection losses
// always. The handler is made but not started.

#include "mirrowd/ClampControlOrnalImpl.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace mirrowd {
namespace {

class RecordingProgram : public ClampControlCbIf {
public:
    void Clamp15StateChangeCb(bool on) override { Add(on ? "clamp 1" : "clamp 0"); }
    void ClampControlConnectionStateChangeCb(bool connected) override {
        Add(connected ? "service 1" : "service 0");
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

class ClampControlOrnalImplTest : public kelvard_test::LoggedTest {};

TEST_F(ClampControlOrnalImplTest, ClampStatesReachTheProgramOnlyAfterItSubscribed) {
    RecordingProgram program;
    ClampControlOrnalImpl adapter(program);
    adapter.ClampStateChangeCb("Clamp15", true);
    adapter.ClampStateChangeCb("Clamp15", false);
    EXPECT_TRUE(program.Events().empty());
    EXPECT_TRUE(adapter.Subscribe());
    adapter.ClampStateChangeCb("Clamp15", true);
    adapter.ClampStateChangeCb("Clamp15", false);
    EXPECT_EQ(program.Events(), (std::vector<std::string>{"clamp 1", "clamp 0"}));
}

TEST_F(ClampControlOrnalImplTest, ALaterSubscriptionIsLoggedAsDoneAlready) {
    RecordingProgram program;
    ClampControlOrnalImpl adapter(program);
    EXPECT_TRUE(adapter.Subscribe());
    EXPECT_EQ(CountContaining("ClampControlOrnalImpl: Already subscribed to Clamp 15"), 0);
    EXPECT_TRUE(adapter.Subscribe());
    EXPECT_EQ(CountContaining("ClampControlOrnalImpl: Already subscribed to Clamp 15"), 1);
}

TEST_F(ClampControlOrnalImplTest, LostServiceIsPassedOnWithoutASubscription) {
    RecordingProgram program;
    ClampControlOrnalImpl adapter(program);
    adapter.ClampControlConnectionStateChangeCb(false);
    EXPECT_EQ(program.Events(), (std::vector<std::string>{"service 0"}));
    EXPECT_EQ(CountContaining("Ornal service connection state changed to 0"), 1);
}

}  // namespace
}  // namespace mirrowd
