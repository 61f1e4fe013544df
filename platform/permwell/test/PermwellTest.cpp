#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace permwell_if {
namespace {

class PermwellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mDirectory.Path().empty());
        testing::SetPolicyFile(mPolicy);
        testing::ResetCounters();
    }
    void TearDown() override { testing::SetPolicyFile(kPolicyFile); }

    void WritePolicy(const std::string& text) {
        std::ofstream out(mPolicy, std::ios::trunc);
        out << text;
    }

    lumo_test::TempDirectory mDirectory{"permwell"};
    std::string mPolicy = mDirectory.Path() + "/policy";
};

QueryAction Action(const std::string& fqn, const std::string& oid) {
    return QueryAction{fqn, "Falk", oid, "", "outgoing"};
}

TEST_F(PermwellTest, WithoutPolicyEveryActionAndBindingIsRefused) {
    Permwell permwell;
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0001", 1000));
    EXPECT_EQ(testing::CheckActionCount(), 1u);
}

TEST_F(PermwellTest, AnswersFromThePolicyTableAndDeniesTheRest) {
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
    const std::vector<Case> cases = {
        {"app.0001", "oid.a", true},   {"app.0002", "oid.b", true},  {"app.0001", "oid.b", false},
        {"APP.0001", "oid.a", false},  {"app.0001", "OID.A", false}, {"", "oid.a", false},
        {"app.0001", "", false},       {"broken", "", false},        {"too", "many", false},
        {"app.0001", "1000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permwell.CheckAction(Action(c.fqn, c.oid)), c.allowed) << c.fqn << " " << c.oid;
    }
    EXPECT_EQ(testing::CheckActionCount(), cases.size());
}

TEST_F(PermwellTest, BindingsAreExactAndSeparateFromAllowRules) {
    WritePolicy("bind app.0001 1000\nallow app.0002 1001\n");
    Permwell permwell;
    EXPECT_TRUE(permwell.IsBoundToUser("app.0001", 1000));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0001", 1001));
    EXPECT_FALSE(permwell.IsBoundToUser("app.0002", 1001));
    EXPECT_FALSE(permwell.IsBoundToUser("", 1000));
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "1000")));
    EXPECT_EQ(testing::CheckActionCount(), 1u);
}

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
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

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

TEST_F(PermwellTest, AReplacedOrRewrittenPolicyIsSeenAtOnce) {
    WritePolicy("allow app.0001 oid.a\n");
    MakeOld(mPolicy);
    Permwell permwell;
    ASSERT_TRUE(permwell.CheckAction(Action("app.0001", "oid.a")));

    // Replaced by a rename, as provisioning tools write files.
    const std::string next = mPolicy + ".new";
    {
        std::ofstream out(next);
        out << "allow app.0001 oid.b\n";
    }
    MakeOld(next);
    ASSERT_EQ(std::rename(next.c_str(), mPolicy.c_str()), 0);
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.a")));
    EXPECT_TRUE(permwell.CheckAction(Action("app.0001", "oid.b")));

    // Rewritten in place with a text of the same length.
    WritePolicy("allow app.0001 oid.c\n");
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.b")));
    EXPECT_TRUE(permwell.CheckAction(Action("app.0001", "oid.c")));

    // Removed.
    ASSERT_EQ(std::remove(mPolicy.c_str()), 0);
    EXPECT_FALSE(permwell.CheckAction(Action("app.0001", "oid.c")));
}

}  // namespace
}  // namespace permwell_if
