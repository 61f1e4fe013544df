// A minimal program around the lifecycle adapter, for tests that signal a
// real process:
//
//   lifecycle_probe <component>
//
// Initialises the adapter as the system's programs do, prints "ready" once
// it runs, and on SIGTERM ends in an orderly way after printing how often
// its terminate callback was called.

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

#include "lumo_logging/LUMOLogging.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

class Probe : public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf {
public:
    void ProcessLifecycleAdapterTerminate() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mTerminations;
        mCondition.notify_all();
    }

    int ProcessLifecycleAdapterGetHealthStatus() override { return 0; }

    void WaitForTermination() {
        std::unique_lock<std::mutex> lock(mMutex);
        // Waking now and then lets ThreadSanitizer's runtime, which holds a
        // signal back until the receiving thread leaves its wait, pass on a
        // SIGTERM that the kernel gave to this thread.
        while (!mCondition.wait_for(lock, std::chrono::milliseconds(50), [this] { return mTerminations > 0; })) {
        }
    }

    int Terminations() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTerminations;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    int mTerminations = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lifecycle_probe <component>\n");
        return 2;
    }
    lumo_logging::LUMOLogging::InitLogging("PRBE");
    Probe probe;
    {
        process_lifecycle_adapter::ProcessLifecycleAdapter adapter;
        adapter.Initialize(argv[1], &probe);
        std::printf("ready\n");
        std::fflush(stdout);
        probe.WaitForTermination();
        // Time for a second SIGTERM to arrive and show that it calls nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("terminate calls: %d\n", probe.Terminations());
    return 0;
}
