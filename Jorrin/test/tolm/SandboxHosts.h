#ifndef TOLM_TEST_SANDBOXHOSTS_H
#define TOLM_TEST_SANDBOXHOSTS_H

// Host names that only the test's own sandbox resolves: a line added to the
// sandbox's /etc/hosts, an overlay of the machine's whose changes end with
// the sandbox. Outside a sandbox nothing is written.

#include "lumo_test/TestSupport.h"

#include <fstream>
#include <string>

namespace tolm {
namespace test {

// True when name now resolves to address inside this sandbox.
inline bool AddSandboxHostName(const std::string& name, const std::string& address = "127.0.0.1") {
    if (!lumo_test::InSandbox()) {
        return false;
    }
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << address << " " << name << "\n";
    return static_cast<bool>(hosts.flush());
}

}  // namespace test
}  // namespace tolm

#endif
