#ifndef PERMWELL_IF_TESTING_H
#define PERMWELL_IF_TESTING_H

// Test hook of the capability query stand-in: where its policy file lives
// and how often it was asked. Not part of the platform interface.

#include <string>

namespace permwell_if {
namespace testing {

// The policy file read from now on (default kPolicyFile).
void SetPolicyFile(const std::string& path);
// Forgets the counters; the policy file setting stays.
void ResetCounters();
// Calls of CheckAction since the last ResetCounters.
unsigned CheckActionCount();
// Times the policy file was read and parsed since the last ResetCounters.
unsigned PolicyReadCount();

}  // namespace testing
}  // namespace permwell_if

#endif
