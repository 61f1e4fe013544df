#include "signal_handler/SignalHandler.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace signal_handler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> HandlerLines() {
    std::vector<std::string> texts;
    for (const auto& line : ara::log::capture::Snapshot()) {
        if (line.text.rfind("SignalHandler:", 0) == 0) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

bool WaitForLines(std::size_t count) {
    const auto deadline = Clock::now() + 5s;
    while (HandlerLines().size() < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string Caught(int value) {
    return "SignalHandler: Signal " + std::to_string(value) + " caught";
}

class SignalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("TEST");
        ara::log::capture::Start();
    }
    void TearDown() override { ara::log::capture::Stop(); }
};

TEST_F(SignalHandlerTest, SigpipeIsOnlyLoggedAndDestructionSendsTheStopMessage) {
    std::atomic<int> stops{0};
    {
        SignalHandler handler([&stops] { stops.fetch_add(1); });
        ASSERT_EQ(kill(getpid(), SIGPIPE), 0);
        ASSERT_TRUE(WaitForLines(1));
        EXPECT_EQ(stops.load(), 0);
    }
    EXPECT_EQ(stops.load(), 0);
    EXPECT_THAT(HandlerLines(),
                ElementsAre(Caught(SIGPIPE), Caught(SIGRTMIN), "SignalHandler: STOP message received."));
    EXPECT_EQ(SignalHandler::StopMessage(), SIGRTMIN);
}

TEST_F(SignalHandlerTest, OnlyTheFirstSigtermCallsTheStopFunctionOnItsOwnThread) {
    std::atomic<int> stops{0};
    std::promise<std::thread::id> stopThread;
    auto handler = std::make_unique<SignalHandler>([&] {
        if (stops.fetch_add(1) == 0) {
            stopThread.set_value(std::this_thread::get_id());
        }
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto stopped = stopThread.get_future();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_NE(stopped.get(), std::this_thread::get_id());

    const auto start = Clock::now();
    handler.reset();  // the thread has ended: nothing to wait for
    EXPECT_LT(Clock::now() - start, 3s);
    // The thread is gone: the count is final.
    EXPECT_EQ(stops.load(), 1);
    EXPECT_THAT(HandlerLines(), ElementsAre(Caught(SIGTERM), "SignalHandler: SIGTERM received."));
}

TEST_F(SignalHandlerTest, StopFunctionMayDestroyTheHandler) {
    std::unique_ptr<SignalHandler> handler;
    std::promise<void> destroyed;
    handler = std::make_unique<SignalHandler>([&] {
        // The captures go with the handler: keep what is needed afterwards.
        std::promise<void>* done = &destroyed;
        handler.reset();
        done->set_value();
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(SignalHandlerTest, ThePipeClosesOnExecAndWithTheHandler) {
    const std::set<int> before = lumo_test::OpenDescriptors();
    {
        SignalHandler handler([] {});
        const std::set<int> pipe = lumo_test::DescriptorsOpenedSince(before);
        ASSERT_EQ(pipe.size(), 2u);
        for (const int fd : pipe) {
            EXPECT_TRUE(lumo_test::ClosesOnExec(fd)) << fd;
        }
    }
    EXPECT_TRUE(lumo_test::DescriptorsOpenedSince(before).empty());

    // The closed write end's number goes to the next descriptor opened; a
    // later signal must not write there.
    int reused[2] = {-1, -1};
    ASSERT_EQ(pipe2(reused, O_CLOEXEC), 0);
    ASSERT_EQ(raise(SIGPIPE), 0);
    pollfd readable{reused[0], POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 0);
    close(reused[0]);
    close(reused[1]);
}

// Once the thread has ended nobody drains the pipe. Signals that keep coming
// must neither block the thread they interrupt when the pipe is full, nor
// change the errno that thread was about to read.
TEST_F(SignalHandlerTest, SignalsAfterTheThreadEndedNeitherBlockNorTouchErrno) {
    // The child starts a thread; a child forked from a process with threads
    // (the platform log's writer) may not under ThreadSanitizer, so the
    // child is a fresh run of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> stopped;
            SignalHandler handler([&stopped] { stopped.set_value(); });
            raise(SIGTERM);
            stopped.get_future().wait();
            alarm(20);  // a blocked signal handler ends the child here
            int spoiled = 0;
            for (int i = 0; i < 70000; ++i) {  // more bytes than a pipe holds
                errno = EDOM;
                raise(SIGPIPE);
                spoiled += errno != EDOM ? 1 : 0;
            }
            std::_Exit(spoiled == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace signal_handler
