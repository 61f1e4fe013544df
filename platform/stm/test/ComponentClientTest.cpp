/*
 * Exercises component clients through the capture functions, which here play the state manager: a
 * test registers a client, injects state requests by component name and checks what the handler
 * saw and confirmed. RequestState returns a sequence number that WaitUntilHandled takes, or 0 when
 * no client of that component is live. Handlers run on a thread other than the test's, so
 * promises, atomics and waits order every exchange between the two. The capture state is shared by
 * the tests, so the fixture resets it around each one.
 */
#include "ara/stm/capture.h"
#include "ara/stm/component_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

namespace ara {
namespace stm {
namespace {

using namespace std::chrono_literals;

class ComponentClientTest : public ::testing::Test {
protected:
    void SetUp() override { capture::Reset(); }
    void TearDown() override { capture::Reset(); }
};

TEST_F(ComponentClientTest, RequestsArriveOnTheClientsThreadAndConfirmationsAreRecorded) {
    std::promise<std::thread::id> handlerThread;
    std::vector<std::pair<unsigned int, std::string>> seen;  // written by the client's thread
    auto client = createComponentClient("comp", [&](const ComponentClient& self, unsigned int seq,
                                                    const std::string& state) {
        // A promise takes one value only; a second set_value would throw, so just the first of the
        // two requests records the thread.
        if (seen.empty()) {
            handlerThread.set_value(std::this_thread::get_id());
        }
        seen.emplace_back(seq, state);
        self.ConfirmComponentState(seq, state, 0);
    });
    EXPECT_EQ(capture::LiveClients(), 1);
    EXPECT_EQ(capture::RequestState("other", "kOn"), 0u);
    const unsigned int first = capture::RequestState("comp", "kOn");
    const unsigned int second = capture::RequestState("comp", "kPrepSD");
    EXPECT_GT(second, first);
    // The handler fills seen without a lock, so the test must not read it before this wait has
    // succeeded.
    ASSERT_TRUE(capture::WaitUntilHandled(second, 5s));
    EXPECT_NE(handlerThread.get_future().get(), std::this_thread::get_id());
    const std::vector<std::pair<unsigned int, std::string>> expected = {{first, "kOn"},
                                                                        {second, "kPrepSD"}};
    EXPECT_EQ(seen, expected);
    const auto confirmations = capture::Confirmations();
    // Three requests were made, but the one for "other" got 0 and reached no handler, which leaves
    // two confirmations, at indexes 0 and 1.
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[1].component, "comp");
    EXPECT_EQ(confirmations[1].seq, second);
    EXPECT_EQ(confirmations[1].state, "kPrepSD");
    EXPECT_EQ(confirmations[1].result, 0);
    client.reset();
    EXPECT_EQ(capture::LiveClients(), 0);
    EXPECT_EQ(capture::RequestState("comp", "kOn"), 0u);
}

TEST_F(ComponentClientTest, RefusedRegistrationThrows) {
    capture::FailRegistrations("no state management");
    EXPECT_THROW(createComponentClient("comp", nullptr), std::runtime_error);
    capture::FailRegistrations("");
    EXPECT_NE(createComponentClient("comp", nullptr), nullptr);
}

TEST_F(ComponentClientTest, ARegistrationOutOfMemoryThrowsOnceAndRegistersNothing) {
    capture::FailNextRegistrationOutOfMemory();
    EXPECT_THROW(createComponentClient("comp", nullptr), std::bad_alloc);
    EXPECT_EQ(capture::LiveClients(), 0);
    EXPECT_NE(createComponentClient("comp", nullptr), nullptr);

    // Here the armed failure is not used up by a registration; Reset has to disarm it, or the next
    // registration would throw.
    capture::FailNextRegistrationOutOfMemory();
    capture::Reset();
    EXPECT_NE(createComponentClient("comp", nullptr), nullptr);
}

TEST_F(ComponentClientTest, DestroyingWaitsForARunningHandlerOrHappensInsideIt) {
    std::atomic<bool> handlerDone{false};
    std::promise<void> entered;
    auto client = createComponentClient("slow", [&](const ComponentClient&, unsigned int,
                                                    const std::string&) {
        entered.set_value();
        std::this_thread::sleep_for(50ms);
        handlerDone.store(true);
    });
    capture::RequestState("slow", "kOn");
    // Ensures that the handler is already running when the client is destroyed; its sleep then
    // keeps it running long enough for a reset that did not wait to find handlerDone still false.
    entered.get_future().wait();
    client.reset();
    EXPECT_TRUE(handlerDone.load());

    // Declared before the client is created because the handler captures it by reference and
    // destroys its own client through it. The request follows the assignment, so the handler finds
    // the pointer set.
    std::unique_ptr<ComponentClient> self;
    self = createComponentClient("self", [&](const ComponentClient&, unsigned int,
                                             const std::string&) { self.reset(); });
    const unsigned int seq = capture::RequestState("self", "kPrepSD");
    EXPECT_TRUE(capture::WaitUntilHandled(seq, 5s));
    EXPECT_EQ(capture::LiveClients(), 0);
}

TEST_F(ComponentClientTest, AWaitForAClientEndsWhenOneOfThatComponentRegisters) {
    EXPECT_FALSE(capture::WaitForClient("late", 10ms));
    std::unique_ptr<ComponentClient> other = createComponentClient("other", nullptr);
    std::unique_ptr<ComponentClient> late;
    std::thread registering([&] { late = createComponentClient("late", nullptr); });
    EXPECT_TRUE(capture::WaitForClient("late", 30s));
    // The wait can end before the thread has assigned late, so the join must come before the
    // reset.
    registering.join();
    late.reset();
    EXPECT_FALSE(capture::WaitForClient("late", 10ms));
}

TEST_F(ComponentClientTest, AHeldRegistrationReturnsOnlyOnceReleasedWhileItsClientAlreadyServes) {
    capture::HoldRegistrations(true);
    std::promise<unsigned int> handled;
    std::atomic<bool> returned{false};
    std::unique_ptr<ComponentClient> client;
    std::thread registering([&] {
        client = createComponentClient(
            "held", [&](const ComponentClient&, unsigned int seq, const std::string&) { handled.set_value(seq); });
        returned = true;
    });
    ASSERT_TRUE(capture::WaitForClient("held", 30s));
    const unsigned int seq = capture::RequestState("held", "kOn");
    auto handledSeq = handled.get_future();
    ASSERT_EQ(handledSeq.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(handledSeq.get(), seq);
    // The request has been handled, yet createComponentClient has not returned: the hold delays
    // the caller, not the service.
    EXPECT_FALSE(returned);
    capture::HoldRegistrations(false);
    // The thread writes client only after the release, so it is read after the join.
    registering.join();
    EXPECT_TRUE(returned);
    EXPECT_NE(client, nullptr);
}

}  // namespace
}  // namespace stm
}  // namespace ara
