// The service handle: what it hands the WebSocket manager.

#include "tolm/Service.h"

#include "FakeRegistryTransport.h"

#include <gtest/gtest.h>

namespace tolm {
namespace test {
namespace {

// Keeps the descriptor of the last resource subscription.
class RecordingManager : public FakeManager {
public:
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                    ListCallback) override {
        last = descriptor;
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                                   ListCallback, std::chrono::milliseconds limit) override {
        last = descriptor;
        lastLimit = limit;
        return nullptr;
    }
    std::shared_ptr<TolmResourceDescriptor const> last;
    std::chrono::milliseconds lastLimit{-1};
};

TEST(ServiceHandleTest, GenericDescriptorsReachTheManagerAsResourceDescriptorCopies) {
    auto manager = std::make_shared<RecordingManager>();
    Service handle(nullptr, manager);
    auto generic = std::make_shared<XObjectDescriptor>("svc", "res");
    generic->setName("n");
    generic->getQueryOptions().setPagingLimit(7);
    generic->getTolmFilter().add("kind", std::string("x"));
    for (bool limited : {false, true}) {
        if (limited) {
            handle.subscribeResourceWithUpdateLimit(std::shared_ptr<const XObjectDescriptor>(generic), nullptr,
                                                    std::chrono::milliseconds(0));
            EXPECT_EQ(manager->lastLimit.count(), 0);
        } else {
            handle.subscribeResource(std::shared_ptr<const XObjectDescriptor>(generic), nullptr);
        }
        ASSERT_TRUE(manager->last);
        // A copy, not the caller's object taken for another type.
        EXPECT_NE(static_cast<const void*>(manager->last.get()), static_cast<const void*>(generic.get()));
        EXPECT_EQ(manager->last->getService(), "svc");
        EXPECT_EQ(manager->last->getResource(), "res");
        EXPECT_EQ(manager->last->getName().getValue(), "n");
        EXPECT_EQ(manager->last->createPropertySearchAndQueryOptionsString(),
                  generic->createPropertySearchAndQueryOptionsString());
    }
    // A resource descriptor passes as it is.
    std::shared_ptr<const XObjectDescriptor> typed = std::make_shared<TolmResourceDescriptor>("svc", "res");
    handle.subscribeResource(typed, nullptr);
    EXPECT_EQ(static_cast<const void*>(manager->last.get()), static_cast<const void*>(typed.get()));
}

}  // namespace
}  // namespace test
}  // namespace tolm
