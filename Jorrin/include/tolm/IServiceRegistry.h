#ifndef TOLM_ISERVICEREGISTRY_H
#define TOLM_ISERVICEREGISTRY_H

// Where clients register for a Tolm service: a listener per service name and
// a factory of the client's own service handle class. The listener's
// functions run as tasks on the registry's callback executor, never on the
// caller's thread. Any thread may call.

#include "tolm/IWebsocketManager.h"
#include "tolm/JorrinExport.h"
#include "tolm/Service.h"
#include "tolm/TolmAccessor.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace tolm {

// The listener as the registry sees it. The error function is kept with the
// others and never called by the library.
struct JORRIN_EXPORT UntypedServiceListener {
    using Connected = std::function<void(std::shared_ptr<Service>)>;
    using Disconnected = std::function<void()>;
    using Error = std::function<void(std::exception)>;

    UntypedServiceListener() = default;
    UntypedServiceListener(Connected connected, Disconnected disconnected, Error error)
        : serviceAvailable(std::move(connected)),
          serviceUnavailable(std::move(disconnected)),
          error(std::move(error)) {}
    UntypedServiceListener(const UntypedServiceListener&) = default;
    UntypedServiceListener& operator=(const UntypedServiceListener&) = default;
    ~UntypedServiceListener();

    Connected serviceAvailable;
    Disconnected serviceUnavailable;
    Error error;
};

// The typed listener of a service class T (derived from Service).
template <typename T>
struct ServiceListener {
    std::function<void(std::shared_ptr<T>)> serviceAvailable;
    std::function<void()> serviceUnavailable;
    std::function<void(std::exception)> error;
};

using ServiceFactory =
    std::function<std::unique_ptr<Service>(std::shared_ptr<TolmAccessor>, std::shared_ptr<IWebsocketManager>)>;

class JORRIN_EXPORT IServiceRegistry {
public:
    virtual ~IServiceRegistry();
    virtual void addServiceListener(const std::string& serviceName, const UntypedServiceListener& listener,
                                    ServiceFactory factory) = 0;
    virtual void stop() = 0;

    // T adds no fields to Service, offers a constructor from accessor and
    // manager and a static getServiceName().
    template <typename T>
    void registerServiceListener(const ServiceListener<T>& listener) {
        UntypedServiceListener untyped(
            [listener](std::shared_ptr<Service> service) {
                listener.serviceAvailable(std::static_pointer_cast<T>(service));
            },
            listener.serviceUnavailable, listener.error);
        ServiceFactory factory = [](std::shared_ptr<TolmAccessor> accessor,
                                    std::shared_ptr<IWebsocketManager> manager) -> std::unique_ptr<Service> {
            return std::unique_ptr<Service>(new T(std::move(accessor), std::move(manager)));
        };
        addServiceListener(T::getServiceName(), untyped, std::move(factory));
    }
};

}  // namespace tolm

#endif
