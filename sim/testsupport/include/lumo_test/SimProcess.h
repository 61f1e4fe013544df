#ifndef LUMO_TEST_SIMPROCESS_H
#define LUMO_TEST_SIMPROCESS_H

// Test-side handle of a simulator process (sim/*.py) and its control channel.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumo_test {

// Path of a file under sim/.
std::string SimPath(const std::string& name);
// The python interpreter the simulators run on.
std::string Python();

class SimControl;

// A child process. Stop (SIGTERM, then SIGKILL after a grace period) runs in
// the destructor at the latest.
class SimProcess {
public:
    // Starts argv[0] (looked up on PATH) with the given arguments. Output goes
    // to this process's stderr.
    static std::unique_ptr<SimProcess> Start(const std::vector<std::string>& argv);
    // Starts sim/<script> with python and "--control <controlPath>" appended,
    // and waits until the control socket accepts connections (a simulator
    // that ends first is told at once; the deadline is for a loaded machine,
    // where starting an interpreter can take many seconds).
    static std::unique_ptr<SimProcess> StartSim(const std::string& script,
                                                std::vector<std::string> args,
                                                const std::string& controlPath,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t Pid() const { return mPid; }
    bool Running();
    void Signal(int signal);
    // Returns the exit status as from waitpid, or -1 when it was not running.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // The control channel; only for processes started with StartSim.
    SimControl& Control();

private:
    explicit SimProcess(pid_t pid) : mPid(pid) {}

    pid_t mPid;
    int mStatus = -1;
    std::unique_ptr<SimControl> mControl;
};

// One JSON line out, one JSON line back.
class SimControl {
public:
    explicit SimControl(std::string path) : mPath(std::move(path)) {}
    ~SimControl();
    bool Connect(std::chrono::milliseconds timeout);
    // Sends one JSON object and returns the reply line (without newline), or
    // an empty string when the channel failed.
    std::string Command(const std::string& json);
    // Sends a command and fails the current test unless the reply says ok.
    std::string Ok(const std::string& json);

private:
    std::string mPath;
    int mFd = -1;
    std::string mPending;
};

// Polls until pred() is true or the timeout passes; returns pred().
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Open descriptors of this process (for leak checks).
int CountOpenFds();

}  // namespace lumo_test

#endif
