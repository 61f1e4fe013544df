// Registry entries from arbitrary service lists, and the path cut of
// arbitrary names and URIs: no crash, no exception out of an update, and
// only complete entries (name, URI, a port from 1 to 65535 when there is
// one) reach the owner. Input: a name, a line end, then a URI that is also
// read as the JSON service list.

#include "tolm/ServiceRegistryClient.h"
#include "tolm/ServiceRegistryService.h"
#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/NullLogger.h"

#include "FakeRegistryTransport.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkPath(const std::string& name, const std::string& uri) {
    tolm::ServiceRegistryServiceDescriptor descriptor;
    descriptor.setName(name);
    descriptor.setPath(uri);
    const std::string path = descriptor.getPath().getValue();
    if (name.empty()) {
        if (!path.empty()) {
            std::abort();
        }
        return;
    }
    // A prefix of the URI that stops before a whole segment equal to the
    // name, or the whole URI.
    if (uri.compare(0, path.size(), path) != 0) {
        std::abort();
    }
    if (path.size() != uri.size()) {
        // What follows starts with whole segments that are the name, as
        // written or percent-decoded.
        const std::string rest = uri.substr(path.size());
        bool segment = false;
        for (std::size_t end = 0; end <= rest.size() && !segment; ++end) {
            if (end != rest.size() && std::string("/?#").find(rest[end]) == std::string::npos) {
                continue;
            }
            std::string decoded;
            try {
                Poco::URI::decode(rest.substr(0, end), decoded);
            } catch (const Poco::SyntaxException&) {
                decoded.clear();
            }
            segment = rest.compare(0, end, name) == 0 || decoded == name;
        }
        if (!segment || !(path.empty() || path.back() == '/')) {
            std::abort();
        }
    }
    // Cutting again changes nothing, so copies keep the path.
    tolm::ServiceRegistryServiceDescriptor copy(descriptor);
    if (copy.getPath().getValue() != path) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto line = text.find('\n');
    const std::string name = line == std::string::npos ? text : text.substr(0, line);
    const std::string uri = line == std::string::npos ? std::string() : text.substr(line + 1);
    checkPath(name, uri);

    std::shared_ptr<tolmutil::JsonArray> list;
    try {
        auto document = tolmutil::JsonFactory::createJsonParser()->parse(uri);
        if (!document->isArray()) {
            return 0;
        }
        list = document->getArray();
    } catch (const tolmutil::JsonException&) {
        return 0;
    }
    static auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto client = std::make_shared<tolm::ServiceRegistryClient>(std::make_shared<tolmutil::ImmediateTaskExecutor>(),
                                                                loggers, nullptr);
    auto answer = std::make_shared<tolm::TolmResponse>();
    client->start(
        "http://127.0.0.1:80", std::make_shared<tolm::test::FakeManagerFactory>(),
        std::make_shared<tolm::test::FakeAccessFactory>(answer), nullptr, nullptr,
        [](tolm::ServiceRegistryClient&, const tolm::TolmServiceConfigurations& services) {
            for (const auto& entry : services.getServices()) {
                const auto& service = *entry.second;
                if (!service.getName().isSet() || service.getName().getValue() != entry.first ||
                    !service.getUri().isSet() || (service.getPort().isSet() && service.getPort().getValue() == 0) ||
                    service.getHost().getValue() != "127.0.0.1") {
                    std::abort();
                }
                services.getServiceConfiguration(entry.first);
            }
        });
    // An update never throws: a bad member costs only itself.
    client->onRootUpdate(list);
    return 0;
}
