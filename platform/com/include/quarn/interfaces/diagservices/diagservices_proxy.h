/*
 * Carries a call from a proxy to an implementation in the same process and brings the answer back.
 * Calling a proxy member looks up the implementation behind the handle, opens a Reply on that
 * instance, takes its future and hands the Reply to the skeleton method of the same name. The
 * answer travels as a value or a bare code; the code turns into an exception only in the future's
 * get, and only if the method's own list names it.
 */
#ifndef QUARN_INTERFACES_DIAGSERVICES_DIAGSERVICES_PROXY_H
#define QUARN_INTERFACES_DIAGSERVICES_DIAGSERVICES_PROXY_H

// The key manager's key-container and identity-data interface as the
// communication stand-in carries it: its application errors, the side that
// offers it (DiagServicesSkeleton) and the proxy that calls it. Methods are
// in the interface's order; each call returns a future.

#include "ara/com/service_runtime.h"
#include "quarn/interfaces/application_error.h"

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace quarn {
namespace interfaces {
namespace diagservices {

constexpr const char* kServiceName = "quarn.interfaces.diagservices.DiagServices";

class DiagServices {
public:
    // Each line makes a nested exception class; this one has kCode 1 and the text
    // "DiagServices::QUARN_ERROR_GENERAL::1". A new error reaches callers as its own class only
    // when MakeError knows its code and the lists of the methods that raise it, below, contain it.
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_GENERAL, 1)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_TYPEID_NOT_SUPPORTED, 21)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_BUSY, 23)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_PRECONDITION_NOT_MET, 24)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_NVM_WRITE_FAILED, 28)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_PERSIST_KEY_STORAGE_FAILED, 29)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_INVALID_MAC, 30)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_MALFORMATTED, 31)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_DEPRECATED, 32)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_VERIFICATION_MISMATCH, 33)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_UNSUPPORTED_VERSION, 34)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_KEYGENUS_NOT_DERIVABLE, 35)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_DLC_MISSING_KEY, 36)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CONFIG_NVM_RAM_BUFFER_SIZE_TOO_SMALL, 40)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CONFIG_MAX_DLC_LENGTH_TOO_SMALL, 41)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CONFIG_TYPEID_NOT_CONFIGURED, 42)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CRYPTO_E_BUSY, 50)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CRYPTO_E_QUEUE_FULL, 51)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CRYPTO_E_KEY_WRITE_FAIL, 53)
    QUARN_APPLICATION_ERROR(DiagServices, QUARN_ERROR_CRYPTO_E_KEY_SIZE_MISMATCH, 54)

    // The error of a code, whatever the method; empty for an unknown code.
    static std::exception_ptr MakeError(std::uint8_t code);
};

using Array16 = std::array<std::uint8_t, 16>;
using Array17 = std::array<std::uint8_t, 17>;
using Bytes = std::vector<std::uint8_t>;
// The output record of the methods the programs do not call.
struct OutputRecord {
    Bytes data;
};


namespace skeleton {

// What a key manager implements to offer the interface; each method answers
// through its Reply, on any thread, at any time or never. Methods the
// programs do not call answer QUARN_ERROR_GENERAL unless overridden.
class DiagServicesSkeleton {
public:
    virtual ~DiagServicesSkeleton() = default;
    // The Reply comes by value, so an implementation may keep it and answer after returning. The
    // other arguments are references into the caller's call and must be copied for that.
    virtual void CheckVerificationHash(const Array16& hash, ara::com::Reply<void> reply);
    virtual void Debug(const Bytes& input, ara::com::Reply<OutputRecord> reply);
    virtual void GetIdentityHash(const Array16& challenge, ara::com::Reply<Array16> reply) = 0;
    virtual void GetKeyList(ara::com::Reply<OutputRecord> reply);
    virtual void GetMissingKeyList(ara::com::Reply<OutputRecord> reply);
    virtual void GetPssHash(ara::com::Reply<Array16> reply) = 0;
    virtual void GetStatus(ara::com::Reply<OutputRecord> reply);
    virtual void GetTrainingCounter(ara::com::Reply<std::uint16_t> reply) = 0;
    virtual void GetQuarnVIN(ara::com::Reply<Array17> reply) = 0;
    virtual void HandleDlc(const Bytes& container, ara::com::Reply<void> reply) = 0;
};

}  // namespace skeleton

// Per method: its errors, and the mapping of a received code to them.
namespace methods {
// The struct is the compile-time link between a proxy member and the skeleton method Name. The
// variadic part is the list of codes the method may raise; a code outside it gives an empty
// pointer, which Future's get reports as TransportException. Invoke puts the Reply last, after the
// method's arguments, as the skeleton's signatures expect.
#define QUARN_DIAG_METHOD(Name, ...)                                                               \
    struct Name {                                                                                  \
        static std::exception_ptr GetApplicationErrorExceptionPtr(std::uint8_t code,               \
                                                                  const Bytes& /*payload*/) {      \
            return ApplicationErrorFor(code, {__VA_ARGS__}, &DiagServices::MakeError);             \
        }                                                                                          \
        template <typename Reply, typename... Args>                                                \
        static void Invoke(skeleton::DiagServicesSkeleton& service, Reply reply, const Args&... args) { \
            service.Name(args..., std::move(reply));                                               \
        }                                                                                          \
    };
// The same code can end differently by method: 23 from GetKeyList is thrown as QUARN_ERROR_BUSY,
// but from GetStatus, whose list holds only 1, as TransportException.
QUARN_DIAG_METHOD(CheckVerificationHash, 1, 21, 23, 33, 50, 51, 53, 54)
QUARN_DIAG_METHOD(Debug, 1, 23, 24, 28, 50, 51, 53)
QUARN_DIAG_METHOD(GetIdentityHash, 1, 21, 23, 24, 50, 51, 53, 54)
QUARN_DIAG_METHOD(GetKeyList, 1, 23)
QUARN_DIAG_METHOD(GetMissingKeyList, 1, 23)
QUARN_DIAG_METHOD(GetPssHash, 1, 21, 23, 50, 51, 53, 54)
QUARN_DIAG_METHOD(GetStatus, 1)
QUARN_DIAG_METHOD(GetTrainingCounter, 1, 23)
QUARN_DIAG_METHOD(GetQuarnVIN, 1, 23)
QUARN_DIAG_METHOD(HandleDlc, 1, 21, 23, 28, 29, 30, 31, 32, 33, 34, 35, 36, 40, 41, 42, 50, 51, 53, 54)
#undef QUARN_DIAG_METHOD
}  // namespace methods

namespace proxy {

class DiagServicesProxy {
public:
    using HandleType = ara::com::ServiceHandle;

    static ara::com::FindServiceHandle StartFindService(ara::com::FindServiceHandler handler,
                                                        ara::com::InstanceIdentifier id);
    static void StopFindService(ara::com::FindServiceHandle handle);

    // MethodMember has no default constructor, so the definition has to pass the handle to each
    // member declared below.
    explicit DiagServicesProxy(const HandleType& handle);

    // One member per method, callable like the method.
    template <typename Method, typename Result, typename... Args>
    class MethodMember {
    public:
        explicit MethodMember(const HandleType& handle) : mHandle(handle) {}
        ara::com::Future<Result> operator()(const Args&... args) {
            // The cast from void is unchecked: the object must have been offered as a shared_ptr
            // to DiagServicesSkeleton. This local pointer keeps the implementation alive while
            // Invoke runs, not until a later answer.
            auto service = std::static_pointer_cast<skeleton::DiagServicesSkeleton>(ara::com::runtime::Lookup(mHandle));
            if (!service) {
                return ara::com::NotAvailableFuture<Result>();
            }
            // Creating the Reply registers the open call before the implementation runs, so a
            // withdrawal during the call fails it too. The lambda must stay without captures,
            // since ErrorMapper is a plain function pointer.
            ara::com::Reply<Result> reply(mHandle, [](std::uint8_t code) {
                return Method::GetApplicationErrorExceptionPtr(code, {});
            });
            // Taken before the move below, which leaves reply without its shared state. The future
            // may already be ready when Invoke returns.
            auto future = reply.GetFuture();
            Method::Invoke(*service, std::move(reply), args...);
            return future;
        }

    private:
        // A handle rather than a pointer to the implementation: the lookup is repeated on each
        // call, and an idle proxy does not keep a withdrawn service alive.
        HandleType mHandle;
    };

    // The result type has to match the Reply in the skeleton's signature, or Invoke does not
    // compile. With void, get returns nothing on success and throws otherwise.
    MethodMember<methods::CheckVerificationHash, void, Array16> CheckVerificationHash;
    MethodMember<methods::Debug, OutputRecord, Bytes> Debug;
    MethodMember<methods::GetIdentityHash, Array16, Array16> GetIdentityHash;
    MethodMember<methods::GetKeyList, OutputRecord> GetKeyList;
    MethodMember<methods::GetMissingKeyList, OutputRecord> GetMissingKeyList;
    MethodMember<methods::GetPssHash, Array16> GetPssHash;
    MethodMember<methods::GetStatus, OutputRecord> GetStatus;
    MethodMember<methods::GetTrainingCounter, std::uint16_t> GetTrainingCounter;
    MethodMember<methods::GetQuarnVIN, Array17> GetQuarnVIN;
    MethodMember<methods::HandleDlc, void, Bytes> HandleDlc;
};

}  // namespace proxy
}  // namespace diagservices
}  // namespace interfaces
}  // namespace quarn

#endif
