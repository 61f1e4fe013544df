#ifndef ORNAL_NET_SEAMEDMUTEX_H
#define ORNAL_NET_SEAMEDMUTEX_H

// A mutex at whose every take and release a test can hold a thread: a row
// that forces a race inside a step made under the mutex gets its turn
// wherever the step lets go of the mutex, however the step came to be split
// (a release and a retake anywhere in it, a check made before the take).
// Shipped code arms no seam; each take and release then reads one
// thread-local pointer that is null.

#include "Ornal/Net/HTTPServerFactory.h"

#include <functional>
#include <mutex>
#include <utility>

namespace Ornal {
namespace Net {

class SeamedMutex;

// Armed on the thread that makes it, for one mutex, for as long as it lives
// (on the stack: seams end in the reverse order they were made): each take
// of the mutex on this thread runs hook(Take) before the mutex is taken, each
// release hook(Release) once the mutex is free, and its end hook(Done).
// Nothing when hook is empty.
class LockSeam {
public:
    using Hook = std::function<void(LockStep)>;

    LockSeam(const SeamedMutex& mutex, Hook hook) : m_mutex(&mutex), m_hook(std::move(hook)), m_previous(tArmed) {
        if (m_hook) {
            tArmed = this;
        }
    }
    ~LockSeam() {
        if (m_hook) {
            tArmed = m_previous;
            m_hook(LockStep::Done);
        }
    }
    LockSeam(const LockSeam&) = delete;
    LockSeam& operator=(const LockSeam&) = delete;

    // Runs the hook of the innermost seam armed on this thread for mutex.
    static void At(const SeamedMutex* mutex, LockStep step) {
        for (LockSeam* seam = tArmed; seam != nullptr; seam = seam->m_previous) {
            if (seam->m_mutex == mutex) {
                seam->m_hook(step);
                return;
            }
        }
    }

private:
    static inline thread_local LockSeam* tArmed = nullptr;
    const SeamedMutex* const m_mutex;
    const Hook m_hook;
    LockSeam* const m_previous;
};

class SeamedMutex {
public:
    SeamedMutex() = default;
    SeamedMutex(const SeamedMutex&) = delete;
    SeamedMutex& operator=(const SeamedMutex&) = delete;

    void lock() {
        LockSeam::At(this, LockStep::Take);
        m_mutex.lock();
    }
    void unlock() {
        m_mutex.unlock();
        LockSeam::At(this, LockStep::Release);
    }

private:
    std::mutex m_mutex;
};

}  // namespace Net
}  // namespace Ornal

#endif
