#ifndef KELVARD_TEST_TOLMSERVICES_H
#define KELVARD_TEST_TOLMSERVICES_H

// The vehicle's Tolm services "ClampControl" (clamp 15 and clamp S) and
// "Immobilizer" (one "info" element with a VIN) on the Tolm server
// simulator, and the system's client configuration file at its fixed path
// pointing at them. Only inside the sandbox: the file's path is the
// system's own.

#include "ornal_client/ConfigurationManager.h"
#include "tolm/TolmSim.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace kelvard_test {

class TolmServices {
public:
    explicit TolmServices(const std::string& vin) {
        const std::string path = ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE;
        Poco::File(Poco::Path(path).parent()).createDirectories();
        std::ofstream(path) << R"({"serviceRegistrySettings": {"mode": "static"}, "services": {
            "ClampControl": {"serverBaseUri": ")"
                            << mSim.baseUri() << R"(", "serverBasePathHTTP": "/"},
            "Immobilizer": {"serverBaseUri": ")"
                            << mSim.baseUri() << R"(", "serverBasePathHTTP": "/"}}})";
        Command(R"({"cmd": "resource", "service": "ClampControl", "resource": "clamps", "elements": [
            {"id": "cS", "name": "S", "type": "ClampS", "isSwitchedOn": true},
            {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": false}]})");
        SetInfo(R"({"id": "i1", "name": "info", "elementId": 1, "isLocked": false,
            "vehicleIdentificationNumber": ")" + vin + R"("})");
    }

    // One control command; its lines joined, as the channel takes one line.
    std::string Command(std::string json) {
        std::replace(json.begin(), json.end(), '\n', ' ');
        return mSim.ok(json);
    }
    void SetClamp15(bool on) {
        Command(R"({"cmd": "element_put", "service": "ClampControl", "resource": "clamps", "element":
            {"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": )" +
                std::string(on ? "true" : "false") + "}}");
    }
    // The immobilizer's "info" resource: the element given (a JSON object),
    // or none for an empty text.
    void SetInfo(const std::string& element) {
        Command(R"({"cmd": "resource", "service": "Immobilizer", "resource": "info", "elements": [)" + element +
                "]}");
    }
    // Every connection ends at once (a reset): both services are lost, and
    // come back when their clients connect again.
    void DropConnections() { Command(R"({"cmd": "drop", "reset": true})"); }
    tolm::test::TolmSim& Sim() { return mSim; }

private:
    tolm::test::TolmSim mSim;
};

}  // namespace kelvard_test

#endif
