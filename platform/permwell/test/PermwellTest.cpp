/*
 * Checks the answers Permwell gives from a real policy file in a temporary directory: missing or
 * unusable files, parsing, caching, and permissions revoked during use. The fixture points the
 * shared policy path at the test's own file and zeroes the shared counters, so counts come from
 * the test's own queries. Tests of a settled policy write it, date it back with MakeOld and query
 * once to load it before they count or change anything. After such a change they poll with
 * Eventually, since the new answer may take a moment.
 */
#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace permwell_if {
namespace {

class PermwellTest : public ::testing::Test {
protected:
    // The directory is checked first because an empty path would make mPolicy "/policy", at the
    // root of the file system. No file is written here, so a test has no policy until it calls
    // WritePolicy.
    void SetUp() override {
        ASSERT_FALSE(mDirectory.Path().empty());
        testing::SetPolicyFile(mPolicy);
        testing::ResetCounters();
    }
    // Runs after a failed assertion too, so a later test does not inherit this test's path.
    void TearDown() override { testing::SetPolicyFile(kPolicyFile); }

    // Rewrites the file in place. The stream closes on return, so the text has reached the file
    // before the caller's next query.
    void WritePolicy(const std::string& text) {
        std::ofstream out(mPolicy, std::ios::trunc);
        out << text;
    }

    // Must stay declared before mPolicy, whose initializer calls Path() on it; members are
    // initialized in order of declaration.
    lumo_test::TempDirectory mDirectory{"permwell"};
    std::string mPolicy = mDirectory.Path() + "/policy";
};

QueryAction Action(const std::string& fqn, const std::string& oid) {
    return QueryAction{fqn, "Falk", oid, "", "outgoing"};
}

// Two questions are asked but one is counted: IsBoundToUser does not add to CheckActionCount.
TEST_F(PermwellTest, WithoutPolicyEveryActionAndBindingIsRefused) {
    Permwell permwell;
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0001", 1000));
    EXPECT_EQ(testing::CheckActionCount(), 1u);
}

// A FIFO without a writer, a directory, a device or an oversized file in the
// policy's place refuses every question at once, naming the path and the
// reason; the query does not wait on the file, nor does the next one.
TEST_F(PermwellTest, WhatIsNoRegularFileOrTooLargeRefusesEverythingWithoutWaitingOnIt) {
    ara::log::InitLogging("LUMO", "test", ara::log::LogLevel::kVerbose, ara::log::LogMode::kRemote, "");
    const std::string fifo = mDirectory.Path() + "/fifo";
    const std::string directory = mDirectory.Path() + "/directory";
    const std::string large = mDirectory.Path() + "/large";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    {
        // The first line would grant the very action asked below, so a reader that used just the
        // start of the file would fail the test. Each filler line has 1025 bytes, and 5120 of them
        // plus the 21 of the rule make 5248021, above the limit of 4194304. The block closes the
        // stream before the file is queried.
        std::ofstream out(large);
        out << "allow app.0001 oid.a\n";
        for (int i = 0; i < 5 * 1024; ++i) {
            out << "#" << std::string(1023, 'x') << "\n";
        }
    }
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {fifo, "not a regular file"},
        {directory, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {large, "larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testing::SetPolicyFile(c.path);
        ara::log::capture::Start();
        // Starts as true so that a query that gave no answer cannot pass for a refusal.
        bool allowed = true;
        const auto ask = [&] { allowed = Permwell().CheckAction(Action("app.0001", "oid.a")); };
        if (c.path == fifo) {
            EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(fifo, ask));
        } else {
            ask();
        }
        EXPECT_FALSE(allowed);
        const auto lines = ara::log::capture::Stop();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "no policy readable at " + c.path + ", refusing: " + c.reason);
    }
}

TEST_F(PermwellTest, AnswersFromThePolicyTableAndDeniesTheRest) {
    // The second rule mixes leading and trailing blanks, repeated spaces and a tab, and must still
    // split into its fields. The two malformed rules, one field short and one field over, must not
    // spoil the good ones.
    WritePolicy(
        "# provisioned by the platform\n"
        "allow app.0001 oid.a\n"
        "  allow   app.0002\toid.b  \n"
        "bind app.0001 1000\n"
        "allow broken\n"
        "allow too many fields\n"
        "\n");
    Permwell permwell;
    struct Case {
        std::string fqn;
        std::string oid;
        bool allowed;
    };
    // The last cases aim at parsing slips: "broken" with an empty oid would pass if a missing
    // field were read as empty, "too" and "many" if a surplus field were ignored, and "1000" if a
    // bind line also served as an allow line.
    const std::vector<Case> cases = {
        {"app.0001", "oid.a", true},   {"app.0002", "oid.b", true},  {"app.0001", "oid.b", false},
        {"APP.0001", "oid.a", false},  {"app.0001", "OID.A", false}, {"", "oid.a", false},
        {"app.0001", "", false},       {"broken", "", false},        {"too", "many", false},
        {"app.0001", "1000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permwell.CheckAction(Action(c.fqn, c.oid)), c.allowed) << c.fqn << " " << c.oid;
    }
    // Refused queries count as well, including those with an empty name or oid.
    EXPECT_EQ(testing::CheckActionCount(), cases.size());
}

TEST_F(PermwellTest, BindingsAreExactAndSeparateFromAllowRules) {
    // The allow rule carries a user number as its oid, so a table shared by both kinds of rule
    // would show up as a binding of app.0002 to 1001.
    WritePolicy("bind app.0001 1000\nallow app.0002 1001\n");
    Permwell permwell;
    EXPECT_TRUE(permwell.IsBoundToUser("app.0001", 1000));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0001", 1001));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0002", 1001));
    EXPECT_FALSE(permwell.IsBoundToUser("", 1000));
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "1000")));
    EXPECT_EQ(testing::CheckActionCount(), 1u);
}

// The file is not dated back here, so its time stamp stays recent, and each change must show in
// the very next query without polling.
TEST_F(PermwellTest, PolicyChangesAreSeenByTheNextQuery) {
    Permwell permwell;
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    WritePolicy("allow app.0001 oid.a\n");
    EXPECT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
    WritePolicy("");
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
}

// Dates the policy file back, as a policy provisioned a while ago is.
void MakeOld(const std::string& path) {
    // The first entry is the access time and the second the modification time; both become 60
    // seconds ago.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The 300 queries, refusals and bindings among them, share the single read made by the first one.
TEST_F(PermwellTest, AnUnchangedPolicyIsReadOnceForAllQueries) {
    WritePolicy("allow app.0001 oid.a\nbind app.0001 1000\n");
    MakeOld(mPolicy);
    Permwell permwell;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
        ASSERT_FALSE(permwell.CheckAction(Action("app.0001", "oid.b")));
        ASSERT_TRUE(permwell.IsBoundToUser("app.0001", 1000));
    }
    EXPECT_EQ(testing::PolicyReadCount(), 1u);
}

// Waits (up to a generous limit) until the query gives the expected answer.
template <typename Query>
bool Eventually(Query query, bool expected) {
    // A steady clock keeps the limit independent of changes to the wall clock. The query runs
    // before the deadline is looked at, so an answer that is already right returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (query() != expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(PermwellTest, AnUnchangedPolicyCostsAQueryNoFileSystemLookup) {
    WritePolicy("allow app.0001 oid.a\nbind app.0001 1000\n");
    MakeOld(mPolicy);
    Permwell permwell;
    ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
    ASSERT_TRUE(testing::WaitUntilPolicyChangesSeen());
    ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
    // Reset only now, so that the loading and settling queries above are not counted and the 300
    // below must show zero lookups.
    testing::ResetCounters();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
        ASSERT_FALSE(permwell.CheckAction(Action("app.0001", "oid.b")));
        ASSERT_TRUE(permwell.IsBoundToUser("app.0001", 1000));
    }
    EXPECT_EQ(testing::PolicyLookupCount(), 0u);
    EXPECT_EQ(testing::PolicyReadCount(), 0u);
}

// A permission granted by an old (settled) policy, taken away in each of the
// ways a policy file changes: the next queries refuse it, soon.
TEST_F(PermwellTest, ARevokedPermissionIsRefusedWhicheverWayThePolicyChanges) {
    struct Case {
        const char* what;
        std::function<void(const std::string& policy)> revoke;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same length",
         [](const std::string& policy) {
             // "oid.x" is as long as "oid.a", so the file size stays the same and cannot reveal
             // the change.
             std::ofstream out(policy, std::ios::trunc);
             out << "allow app.0001 oid.x\n";
         }},
        {"replaced by a rename, dated back",
         [](const std::string& policy) {
             const std::string next = policy + ".new";
             // The temporary stream closes at the end of this statement. A write after MakeOld
             // would renew the modification time and undo the dating back.
             std::ofstream(next) << "allow app.0001 oid.x\n";
             MakeOld(next);
             ASSERT_EQ(std::rename(next.c_str(), policy.c_str()), 0);
         }},
        {"removed", [](const std::string& policy) { ASSERT_EQ(std::remove(policy.c_str()), 0); }},
        {"emptied by a truncation", [](const std::string& policy) { ASSERT_EQ(truncate(policy.c_str(), 0), 0); }},
    };
    // One object lives through all cases, so each case also has to recover from the refusal the
    // one before it left behind.
    Permwell permwell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WritePolicy("allow app.0001 oid.a\n");
        MakeOld(mPolicy);
        // Polls because the previous case's refusal may still be the current answer.
        ASSERT_TRUE(Eventually([&] { return permwell.CheckAction(Action("app.0001", "oid.a")); }, true));
        ASSERT_TRUE(testing::WaitUntilPolicyChangesSeen());
        ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
        testing::ResetCounters();
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
        }
        ASSERT_EQ(testing::PolicyReadCount(), 0u);  // answered from the cache
        c.revoke(mPolicy);
        EXPECT_TRUE(Eventually([&] { return permwell.CheckAction(Action("app.0001", "oid.a")); }, false));
        // Asks once more without polling: after the first refusal the old grant must not return.
        EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    }
}

TEST_F(PermwellTest, AGrantFromAReplacedPolicyIsSeenAndTheOldOneIsGone) {
    WritePolicy("allow app.0001 oid.a\nbind app.0001 1000\n");
    MakeOld(mPolicy);
    Permwell permwell;
    ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
    ASSERT_TRUE(permwell.IsBoundToUser("app.0001", 1000));
    const std::string next = mPolicy + ".new";
    std::ofstream(next) << "allow app.0001 oid.b\nbind app.0001 1001\n";
    MakeOld(next);
    ASSERT_EQ(std::rename(next.c_str(), mPolicy.c_str()), 0);
    // Polls for the new grant alone. The three checks after it are made at once, so the new rules
    // must take effect together, bindings included.
    EXPECT_TRUE(Eventually([&] { return permwell.CheckAction(Action("app.0001", "oid.b")); }, true));
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    EXPECT_TRUE(permwell.IsBoundToUser("app.0001", 1001));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0001", 1000));
}

// Queries from many threads while the policy is revoked: once a thread has
// been refused, no later answer of that thread grants again.
TEST_F(PermwellTest, QueriesOnManyThreadsNeverSeeARevokedPermissionComeBack) {
    WritePolicy("allow app.0001 oid.a\n");
    MakeOld(mPolicy);
    Permwell permwell;
    ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));
    constexpr int kThreads = 6;
    std::atomic<bool> revoked{false};
    std::atomic<int> refusedThreads{0};
    // Counts both kinds of wrong answer: a grant after a refusal, and a refusal before the
    // revocation.
    std::atomic<int> regranted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            bool refused = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                const bool allowed = permwell.CheckAction(Action("app.0001", "oid.a"));
                if (!allowed && !refused) {
                    refused = true;
                    refusedThreads.fetch_add(1);
                } else if (allowed && refused) {
                    regranted.fetch_add(1);
                }
                // A refused thread keeps asking until all six have been refused, which gives a
                // late grant the chance to show. If one never is, the deadline ends the loops and
                // the count below falls short.
                if (refused && refusedThreads.load() == kThreads) {
                    return;
                }
                if (!allowed && !revoked.load()) {
                    regranted.fetch_add(1);  // refused before anything was revoked
                }
            }
        });
    }
    const std::string next = mPolicy + ".new";
    std::ofstream(next) << "allow app.0001 oid.b\n";
    MakeOld(next);
    // Set before the rename: in the other order a thread could be refused rightly while the flag
    // was still false, and be counted as an error.
    revoked.store(true);
    ASSERT_EQ(std::rename(next.c_str(), mPolicy.c_str()), 0);
    // Joined before the counters are read, and before the locals that the threads hold by
    // reference go away.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refusedThreads.load(), kThreads);
    EXPECT_EQ(regranted.load(), 0);
}

}  // namespace
}  // namespace permwell_if
