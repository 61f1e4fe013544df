/*
 * Tests how DiagnosticInfoProxy follows its service and receives samples, with the service side
 * steered through the testing functions. Handlers run on another thread, so the tests call Drain
 * before they check what a handler counted or stored. Each test starts and ends with Reset, so
 * that settings and samples of one do not reach the next.
 */
#include "trelk/services/diagnosticinfo/diagnosticinfo_proxy.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace trelk {
namespace services {
namespace diagnosticinfo {
namespace {

using proxy::DiagnosticInfoProxy;

class DiagnosticInfoProxyTest : public ::testing::Test {
protected:
    void SetUp() override { testing::Reset(); }
    void TearDown() override {
        testing::Drain();
        testing::Reset();
    }
};

TEST_F(DiagnosticInfoProxyTest, SearchHearsOfTheServiceComingAndGoingOnTheBindingThread) {
    std::mutex mutex;
    std::vector<std::size_t> results;
    std::thread::id thread;
    const auto handle = DiagnosticInfoProxy::StartFindService(
        [&](ara::com::ServiceHandleContainer<DiagnosticInfoProxy::HandleType> handles) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(handles.size());
            thread = std::this_thread::get_id();
        },
        ara::com::InstanceIdentifier::Any);
    testing::SetAvailable(false);
    testing::SetAvailable(true);
    ASSERT_TRUE(testing::Drain());
    // Drained first, so that the lists of both changes have been heard before the search ends.
    DiagnosticInfoProxy::StopFindService(handle);
    testing::SetAvailable(false);
    ASSERT_TRUE(testing::Drain());
    std::lock_guard<std::mutex> lock(mutex);
    // 1 is the list the search starts with, 0 the withdrawal and 1 the return; the withdrawal
    // after StopFindService must add nothing.
    EXPECT_EQ(results, (std::vector<std::size_t>{1, 0, 1}));
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DiagnosticInfoProxyTest, SubscriptionGetsTheFixedRecordThenPublishedSamplesUpToTheCacheSize) {
    DiagnosticInfoProxy proxy(DiagnosticInfoProxy::HandleType{1});
    std::atomic<int> notifications{0};
    proxy.identificationData.SetReceiveHandler([&] { ++notifications; });
    proxy.identificationData.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 2);
    ASSERT_TRUE(testing::Drain());
    EXPECT_EQ(notifications, 1);
    ASSERT_TRUE(proxy.identificationData.Update());
    auto samples = proxy.identificationData.GetCachedSamples();
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0]->at(0).diagnosticAddress, testing::FixedRecord().diagnosticAddress);
    proxy.identificationData.Cleanup();
    // The fixed record has been fetched and nothing was published since, so there is nothing new
    // to take.
    EXPECT_FALSE(proxy.identificationData.Update());

    for (std::uint16_t address : {1, 2, 3}) {
        datatypes::DT_identificationData_struct record;
        record.diagnosticAddress = address;
        testing::Publish({record});
    }
    testing::NotifyWithoutSample();
    ASSERT_TRUE(testing::Drain());
    // One from subscribing, three from the published records and one without a sample: 1 + 3 + 1 =
    // 5.
    EXPECT_EQ(notifications, 5);
    ASSERT_TRUE(proxy.identificationData.Update());
    samples = proxy.identificationData.GetCachedSamples();
    // With room for 2, the cache drops address 1 and keeps 2 and 3, oldest first.
    ASSERT_EQ(samples.size(), 2U);
    EXPECT_EQ(samples[0]->at(0).diagnosticAddress, 2);
    EXPECT_EQ(samples[1]->at(0).diagnosticAddress, 3);
    EXPECT_EQ(testing::Subscribers(), 1);
    proxy.identificationData.Unsubscribe();
    EXPECT_EQ(testing::Subscribers(), 0);
}

}  // namespace
}  // namespace diagnosticinfo
}  // namespace services
}  // namespace trelk
