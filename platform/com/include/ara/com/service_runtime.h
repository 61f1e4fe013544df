#ifndef ARA_COM_SERVICE_RUNTIME_H
#define ARA_COM_SERVICE_RUNTIME_H

// The in-process service layer of the communication stand-in: services are
// offered and withdrawn by name, searches hear of every change on the
// binding thread, and a method call is a Future that the offering side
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
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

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

// What a call came to, as plain data: exceptions are made only by Future's
// get, on the thread that waits (an exception object shared between
// threads is freed by whichever lets go last).
template <typename T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum class Kind : std::uint8_t { kValue, kApplicationError, kNotAvailable, kBroken };
    Kind kind = Kind::kBroken;
    std::optional<Value> value;
    std::uint8_t code = 0;
};

// Maps a received application error code to the method's exception; an
// empty pointer means the code is not one of the method's.
using ErrorMapper = std::exception_ptr (*)(std::uint8_t);

// The result of a method call. get() returns the value or throws: the
// method's application error, TransportException for a code the method
// does not know, ServiceNotAvailableException when the service went away,
// std::future_error when the call was dropped unanswered.
template <typename T>
class Future {
public:
    Future() = default;
    Future(std::future<Outcome<T>> future, ErrorMapper mapper) : mFuture(std::move(future)), mMapper(mapper) {}

    bool valid() const { return mFuture.valid(); }
    void wait() const { mFuture.wait(); }
    template <typename Rep, typename Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& time) const {
        return mFuture.wait_for(time);
    }
    T get() {
        Outcome<T> outcome = mFuture.get();
        switch (outcome.kind) {
        case Outcome<T>::Kind::kValue:
            if constexpr (std::is_void_v<T>) {
                return;
            } else {
                return std::move(*outcome.value);
            }
        case Outcome<T>::Kind::kApplicationError: {
            std::exception_ptr error = mMapper ? mMapper(outcome.code) : nullptr;
            if (error) {
                std::rethrow_exception(error);
            }
            throw TransportException();
        }
        case Outcome<T>::Kind::kNotAvailable:
            throw ServiceNotAvailableException();
        case Outcome<T>::Kind::kBroken:
            break;
        }
        throw std::future_error(std::future_errc::broken_promise);
    }

private:
    std::future<Outcome<T>> mFuture;
    ErrorMapper mMapper = nullptr;
};

// The answering side of one method call. Copies share the call; the first
// answer counts, later ones are dropped. A call whose every Reply is gone
// unanswered ends as broken.
template <typename T>
class Reply {
public:
    Reply(const ServiceHandle& handle, ErrorMapper mapper) : mState(std::make_shared<State>()) {
        mState->mapper = mapper;
        std::weak_ptr<State> weak = mState;
        mState->call = runtime::OpenCall(handle, [weak] {
            if (auto state = weak.lock()) {
                Outcome<T> outcome;
                outcome.kind = Outcome<T>::Kind::kNotAvailable;
                state->Finish(std::move(outcome));
            }
        });
    }

    Future<T> GetFuture() { return Future<T>(mState->promise.get_future(), mState->mapper); }

    template <typename V>
    void Value(V&& value) {
        Outcome<T> outcome;
        outcome.kind = Outcome<T>::Kind::kValue;
        outcome.value.emplace(std::forward<V>(value));
        mState->Finish(std::move(outcome));
    }
    void Value() {
        Outcome<T> outcome;
        outcome.kind = Outcome<T>::Kind::kValue;
        outcome.value.emplace();
        mState->Finish(std::move(outcome));
    }
    // An application error code as the binding receives it.
    void Error(std::uint8_t code) {
        Outcome<T> outcome;
        outcome.kind = Outcome<T>::Kind::kApplicationError;
        outcome.code = code;
        mState->Finish(std::move(outcome));
    }

private:
    struct State {
        std::mutex mutex;
        bool answered = false;
        std::uint64_t call = 0;
        ErrorMapper mapper = nullptr;
        std::promise<Outcome<T>> promise;

        void Finish(Outcome<T> outcome) {
            std::lock_guard<std::mutex> lock(mutex);
            if (answered) {
                return;
            }
            answered = true;
            promise.set_value(std::move(outcome));
        }
        ~State() {
            runtime::CloseCall(call);
            // Broken, as plain data (a broken std::promise would make its
            // exception here, on this thread).
            Finish(Outcome<T>());
        }
    };

    std::shared_ptr<State> mState;
};

// A call made without a service: already failed as not available.
template <typename T>
Future<T> NotAvailableFuture() {
    std::promise<Outcome<T>> promise;
    Outcome<T> outcome;
    outcome.kind = Outcome<T>::Kind::kNotAvailable;
    promise.set_value(std::move(outcome));
    return Future<T>(promise.get_future(), nullptr);
}

}  // namespace com
}  // namespace ara

#endif
