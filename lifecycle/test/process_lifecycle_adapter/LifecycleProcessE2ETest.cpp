// The adapter in a real process: the lifecycle probe is started, signalled
// and watched from outside, as the platform does with the system's programs.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Collects everything a child writes to one pipe.
class Output {
public:
    explicit Output(int fd) : mFd(fd), mReader([this] { Read(); }) {}
    ~Output() {
        mReader.join();
        close(mFd);
    }

    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20000ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit,
                                 [&] { return mText.find(text) != std::string::npos || mClosed; }) &&
               mText.find(text) != std::string::npos;
    }

    std::string Text() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mText;
    }

private:
    void Read() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(mFd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mMutex);
            if (got <= 0) {
                mClosed = true;
                mChanged.notify_all();
                return;
            }
            mText.append(buffer, static_cast<std::size_t>(got));
            mChanged.notify_all();
        }
    }

    int mFd;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::string mText;
    bool mClosed = false;
    std::thread mReader;
};

class LifecycleProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test writes below /etc: only inside the sandbox's throwaway overlay.
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        std::ofstream("/etc/probe-phm.ini") << "instance-id=probe_inst\n"
                                               "supervision-entity-id=4\n"
                                               "checkpoint-id=12\n"
                                               "supervision-cycle=1\n"
                                               "expected-alive-indications=1\n";
        int out[2];
        int err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        char* argv[] = {const_cast<char*>(LUMO_LIFECYCLE_PROBE), const_cast<char*>("probe"), nullptr};
        const int spawned = posix_spawn(&mPid, LUMO_LIFECYCLE_PROBE, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        mStdout = std::make_unique<Output>(out[0]);
        mStderr = std::make_unique<Output>(err[0]);
        ASSERT_EQ(spawned, 0);
        ASSERT_TRUE(mStdout->WaitFor("ready\n")) << mStderr->Text();
        // The keep-alive thread runs its own code: no thread of the probe is
        // still starting. ThreadSanitizer's runtime loses a signal that the
        // kernel hands to a thread before the runtime has set it up, so a
        // SIGTERM sent earlier could vanish in the sanitizer build alone.
        ASSERT_TRUE(mStderr->WaitFor("checkpoint 12 of supervision entity 4")) << mStderr->Text();
    }

    void TearDown() override {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        mStdout.reset();
        mStderr.reset();
    }

    // The child's wait status, or -1 when it has not ended within the limit.
    int WaitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mReaped = true;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    bool StillRunning() {
        int status = 0;
        return waitpid(mPid, &status, WNOHANG) == 0;
    }

    pid_t mPid = -1;
    bool mReaped = false;
    std::unique_ptr<Output> mStdout;
    std::unique_ptr<Output> mStderr;
};

TEST_F(LifecycleProcessTest, SigpipeIsIgnoredAndTheKeepAliveGoesOn) {
    ASSERT_TRUE(mStderr->WaitFor("checkpoint 12 of supervision entity 4 (instance probe_inst)"))
        << mStderr->Text();
    ASSERT_EQ(kill(mPid, SIGPIPE), 0);
    ASSERT_TRUE(mStderr->WaitFor("SignalHandler: Signal 13 caught")) << mStderr->Text();
    const std::size_t checkpointsBefore = mStderr->Text().size();
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] { return mStderr->Text().find("checkpoint 12", checkpointsBefore) != std::string::npos; }, 10s))
        << "no checkpoint after SIGPIPE";
    EXPECT_TRUE(StillRunning());
}

TEST_F(LifecycleProcessTest, SigtermReportsTerminatingCallsTheProgramOnceAndEndsCleanly) {
    ASSERT_EQ(kill(mPid, SIGTERM), 0);
    ASSERT_TRUE(mStderr->WaitFor("SignalHandler: SIGTERM received.")) << mStderr->Text();
    ASSERT_EQ(kill(mPid, SIGTERM), 0);  // the second one calls nothing
    const int status = WaitForExit(20000ms);
    ASSERT_NE(status, -1) << "the probe did not end\n" << mStderr->Text();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    mStdout->WaitFor("terminate calls:");
    EXPECT_NE(mStdout->Text().find("terminate calls: 1\n"), std::string::npos) << mStdout->Text();

    // The child has ended, but its last lines may still be on their way to the reader.
    ASSERT_TRUE(mStderr->WaitFor("application state kTerminating reported")) << mStderr->Text();
    const std::string log = mStderr->Text();
    const std::size_t running = log.find("application state kRunning reported, result 0");
    const std::size_t received = log.find("SignalHandler: SIGTERM received.");
    const std::size_t terminating = log.find("application state kTerminating reported");
    ASSERT_NE(running, std::string::npos) << log;
    ASSERT_NE(terminating, std::string::npos) << log;
    EXPECT_LT(running, received);
    EXPECT_LT(received, terminating);
}

}  // namespace
