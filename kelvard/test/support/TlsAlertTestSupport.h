#ifndef KELVARD_TEST_TLSALERTTESTSUPPORT_H
#define KELVARD_TEST_TLSALERTTESTSUPPORT_H

// The TLS-alert daemon simulator as the tests drive it.

#include "lumo_test/SimProcess.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvard_test {

// sim/tlsalert_daemon.py with its control channel; killed with the object.
class TlsAlertDaemon {
public:
    // At socketPath (empty: the daemon's fixed path); asUser != 0 runs it
    // under that user and group id.
    TlsAlertDaemon(const std::string& socketPath, const std::string& controlPath, unsigned asUser = 0);
    bool Ready() const { return mProcess && mControl; }
    // Sends the command and fails the test unless the reply says ok.
    Poco::JSON::Object::Ptr Ok(const std::string& json);
    void Alert(const std::string& operationId, unsigned code);
    int Accepted();
    // Connections that have sent their request and are still open.
    int Listening();
    std::vector<std::string> Requests();
    bool WaitAccepted(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool WaitListening(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::unique_ptr<lumo_test::SimProcess> mProcess;
    std::unique_ptr<lumo_test::SimControl> mOwnControl;
    lumo_test::SimControl* mControl = nullptr;
};

}  // namespace kelvard_test

#endif
