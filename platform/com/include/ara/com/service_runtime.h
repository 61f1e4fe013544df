#ifndef ARA_COM_SERVICE_RUNTIME_H
#define ARA_COM_SERVICE_RUNTIME_H

// The in-process service layer of the communication stand-in: services are
// offered and withdrawn by name, searches hear of every change on the
// binding thread, and a method call is a future that the offering side
// fulfils through a Reply, at once, later, never, or with an error.
// Withdrawing an instance fails every call still open on it with
// ServiceNotAvailableException, as a peer that goes away mid-call does.
// Any thread may call everything here; handlers run on the binding thread.

#include "ara/com/types.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ara {
namespace com {

class ServiceNotAvailableException : public std::runtime_error {
public:
    ServiceNotAvailableException() : std::runtime_error("Service not available exception") {}
};

class TransportException : public std::runtime_error {
public:
    TransportException() : std::runtime_error("Transport exception") {}
};

struct ServiceHandle {
    std::string service;
    std::uint32_t instance = 0;
};

using FindServiceHandler = std::function<void(ServiceHandleContainer<ServiceHandle>)>;

namespace runtime {

// Called once with the instances offered now, then after every change.
FindServiceHandle StartFindService(const std::string& service, FindServiceHandler handler);
void StopFindService(FindServiceHandle handle);

// Offers an implementation under the service's name; returns its instance.
std::uint32_t OfferService(const std::string& service, std::shared_ptr<void> implementation);
// Withdraws the instance and fails its open calls.
void StopOfferService(const std::string& service, std::uint32_t instance);
// The implementation behind a handle; empty once it has been withdrawn.
std::shared_ptr<void> Lookup(const ServiceHandle& handle);

// Runs the task on the binding thread once the delay has passed.
void Post(std::chrono::milliseconds delay, std::function<void()> task);
// Waits until everything due by now has run on the binding thread.
bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Registers a call open on an instance; the breaker runs when the instance
// is withdrawn before the call has been answered.
std::uint64_t OpenCall(const ServiceHandle& handle, std::function<void()> breaker);
void CloseCall(std::uint64_t call);

}  // namespace runtime

// The answering side of one method call. Copies share the call; the first
// answer counts, later ones are dropped. A call whose every Reply is gone
// unanswered ends with std::future_error (broken promise).
template <typename T>
class Reply {
public:
    // Maps a received application error code to the method's exception;
    // an empty pointer means the code is not one of the method's.
    using ErrorMapper = std::function<std::exception_ptr(std::uint8_t)>;

    Reply(const ServiceHandle& handle, ErrorMapper mapper) : mState(std::make_shared<State>()) {
        mState->mapper = std::move(mapper);
        std::weak_ptr<State> weak = mState;
        mState->call = runtime::OpenCall(handle, [weak] {
            if (auto state = weak.lock()) {
                Finish(*state, [&] { state->promise.set_exception(std::make_exception_ptr(ServiceNotAvailableException())); });
            }
        });
    }

    std::future<T> GetFuture() { return mState->promise.get_future(); }

    template <typename V>
    void Value(V&& value) {
        State& state = *mState;
        Finish(state, [&] { state.promise.set_value(std::forward<V>(value)); });
    }
    void Value() {
        State& state = *mState;
        Finish(state, [&] { state.promise.set_value(); });
    }
    // An application error as the binding receives it: the method's
    // exception, or a transport failure for a code the method does not know.
    void Error(std::uint8_t code) {
        State& state = *mState;
        std::exception_ptr error = state.mapper ? state.mapper(code) : nullptr;
        if (!error) {
            error = std::make_exception_ptr(TransportException());
        }
        Finish(state, [&] { state.promise.set_exception(error); });
    }
    void Fail(std::exception_ptr error) {
        State& state = *mState;
        Finish(state, [&] { state.promise.set_exception(error); });
    }

private:
    struct State {
        std::mutex mutex;
        bool answered = false;
        std::uint64_t call = 0;
        ErrorMapper mapper;
        std::promise<T> promise;
        ~State() { runtime::CloseCall(call); }
    };

    template <typename Answer>
    static void Finish(State& state, Answer answer) {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.answered) {
            return;
        }
        state.answered = true;
        answer();
    }

    std::shared_ptr<State> mState;
};

// A future that already holds the error (a call made without a service).
template <typename T>
std::future<T> FailedFuture(std::exception_ptr error) {
    std::promise<T> promise;
    promise.set_exception(error);
    return promise.get_future();
}

}  // namespace com
}  // namespace ara

#endif
