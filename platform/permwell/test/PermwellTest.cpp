#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace permwell_if
