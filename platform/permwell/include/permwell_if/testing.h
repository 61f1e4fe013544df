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
// Times a query asked the file system about the policy file (stat, open)
// since the last ResetCounters.
unsigned PolicyLookupCount();
// Returns once the changes of the policy file made before the call have
// reached the watch of the policy (the next query then reads the file if
// they changed it). False when the policy is not watched.
bool WaitUntilPolicyChangesSeen();

}  // namespace testing
}  // namespace permwell_if

#endif
