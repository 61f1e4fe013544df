/*
 * Drives the simulator over a JSON control channel and records the lists delivered to a
 * subscriber. The constructor starts the process and finds its control channel; the status queries
 * then go through Ok, which turns a reply into a JSON object. The recorder's callback stores lists
 * under a mutex and wakes a waiting List call, so a test can wait for a delivery made on another
 * thread.
 */
#include "sc_zeph/OidScopeTestSupport.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <time.h>

namespace sc_zeph {
namespace test {

OidScopeDaemon::OidScopeDaemon(const std::string& socketPath, const std::string& controlPath, unsigned asUser) {
    if (asUser == 0) {
        mProcess = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {"--socket", socketPath}, controlPath);
        if (mProcess) {
            // Borrowed from mProcess; when the start failed it stays null and Ready() reports
            // false.
            mControl = &mProcess->Control();
        }
        return;
    }
    const std::string id = std::to_string(asUser);
    mProcess = lumo_test::SimProcess::Start({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             lumo_test::Python(), "-u", lumo_test::SimPath("oidscope_daemon.py"),
                                             "--socket", socketPath, "--control", controlPath});
    mOwnControl = std::make_unique<lumo_test::SimControl>(controlPath);
    // The control socket can be reached only once the new process serves it, so connecting is
    // retried for up to ten seconds.
    if (lumo_test::WaitFor([&] { return mOwnControl->Connect(std::chrono::milliseconds(0)); },
                           std::chrono::seconds(10))) {
        mControl = mOwnControl.get();
    }
}

Poco::JSON::Object::Ptr OidScopeDaemon::Ok(const std::string& json) {
    const std::string reply = mControl->Ok(json);
    try {
        return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << json << " -> " << reply << ": " << e.displayText();
        // An empty object rather than null, so callers can still dereference the result.
        return new Poco::JSON::Object();
    }
}

int OidScopeDaemon::Accepted() {
    return Ok(R"({"cmd": "status"})")->getValue<int>("accepted");
}

namespace {

std::vector<double> Times(const Poco::JSON::Object::Ptr& status, const std::string& key) {
    std::vector<double> times;
    const auto array = status->getArray(key);
    // A missing key gives a null array and so an empty result.
    for (std::size_t i = 0; array && i < array->size(); ++i) {
        times.push_back(array->getElement<double>(static_cast<unsigned>(i)));
    }
    return times;
}

}  // namespace

std::vector<double> OidScopeDaemon::AcceptedAt() {
    return Times(Ok(R"({"cmd": "status"})"), "accepted_at");
}

std::vector<double> OidScopeDaemon::ClosedAt() {
    return Times(Ok(R"({"cmd": "status"})"), "closed_at");
}

bool OidScopeDaemon::WaitAccepted(int count, std::chrono::milliseconds limit) {
    return lumo_test::WaitFor([&] { return Accepted() >= count; }, limit);
}

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

OidScopeClientIf::Callback ListRecorder::Callback() {
    // Captures this, so the recorder must outlive the client that holds the callback.
    return [this](std::vector<OidScopeClientIf::OidScope> list) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLists.push_back(std::move(list));
        mChanged.notify_all();
    };
}

std::vector<OidScopeClientIf::OidScope> ListRecorder::List(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate also covers a list that came before this call. n must be at least 1, since n -
    // 1 is the index.
    const bool arrived = mChanged.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return static_cast<int>(mLists.size()) >= n; });
    EXPECT_TRUE(arrived) << "no list " << n;
    // Copied while the lock is held, since a later push_back may move the stored lists.
    return arrived ? mLists[static_cast<std::size_t>(n - 1)] : std::vector<OidScopeClientIf::OidScope>();
}

int ListRecorder::Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mLists.size());
}

}  // namespace test
}  // namespace sc_zeph
