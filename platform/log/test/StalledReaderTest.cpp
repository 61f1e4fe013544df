#include "StallLine.h"
#include "lumo_test/ChildOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a log call may wait for a reader that takes nothing, and what
// a loaded machine adds to it at most. The faults these tests guard show
// calls of 7 s and more (waits stacked on waits, a blocking write to a full
// pipe), or calls that never return.
constexpr milliseconds kBound{5000};
constexpr milliseconds kSlack{2000};
// The most that the time the machine kept the exiting thread from a
// processor may add to the exit's bound. The measure cannot tell a thread
// that waits for a processor to finish its work from one that spins or
// yields while it waits for the reader (such a thread, too, waits for a
// processor on a loaded machine, for nearly all of its wait): past this, an
// exit that waits busily is the log's fault, however loaded the machine.
constexpr milliseconds kQueuedAtMost{1000};

// What stands behind the logging program's stderr.
enum class Target {
    kPipe,      // a pipe read by the test
    kTerminal,  // a pseudo-terminal whose other side the test reads
    kCookedTerminal,  // the same in the mode a program finds its terminal in
                      // ("\r\n" for each "\n", taken back for the checks)
    kFullFile,  // a file on a file system of its own that the test fills for
                // the stall (from stallFrom, for stall), then frees
};

// What keeps the logging program from opening its stderr anew (a writer
// that relied on doing so held its callers on a terminal nobody read).
enum class Obstacle {
    kNone,
    kNoPermission,  // the terminal's mode is 0, and the program may not override it
};

// One reader of the logging program's stderr.
struct ReaderRow {
    const char* what;
    bool blocking;       // stderr without O_NONBLOCK, as most programs get it
    milliseconds stallFrom;  // reads at once until then (from the program's start)
    milliseconds stall;      // then takes nothing for this long; zero: until every call has returned
    int seconds;         // how long the program logs
    int threads;
    int errorEvery;      // every n-th line of a thread is an error (0: none)
    bool storm;          // signals interrupt the logging threads all along
    Target target = Target::kPipe;
    std::size_t bytesPerSecond = 0;  // while the program runs, it reads no faster (0: as fast as it can)
    int forks = 0;                   // 1: the program forks all along; 2: each child logs a line
    const char* setup = "";          // what the program does first (LogStallChild's SETUP)
    Obstacle obstacle = Obstacle::kNone;
    bool otherWriter = false;        // another program writes whole lines to the same stderr
};

struct RowResult {
    std::string output;  // everything the reader got
    std::string report;  // the program's own account
    bool ended = false;  // the program exited by itself, status 0
    long long exitMicros = -1;  // from main's return until the program ended
    long long logExitMicros = -1;  // from main's return until the log's exit work was over
    long long leakCheckMicros = 0;  // how long the leak checker's scan took, within the exit
    // How long the machine kept the program's main thread, which does the
    // log's exit work, waiting for a processor from main's return until
    // that work was over, at most kQueuedAtMost (0: not told).
    long long exitQueuedMicros = 0;
    // How long that thread ran on a processor meanwhile (-1: not told).
    long long exitRanMicros = -1;
    // How long the machine kept the test's reader waiting for a processor
    // from main's return until the program ended.
    long long readerQueuedMicros = 0;
    std::string unseen;  // why the row could not be run here
};

// A file on a tmpfs of `bytes` of its own, with a second file to fill it
// with: mounted in a user and mount namespace of a helper process (no
// privilege needed), which hands the open files over and ends; they stay
// usable after. Empty when made, else why not.
std::string SmallFileSystem(std::size_t bytes, int& log, int& filler) {
    char dir[] = "/tmp/lumo-log-full-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        rmdir(dir);
        return "socketpair";
    }
    // Everything the helper needs is made before the fork: it only calls
    // the system.
    const std::string uidMap = "0 " + std::to_string(getuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(getgid()) + " 1\n";
    const std::string options = "size=" + std::to_string(bytes);
    const std::string logPath = std::string(dir) + "/log";
    const std::string fillerPath = std::string(dir) + "/filler";
    const pid_t helper = fork();
    if (helper == 0) {
        const auto put = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return done;
        };
        int files[2] = {-1, -1};
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
            put("/proc/self/uid_map", uidMap) && put("/proc/self/gid_map", gidMap) &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", dir, "tmpfs", 0, options.c_str()) == 0) {
            files[0] = open(logPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            files[1] = open(fillerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        char none = 0;
        iovec part{&none, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof files)] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (files[0] >= 0 && files[1] >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof files);
            std::memcpy(CMSG_DATA(header), files, sizeof files);
        }
        (void)sendmsg(channel[1], &message, MSG_NOSIGNAL);
        _exit(0);
    }
    close(channel[1]);
    char none = 0;
    iovec part{&none, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = helper > 0 ? recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) : -1;
    close(channel[0]);
    if (helper > 0) {
        waitpid(helper, nullptr, 0);
    }
    rmdir(dir);
    cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
        return "no tmpfs of our own in a user and mount namespace here";
    }
    int files[2];
    std::memcpy(files, CMSG_DATA(header), sizeof files);
    log = files[0];
    filler = files[1];
    return std::string();
}

// Fills the file system of `filler` to the last block.
void Fill(int filler) {
    static const std::string zeros(1u << 16, '\0');
    while (write(filler, zeros.data(), zeros.size()) > 0) {
    }
    while (write(filler, zeros.data(), 1) > 0) {
    }
}

// Everything in `fd` from its start.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A pseudo-terminal that passes bytes as they are (no "\r" added), or, not
// `raw`, in the mode a terminal starts in.
bool Terminal(int fds[2], bool raw = true) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return false;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        return false;
    }
    if (raw) {
        cfmakeraw(&mode);
    }
    if (tcsetattr(slave, TCSANOW, &mode) != 0) {
        return false;
    }
    fds[0] = master;
    fds[1] = slave;
    return true;
}

// In a child about to exec: gives up, for good, whatever lets it open a file
// its mode forbids (a test run as root has it).
void DropFileOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    (void)syscall(SYS_capget, &header, data);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        (void)prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
        data[0].effective &= ~(1u << capability);
        data[0].permitted &= ~(1u << capability);
        data[0].inheritable &= ~(1u << capability);
    }
    (void)syscall(SYS_capset, &header, data);
}

// How long the calling thread has waited for a processor, in all.
long long QueuedMicros() {
    std::FILE* stats = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (stats != nullptr) {
        if (std::fscanf(stats, "%llu %llu", &running, &waiting) != 2) {
            waiting = 0;
        }
        std::fclose(stats);
    }
    return static_cast<long long>(waiting / 1000);
}

// Runs the logging program with stderr into a pipe read as the row says.
RowResult RunRow(const ReaderRow& row) {
    RowResult result;
    int err[2];
    int in[2];
    int out[2];
    int filler = -1;
    const bool terminal = row.target == Target::kTerminal || row.target == Target::kCookedTerminal;
    if (row.target == Target::kFullFile) {
        result.unseen = SmallFileSystem(64u << 20, err[1], filler);
        if (!result.unseen.empty()) {
            return result;
        }
        err[0] = -1;
    } else if (terminal ? !Terminal(err, row.target == Target::kTerminal) : pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "stderr";
        return result;
    }
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipes";
        return result;
    }
    if (!row.blocking) {
        fcntl(err[1], F_SETFL, fcntl(err[1], F_GETFL) | O_NONBLOCK);
    }
    // Made before the fork: the child only calls the system.
    const std::string terminalPath = terminal ? ptsname(err[0]) : "";
    if (row.obstacle == Obstacle::kNoPermission) {
        fchmod(err[1], 0);
    }
    const std::vector<std::string> args = {LUMO_LOG_STALL_CHILD, std::to_string(row.seconds),
                                           std::to_string(row.threads), std::to_string(row.errorEvery),
                                           row.storm ? "1" : "0", std::to_string(row.forks), row.setup};
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const auto unseen = [](const char* why) {
            (void)!write(STDOUT_FILENO, why, std::strlen(why));
            _exit(0);
        };
        if (row.obstacle == Obstacle::kNoPermission) {
            DropFileOverrides();
            const int opened = open(terminalPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (opened >= 0 || errno != EACCES) {
                unseen("unseen: the terminal opens all the same\n");
            }
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Another program that writes whole lines, each in one blocking write,
    // to the same stderr as long as the logging program logs.
    std::atomic<bool> otherStops{false};
    std::thread other;
    if (row.otherWriter) {
        // Closed on exec: the other rows' programs, started meanwhile, must
        // not keep this terminal open (its reader would wait for their end).
        const int fd = fcntl(err[1], F_DUPFD_CLOEXEC, 0);
        other = std::thread([fd, &otherStops] {
            for (long n = 0; !otherStops.load(); ++n) {
                const std::string line =
                    "2026-01-01T00:00:00.000000Z LUMO OTHER info o " + std::to_string(n) + " " + StallLinePadding(n) + "\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    break;
                }
                const timespec pause{0, 2000000};
                nanosleep(&pause, nullptr);
            }
            close(fd);
        });
    }
    if (err[0] >= 0) {
        close(err[1]);  // a file is read after the end
    }

    // Far beyond any legitimate run: the program logs for row.seconds, waits
    // at most the bound at the end, and the reader's stall is over by then.
    const auto giveUp = start + std::chrono::seconds(row.seconds) + row.stallFrom + row.stall + std::chrono::seconds(40);
    bool errOpen = err[0] >= 0;
    bool outOpen = true;
    bool goSent = false;
    bool filled = false;
    std::size_t taken = 0;
    Clock::time_point outEnded{};
    long long queuedAtReturn = -1;
    char buffer[65536];
    while ((errOpen || outOpen) && Clock::now() < giveUp) {
        const auto now = Clock::now();
        const bool reported = result.report.find("done\n") != std::string::npos;
        if (reported || result.report.rfind("unseen", 0) == 0) {
            otherStops.store(true);
        }
        // A slow reader never stalls: it only reads slowly.
        const bool stalled = row.bytesPerSecond == 0 && now >= start + row.stallFrom &&
                             (row.stall.count() == 0 ? !reported : now < start + row.stallFrom + row.stall);
        if (filler >= 0 && stalled != filled) {
            if (stalled) {
                Fill(filler);
            } else {
                (void)!ftruncate(filler, 0);
            }
            filled = stalled;
        }
        // A slow reader: no more than its rate allows so far, while the
        // program runs.
        std::size_t allowed = sizeof buffer;
        if (row.bytesPerSecond > 0 && outOpen) {
            const auto ran = std::chrono::duration_cast<milliseconds>(now - start).count();
            const std::size_t due = row.bytesPerSecond * static_cast<std::size_t>(ran) / 1000;
            allowed = std::min(sizeof buffer, due > taken ? due - taken : 0);
        }
        if (reported && !stalled && !goSent) {
            (void)!write(in[1], "g", 1);
            close(in[1]);
            goSent = true;
        }
        pollfd fds[2] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                         {err[0], static_cast<short>(errOpen && !stalled && allowed > 0 ? POLLIN : 0), 0}};
        if (poll(fds, 2, 20) <= 0) {
            continue;
        }
        // A descriptor that has ended keeps reporting its hang-up: read no
        // more of it, which would move the moment it ended.
        if (outOpen && fds[0].revents != 0) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                outOpen = false;
                outEnded = Clock::now();
                if (queuedAtReturn >= 0) {
                    result.readerQueuedMicros = QueuedMicros() - queuedAtReturn;
                }
            } else {
                result.report.append(buffer, static_cast<std::size_t>(got));
                if (queuedAtReturn < 0 && result.report.find("returning ") != std::string::npos) {
                    queuedAtReturn = QueuedMicros();
                }
            }
        }
        if (errOpen && fds[1].revents != 0 && allowed > 0) {
            const ssize_t got = read(err[0], buffer, allowed);
            if (got <= 0) {
                errOpen = false;  // the end of a pipe; a terminal whose other side closed reads EIO
            } else {
                result.output.append(buffer, static_cast<std::size_t>(got));
                taken += static_cast<std::size_t>(got);
            }
        }
    }
    otherStops.store(true);
    if (other.joinable()) {
        other.join();
    }
    if (result.report.rfind("unseen: ", 0) == 0) {
        result.unseen = result.report.substr(8, result.report.find('\n') - 8);
    }
    const std::size_t returning = result.report.find("returning ");
    if (!outOpen && returning != std::string::npos) {
        const long long returned = std::atoll(result.report.c_str() + returning + 10);
        result.exitMicros =
            std::chrono::duration_cast<std::chrono::microseconds>(outEnded.time_since_epoch()).count() - returned;
        const std::size_t exited = result.report.find("exited ", returning);
        if (exited != std::string::npos) {
            result.logExitMicros = std::atoll(result.report.c_str() + exited + 7) - returned;
            // Each report is "<what> <clock> <queued> <ran>" (-1: not told).
            struct Sched {
                long long queued = -1;
                long long ran = -1;
            };
            const auto sched = [&](std::size_t at) {
                const std::size_t line = result.report.find('\n', at);
                std::istringstream fields(result.report.substr(at, line == std::string::npos ? line : line - at));
                std::string what;
                long long clock = -1;
                Sched told;
                if (!(fields >> what >> clock >> told.queued >> told.ran)) {
                    return Sched{};
                }
                return told;
            };
            const Sched atReturn = sched(returning);
            const Sched atExit = sched(exited);
            // Unknown at either end: nothing is added to the bound.
            if (atReturn.queued >= 0 && atExit.queued >= 0) {
                result.exitQueuedMicros =
                    std::min<long long>(std::max(0LL, atExit.queued - atReturn.queued),
                                        std::chrono::duration_cast<std::chrono::microseconds>(kQueuedAtMost).count());
            }
            if (atReturn.ran >= 0 && atExit.ran >= 0) {
                result.exitRanMicros = atExit.ran - atReturn.ran;
            }
        }
        const std::size_t checking = result.report.find("checking ", returning);
        const std::size_t checked = result.report.find("checked ", returning);
        if (checking != std::string::npos && checked != std::string::npos) {
            result.leakCheckMicros =
                std::atoll(result.report.c_str() + checked + 8) - std::atoll(result.report.c_str() + checking + 9);
        }
    }
    if (errOpen || outOpen) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.ended = !errOpen && !outOpen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!goSent) {
        close(in[1]);
    }
    close(out[0]);
    if (err[0] >= 0) {
        close(err[0]);
    } else {
        result.output = ReadAll(err[1]);
        close(err[1]);
        close(filler);
    }
    if (row.target == Target::kCookedTerminal) {
        // The terminal puts out each "\n" as "\r\n", both or neither.
        std::string lines;
        for (std::size_t at = 0; at < result.output.size(); ++at) {
            if (!(result.output[at] == '\r' && at + 1 < result.output.size() && result.output[at + 1] == '\n')) {
                lines += result.output[at];
            }
        }
        result.output = std::move(lines);
    }
    return result;
}

// The text after "<time> <app> <context> <level> ", and the level.
bool SplitLine(const std::string& line, std::string& context, std::string& level, std::string& text) {
    std::istringstream fields(line);
    std::string time;
    std::string app;
    if (!(fields >> time >> app >> context >> level) || time.size() != 27 || time[26] != 'Z' || app != "LUMO") {
        return false;
    }
    const std::size_t at = line.find(' ', line.find(level, time.size() + app.size() + context.size() + 3));
    text = at == std::string::npos ? std::string() : line.substr(at + 1);
    return true;
}

// The same check for every reader: each line whole or counted, none glued,
// every call back within the bound, and the program ended by itself.
// `whole` is cleared when the machine kept the reader from part of the
// judgement (what it did judge holds): the row is then run again.
void CheckRow(const ReaderRow& row, const RowResult& result, bool& whole) {
    whole = true;
    ASSERT_TRUE(result.ended) << "the program did not end by itself; it reported: " << result.report
                              << "; its stderr (each sanitizer report whole): "
                              << lumo_test::ChildOutputForFailure(result.output);

    std::istringstream report(result.report);
    std::map<int, long> logged;
    long long longest = -1;
    long long longestFork = -1;
    int writerThreads = -1;
    for (std::string word; report >> word;) {
        if (word == "logged") {
            int k = 0;
            report >> k >> logged[k];
        } else if (word == "longest") {
            report >> longest;
        } else if (word == "fork") {
            report >> longestFork;
        } else if (word == "writer-threads") {
            report >> writerThreads;
        }
    }
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(row.threads)) << result.report;
    // Where threads can be started again, the log's run again.
    const bool twoWriters = std::string(row.setup) == "no-thread-two-writers";
    if (std::string(row.setup) == "no-thread" || twoWriters) {
        EXPECT_EQ(writerThreads, 0) << result.report;
    } else if (std::string(row.setup) == "no-thread-for-2-s") {
        EXPECT_EQ(writerThreads, 2) << result.report;
    }
    if (std::string(row.setup) == "daemon") {
        EXPECT_NE(result.report.find("setup data file kept its record\n"), std::string::npos) << result.report;
    }
    const long long bound = std::chrono::duration_cast<std::chrono::microseconds>(kBound + kSlack).count();
    EXPECT_LE(longest, bound) << "a call waited " << longest / 1000 << " ms";
    EXPECT_LE(longestFork, bound) << "a fork() waited " << longestFork / 1000 << " ms";
    // The log's exit work is what waits for the reader; the leak checker's
    // scan that follows it (where the build has one) is not the log's, and a
    // loaded machine stretches it as it likes: it is left out. What follows
    // that (the log's last write, the process's end) gets as long as the
    // exit work, so that only a wait of its own, for a write that never
    // ends, fails it.
    ASSERT_GE(result.logExitMicros, 0) << result.report;
    ASSERT_GE(result.leakCheckMicros, 0) << result.report;
    ASSERT_GE(result.exitMicros - result.leakCheckMicros, result.logExitMicros) << result.report;
    // The bound is the log's: a thread that the machine keeps from a
    // processor (a loaded machine, a slow sanitizer build beside other
    // programs) stretches the exit by the time it waited, up to
    // kQueuedAtMost; a wait of the log's own for the reader that sleeps is
    // no such time.
    EXPECT_LE(result.logExitMicros, bound + result.exitQueuedMicros)
        << "the log's exit work ended " << result.logExitMicros / 1000 << " ms after main returned, "
        << result.exitQueuedMicros / 1000 << " ms of them waiting for a processor, " << result.exitRanMicros / 1000
        << " ms running";
    EXPECT_LE(result.exitMicros - result.leakCheckMicros - result.logExitMicros, bound)
        << "the program ended " << (result.exitMicros - result.leakCheckMicros - result.logExitMicros) / 1000
        << " ms after the log's exit work, leaving out the " << result.leakCheckMicros / 1000 << " ms leak check";

    std::map<int, long> next;
    long written = 0;
    long dropped = 0;
    bool ended = false;
    // What the exit owes (the rest of a line cut at a caller's deadline)
    // goes out within the bound to a reader that takes it: a reader that
    // the machine itself kept from running for much of the exit may see the
    // line's start alone, as the output's last bytes. (A file is read once
    // the program has ended: its reader's pace is no excuse.)
    const long long heldReader = std::chrono::duration_cast<std::chrono::microseconds>(kBound).count() / 2;
    std::string output = result.output;
    const std::size_t lastEnd = output.rfind('\n');
    const std::string tail = output.substr(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    if (!tail.empty() && row.target != Target::kFullFile && result.readerQueuedMicros >= heldReader) {
        whole = false;
        std::printf("%s: a cut line's rest not seen: the machine kept the reader waiting for a processor for %lld ms "
                    "of the exit\n",
                    row.what, result.readerQueuedMicros / 1000);
        output.erase(output.size() - tail.size());
    }
    std::istringstream in(output);
    // Two writers of one terminal, neither with a thread: a write cut at its
    // caller's deadline keeps the line's rest for its writer's next write,
    // and the other writer may write first; the line's start is then glued
    // to the other's line, and its rest follows on a line of its own. One
    // at a time, the two make the line whole.
    std::string cutStart;
    for (std::string line; std::getline(in, line);) {
        std::string context;
        std::string level;
        std::string text;
        if (twoWriters && !cutStart.empty() && !SplitLine(line, context, level, text)) {
            line = cutStart + line;
            cutStart.clear();
        } else if (twoWriters && cutStart.empty()) {
            for (std::size_t at = line.find(" LUMO ", 28); at != std::string::npos; at = line.find(" LUMO ", at + 1)) {
                if (SplitLine(line.substr(at - 27), context, level, text)) {
                    cutStart = line.substr(0, at - 27);
                    line.erase(0, at - 27);
                    break;
                }
            }
        }
        ASSERT_TRUE(SplitLine(line, context, level, text))
            << "not a line: " << line.substr(0, 300) << "; the reader waited " << result.readerQueuedMicros / 1000
            << " ms for a processor during the exit; the sanitizer reports in stderr: "
            << lumo_test::ChildOutputForFailure(result.output, 0);
        // The other program's lines, and the logging program's set-up:
        // whole, and not counted.
        if (context == "OTHER" || context == "SETUP") {
            std::istringstream fields(text);
            char tag = 0;
            long n = -1;
            std::string padding;
            std::string more;
            fields >> tag >> n >> padding;
            ASSERT_TRUE(context == "SETUP" ||
                        (tag == 'o' && n >= 0 && padding == StallLinePadding(n) && !(fields >> more)))
                << "line of the other program not whole: " << line.substr(0, 300);
            continue;
        }
        // The count of lines dropped before the last may follow it.
        if (context == "LOG") {
            ASSERT_EQ(level, "warn") << line;
            const std::string notice = " log lines dropped: stderr took them slower than they came";
            const std::size_t count = text.find(notice);
            ASSERT_TRUE(count != std::string::npos && count + notice.size() == text.size()) << line;
            dropped += std::stol(text.substr(0, count));
            continue;
        }
        ASSERT_FALSE(ended) << "after the last line: " << line.substr(0, 300);
        ASSERT_EQ(context, "STALL") << line.substr(0, 300);
        if (text == "end") {
            ended = true;
            continue;
        }
        std::istringstream fields(text);
        char tag = 0;
        if (text.rfind("c ", 0) == 0) {
            // A forked child's line: whole, and not counted.
            long n = -1;
            std::string padding;
            std::string more;
            fields >> tag >> n >> padding;
            ASSERT_TRUE(n >= 0 && padding == StallLinePadding(n) && !(fields >> more))
                << "line of a child not whole: " << line.substr(0, 300) << " ... "
                << line.substr(line.size() > 300 ? line.size() - 300 : 0);
            continue;
        }
        int k = -1;
        long i = -1;
        std::string padding;
        std::string more;
        fields >> tag >> k >> i >> padding;
        ASSERT_TRUE(tag == 't' && logged.count(k) != 0 && i >= next[k] && i < logged[k])
            << "out of place: " << line.substr(0, 300);
        // A line cut short, or one with another glued to it, has the
        // wrong padding or more after it.
        ASSERT_TRUE(padding == StallLinePadding(i, twoWriters) && !(fields >> more))
            << "line t" << k << " " << i << " not whole: " << line.substr(0, 300) << " ... "
            << line.substr(line.size() > 300 ? line.size() - 300 : 0);
        const bool error = row.errorEvery > 0 && i % row.errorEvery == 0;
        EXPECT_EQ(level, error ? "error" : "info") << line.substr(0, 300);
        next[k] = i + 1;
        ++written;
    }
    EXPECT_EQ(cutStart, "") << "a cut line's rest never came";
    // The last line too, logged as the program ends, is written or counted
    // (a reader that the machine held then may cost it).
    long total = 1;
    for (const auto& entry : logged) {
        total += entry.second;
    }
    written += ended ? 1 : 0;
    // What the exit owes goes out within the bound to a reader that takes
    // it: a reader that the machine itself kept from running for much of
    // the exit takes nothing, and the count shows nothing then.
    if (written + dropped != total && result.readerQueuedMicros >= heldReader) {
        whole = false;
        std::printf("%s: the count not seen: the machine kept the reader waiting for a processor for %lld ms of "
                    "the exit; %ld written + %ld counted of %ld\n",
                    row.what, result.readerQueuedMicros / 1000, written, dropped, total);
        return;
    }
    EXPECT_EQ(written + dropped, total) << written << " lines written, " << dropped << " counted as dropped"
                                        << (ended ? "" : "; the program's last line is missing")
                                        << "; the reader waited " << result.readerQueuedMicros / 1000
                                        << " ms for a processor during the exit";
    std::printf("%s: longest call %lld ms, fork() %lld ms, exit %lld ms (the log's part %lld ms, %lld ms of it "
                "waiting for a processor, %lld ms running, the leak check %lld ms); %ld written + %ld counted of %ld\n",
                row.what, longest / 1000, longestFork / 1000, result.exitMicros / 1000, result.logExitMicros / 1000,
                result.exitQueuedMicros / 1000, result.exitRanMicros / 1000, result.leakCheckMicros / 1000, written,
                dropped, total);
}

// A reader that stalls, whatever stands behind stderr (a pipe, a terminal,
// a file on a full file system, a reader that is merely slow), costs a
// program lines, each counted, and never more than the bound for any call,
// any fork() or its exit: every line arrives whole or is counted in a "log
// lines dropped" notice, none is glued to another, every call and fork()
// returns within the bound, and the program ends within it after main
// returns. The rows run at once, each program on its own.
TEST(PlatformLogStalledReaderTest, EveryLineArrivesWholeOrCountedAndNoCallWaitsPastTheBound) {
    const std::vector<ReaderRow> rows = {
        {"stalled 7 s", false, milliseconds(1000), milliseconds(7000), 10, 4, 0, false},
        {"stalled 12 s", false, milliseconds(1000), milliseconds(12000), 15, 4, 40, false},
        {"a blocking pipe never read", true, milliseconds(0), milliseconds(0), 7, 4, 10, false},
        {"four error callers at once", false, milliseconds(0), milliseconds(0), 2, 4, 1, false},
        {"a signal storm", true, milliseconds(1000), milliseconds(10000), 13, 4, 10, true},
        {"a terminal never read until every call returned, error lines", true, milliseconds(0), milliseconds(0), 8, 4, 1,
         false, Target::kTerminal},
        {"a file whose file system fills and is freed 1.5 s later", true, milliseconds(1000), milliseconds(1500), 5, 4,
         10, false, Target::kFullFile},
        {"a reader of 4 KiB a second at exit", true, milliseconds(0), milliseconds(0), 4, 4, 0, false, Target::kPipe,
         4096},
        {"a reader of 4 KiB a second while the program forks", true, milliseconds(0), milliseconds(0), 4, 4, 0, false,
         Target::kPipe, 4096, 1},
        // Other writers of the same terminal: each line of each arrives
        // whole, none glued into another.
        {"a terminal read at 40 KB/s that another program writes too", true, milliseconds(0), milliseconds(0), 6, 4, 10,
         false, Target::kTerminal, 40000, 0, "", Obstacle::kNone, true},
        {"a terminal read at 40 KB/s that the program's forked children write too", true, milliseconds(0),
         milliseconds(0), 6, 4, 10, false, Target::kTerminal, 40000, 2},
        // The program cannot open its stderr anew: a terminal nobody reads
        // holds no call past the bound all the same (every line is an error,
        // written before its call returns).
        {"/proc/self/fd hidden, a terminal never read until every call returned", true, milliseconds(0),
         milliseconds(0), 4, 4, 1, false, Target::kTerminal, 0, 0, "hide-fd-directory"},
        {"every descriptor in use at the first line, a terminal never read until every call returned", true,
         milliseconds(0), milliseconds(0), 4, 4, 1, false, Target::kTerminal, 0, 0, "exhaust"},
        {"a terminal the program may not open, never read until every call returned", true, milliseconds(0),
         milliseconds(0), 4, 4, 1, false, Target::kTerminal, 0, 0, "", Obstacle::kNoPermission},
        // A daemon's start on a terminal read at once: the writer closes no
        // descriptor of the program's, so its data file keeps its records.
        {"a daemon that closes every descriptor from 3 up and opens its data file", true, milliseconds(60000),
         milliseconds(1), 2, 2, 0, false, Target::kTerminal, 0, 0, "daemon"},
        // No thread can be started (the process at its limit): the callers
        // write their own lines, each call within the bound, from several
        // threads at once.
        {"no thread, a blocking pipe stalled 7 s", true, milliseconds(1000), milliseconds(7000), 10, 4, 10, false,
         Target::kPipe, 0, 0, "no-thread"},
        {"no thread, a non-blocking pipe never read until every call returned", false, milliseconds(0),
         milliseconds(0), 7, 4, 10, false, Target::kPipe, 0, 0, "no-thread"},
        {"no thread, four error callers at once", true, milliseconds(0), milliseconds(0), 2, 4, 1, false,
         Target::kPipe, 0, 0, "no-thread"},
        {"no thread, a terminal never read until every call returned", true, milliseconds(0), milliseconds(0), 4, 4,
         1, false, Target::kTerminal, 0, 0, "no-thread"},
        // Two writers of the same terminal in one program (the log's, and
        // another library's of its own), each caller's write cut at its
        // deadline: neither keeps the other's callers past the bound, from
        // the first write on or after thousands of writes of both at once.
        // The terminal in its usual mode: there a write waits for room that
        // poll() still reports (a line end takes two bytes), so that the
        // other writer's write follows it into the wait.
        {"no thread, two writers of one program on a terminal never read until every call returned", true,
         milliseconds(0), milliseconds(0), 5, 4, 1, false, Target::kCookedTerminal, 0, 0, "no-thread-two-writers"},
        {"no thread, two writers of one program on a terminal read 5 s, then not until every call returned", true,
         milliseconds(5000), milliseconds(0), 10, 8, 1, false, Target::kCookedTerminal, 0, 0, "no-thread-two-writers"},
        {"no thread, a reader of 4 KiB a second", true, milliseconds(0), milliseconds(0), 4, 4, 0, false,
         Target::kPipe, 4096, 0, "no-thread"},
        {"no thread, a file whose file system fills and is freed 1.5 s later", true, milliseconds(1000),
         milliseconds(1500), 5, 4, 10, false, Target::kFullFile, 0, 0, "no-thread"},
        {"no thread for 2 s, then threads again, a blocking pipe stalled 7 s", true, milliseconds(1000),
         milliseconds(7000), 10, 4, 10, false, Target::kPipe, 0, 0, "no-thread-for-2-s"},
    };
    // A row the machine kept from being judged whole is run again, with the
    // others so kept, until each has been; a machine that keeps one from it
    // for five minutes fails the test (two such tests in one shard still
    // end within its limit).
    const auto giveUp = Clock::now() + std::chrono::minutes(5);
    std::vector<std::size_t> toRun(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        toRun[r] = r;
    }
    while (!toRun.empty()) {
        std::vector<RowResult> results(rows.size());
        std::vector<std::thread> runners;
        for (const std::size_t r : toRun) {
            runners.emplace_back([&, r] { results[r] = RunRow(rows[r]); });
        }
        for (std::thread& runner : runners) {
            runner.join();
        }
        std::vector<std::size_t> again;
        for (const std::size_t r : toRun) {
            SCOPED_TRACE(rows[r].what);
            if (!results[r].unseen.empty()) {
                std::printf("%s: not seen: %s\n", rows[r].what, results[r].unseen.c_str());
                continue;
            }
            bool whole = true;
            CheckRow(rows[r], results[r], whole);
            if (!whole) {
                again.push_back(r);
            }
        }
        if (!again.empty()) {
            ASSERT_TRUE(Clock::now() < giveUp)
                << again.size() << " rows not judged whole in 5 minutes, the first: " << rows[again.front()].what;
            std::printf("%zu rows made again\n", again.size());
        }
        toRun = std::move(again);
    }
}

}  // namespace
