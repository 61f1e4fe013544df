#include "thread_handler/ThreadCreationRefusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace thread_handler {
namespace test {
namespace {
std::atomic<int> gRefusals{0};
}  // namespace

void RefuseNextThreadCreations(int count) {
    gRefusals.store(count);
}

int PendingThreadCreationRefusals() {
    return gRefusals.load();
}

}  // namespace test
}  // namespace thread_handler

// Interposes the C library's function for this executable only (exported, so
// that the C++ runtime's calls bind to it); every other call goes on to the
// next definition (the sanitizer's or the C library's).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = thread_handler::test::gRefusals.load();
    while (left > 0) {
        if (thread_handler::test::gRefusals.compare_exchange_weak(left, left - 1)) {
            return EAGAIN;
        }
    }
    return next(thread, attr, start, arg);
}
