// Uses the installed Tolm client: renders a request's query and reads from a
// server that is not there, which must fail with the client's exception.
#include <tolm/ConfigManager.h>
#include <tolm/HttpAccess.h>
#include <tolm/TolmClientServices.h>
#include <tolm/TolmException.h>
#include <tolm/XObject.h>
#include <tolmutil/NullLogger.h>
#include <tolmutil/PocoHttpSessionFactory.h>

#include <cstdio>

int main() {
    tolm::XObjectDescriptor descriptor("svc", "res");
    descriptor.setName("a b");
    descriptor.getQueryOptions().setPagingLimit(5);
    bool ok = descriptor.createPropertySearchAndQueryOptionsString() == "$limit=5&name=a%20b" &&
              tolm::JorrinVersion::getVersion() == "R3.21.0";
    auto config = std::make_shared<tolm::ConfigManager>();
    config->getDefaultConfig().serverBaseUri.setValue("http://127.0.0.1:1");
    tolm::HttpAccessFactory factory(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    auto access = factory.createTpAccess("svc", config, std::make_shared<tolmutil::NullLoggerFactory>());
    try {
        access->findFirst([](std::shared_ptr<tolmutil::JsonObject> json) {
            return std::unique_ptr<tolm::IXObject>(new tolm::XObject<tolm::XObjectDescriptor>(json));
        }, descriptor, std::make_shared<tolm::TolmResponse>());
        ok = false;
    } catch (const tolm::TolmException& e) {
        ok = ok && e.getMessage() == "find first failed";
    }
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
