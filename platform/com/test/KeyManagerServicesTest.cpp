/*
 * Tests the DiagServices and TypeIdAccess proxies against KeyManagerFake, from finding the service
 * to the result or exception of a call. A test sets the fake's behaviour, offers it, takes a
 * handle from a Search and builds a proxy on that handle. Search gathers the handle lists on the
 * thread that delivers them and lets the test wait for the one it needs. ErrorText turns a failed
 * call into a text to compare.
 */
#include "quarn/interfaces/diagservices/diagservices_proxy.h"
#include "quarn/interfaces/typeidaccess/typeidaccess_proxy.h"
#include "quarn/testing/key_manager_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::interfaces::diagservices::DiagServices;
using quarn::interfaces::diagservices::proxy::DiagServicesProxy;
using quarn::interfaces::typeidaccess::TypeIdAccess;
using quarn::interfaces::typeidaccess::proxy::TypeIdAccessProxy;
using quarn::testing::Behaviour;
using quarn::testing::KeyManagerFake;

// The handle lists a search has heard, in order.
class Search {
public:
    Search() {
        mHandle = DiagServicesProxy::StartFindService(
            [this](ara::com::ServiceHandleContainer<ara::com::ServiceHandle> handles) {
                std::lock_guard<std::mutex> lock(mMutex);
                mLists.push_back(handles);
                mChanged.notify_all();
            },
            ara::com::InstanceIdentifier::Any);
    }
    ~Search() { DiagServicesProxy::StopFindService(mHandle); }
    // The n-th list heard (waiting for it).
    ara::com::ServiceHandleContainer<ara::com::ServiceHandle> List(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts from 0, so List(0) needs one list. Lists are kept, so one heard earlier is
        // returned at once; after 10 s without it the test is marked failed and an empty list
        // returned.
        EXPECT_TRUE(mChanged.wait_for(lock, 10s, [&] { return mLists.size() > n; }));
        return mLists.size() > n ? mLists[n] : ara::com::ServiceHandleContainer<ara::com::ServiceHandle>{};
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<ara::com::ServiceHandleContainer<ara::com::ServiceHandle>> mLists;
    ara::com::FindServiceHandle mHandle;
};

// Waits for the call to end. A value is dropped; an exception not derived from std::exception
// passes through to the test.
template <typename T>
std::string ErrorText(ara::com::Future<T>& future) {
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(KeyManagerServicesTest, SearchHearsTheKeyManagerComeAndGo) {
    KeyManagerFake keyManager;
    Search search;
    // The search starts before the offer, so its first list is empty; the offer and the withdrawal
    // bring lists 1 and 2.
    EXPECT_TRUE(search.List(0).empty());
    keyManager.Offer();
    ASSERT_EQ(search.List(1).size(), 1U);
    keyManager.Withdraw();
    EXPECT_TRUE(search.List(2).empty());
}

TEST(KeyManagerServicesTest, MethodsAnswerTheFakesValuesAndRecordTheCall) {
    KeyManagerFake keyManager;
    keyManager.Offer();
    Search search;
    DiagServicesProxy proxy(search.List(0).at(0));
    quarn::interfaces::diagservices::Array16 challenge{};
    challenge[0] = 0x01;
    // The expected byte, 0x01 ^ 0xA5 = 0xA4, depends on the challenge, which shows that the
    // argument reached the fake.
    EXPECT_EQ(proxy.GetIdentityHash(challenge).get()[0], 0x01 ^ 0xA5);
    EXPECT_EQ(proxy.GetTrainingCounter().get(), 0x2A);
    const auto vin = proxy.GetQuarnVIN().get();
    EXPECT_EQ(std::string(vin.begin(), vin.end()), "WVWZZZ1KZAW000042");
    proxy.HandleDlc({1, 2, 3}).get();
    const auto calls = keyManager.Calls();
    ASSERT_EQ(calls.size(), 4U);
    // The fourth call made, so index 3; its second part holds the argument bytes.
    EXPECT_EQ(calls[3].first, "HandleDlc");
    EXPECT_EQ(calls[3].second, (std::vector<std::uint8_t>{1, 2, 3}));
}

// A code in the method's list raises its error class; any other code is a
// transport failure.
TEST(KeyManagerServicesTest, ApplicationErrorsFollowEachMethodsList) {
    // The method to call, the code the fake answers with and the exception text expected for it.
    struct Case {
        std::string method;
        std::uint8_t code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"HandleDlc", 30, "DiagServices::QUARN_ERROR_DLC_INVALID_MAC::30"},
        {"GetPssHash", 28, "Transport exception"},
        {"GetCertificate", 2, "TypeIdAccess::QUARN_ERROR_GENERAL::2"},
        {"GetCertificate", 1, "Transport exception"},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so that the behaviour set for one method does not carry over
        // to the next case.
        KeyManagerFake keyManager;
        keyManager.SetBehaviour(c.method, Behaviour{Behaviour::Kind::kError, c.code, {}});
        keyManager.Offer();
        Search search;
        const auto handle = search.List(0).at(0);
        std::string text;
        // In each branch the proxy is a temporary that ends with its statement, so the future is
        // read after its proxy is gone.
        if (c.method == "GetCertificate") {
            // Relies on TypeIdAccess being offered right after DiagServices: instance numbers come
            // from one counter for all services, so if DiagServices is 1, TypeIdAccess is 2.
            auto future = TypeIdAccessProxy(ara::com::ServiceHandle{quarn::interfaces::typeidaccess::kServiceName,
                                                                    handle.instance + 1})
                              .GetCertificate(11);
            text = ErrorText(future);
        } else if (c.method == "HandleDlc") {
            auto future = DiagServicesProxy(handle).HandleDlc({});
            text = ErrorText(future);
        } else {
            auto future = DiagServicesProxy(handle).GetPssHash();
            text = ErrorText(future);
        }
        // Converted to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(text, c.text) << c.method << " " << int(c.code);
    }
    // An error class built without arguments already carries its own code and text.
    DiagServices::QUARN_ERROR_DLC_INVALID_MAC error;
    EXPECT_EQ(error.error(), 30);
    EXPECT_EQ(std::string(TypeIdAccess::QUARN_ERROR_BUSY().what()), "TypeIdAccess::QUARN_ERROR_BUSY::23");
}

TEST(KeyManagerServicesTest, VanishingMidCallFailsTheCallAndLaterCallsUntilItReturns) {
    KeyManagerFake keyManager;
    keyManager.SetBehaviour("HandleDlc", Behaviour{Behaviour::Kind::kVanish, 0, {}});
    keyManager.Offer();
    Search search;
    DiagServicesProxy proxy(search.List(0).at(0));
    auto call = proxy.HandleDlc({9});
    // This call was under way when the instance went, the next one starts after it has gone; both
    // must fail with the same text.
    EXPECT_EQ(ErrorText(call), "Service not available exception");
    auto later = proxy.GetPssHash();
    EXPECT_EQ(ErrorText(later), "Service not available exception");
    keyManager.Offer();
    // List 0 came with the first offer, list 1 with the vanishing and list 2 with the new offer.
    // Its handle has another instance number, so a new proxy is built on it.
    DiagServicesProxy fresh(search.List(2).at(0));
    EXPECT_EQ(fresh.GetPssHash().get()[0], 0x10);
}

TEST(KeyManagerServicesTest, HeldAndDelayedCallsAnswerWhenTheirTimeComes) {
    KeyManagerFake keyManager;
    keyManager.SetBehaviour("GetPssHash", Behaviour{Behaviour::Kind::kHang, 0, {}});
    keyManager.SetBehaviour("GetTrainingCounter", Behaviour{Behaviour::Kind::kAnswer, 0, 200ms});
    keyManager.Offer();
    Search search;
    DiagServicesProxy proxy(search.List(0).at(0));
    auto held = proxy.GetPssHash();
    auto delayed = proxy.GetTrainingCounter();
    // Called second but answered first: a held call must not block the ones after it.
    EXPECT_EQ(delayed.get(), 0x2A);
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    keyManager.ReleaseHeld();
    // Releasing must end the held call with an exception; which one is left open.
    EXPECT_NE(ErrorText(held), "");
}

}  // namespace
