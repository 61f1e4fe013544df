#ifndef ORNAL_CLIENT_CALLBACKFUTURE_H
#define ORNAL_CLIENT_CALLBACKFUTURE_H

// A one-shot value with a timed wait, between one thread that delivers it
// (Set) and one that waits for it (WaitFor or Get). Shared between the two
// through a shared pointer to its holder; not copyable. Waits are measured
// on the steady clock, so a change of the wall clock neither shortens nor
// stretches them.

#include "ornal_client/HollenExport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>

namespace ornal_client {

class HOLLEN_EXPORT CallbackFuture {
public:
    // 0: no value yet; the users give 1 and 2 their own meaning.
    enum FutureValue : std::int32_t { NOT_SET = 0 };

    CallbackFuture();
    // Breaks a promise never fulfilled, which ends a pending Get().
    ~CallbackFuture();
    CallbackFuture(const CallbackFuture&) = delete;
    CallbackFuture& operator=(const CallbackFuture&) = delete;

    // Delivers the first value; later calls do nothing. Never throws.
    void Set(FutureValue value);
    // True at once or as soon as a value is delivered, false after timeout.
    // Throws std::future_error (no_state) once Get() has taken the value.
    bool WaitFor(std::chrono::duration<long, std::milli> timeout);
    // The delivered value, waiting without limit; 0 when the promise broke.
    // Never throws.
    FutureValue Get();

private:
    std::atomic<std::int32_t> m_value{NOT_SET};
    std::promise<FutureValue> m_promise;
    std::future<FutureValue> m_future;
};

}  // namespace ornal_client

#endif
