// The program as it runs, with a hand on two platform stand-ins:
// - every line written to the FIFO named by GORLAN_STATE_REQUESTS ("kOn",
//   "kPrepSD", ...) becomes a state request to the component "gorlan",
//   exactly as state management would send it; once the program's handler
//   has returned, the harness logs "state request harness: request N STATE
//   handled", so that a test outside the process knows it was taken;
// - GORLAN_STALL_STORE=N makes the crypto service stand-in stall in the
//   (N+1)-th storeCertificate call, in the middle of an installation, and
//   say so on stderr: the place where a test kills the process;
//   GORLAN_STALL_REMOVE=N the same in the (N+1)-th removeCertificate, and
//   GORLAN_STALL_KVS_WRITE=N the key-value storage stand-in before its
//   (N+1)-th write of the storage file;
// - GORLAN_FAIL_STORE=N makes the crypto service stand-in refuse every
//   storeCertificate call after the first N, as a crypto service that goes
//   away would;
// - GORLAN_STALL_MARKER=N makes the (N+1)-th rename onto the update marker
//   stall, its temporary file written, and say so on stderr.

#include "gorlan/GorlanFsmIf.h"

#include "ara/per/key_value_storage.h"
#include "ara/stm/capture.h"
#include "trelk/sec/crypto/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Renames onto the marker still to pass before one stalls; negative: none
// stalls.
std::atomic<long> gMarkerRenamesBeforeStall{-1};

void Report(const std::string& line) {
    const std::string text = "state request harness: " + line + "\n";
    // One write per line, so that it does not interleave with the program's.
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

void Serve(const std::string& path) {
    // Opened for writing as well, so that a read never ends at a test's
    // close and no line is lost between two opens.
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
            // The client registers once the lifecycle adapter starts.
            const unsigned int seq = ara::stm::capture::WaitForClient("gorlan", 60s)
                                         ? ara::stm::capture::RequestState("gorlan", state)
                                         : 0;
            if (seq == 0) {
                Report("no client for " + state);
                continue;
            }
            const bool handled = ara::stm::capture::WaitUntilHandled(seq, 60s);
            Report("request " + std::to_string(seq) + " " + state + (handled ? " handled" : " not handled"));
        }
    }
    close(fd);
}

}  // namespace

// Every rename of the process comes here; only the one onto the marker
// that the test asked for stalls.
extern "C" int rename(const char* from, const char* to) {
    if (to != nullptr && std::strcmp(to, "/tmp/truststoreupdate_success") == 0 &&
        gMarkerRenamesBeforeStall.fetch_sub(1) == 0) {
        static const char text[] = "update marker stand-in: rename stalled\n";
        (void)!write(STDERR_FILENO, text, sizeof text - 1);
        for (;;) {
            pause();
        }
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int main(int argc, char** argv) {
    if (const char* skip = std::getenv("GORLAN_STALL_STORE")) {
        trelk::sec::crypto::testing::StallLater(trelk::sec::crypto::testing::Operation::kStoreCertificate,
                                                static_cast<unsigned>(std::strtoul(skip, nullptr, 10)));
    }
    if (const char* skip = std::getenv("GORLAN_STALL_REMOVE")) {
        trelk::sec::crypto::testing::StallLater(trelk::sec::crypto::testing::Operation::kRemoveCertificate,
                                                static_cast<unsigned>(std::strtoul(skip, nullptr, 10)));
    }
    if (const char* skip = std::getenv("GORLAN_FAIL_STORE")) {
        trelk::sec::crypto::testing::FailLater(trelk::sec::crypto::testing::Operation::kStoreCertificate,
                                               static_cast<unsigned>(std::strtoul(skip, nullptr, 10)), ~0U);
    }
    if (const char* skip = std::getenv("GORLAN_STALL_KVS_WRITE")) {
        ara::per::testing::StallWriteLater(static_cast<unsigned>(std::strtoul(skip, nullptr, 10)));
    }
    if (const char* skip = std::getenv("GORLAN_STALL_MARKER")) {
        gMarkerRenamesBeforeStall = std::strtol(skip, nullptr, 10);
    }
    if (const char* path = std::getenv("GORLAN_STATE_REQUESTS")) {
        // Lives until the process ends, blocked in the FIFO when idle.
        std::thread(Serve, std::string(path)).detach();
    }
    return gorlan::RunGorlan(argc, argv);
}
