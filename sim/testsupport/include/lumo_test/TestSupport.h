#ifndef LUMO_TEST_TESTSUPPORT_H
#define LUMO_TEST_TESTSUPPORT_H

// Helpers the tests of every component share: running commands and python
// scripts, probing the process and the network, and log lines that gtest
// can compare and print.

#include "ara/log/logging.h"

#include <ostream>
#include <string>

namespace lumo_test {

// Runs a shell command and returns its standard output; the exit status (as
// from waitpid, -1 when the command could not run) goes to status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Runs a python script text with the python the simulators run on and
// returns its standard output.
std::string RunPython(const std::string& script);

// Whether a TCP connection to address:port (IPv4 or IPv6) is accepted.
bool CanConnect(const std::string& address, unsigned short port);

// How many threads of this process carry the name.
int ThreadsNamed(const std::string& name);

// Whether this process runs inside sim/sandbox, where tests may use the
// system's fixed paths and ports.
bool InSandbox();

// A fresh directory under /tmp (named after the prefix), removed with all it
// holds when the object goes. Path() is empty when it could not be made.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// A captured log line reduced to what tests compare: level and text.
struct LogLine {
    ara::log::LogLevel level;
    std::string text;
    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << static_cast<int>(line.level) << " '" << line.text << "'";
}

}  // namespace lumo_test

#endif
