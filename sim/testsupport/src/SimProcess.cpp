/*
 * Starts a program as a child process, waits until its control socket accepts a connection, and
 * exchanges single lines of JSON with it. StartSim builds on Start: after the fork and exec it
 * tries to connect to the Unix socket whose path the script was given as an argument. The process
 * id is the state that the later calls share: it turns to -1 once the child has been reaped, so
 * that no signal goes to an id the system may have given to another process.
 */
#include "lumo_test/SimProcess.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace lumo_test {

std::string SimPath(const std::string& name) {
    return std::string(LUMO_SIM_DIR) + "/" + name;
}

std::string Python() {
    return LUMO_PYTHON3;
}

std::unique_ptr<SimProcess> SimProcess::Start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(errno);
        return nullptr;
    }
    // Taken before the fork, so that the child has something to compare its getppid() with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that aborts or is killed must not leave its peers running:
        // they would hold the test's output open and keep the runner waiting.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl. One that died before it
        // shows here as a changed parent id, and the program is then not started.
        if (::getppid() == parent) {
            ::execvp(args[0], args.data());
        }
        const int error = errno;
        (void)!::write(report[1], &error, sizeof(error));
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(errno);
        ::close(report[0]);
        return nullptr;
    }
    int error = 0;
    ssize_t got;
    do {
        // Waits for the exec to be decided. The parent's write end is closed by now, so the read
        // gives 0 bytes once the exec closes the child's end, or the errno the child wrote.
        got = ::read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
        return nullptr;
    }
    return std::unique_ptr<SimProcess>(new SimProcess(pid));
}

std::unique_ptr<SimProcess> SimProcess::StartSim(const std::string& script, std::vector<std::string> args,
                                                 const std::string& controlPath,
                                                 std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {Python(), "-u", SimPath(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--control");
    argv.push_back(controlPath);
    ::unlink(controlPath.c_str());
    auto process = Start(argv);
    if (!process) {
        return nullptr;
    }
    process->mControl = std::make_unique<SimControl>(controlPath);
    const auto until = std::chrono::steady_clock::now() + timeout;
    // A timeout of 0 makes one attempt per call, so a child that has ended is noticed between
    // attempts rather than after the whole timeout.
    while (!process->mControl->Connect(std::chrono::milliseconds(0))) {
        if (!process->Running() || std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << script << " did not become ready";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process;
}

SimProcess::~SimProcess() {
    Stop();
}

// Also reaps the child: the first call after its end stores the wait status and sets mPid to -1.
bool SimProcess::Running() {
    if (mPid <= 0) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
        mStatus = status;
        mPid = -1;
        return false;
    }
    return true;
}

void SimProcess::Signal(int signal) {
    if (mPid > 0) {
        ::kill(mPid, signal);
    }
}

// Asks with SIGTERM, polls every 5 ms and kills once the grace is over. The result is the raw wait
// status, not the exit code: exit code 3 reads as 768 (3 * 256). A further call returns the stored
// status again.
int SimProcess::Stop(std::chrono::milliseconds grace) {
    mControl.reset();
    if (!Running()) {
        return mStatus;
    }
    ::kill(mPid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mStatus = status;
            mPid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mStatus;
}

// StartSim sets mControl and Stop resets it, so the reference must not be used after Stop.
SimControl& SimProcess::Control() {
    return *mControl;
}

SimControl::~SimControl() {
    if (mFd >= 0) {
        ::close(mFd);
    }
}

// The deadline is checked after an attempt, so even a timeout of 0 tries once. Each attempt takes
// a new socket, as the state of one whose connect failed is unspecified.
bool SimControl::Connect(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, mPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            mFd = fd;
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string SimControl::Command(const std::string& json) {
    if (mFd < 0) {
        return "";
    }
    const std::string line = json + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE that would
        // end the test. A send may take only part of the line, hence the loop.
        const ssize_t n = ::send(mFd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return "";
        }
        sent += static_cast<std::size_t>(n);
    }
    for (;;) {
        // A read can bring more than one line. With "a\nb" pending, "a" is returned and "b" stays
        // for the next call.
        const auto newline = mPending.find('\n');
        if (newline != std::string::npos) {
            std::string reply = mPending.substr(0, newline);
            mPending.erase(0, newline + 1);
            return reply;
        }
        char buffer[4096];
        const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return "";
        }
        mPending.append(buffer, static_cast<std::size_t>(n));
    }
}

// The match is on the text, with the one space after the colon that Python's json module writes by
// default; a reply with "ok":true would fail the test.
std::string SimControl::Ok(const std::string& json) {
    const std::string reply = Command(json);
    EXPECT_NE(reply.find("\"ok\": true"), std::string::npos) << json << " -> " << reply;
    return reply;
}

int CountOpenFds() {
    return static_cast<int>(OpenDescriptors().size());
}

}  // namespace lumo_test
