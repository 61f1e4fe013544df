/*
 * Runs a function in a forked copy of the process and turns the way that copy ended into one
 * number, while the parent either blocks or keeps doing steps of its own.
 */
#include "lumo_test/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace lumo_test {

int RunInChildWhile(const std::function<int()>& body, unsigned seconds, const std::function<void()>& step) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(body());
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, step ? WNOHANG : 0);
        if (ended == child) {
            break;
        }
        if (ended == 0) {
            step();
        } else if (errno != EINTR) {
            return -1;
        }
    }
    // A child that SIGALRM (14) ends gives 128 + 14 = 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunInChild(const std::function<int()>& body, unsigned seconds) {
    return RunInChildWhile(body, seconds, nullptr);
}

}  // namespace lumo_test
