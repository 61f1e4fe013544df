// Resolution answers of the registry (status, Location, multiple choices)
// and entry URIs: no crash, no exception, and an entry is only ever sent to
// a host within the vehicle (a loopback name, an address of the vehicle's
// own network or the registry's own host, here a loopback address) on a port
// from 1 to 65535. Input: a status selector byte, then lines: the
// entry's URI, the Location, then one choice host address per line (an
// empty line is a choice without one).

#include "tolm/ServiceRegistryClient.h"
#include "tolm/ServiceRegistryService.h"
#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/NullLogger.h"

#include "FakeRegistryTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int statuses[] = {200, 307, 300, 404, 500, 301};
    const int status = statuses[data[0] % 6];
    std::vector<std::string> lines;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    auto answer = std::make_shared<tolm::TolmResponse>();
    answer->setStatusCode(static_cast<tolmutil::HttpResponse::StatusCode>(status));
    if (lines.size() > 1 && !lines[1].empty()) {
        tolmutil::Optional<std::string> location;
        location.setValue(lines[1]);
        answer->setLocation(location);
    }
    auto choices = std::make_shared<std::vector<tolm::TolmResponse::MultipleChoice>>();
    for (size_t i = 2; i < lines.size(); ++i) {
        tolm::TolmResponse::MultipleChoice choice;
        if (!lines[i].empty()) {
            choice.hostAddress = std::make_shared<std::string>(lines[i]);
        }
        choices->push_back(choice);
    }
    if (lines.size() > 2) {
        answer->setMultipleChoices(choices);
    }

    static auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto client = std::make_shared<tolm::ServiceRegistryClient>(std::make_shared<tolmutil::ImmediateTaskExecutor>(),
                                                                loggers, nullptr);
    client->start("http://[::1]:80", std::make_shared<tolm::test::FakeManagerFactory>(),
                  std::make_shared<tolm::test::FakeAccessFactory>(answer), nullptr, nullptr, nullptr);
    auto json = tolmutil::JsonFactory::createJsonObject();
    json->setString("name", "svc");
    json->setString("uri", lines.empty() ? std::string("/svc/") : lines[0]);
    json->setInt("port", 4000);
    for (bool avoidRedirect : {false, true}) {
        tolm::ServiceRegistryService entry(json, "[::1]", nullptr);
        client->resolveService(entry, false, avoidRedirect);
        if (!entry.isResolved()) {
            continue;
        }
        const std::string host = entry.getHost().getValue();
        if (!(tolm::ServiceRegistryClient::isLoopbackHost(host) ||
              tolm::ServiceRegistryClient::isVehicleNetworkAddress(host)) ||
            !entry.getPort().isSet() ||
            entry.getPort().getValue() == 0) {
            std::abort();
        }
    }
    return 0;
}
