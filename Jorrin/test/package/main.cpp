// Uses the installed Tolm client: renders a request's query and reads from a
// server that is not there, which must fail with the client's exception;
// builds the service discovery as the client bootstrap does and registers a
// typed listener through the header template.
#include <tolm/ConfigManager.h>
#include <tolm/DefaultWebsocketManagerFactory.h>
#include <tolm/ElementRegistry.h>
#include <tolm/TolmServiceRegistry.h>
#include <tolm/HttpAccess.h>
#include <tolm/TolmClientServices.h>
#include <tolm/TolmException.h>
#include <tolm/XObject.h>
#include <tolmutil/NullLogger.h>
#include <tolmutil/PocoHttpSessionFactory.h>
#include <tolmutil/SingleThreadAsyncTaskExecutor.h>

#include <cstdio>

namespace {

// Serves as the type argument of ServiceListener in discovery; nothing here constructs it or calls
// getServiceName directly.
class DemoService : public tolm::Service {
public:
    DemoService(std::shared_ptr<tolm::TolmAccessor> accessor, std::shared_ptr<tolm::IWebsocketManager> manager)
        : tolm::Service(std::move(accessor), std::move(manager)) {}
    static std::string getServiceName() { return "Demo"; }
};

// Returns whether the registry is in static mode. No service has to appear for that: the
// listener's callbacks do nothing and the result rests on the mode alone. The other steps only
// have to build, link and shut down without throwing.
bool discovery() {
    auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto callbacks = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", nullptr);
    auto requests = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("httpExecutor", nullptr);
    callbacks->start();
    requests->start();
    auto websockets = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
    auto config = std::make_shared<tolm::ConfigManager>();
    config->getDefaultConfig().serverBaseUri.setValue("http://127.0.0.1:1");
    tolm::TolmServiceRegistry::Settings settings;
    // The second argument differs from the mode expected at the end, so the final check cannot
    // pass by DYNAMIC_ONLY coming back; "static" itself has to be recognised.
    settings.mode = tolm::TolmServiceRegistry::str2mode("static", tolm::TolmServiceRegistry::DYNAMIC_ONLY);
    settings.registryUri = "http://[::1]:80";
    auto registry = std::make_shared<tolm::TolmServiceRegistry>(
        websockets, config, loggers,
        std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>()), callbacks,
        requests, settings, std::make_shared<const tolm::TolmServiceConfigurations::Settings>());
    auto elements = std::make_shared<tolm::ElementRegistry>(registry, loggers->createLogger("ElementRegistry"));
    tolm::TolmClientServices services("Demo client", registry, loggers, elements, nullptr, nullptr);
    tolm::ServiceListener<DemoService> listener;
    listener.serviceAvailable = [](std::shared_ptr<DemoService>) {};
    listener.serviceUnavailable = [] {};
    services.getServiceRegistry()->registerServiceListener(listener);
    services.getElementRegistry()->unsubscribeFromAll();
    // The executors stop before the registry and the websockets that were built around them. The
    // callback queue is cleared once more at the end, after the last steps that could still add to
    // it.
    callbacks->stopAndClear();
    requests->stopAndClear();
    registry->stop();
    websockets->stopAndClearAll();
    callbacks->clear();
    return registry->getMode() == tolm::TolmServiceRegistry::STATIC_ONLY;
}

}  // namespace

int main() {
    tolm::XObjectDescriptor descriptor("svc", "res");
    descriptor.setName("a b");
    descriptor.getQueryOptions().setPagingLimit(5);
    // The limit has to come ahead of the name, because query options precede the property search,
    // and the space has to come out as %20.
    bool ok = descriptor.createPropertySearchAndQueryOptionsString() == "$limit=5&name=a%20b" &&
              tolm::JorrinVersion::getVersion() == "R3.21.0";
    auto config = std::make_shared<tolm::ConfigManager>();
    config->getDefaultConfig().serverBaseUri.setValue("http://127.0.0.1:1");
    tolm::HttpAccessFactory factory(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    auto access = factory.createTpAccess("svc", config, std::make_shared<tolmutil::NullLoggerFactory>());
    // Passing means throwing here: a normal return sets ok to false, and a TolmException counts
    // only with the expected message. The "ok &&" in the handler keeps an earlier failure from
    // being overwritten. An exception that is not a TolmException is not caught and ends the
    // program.
    try {
        access->findFirst([](std::shared_ptr<tolmutil::JsonObject> json) {
            return std::unique_ptr<tolm::IXObject>(new tolm::XObject<tolm::XObjectDescriptor>(json));
        }, descriptor, std::make_shared<tolm::TolmResponse>());
        ok = false;
    } catch (const tolm::TolmException& e) {
        ok = ok && e.getMessage() == "find first failed";
    }
    // Discovery is skipped once an earlier check has failed, so the failure line can also mean
    // that it never ran.
    ok = ok && discovery();
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
