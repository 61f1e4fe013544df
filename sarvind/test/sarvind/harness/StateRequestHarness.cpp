// The program as it runs, with a hand on the state notification stand-in:
// every line written to the FIFO named by SARVIND_STATE_REQUESTS ("kOn",
// "kPrepSD", ...) becomes a state request to the component "sarvind",
// exactly as state management would send it. The stand-in logs each request
// and each confirmation; this harness logs the sequence number it got, so
// that a test outside the process can tell its requests apart, once the
// program's handler has returned.

#include "sarvind/Program.h"

#include "ara/stm/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

void Report(const std::string& line) {
    const std::string text = "state request harness: " + line + "\n";
    // One write per line, so that it does not interleave with the program's.
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

// The client registers on the dispatcher thread once the loop runs: a
// request written before that waits for it.
unsigned int Request(const std::string& state) {
    if (!ara::stm::capture::WaitForClient("sarvind", 30s)) {
        return 0;
    }
    return ara::stm::capture::RequestState("sarvind", state);
}

void Serve(const std::string& path) {
    // Opened for writing as well, so that the pipe always has a writer: a
    // read never ends at a test's close, and no line is lost to a reader
    // that closed between the test's write and its own next read.
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Report("cannot open " + path);
        return;
    }
    std::string pending;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            Report("cannot read " + path);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string state = pending.substr(0, end);
            pending.erase(0, end + 1);
            const unsigned int seq = Request(state);
            if (seq == 0) {
                Report("no client for " + state);
                continue;
            }
            // Answered only once the program's handler has returned: a
            // test then knows the request was taken before its next step.
            const bool handled = ara::stm::capture::WaitUntilHandled(seq, 30s);
            Report("request " + std::to_string(seq) + " " + state + (handled ? " handled" : " not handled"));
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("SARVIND_STATE_REQUESTS");
    if (path != nullptr) {
        // The requests' thread lives until the process ends; it stays blocked
        // in the FIFO when nothing is written.
        std::thread(Serve, std::string(path)).detach();
    }
    return sarvind::RunProgram(argc, argv);
}
