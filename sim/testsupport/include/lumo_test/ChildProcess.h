#ifndef LUMO_TEST_CHILDPROCESS_H
#define LUMO_TEST_CHILDPROCESS_H

// Work in a forked child process, for tests of what two processes do to
// the same files, or of a call that may never return.

#include <functional>

namespace lumo_test {

// Runs `body` in a forked child that SIGALRM ends after `seconds`. Returns
// its exit code (the body's result), or 128 + the signal that ended it, or
// -1 when no child could be made.
int RunInChild(const std::function<int()>& body, unsigned seconds);

// The same, while this process runs `step` over and over until the child
// has ended.
int RunInChildWhile(const std::function<int()>& body, unsigned seconds, const std::function<void()>& step);

}  // namespace lumo_test

#endif
