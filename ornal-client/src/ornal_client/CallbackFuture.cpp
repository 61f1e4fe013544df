#include "ornal_client/CallbackFuture.h"

namespace ornal_client {

CallbackFuture::CallbackFuture() : m_future(m_promise.get_future()) {}

// An unfulfilled promise breaks as it goes.
CallbackFuture::~CallbackFuture() = default;

void CallbackFuture::Set(FutureValue value) {
    if (m_value.load() != NOT_SET) {
        return;
    }
    try {
        m_promise.set_value(value);
        m_value.store(value);
    } catch (const std::future_error&) {
        // Already fulfilled or without state: the first value stands.
    }
}

bool CallbackFuture::WaitFor(std::chrono::duration<long, std::milli> timeout) {
    if (!m_future.valid()) {
        throw std::future_error(std::future_errc::no_state);
    }
    // std::future::wait_until on the steady clock: wait_for may be built on
    // the wall clock by some libraries.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return m_future.wait_until(deadline) == std::future_status::ready;
}

CallbackFuture::FutureValue CallbackFuture::Get() {
    const auto remembered = m_value.load();
    if (remembered != NOT_SET) {
        return static_cast<FutureValue>(remembered);
    }
    try {
        const FutureValue value = m_future.get();
        m_value.store(value);
        return value;
    } catch (...) {
        // A broken promise (the holder is going) or no state left.
        return static_cast<FutureValue>(m_value.load());
    }
}

}  // namespace ornal_client
