/*
 * Keeps what a service-controller callback is told, so that a test can look at it afterwards. Each
 * callback appends its value to the vector of its kind, and the getters hand back copies; both
 * ways go through two helper templates that take the one shared mutex. The order of arrival is
 * kept within a kind, but not between kinds.
 */
#ifndef CORVANE_TEST_SERVICECONTROLLERTESTSUPPORT_H
#define CORVANE_TEST_SERVICECONTROLLERTESTSUPPORT_H

// Shared pieces of the service-controller tests.

#include "corvane/CorvCallbacks.h"

#include <mutex>
#include <vector>

namespace corvane {
namespace sc_testing {

// Records every service-controller callback, per kind; any thread may call
// it and read it.
class CallbackRecorder : public CorvServiceControllerCallbackIf {
public:
    void CorvSCSessionStatus(SCSessionStatus status) override { Add(mSessions, status); }
    void CorvSCInvocationURL(SCUrlResult result) override { Add(mUrls, result); }
    void CorvSCActivationState(SCActivationStateUpdate update) override { Add(mActivations, update); }
    void CorvSCConnectionState(SCConnectionStateUpdate update) override { Add(mConnections, update); }

    std::vector<SCSessionStatus> Sessions() const { return Get(mSessions); }
    std::vector<SCUrlResult> Urls() const { return Get(mUrls); }
    std::vector<SCActivationStateUpdate> Activations() const { return Get(mActivations); }
    std::vector<SCConnectionStateUpdate> Connections() const { return Get(mConnections); }

private:
    template <typename T>
    void Add(std::vector<T>& list, T value) {
        std::lock_guard<std::mutex> lock(mMutex);
        list.push_back(std::move(value));
    }
    // The copy is made under the lock, so a test can walk it while other threads go on adding; a
    // returned reference would be read unguarded.
    template <typename T>
    std::vector<T> Get(const std::vector<T>& list) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return list;
    }

    // Mutable because the const getters lock it too.
    mutable std::mutex mMutex;
    std::vector<SCSessionStatus> mSessions;
    std::vector<SCUrlResult> mUrls;
    std::vector<SCActivationStateUpdate> mActivations;
    std::vector<SCConnectionStateUpdate> mConnections;
};

}  // namespace sc_testing
}  // namespace corvane

#endif
