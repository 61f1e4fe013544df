/*
 * Tests the single-user client against a callback that records what it hears. Each successful
 * start is expected to bring two reports, the user list and then the active user, from a thread
 * other than the caller's. The recorder turns both into text in one sequence, so a single
 * comparison checks content and order.
 */
#include "sarvind/vum_client/VumClientIf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace vum_client {
namespace {

class Recorder : public VehicleUserMgmtCallbackIf {
public:
    void ActiveUserObjectUpdated(const std::string& ssoId) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back("active " + ssoId);
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
    }
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) override {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string text = "users";
        for (const std::string& id : *ssoIds) {
            // Every id follows a space, so a list of "a" and "b" is recorded as "users a b" and an
            // empty one as "users".
            text += " " + id;
        }
        mEvents.push_back(text);
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
    }
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Reports that came before the call count too; after 30 seconds the events so far are
        // returned, so a missing one fails the comparison instead of hanging the test.
        mChanged.wait_for(lock, std::chrono::seconds(30), [&]() { return mEvents.size() >= count; });
        return mEvents;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<std::thread::id> mThreads;
};

TEST(SingleUserVumClientTest, ReportsItsUserListThenTheActiveUserOnItsOwnThread) {
    const std::string user = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // Declared before the client, so it is destroyed after it and outlives its callbacks.
    Recorder recorder;
    std::unique_ptr<VumClientIf> client = VumClientIf::CreateSingleUser(user);
    ASSERT_TRUE(client->Start(nullptr, recorder));
    EXPECT_FALSE(client->Start(nullptr, recorder));
    EXPECT_EQ(recorder.WaitFor(2), (std::vector<std::string>{"users " + user, "active " + user}));
    client->Stop();
    for (const std::thread::id& id : recorder.Threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    client->Stop();
    ASSERT_TRUE(client->Start(nullptr, recorder));
    // Destroyed without a Stop right after starting: both reports of this second run must still
    // arrive, making 2 + 2 = 4.
    client.reset();
    EXPECT_EQ(recorder.WaitFor(4).size(), 4u);
}

}  // namespace
}  // namespace vum_client
}  // namespace sarvind
