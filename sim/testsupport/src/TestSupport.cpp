#include "lumo_test/TestSupport.h"

#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumo_test {

std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = rc;
    }
    return output;
}

std::string RunPython(const std::string& script) {
    char path[] = "/tmp/lumo-scriptXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a script file";
        return {};
    }
    ::close(fd);
    std::ofstream(path) << script;
    const std::string output = RunCommand(Python() + " " + path);
    ::unlink(path);
    return output;
}

TempDirectory::TempDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "cannot create a directory like " << pattern;
        return;
    }
    mPath = pattern;
}

TempDirectory::~TempDirectory() {
    if (!mPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}

bool CanConnect(const std::string& address, unsigned short port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ::close(fd);
    return ok;
}

int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        count += taskName == name ? 1 : 0;
    }
    return count;
}

bool InSandbox() {
    const char* sandboxed = std::getenv("LUMO_IN_SANDBOX");
    return sandboxed != nullptr && std::string(sandboxed) == "1";
}

}  // namespace lumo_test
