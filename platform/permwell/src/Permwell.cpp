#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "ara/log/logging.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <mutex>
#include <map>
#include <vector>
#include <sstream>
#include <tuple>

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

struct Rule {
    std::string kind;
    std::string first;
    std::string second;
    bool operator<(const Rule& other) const {
        return std::tie(kind, first, second) < std::tie(other.kind, other.first, other.second);
    }
};

// The policy as last read, and what identified the file then. A query asks
// the file system whether the file is still that one (one stat) and reads
// it again only when not. A file changed within the same time stamp tick
// as the read could look unchanged, so a file younger than kSettled at the
// read is read again by the next query.
struct PolicyCache {
    bool valid = false;
    std::string path;
    struct stat identity {};
    bool settled = false;
    std::map<Rule, std::size_t> rules;      // rule -> line of its first appearance
    std::vector<std::size_t> malformedLines;  // ascending
};

constexpr std::chrono::seconds kSettled{2};

std::mutex gCacheMutex;  // guards gCache; taken after gPolicyMutex, never with it
PolicyCache gCache;
std::atomic<unsigned> gPolicyReads{0};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads and parses the policy into `cache`; false when it is not readable.
bool ReadPolicy(const std::string& path, PolicyCache& cache) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    gPolicyReads.fetch_add(1);
    cache.rules.clear();
    cache.malformedLines.clear();
    std::string line;
    for (std::size_t number = 0; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        Rule rule;
        std::string surplus;
        if (!(fields >> rule.kind) || rule.kind.front() == '#') {
            continue;
        }
        if (!(fields >> rule.first >> rule.second) || (fields >> surplus)) {
            cache.malformedLines.push_back(number);
            continue;
        }
        cache.rules.emplace(std::move(rule), number);
    }
    return true;
}

// True when some line of the policy has exactly these three fields. A
// missing or unreadable policy matches nothing: the platform denies by
// default.
bool PolicyHasRule(const std::string& kind, const std::string& first, const std::string& second) {
    const std::string path = PolicyFile();
    bool found = false;
    unsigned malformed = 0;
    {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        struct stat now {};
        const bool exists = ::stat(path.c_str(), &now) == 0;
        const bool fresh = exists && gCache.valid && gCache.settled && gCache.path == path &&
                           SameFile(gCache.identity, now);
        if (!fresh) {
            gCache.valid = false;
            const auto readAt = std::chrono::system_clock::now();
            if (!exists || !ReadPolicy(path, gCache)) {
                gCache.rules.clear();
                Log(ara::log::LogLevel::kWarn, "no policy readable at " + path + ", refusing");
                return false;
            }
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(now.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(now.st_mtim.tv_nsec)));
            gCache.valid = true;
            gCache.path = path;
            gCache.identity = now;
            gCache.settled = modified + kSettled < readAt;
        }
        const auto rule = gCache.rules.find(Rule{kind, first, second});
        found = rule != gCache.rules.end();
        const std::size_t readUpTo = found ? rule->second : SIZE_MAX;
        for (std::size_t number : gCache.malformedLines) {
            malformed += number < readUpTo ? 1 : 0;
        }
    }
    // Each query reports the malformed lines before its answer, as a search
    // line by line that stops at the first match meets them.
    for (unsigned i = 0; i < malformed; ++i) {
        Log(ara::log::LogLevel::kWarn, "malformed policy line ignored");
    }
    return found;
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
    gPolicyReads.store(0);
}

unsigned CheckActionCount() {
    return gCheckActionCalls.load();
}

unsigned PolicyReadCount() {
    return gPolicyReads.load();
}

}  // namespace testing
}  // namespace permwell_if
