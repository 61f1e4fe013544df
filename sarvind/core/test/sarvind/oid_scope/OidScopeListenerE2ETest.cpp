/*
 * Runs the real listener against a scripted daemon, from subscription through a dropped connection
 * to the next subscription. The test thread drives the dispatcher step by step, so there is no
 * loop thread, and lists arrive in Cache while it steps. The daemon's own record of connections
 * and requests then shows when and how often the listener came back.
 */
#include "sarvind/oid_scope/OidScopeListenerFsmIf.h"

#include "lumo_test/TestSupport.h"
#include "sc_zeph/OidScopeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace sarvind {
namespace oid_scope {
namespace {

using namespace std::chrono_literals;

class Cache : public OidScopeCallbackIf {
public:
    void UpdateOidAndScopeList(std::vector<OidScope> list) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLists.push_back(std::move(list));
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLists.size();
    }
    std::mutex mMutex;
    std::vector<std::vector<OidScope>> mLists;
};

// The listener as the service creates it, against the daemon at its fixed
// socket path: lists reach the cache, and a lost connection is taken up
// again 10 seconds later with a new subscription.
TEST(OidScopeListenerE2ETest, ListsArriveAndALostDaemonIsSubscribedAgainTenSecondsLater) {
    ASSERT_TRUE(lumo_test::InSandbox());
    sc_zeph::test::OidScopeDaemon daemon("/var/run/adaptive/lumo/solbrin-pald/sc-zeph/sczephoidscopesocket",
                                         "/tmp/oidscope-control.sock");
    ASSERT_TRUE(daemon.Ready());
    daemon.Ok(R"({"cmd": "list", "entries": [{"oid": "OID_USER", "scope": "scope:user", "level": 1}]})");

    auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    auto listener = OidScopeListenerFsmIf::Create();
    Cache cache;
    ASSERT_TRUE(listener->StartFsm(dispatcher, cache));
    // One deadline serves both waits, so its 60 s must also cover the 10 s pause before the
    // reconnect.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (cache.Count() < 1 && std::chrono::steady_clock::now() < until) {
        dispatcher->DispatchStep();
    }
    ASSERT_EQ(cache.Count(), 1U);
    EXPECT_EQ(cache.mLists[0], (std::vector<OidScope>{{"OID_USER", "scope:user", kPersonalized}}));

    daemon.Ok(R"({"cmd": "drop"})");
    // No second list command is sent, so the second delivery has to come from the new
    // subscription.
    while (cache.Count() < 2 && std::chrono::steady_clock::now() < until) {
        dispatcher->DispatchStep();
    }
    ASSERT_EQ(cache.Count(), 2U);
    const auto accepted = daemon.AcceptedAt();
    const auto closed = daemon.ClosedAt();
    ASSERT_EQ(accepted.size(), 2U);
    ASSERT_EQ(closed.size(), 1U);
    // Measures from the first close to the second accept, in seconds, with 0.1 s of tolerance:
    // closed at 20.0 and accepted at 30.0 passes, accepted at 29.5 fails.
    EXPECT_GE(accepted[1] - closed[0], 9.9);
    EXPECT_EQ(daemon.Ok(R"({"cmd": "requests"})")->getArray("requests")->size(), 2U);

    const auto start = std::chrono::steady_clock::now();
    listener->StopFsm();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace oid_scope
}  // namespace sarvind
