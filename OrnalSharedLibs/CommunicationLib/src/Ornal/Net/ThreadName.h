#ifndef ORNAL_NET_THREADNAME_H
#define ORNAL_NET_THREADNAME_H

// Gives the calling thread a name that ps, top and a debugger show, once per
// thread: the server threads are pooled and run many tasks, and one system
// call per task would cost more than the name is worth.

#include <pthread.h>

namespace Ornal {
namespace Net {

// name: at most 15 characters (the kernel's limit).
inline void nameThisThread(const char* name) {
    thread_local const char* named = nullptr;
    if (named != name) {
        named = name;
        pthread_setname_np(pthread_self(), name);
    }
}

}  // namespace Net
}  // namespace Ornal

#endif
