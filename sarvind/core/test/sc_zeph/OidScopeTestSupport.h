#ifndef SC_ZEPH_TEST_OIDSCOPETESTSUPPORT_H
#define SC_ZEPH_TEST_OIDSCOPETESTSUPPORT_H

// The OID/scope daemon simulator as the tests drive it, and a recorder of
// the lists a subscriber receives.

#include "sc_zeph/OidScopeClientIf.h"

#include "lumo_test/SimProcess.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sc_zeph {
namespace test {

// The simulator with its control channel; killed with the object.
class OidScopeDaemon {
public:
    // At socketPath; asUser != 0 runs it under that user and group id.
    OidScopeDaemon(const std::string& socketPath, const std::string& controlPath, unsigned asUser = 0);
    bool Ready() const { return mProcess && mControl; }
    // Sends the command and fails the test unless the reply says ok.
    Poco::JSON::Object::Ptr Ok(const std::string& json);
    int Accepted();
    std::vector<double> AcceptedAt();
    std::vector<double> ClosedAt();
    // Waits until the number of connections accepted reaches count.
    bool WaitAccepted(int count, std::chrono::milliseconds limit);

private:
    std::unique_ptr<lumo_test::SimProcess> mProcess;
    std::unique_ptr<lumo_test::SimControl> mOwnControl;
    lumo_test::SimControl* mControl = nullptr;
};

// "now" on the simulator's monotonic clock, in seconds.
double MonotonicSeconds();

// The lists a subscriber received, with the thread they came on.
class ListRecorder {
public:
    OidScopeClientIf::Callback Callback();
    // Waits for the n-th list (1-based) and returns it.
    std::vector<OidScopeClientIf::OidScope> List(int n);
    int Count();

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<OidScopeClientIf::OidScope>> mLists;
};

}  // namespace test
}  // namespace sc_zeph

#endif
