#include "kelvard/CertificateDecisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvard {
namespace {

// What the check of the installed certificate leads to: the activation
// reason sent (with and without a pending factory reset), and whether the
// stored certificate is deleted and a new one requested.
TEST(CertificateDecisionsTest, EachCheckStatusLeadsToItsReasonDeletionAndUpdate) {
    struct Case {
        int status;
        int reason;
        int reasonAfterFactoryReset;
        bool known;
        bool deleted;
        bool updated;
    };
    const std::vector<Case> cases = {
        {0, 5, 5, true, false, false},   // good: nothing to do
        {1, 5, 5, false, false, false},  // not produced by the check
        {2, 0, 4, true, false, true},    // none stored
        {3, 5, 5, false, false, false},  // not produced by the check
        {4, 3, 3, true, true, true},     // common name differs from the VIN's
        {5, 2, 2, true, true, true},     // path does not validate
        {6, 2, 2, true, true, true},     // key or proof of possession
        {7, 7, 7, true, false, true},    // less than a year left
        {8, 5, 5, false, false, false},  // check not made: the machine keeps what is installed
        {-1, 5, 5, false, false, false},
    };
    for (const auto& c : cases) {
        bool known = false;
        EXPECT_EQ(ActivationReasonForStatus(c.status, false, known), c.reason) << c.status;
        EXPECT_EQ(known, c.known) << c.status;
        EXPECT_EQ(ActivationReasonForStatus(c.status, true, known), c.reasonAfterFactoryReset) << c.status;
        EXPECT_EQ(IsFalkDeleteRequired(c.status), c.deleted) << c.status;
        EXPECT_EQ(IsFalkUpdateRequired(c.status), c.updated) << c.status;
    }
}

TEST(CertificateDecisionsTest, ActivationReasonNamesAreTheBackendsTexts) {
    const std::vector<std::string> names = {
        "ACTIVATIONREASON_CLAMP30_DETECTED",         "ACTIVATIONREASON_FORCE_REACTIVATION",
        "ACTIVATIONREASON_CLIENT_CERTIFICATE_INVALID", "ACTIVATIONREASON_QUARN_CERTIFICATE_UPDATE",
        "ACTIVATIONREASON_FACTORY_RESET",            "ACTIVATIONREASON_OTHER",
        "ACTIVATION_REASON_DATA_TAMPERED",           "ACTIVATION_REASON_CERT_1YEAR_EXPIRATION",
        "ACTIVATION_REASON_DIAGNOSTIC_ROUTINE",
    };
    for (int reason = 0; reason < static_cast<int>(names.size()); ++reason) {
        EXPECT_EQ(StatusToString(reason), names[reason]);
    }
    EXPECT_EQ(StatusToString(-1), "");
    EXPECT_EQ(StatusToString(9), "");
}

// Nine retries at most: 5 s twice, 300 s four times, 900 s three times.
TEST(CertificateDecisionsTest, RetryDelaysGrowAtTheirBordersAndEndAfterTheNinth) {
    const std::vector<std::pair<int, int>> cases = {{-1, 0}, {0, 0},  {1, 5},   {2, 5},   {3, 300}, {6, 300},
                                                    {7, 900}, {9, 900}, {10, 0}, {11, 0}};
    int total = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(GetCertificateUpdateTimeout(c.first), c.second) << c.first;
    }
    for (int count = 1; count <= 9; ++count) {
        total += GetCertificateUpdateTimeout(count);
    }
    EXPECT_EQ(total, 3910);
}

}  // namespace
}  // namespace kelvard
