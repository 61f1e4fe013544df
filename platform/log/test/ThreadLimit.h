#ifndef ARA_LOG_TEST_THREADLIMIT_H
#define ARA_LOG_TEST_THREADLIMIT_H

// Brings the process to its limit of threads, as a program at its limit of
// threads, processes or memory is, and back: for the test programs that log
// where no thread can be started. Called by one thread, with none of the
// log's started yet.

#include <string>

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace thread_limit {

inline void* Nothing(void*) {
    return nullptr;
}

// Empty when no thread can be started any more, else why not. Root is never
// held to the limit: it becomes nobody first. `previous` gets what
// ThreadsAgain needs.
inline std::string NoMoreThreads(rlimit& previous) {
    if (getuid() == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            return "root cannot become nobody here";
        }
    }
    if (getrlimit(RLIMIT_NPROC, &previous) != 0) {
        return "no limit of processes";
    }
    rlimit none = previous;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
        return "no limit of processes";
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Nothing, nullptr) == 0) {
        pthread_join(thread, nullptr);
        return "a thread starts all the same";
    }
    return std::string();
}

// Threads can be started again.
inline bool ThreadsAgain(const rlimit& previous) {
    return setrlimit(RLIMIT_NPROC, &previous) == 0;
}

}  // namespace thread_limit

#endif
