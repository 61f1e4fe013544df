/*
 * Wraps two key manager services behind calls that block and return one byte. Initialize starts an
 * asynchronous search whose handler fills the slot, and IsReady tells whether a proxy is there at
 * the moment. Each service method takes its own copy of the proxy, starts the remote call and
 * hands the future to Call, which waits, passes the answer on and turns failures into result
 * codes. Output parameters are written only when an answer has come.
 */
#include "trelk/tee/KeyManagerServices.h"

#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/StopDeadline.h"

#include <algorithm>
#include <chrono>
#include <future>

namespace trelk {
namespace tee {

using lumo_logging::LUMOLogging;
using namespace wrapper_result;

namespace {

// Waits for the key manager's answer; only the program's stop deadline
// ends the wait early (an answer that never comes must not hold SIGTERM).
template <typename T>
bool Await(ara::com::Future<T>& future) {
    // Readiness is tested before the deadline, so an answer that is already there is taken even
    // after the stop time. A pending one is given up within about 100 ms of that time.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (mirrowd::StopDeadline::Passed()) {
            return false;
        }
    }
    return true;
}

// One synchronous call: the answer handed to `use`, or the failure logged
// behind `prefix` and turned into a wrapper result. A failure of the call
// itself (the service went away, the transport failed, the promise broke)
// counts as a missing service.
template <typename T, typename Use>
std::uint8_t Call(const std::string& prefix, ara::com::Future<T> future, Use use) {
    if (!Await(future)) {
        LUMOLogging::LogError(prefix + "no answer before the program's stop deadline");
        return kNoProxy;
    }
    // The callback runs inside the try as well, so a standard exception thrown while the answer is
    // copied out is also logged and returned as kNoProxy.
    try {
        // A void future has no value to pass on, but get() must still run, because it is what
        // throws the call's error.
        if constexpr (std::is_void_v<T>) {
            future.get();
            use();
        } else {
            use(future.get());
        }
        return kSuccess;
    } catch (const ac::com::cpp_binding::Application_error_exception& e) {
        LUMOLogging::LogError(prefix + e.what());
        // The service's own error code goes back unchanged, and the client class maps it later.
        // This handler stands before the general one, which would lose the code.
        return e.error();
    } catch (const std::exception& e) {
        LUMOLogging::LogError(prefix + e.what());
        return kNoProxy;
    }
}

}  // namespace

// Defined here and not in the header, so a slot for a further proxy type must be started from this
// file, or the linker finds no Start for it.
template <typename Proxy>
void ProxySlot<Proxy>::Start(const char* name) {
    // A running search keeps reporting changes by itself, so a repeated Start has nothing to do,
    // even while no service is found.
    if (Current() || mSearch) {
        return;
    }
    // The handler can run long after this call, so it captures its own copy of the name and not
    // the caller's pointer.
    const std::string service = name;
    LUMOLogging::LogInfo(service + "::Initialize()");
    std::weak_ptr<State> weak = mState;
    mSearch = Proxy::StartFindService(
        [weak, service](ara::com::ServiceHandleContainer<ara::com::ServiceHandle> handles) {
            auto state = weak.lock();
            if (!state) {
                return;
            }
            // Declared outside the locked block so that the slot's reference to the old proxy is
            // released after the mutex. Otherwise a proxy's destructor could run under the lock
            // and hold up Current().
            std::shared_ptr<Proxy> old;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // The move leaves the slot null, so an empty handle list makes IsReady false. With
                // several handles only the first is used.
                old = std::move(state->proxy);
                if (!handles.empty()) {
                    state->proxy = std::make_shared<Proxy>(handles.front());
                }
            }
            LUMOLogging::LogInfo(service + (handles.empty() ? " service stopped" : " service found"));
        },
        ara::com::InstanceIdentifier::Any);
}

void DiagnosticServices::Initialize() {
    mSlot.Start("DiagnosticServices");
}

bool DiagnosticServices::IsReady() {
    return mSlot.Current() != nullptr;
}

std::uint8_t DiagnosticServices::quarn_handle_dlc(const std::vector<std::uint8_t>& container) {
    // Tested again although the client asks IsReady first, since the service can stop between the
    // two calls.
    auto proxy = mSlot.Current();
    if (!proxy) {
        return kNoProxy;
    }
    return Call("DiagnosticServices: quarn_handle_dlc() exception=", proxy->HandleDlc(container), [] {});
}

std::uint8_t DiagnosticServices::quarn_get_identity_hash(std::vector<std::uint8_t>& hash,
                                                         const std::vector<std::uint8_t>& challenge) {
    auto proxy = mSlot.Current();
    if (!proxy) {
        return kNoProxy;
    }
    quarn::interfaces::diagservices::Array16 bytes{};
    // The copy below fills a fixed array, so a longer challenge would write past its end and a
    // shorter one would leave zeros in the tail.
    if (challenge.size() != bytes.size()) {
        LUMOLogging::LogError(
            "DiagnosticServices: quarn_get_identity_hash() Error! challenge parameter size isn't " +
            std::to_string(bytes.size()));
        return kBadChallenge;
    }
    std::copy(challenge.begin(), challenge.end(), bytes.begin());
    return Call("DiagnosticServices: quarn_get_identity_hash() exception=", proxy->GetIdentityHash(bytes),
                [&](const quarn::interfaces::diagservices::Array16& result) { hash.assign(result.begin(), result.end()); });
}

std::uint8_t DiagnosticServices::quarn_get_pss_hash(std::vector<std::uint8_t>& hash) {
    auto proxy = mSlot.Current();
    if (!proxy) {
        return kNoProxy;
    }
    return Call("DiagnosticServices: quarn_get_pss_hash() exception=", proxy->GetPssHash(),
                [&](const quarn::interfaces::diagservices::Array16& result) { hash.assign(result.begin(), result.end()); });
}

std::uint8_t DiagnosticServices::quarn_get_training_counter(std::uint16_t& counter) {
    auto proxy = mSlot.Current();
    if (!proxy) {
        return kNoProxy;
    }
    return Call("DiagnosticServices: quarn_get_training_counter() exception=", proxy->GetTrainingCounter(),
                [&](std::uint16_t result) { counter = result; });
}

std::uint8_t DiagnosticServices::quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) {
    auto proxy = mSlot.Current();
    if (!proxy) {
        return kNoProxy;
    }
    return Call("DiagnosticServices: quarn_get_quarn_vin() exception=", proxy->GetQuarnVIN(),
                [&](const quarn::interfaces::diagservices::Array17& result) { vin.assign(result.begin(), result.end()); });
}

void TypeidAccessService::Initialize() {
    mSlot.Start("TypeidAccessService");
}

bool TypeidAccessService::IsReady() {
    return mSlot.Current() != nullptr;
}

std::uint8_t TypeidAccessService::quarn_get_certificate(const std::string& name, std::string& certificate) {
    auto proxy = mSlot.Current();
    if (!proxy) {
        LUMOLogging::LogError("quarn_get_certificate() Error! typeidaccess service is not ready");
        return kNoProxy;
    }
    std::uint16_t typeId = 0;
    // The match is exact and case-sensitive. Since the proxy is tested first, an unknown name is
    // reported as such only while the service is there.
    if (name == "BASE") {
        typeId = 11;
    } else if (name == "QUARN") {
        typeId = 13;
    } else {
        return kUnknownCertificate;
    }
    return Call("quarn_get_certificate() Exception=", proxy->GetCertificate(typeId),
                [&](const std::vector<std::uint8_t>& result) { certificate.assign(result.begin(), result.end()); });
}

}  // namespace tee
}  // namespace trelk
