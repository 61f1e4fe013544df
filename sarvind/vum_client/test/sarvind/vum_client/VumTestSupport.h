#ifndef SARVIND_VUM_CLIENT_TEST_VUMTESTSUPPORT_H
#define SARVIND_VUM_CLIENT_TEST_VUMTESTSUPPORT_H

// What the vehicle user management client's tests share: a token cache
// stand-in that records what it is told, in order, with the thread that
// told it, and a fixture that records the process log.

#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace vum_client {
namespace test {

// The tests name the users' ssoIds "s1", "s2", ... (up to six characters):
// each stands for a UUID, the only ssoId the client takes as a user's, and
// the recorder below shows that UUID by its name again.
inline const std::string kNamedSsoidPrefix = "00000000-0000-4000-8000-";

inline std::string SsoidOf(const std::string& name) {
    constexpr std::size_t kLongest = 6;
    if (name.empty() || name.size() > kLongest) {
        return name;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : name) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xf];
    }
    return kNamedSsoidPrefix + std::string(2 * kLongest - hex.size(), '0') + hex;
}

inline std::string NameOf(const std::string& ssoid) {
    if (ssoid.size() != kNamedSsoidPrefix.size() + 12 || ssoid.compare(0, kNamedSsoidPrefix.size(), kNamedSsoidPrefix) != 0) {
        return ssoid;
    }
    std::string name;
    for (std::size_t i = kNamedSsoidPrefix.size(); i + 1 < ssoid.size(); i += 2) {
        const char c = static_cast<char>(std::stoi(ssoid.substr(i, 2), nullptr, 16));
        if (c != 0) {
            name += c;
        }
    }
    return name;
}

// Events: "users <ssoid> <ssoid>..." (an empty id shows as "''"), "added
// <ssoid>..." and "active <ssoid>", each ssoid by its name (SsoidOf).
class TokenCacheRecorder : public VehicleUserMgmtCallbackIf {
public:
    void ActiveUserObjectUpdated(const std::string& ssoId) override { Add("active " + NameOf(ssoId)); }
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) override { Add(Text("users", *ssoIds)); }
    void UserObjectsAdded(std::shared_ptr<std::vector<std::string>> ssoIds) override { Add(Text("added", *ssoIds)); }
    static std::string Text(std::string text, const std::vector<std::string>& ssoIds) {
        for (const std::string& id : ssoIds) {
            text += " " + (id.empty() ? std::string("''") : NameOf(id));
        }
        return text;
    }
    // Waits (generously) until count events were recorded.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(30), [&]() { return mEvents.size() >= count; });
        return mEvents;
    }
    // Waits until the event is recorded (after the ones seen before).
    bool WaitForEvent(const std::string& event, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&]() {
            for (std::size_t i = from; i < mEvents.size(); ++i) {
                if (mEvents[i] == event) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<std::thread::id> mThreads;
};

class VumLoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("SVND", lumo_logging::ELUMOLogLevel::kVerbose);
        CapturedLogTest::SetUp();
    }
    // Waits (generously) until a line containing the text was logged.
    static bool WaitLogged(const std::string& text) {
        return lumo_test::WaitFor([&] { return CountContaining(text) > 0; }, std::chrono::seconds(30));
    }
};

}  // namespace test
}  // namespace vum_client
}  // namespace sarvind

#endif
