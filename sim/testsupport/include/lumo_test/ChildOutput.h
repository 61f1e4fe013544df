#ifndef LUMO_TEST_CHILDOUTPUT_H
#define LUMO_TEST_CHILDOUTPUT_H

// What a test shows of another program's output when it fails.

#include <cstddef>
#include <string>

namespace lumo_test {

// The last `tail` characters of `output`, and each sanitizer report in it
// whole, wherever it begins: from its head (a line with "==<pid>==ERROR:",
// "runtime error:", "WARNING: ThreadSanitizer" or "Sanitizer:DEADLYSIGNAL")
// through its "SUMMARY: ...Sanitizer" line (found anywhere in a line) and
// on to the pid's "ABORTING" or the rule that closes it, if one follows
// before the next head; a report with no summary runs to the next head or
// the output's end. No report is shown past 64 KiB. What is left out
// between the pieces is marked with its length. The whole output when it is
// no longer than `tail`.
std::string ChildOutputForFailure(const std::string& output, std::size_t tail = 2000);

}  // namespace lumo_test

#endif
