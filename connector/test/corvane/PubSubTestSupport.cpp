/*
 * Gives the publish/subscribe tests their byte helpers, their peer processes and a time limit for
 * calls that may block. A broker is started from a configuration written beforehand, and the proxy
 * is then pointed at that broker's port; both can be killed and started again with the same
 * settings. Envelopes travel as files: one helper encodes a file, another publishes it, a third
 * turns a file back into JSON text. A call that overruns its limit leads to a report on the
 * process's threads, and the process ends there.
 */
#include "PubSubTestSupport.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane {
namespace pubsub_testing {

namespace {

// A file that cannot be opened gives an empty string, which is what happens when a thread ends
// between the directory listing and the read.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Of each thread of this process: its name, its scheduler state and the
// kernel function it sleeps in, and the time it ran and waited for a
// processor, in ns.
struct ThreadLook {
    std::string name;
    // Stays '?' when the stat line could not be read or is too short.
    char state = '?';
    std::string wchan;
    long long ranNs = 0;
    long long queuedNs = 0;
};

// The looks are keyed by thread id, so that two of them can be matched thread by thread; the map
// is empty if the directory cannot be opened.
std::map<int, ThreadLook> LookAtThreads() {
    std::map<int, ThreadLook> looks;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return looks;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        // atoi gives 0 for "." and "..", which drops them from the listing.
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        const std::string dir = std::string("/proc/self/task/") + entry->d_name + "/";
        ThreadLook look;
        look.name = FirstLine(dir + "comm");
        const std::string stat = FirstLine(dir + "stat");
        // A thread's name stands in parentheses and may itself hold spaces or a ')', so the search
        // is for the last one. In "42 (a) b) S 1" that is index 8, and the state S is at index 10.
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd != std::string::npos && nameEnd + 2 < stat.size()) {
            look.state = stat[nameEnd + 2];
        }
        look.wchan = FirstLine(dir + "wchan");
        // An empty line leaves both times at 0.
        std::istringstream(FirstLine(dir + "schedstat")) >> look.ranNs >> look.queuedNs;
        looks[tid] = look;
    }
    ::closedir(tasks);
    return looks;
}

// Shows, on the test's output, what every thread of this process does: two
// looks a second apart at each thread's state and times (a thread blocked
// for good sleeps through both, S or D, running 0 ms; a starved one is R,
// ready to run, and its wait for a processor counts only once it gets one),
// then every thread's stack, by gdb.
void ShowThreads() {
    const auto before = LookAtThreads();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = LookAtThreads();
    std::printf("Threads of process %d over one second (state R ready or S/D asleep, kernel wait, ran ms, "
                "waited for a processor ms):\n",
                static_cast<int>(::getpid()));
    // A thread that ended during the second is not listed; one that started in it has no earlier
    // look, so its totals stand for the difference.
    for (const auto& [tid, look] : after) {
        const auto was = before.find(tid);
        const long long ran = was == before.end() ? look.ranNs : look.ranNs - was->second.ranNs;
        const long long queued = was == before.end() ? look.queuedNs : look.queuedNs - was->second.queuedNs;
        std::printf("  %d %-16s %c %-24s ran %lld waited %lld\n", tid, look.name.c_str(), look.state,
                    look.wchan.c_str(), ran / 1000000, queued / 1000000);
    }
    // gdb writes straight to the inherited output, so what is buffered here has to go out first to
    // keep the order.
    std::fflush(nullptr);
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args = {"/usr/bin/gdb", "-nx", "-batch", "-p", pid, "-ex", "set pagination off",
                                     "-ex", "thread apply all bt"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the list has to end with a null pointer.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Where only an ancestor may trace a process, gdb, a child, is let in.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pid_t gdb = -1;
    if (::posix_spawn(&gdb, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("gdb could not be started\n");
        return;
    }
    // A starved machine makes gdb slow too; it gets two minutes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as gdb runs; its process id, or -1 on an error, ends
    // the loop.
    while (::waitpid(gdb, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            std::printf("gdb took more than two minutes, ended\n");
            ::kill(gdb, SIGKILL);
            ::waitpid(gdb, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fflush(nullptr);
}

}  // namespace

std::chrono::steady_clock::duration ReturnsWithin(std::chrono::milliseconds limit, const std::string& what,
                                                  const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // The thread may refer to locals of this function because the function is left only after the
    // join, or not at all when the process ends. An exception out of call would end the process
    // too, as nothing on this thread catches it.
    std::thread caller([&] {
        call();
        returned.set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " still blocked after " << limit.count() << " ms";
        std::fflush(nullptr);
        ShowThreads();
        // _Exit runs no destructors and no exit handlers, which could wait for the blocked call.
        std::_Exit(EXIT_FAILURE);
    }
    caller.join();
    return std::chrono::steady_clock::now() - start;
}

std::vector<unsigned char> Hex(const std::string& text) {
    std::vector<unsigned char> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    // Digits are taken in pairs once the spaces are gone, so "30 07" and "3007" both give 0x30,
    // 0x07. A last digit without a partner is dropped, and empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        // High half first: 0x2F becomes "2F". Hex reads the result back into the same bytes.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

Broker::Broker(unsigned short port) : mPort(port) {
    // Process id and port in the name keep the files of test processes running side by side, and
    // of several brokers in one process, apart.
    const std::string base = ::testing::TempDir() + "/mosquitto-" + std::to_string(::getpid()) + "-" + std::to_string(port);
    mConfig = base + ".conf";
    mLog = base + ".log";
    {
        // The inner block closes the stream, so the whole configuration is on disk before
        // mosquitto reads it.
        std::ofstream config(mConfig);
        config << "listener " << port << " 127.0.0.1\n"
               << "allow_anonymous true\n"
               // The sandbox maps us to root without the right to switch users.
               << "user root\n"
               << "log_dest file " << mLog << "\n"
               << "log_type all\n";
    }
    Start();
}

Broker::~Broker() {
    // The broker has to be gone before its files are removed, as it still uses the log.
    Kill();
    ::unlink(mConfig.c_str());
    ::unlink(mLog.c_str());
}

// Reads the log from its start at each call and matches any part of a line. False can also mean
// that the line is not written yet, so a test that expects one has to ask repeatedly.
bool Broker::Logged(const std::string& text) const {
    std::ifstream log(mLog);
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Returns once the port accepts connections, so that a test can connect at once. A failed ASSERT
// leaves only this function: the constructor and other callers go on, with the failure recorded.
void Broker::Start() {
    mProcess = lumo_test::SimProcess::Start({"mosquitto", "-c", mConfig});
    ASSERT_TRUE(mProcess);
    ASSERT_TRUE(lumo_test::WaitFor([this] { return lumo_test::CanConnect("127.0.0.1", mPort); },
                                   std::chrono::seconds(10)))
        << "mosquitto did not start";
}

void Broker::Kill() {
    if (mProcess) {
        mProcess->Signal(SIGKILL);
        mProcess->Stop();
        // Without a process, a further Kill, such as the destructor's, does nothing.
        mProcess.reset();
    }
}

Proxy::Proxy(unsigned short brokerPort, const std::string& token)
    : mBrokerPort(brokerPort),
      mToken(token),
      mControlPath(::testing::TempDir() + "/mqtt-proxy-" + std::to_string(::getpid()) + ".ctl") {
    Start();
}

void Proxy::Start() {
    mProcess = lumo_test::SimProcess::StartSim(
        "mqtt_proxy.py", {"--broker-port", std::to_string(mBrokerPort), "--token", mToken}, mControlPath);
    ASSERT_TRUE(mProcess);
}

void Proxy::Kill() {
    if (mProcess) {
        mProcess->Signal(SIGKILL);
        mProcess->Stop();
        // From here until the next Start, Control, Stats and Counter must not be called, since
        // they go through this pointer.
        mProcess.reset();
    }
}

// Searches the JSON as text, so it relies on one space after the colon. In {"accepted": 2} the key
// is found at 1 and is 12 long, so atoi reads from 13 and stops at the brace, giving 2. A missing
// counter gives -1, which tells it from one at 0.
int Proxy::Counter(const std::string& name) {
    const std::string stats = Stats();
    const std::string key = "\"" + name + "\": ";
    const std::size_t at = stats.find(key);
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + key.size());
}

// encodeArgs goes into the command line as it stands and may hold several arguments. The path is
// returned even if encoding failed, and the same name gives the same path within a process.
std::string EnvelopeFile(const std::string& name, const std::string& encodeArgs) {
    const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid()) + ".bin";
    int status = 0;
    lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " encode " + encodeArgs + " --out " +
            path,
        &status);
    EXPECT_EQ(status, 0);
    return path;
}

void PublishEnvelope(unsigned short brokerPort, const std::string& topic, const std::string& file, int qos) {
    int status = 0;
    // The topic is put between single quotes, so it must not contain one.
    lumo_test::RunCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(brokerPort) + " -q " + std::to_string(qos) + " -t '" +
            topic + "' -f " + file,
        &status);
    EXPECT_EQ(status, 0);
}

std::string DecodeEnvelope(const std::string& file) {
    int status = 0;
    std::string json = lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " decode --in " + file,
                           &status);
    EXPECT_EQ(status, 0);
    // Strips the line end the tool prints, so that the text can be compared with plain JSON.
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) {
        json.pop_back();
    }
    return json;
}

}  // namespace pubsub_testing
}  // namespace corvane
