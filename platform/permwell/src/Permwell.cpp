#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "ara/log/logging.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace permwell_if {

namespace {

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("PRMW", "capability query stand-in");
    ara::log::LogStream(level, logger) << text.c_str();
}

std::mutex gPolicyMutex;
std::string gPolicyFile = kPolicyFile;
std::atomic<unsigned> gCheckActionCalls{0};

std::string PolicyFile() {
    std::lock_guard<std::mutex> lock(gPolicyMutex);
    return gPolicyFile;
}

// True when some line of the policy has exactly these three fields. A
// missing or unreadable policy matches nothing: the platform denies by
// default.
bool PolicyHasRule(const std::string& kind, const std::string& first, const std::string& second) {
    const std::string path = PolicyFile();
    std::ifstream in(path);
    if (!in) {
        Log(ara::log::LogLevel::kWarn, "no policy readable at " + path + ", refusing");
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ruleKind;
        std::string ruleFirst;
        std::string ruleSecond;
        std::string surplus;
        if (!(fields >> ruleKind) || ruleKind.front() == '#') {
            continue;
        }
        if (!(fields >> ruleFirst >> ruleSecond) || (fields >> surplus)) {
            Log(ara::log::LogLevel::kWarn, "malformed policy line ignored");
            continue;
        }
        if (ruleKind == kind && ruleFirst == first && ruleSecond == second) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool Permwell::CheckAction(const QueryAction& action) const {
    gCheckActionCalls.fetch_add(1);
    if (action.subject.empty() || action.object.empty()) {
        return false;
    }
    return PolicyHasRule("allow", action.subject, action.object);
}

bool Permwell::IsBoundToUser(const std::string& fqn, uid_t uid) const {
    if (fqn.empty()) {
        return false;
    }
    return PolicyHasRule("bind", fqn, std::to_string(uid));
}

namespace testing {

void SetPolicyFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPolicyMutex);
    gPolicyFile = path;
}

void ResetCounters() {
    gCheckActionCalls.store(0);
}

unsigned CheckActionCount() {
    return gCheckActionCalls.load();
}

}  // namespace testing
}  // namespace permwell_if
