/*
 * Lets a caller ask an in-process implementation for what belongs to a numeric type id and receive
 * the result as a future. Each proxy member resolves its stored handle at call time, pairs a new
 * Reply with a future and forwards the id to the skeleton. Failures, a withdrawn service included,
 * do not come out of the lookup but out of the future's get, where a code is first checked against
 * the called method's list.
 */
#ifndef QUARN_INTERFACES_TYPEIDACCESS_TYPEIDACCESS_PROXY_H
#define QUARN_INTERFACES_TYPEIDACCESS_TYPEIDACCESS_PROXY_H

// The key manager's access to certificates, keys and data by 16-bit type id
// as the communication stand-in carries it: its application errors, the
// side that offers it (TypeIdAccessSkeleton) and the proxy that calls it.

#include "ara/com/service_runtime.h"
#include "quarn/interfaces/application_error.h"

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace quarn {
namespace interfaces {
namespace typeidaccess {

constexpr const char* kServiceName = "quarn.interfaces.typeidaccess.TypeIdAccess";

class TypeIdAccess {
public:
    // 2 here, where the diagnostic services interface has 1.
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_GENERAL, 2)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_INVALID_TYPEID, 20)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_TYPEID_NOT_SUPPORTED, 21)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_CORRUPTED_KEY_DATA, 22)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_BUSY, 23)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_UNEXPECTED_GENUS, 27)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_CRYPTO_E_BUSY, 50)
    QUARN_APPLICATION_ERROR(TypeIdAccess, QUARN_ERROR_CRYPTO_E_QUEUE_FULL, 51)

    static std::exception_ptr MakeError(std::uint8_t code);
};

using Bytes = std::vector<std::uint8_t>;
struct OutputRecord {
    Bytes data;
};

namespace skeleton {

// Methods the programs do not call answer QUARN_ERROR_GENERAL unless
// overridden.
class TypeIdAccessSkeleton {
public:
    virtual ~TypeIdAccessSkeleton() = default;
    // The id is a reference to the caller's argument, valid during this call only; copy it before
    // answering later.
    virtual void GetCertificate(const std::uint16_t& typeId, ara::com::Reply<Bytes> reply) = 0;
    virtual void GetData(const std::uint16_t& typeId, ara::com::Reply<OutputRecord> reply);
    virtual void GetKey(const std::uint16_t& typeId, ara::com::Reply<OutputRecord> reply);
    virtual void GetMetaData(const std::uint16_t& typeId, ara::com::Reply<OutputRecord> reply);
    virtual void IsTypeIdReady(const std::uint16_t& typeId, ara::com::Reply<void> reply);
};

}  // namespace skeleton

namespace methods {
// Reply is a template parameter here, so one Invoke serves the differing result types, such as
// Bytes and void.
#define QUARN_TYPEID_METHOD(Name, ...)                                                             \
    struct Name {                                                                                  \
        static std::exception_ptr GetApplicationErrorExceptionPtr(std::uint8_t code,               \
                                                                  const Bytes& /*payload*/) {      \
            return ApplicationErrorFor(code, {__VA_ARGS__}, &TypeIdAccess::MakeError);             \
        }                                                                                          \
        template <typename Reply, typename... Args>                                                \
        static void Invoke(skeleton::TypeIdAccessSkeleton& service, Reply reply, const Args&... args) { \
            service.Name(args..., std::move(reply));                                               \
        }                                                                                          \
    };
// Codes are specific to this interface: 1 is in none of these lists, so it ends as
// TransportException. So does 21 from GetMetaData, though GetCertificate maps it to
// QUARN_ERROR_TYPEID_NOT_SUPPORTED.
QUARN_TYPEID_METHOD(GetCertificate, 2, 20, 21, 22, 23, 27, 50, 51)
QUARN_TYPEID_METHOD(GetData, 2, 20, 21, 22, 23, 27, 50, 51)
QUARN_TYPEID_METHOD(GetKey, 2, 20, 21, 22, 23, 27, 50, 51)
QUARN_TYPEID_METHOD(GetMetaData, 2, 20, 23)
QUARN_TYPEID_METHOD(IsTypeIdReady, 2, 20, 22, 23)
#undef QUARN_TYPEID_METHOD
}  // namespace methods

namespace proxy {

class TypeIdAccessProxy {
public:
    using HandleType = ara::com::ServiceHandle;

    static ara::com::FindServiceHandle StartFindService(ara::com::FindServiceHandler handler,
                                                        ara::com::InstanceIdentifier id);
    static void StopFindService(ara::com::FindServiceHandle handle);

    explicit TypeIdAccessProxy(const HandleType& handle);

    // Args are fixed by the member's declaration, so an argument is converted before the call: an
    // int of 65547 arrives as type id 11, because only 16 bits are kept.
    template <typename Method, typename Result, typename... Args>
    class MethodMember {
    public:
        explicit MethodMember(const HandleType& handle) : mHandle(handle) {}
        ara::com::Future<Result> operator()(const Args&... args) {
            // Valid only for an object offered as a shared_ptr to TypeIdAccessSkeleton, as nothing
            // checks the type behind the void pointer.
            auto service = std::static_pointer_cast<skeleton::TypeIdAccessSkeleton>(ara::com::runtime::Lookup(mHandle));
            if (!service) {
                // The caller gets a valid, ready future here; ServiceNotAvailableException is
                // thrown by its get.
                return ara::com::NotAvailableFuture<Result>();
            }
            ara::com::Reply<Result> reply(mHandle, [](std::uint8_t code) {
                return Method::GetApplicationErrorExceptionPtr(code, {});
            });
            auto future = reply.GetFuture();
            // Moving the Reply leaves its copies to the implementation alone. If it drops the last
            // one unanswered, the caller's get throws std::future_error instead of waiting
            // forever.
            Method::Invoke(*service, std::move(reply), args...);
            return future;
        }

    private:
        HandleType mHandle;
    };

    MethodMember<methods::GetCertificate, Bytes, std::uint16_t> GetCertificate;
    MethodMember<methods::GetData, OutputRecord, std::uint16_t> GetData;
    MethodMember<methods::GetKey, OutputRecord, std::uint16_t> GetKey;
    MethodMember<methods::GetMetaData, OutputRecord, std::uint16_t> GetMetaData;
    // There is no value to read: get returning means success, and a negative answer can arrive
    // only as an exception.
    MethodMember<methods::IsTypeIdReady, void, std::uint16_t> IsTypeIdReady;
};

}  // namespace proxy
}  // namespace typeidaccess
}  // namespace interfaces
}  // namespace quarn

#endif
