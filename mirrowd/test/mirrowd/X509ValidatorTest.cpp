#include "mirrowd/X509Validator.h"
#include "TestCertificates.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirrowd {
namespace {

using namespace std::chrono_literals;
using mirrowd_test::CertificateUntil;
using mirrowd_test::NowSeconds;
constexpr std::chrono::hours kDay{24};

class X509ValidatorTest : public kelvard_test::LoggedTest {};

TEST_F(X509ValidatorTest, AYearOfValidityIsEnoughAndLessIsNot) {
    const auto now = NowSeconds();
    struct Case {
        std::string name;
        std::string certificate;
        bool valid;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"400 days", CertificateUntil(now + 400 * kDay), true,
         "Certificate is valid for more than one year, no DLC Update needed"},
        {"365 days exactly", CertificateUntil(now + 365 * kDay), true,
         "Certificate is valid for more than one year, no DLC Update needed"},
        {"364 days", CertificateUntil(now + 364 * kDay), false, "The Base Certificate expires in less than a year"},
        {"ended yesterday", CertificateUntil(now - kDay), false,
         "The Base Certificate is expired. Starting the DLC Update"},
        // Past the range of the clock's time points: far in the future, not
        // an error that would ask for a download at every clamp-on.
        {"year 9999", mirrowd_test::DerCertificateWithNotAfter("99991231235959Z"), true,
         "The Base Certificate expires at 9999/12/31 23:59:59 UTC"},
        {"year 9999, the other checks", mirrowd_test::DerCertificateWithNotAfter("99991231235959Z"), true,
         "Certificate is valid for more than one year, no DLC Update needed"},
        {"year 2400", CertificateUntil(Botan::X509_Time("24000101000000Z", Botan::GENERALIZED_TIME)), true,
         "Certificate is valid for more than one year, no DLC Update needed"},
        {"year 9999, one PEM block with white space around",
         "\r\n " + mirrowd_test::Pem(mirrowd_test::DerCertificateWithNotAfter("99991231235959Z")) + "\n\t\n", true,
         "Certificate is valid for more than one year, no DLC Update needed"},
    };
    for (const auto& c : cases) {
        ClearLog();
        EXPECT_EQ(x509_validator::IsCertificateValid(c.certificate, now), c.valid) << c.name;
        EXPECT_EQ(CountContaining(c.logged), 1) << c.name;
        EXPECT_EQ(CountContaining("Current system time is " + x509_validator::TimePointToString(now)), 1) << c.name;
    }
}

// A validity end past the library's years counts as far in the future in
// whatever form the library reads the certificate: DER with bytes after
// it, or its first PEM block, with anything after that block or before it
// (bytes that do not start as DER, or that show a PEM header soon enough).
TEST_F(X509ValidatorTest, FarFutureCertificateIsValidInEveryFormTheLibraryReads) {
    using mirrowd_test::Pem;
    const std::string nul(1, '\0');
    struct Case {
        std::string name;
        std::function<std::string(const mirrowd_test::IssuedCertificate&)> bytes;
    };
    const std::vector<Case> cases = {
        {"DER and a newline", [](const auto& c) { return c.der + "\n"; }},
        {"DER and a NUL", [&](const auto& c) { return c.der + nul; }},
        {"PEM and a NUL", [&](const auto& c) { return Pem(c.der) + nul; }},
        {"PEM and a comment line", [](const auto& c) { return Pem(c.der) + "# ECU base certificate\n"; }},
        {"PEM followed by its issuer", [](const auto& c) { return Pem(c.der) + Pem(c.issuerDer); }},
        {"DER the library refuses, then within 4096 bytes a PEM block: the block is read",
         [](const auto& c) {
             return mirrowd_test::WithMismatchedSignatureAlgorithm(c.issuerDer) + std::string(100, '\n') + Pem(c.der);
         }},
        {"bytes that are no DER, then past 4096 bytes a PEM block: the block is read",
         [](const auto& c) { return "base certificate:" + std::string(5000, '\n') + Pem(c.der); }},
    };
    const auto now = NowSeconds();
    // With an end the library takes as a date, each is read by the library.
    const auto readable = mirrowd_test::DerIssuedCertificateWithNotAfter("20400101000000Z");
    const auto far = mirrowd_test::DerIssuedCertificateWithNotAfter("99991231235959Z");
    for (const auto& c : cases) {
        ClearLog();
        EXPECT_TRUE(x509_validator::IsCertificateValid(c.bytes(readable), now)) << c.name;
        EXPECT_EQ(CountContaining("The Base Certificate expires at 2040/01/01 00:00:00 UTC"), 1) << c.name;
        ClearLog();
        EXPECT_TRUE(x509_validator::IsCertificateValid(c.bytes(far), now)) << c.name;
        EXPECT_EQ(CountContaining("The Base Certificate expires at 9999/12/31 23:59:59 UTC"), 1) << c.name;
        EXPECT_EQ(CountContaining("Certificate is valid for more than one year, no DLC Update needed"), 1) << c.name;
    }
}

// Only a validity end that the library refuses as a date, in a certificate
// it reads otherwise, counts as far in the future; any other refusal leaves
// the certificate unreadable, so an update becomes due.
TEST_F(X509ValidatorTest, CertificateTheLibraryRefusesForMoreThanItsDateIsNotValid) {
    using mirrowd_test::DerCertificateWithNotAfter;
    using mirrowd_test::WithMismatchedSignatureAlgorithm;
    struct Case {
        std::string name;
        std::string certificate;
    };
    const std::vector<Case> cases = {
        {"year 9999, signature algorithms differ",
         WithMismatchedSignatureAlgorithm(DerCertificateWithNotAfter("99991231235959Z"))},
        {"year 3099, signature algorithms differ",
         WithMismatchedSignatureAlgorithm(DerCertificateWithNotAfter("30990101000000Z"))},
        {"year 9999, month 13", DerCertificateWithNotAfter("99991331235959Z")},
        {"year 9999, February 30", DerCertificateWithNotAfter("99990230235959Z")},
        {"year 9999, cut short", DerCertificateWithNotAfter("99991231235959Z").substr(0, 200)},
        // 29 February of years that are no leap years: 2100 and 9900 are
        // divisible by 100, not by 400.
        {"2100, February 29", DerCertificateWithNotAfter("21000229000000Z")},
        {"9900, February 29", DerCertificateWithNotAfter("99000229235959Z")},
        // The library reads DER when it finds no PEM header in the first
        // 4096 bytes: the block of a readable certificate further on is not
        // what it refused.
        {"signature algorithms differ, padding past 4096 bytes, then a PEM block of a year 9999 certificate",
         WithMismatchedSignatureAlgorithm(DerCertificateWithNotAfter("99991231235959Z")) + std::string(5000, '\n') +
             mirrowd_test::Pem(DerCertificateWithNotAfter("99991231235959Z"))},
        {"0x30, 5000 zero bytes, then the same PEM block",
         "\x30" + std::string(5000, '\0') + mirrowd_test::Pem(DerCertificateWithNotAfter("99991231235959Z"))},
        // The library reads the first PEM block only, and only a
        // certificate's.
        {"PEM block of a year 9999 certificate whose signature algorithms differ, then one of a sound certificate",
         mirrowd_test::Pem(WithMismatchedSignatureAlgorithm(DerCertificateWithNotAfter("99991231235959Z"))) +
             mirrowd_test::Pem(DerCertificateWithNotAfter("99991231235959Z"))},
        {"PEM block of a certificate whose signature algorithms differ and whose name holds the PEM block of a "
         "year 9999 certificate",
         mirrowd_test::Pem(WithMismatchedSignatureAlgorithm(mirrowd_test::DerCertificateNamingPem(
             mirrowd_test::Pem(DerCertificateWithNotAfter("99991231235959Z")))))},
        {"year 9999 DER, then the same DER in a PEM block labelled as a private key",
         DerCertificateWithNotAfter("99991231235959Z") + "\n" + [] {
             const std::string der = DerCertificateWithNotAfter("99991231235959Z");
             return Botan::PEM_Code::encode(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(),
                                            "PRIVATE KEY");
         }()},
    };
    // The same certificates with matching algorithms and a sound date are
    // read: the faults above are what makes them unreadable.
    ASSERT_TRUE(x509_validator::IsCertificateValid(DerCertificateWithNotAfter("99991231235959Z"), NowSeconds()));
    ASSERT_TRUE(x509_validator::IsCertificateValid(DerCertificateWithNotAfter("30990101000000Z"), NowSeconds()));
    ASSERT_TRUE(x509_validator::IsCertificateValid(DerCertificateWithNotAfter("24000229000000Z"), NowSeconds()));
    ASSERT_TRUE(x509_validator::IsCertificateValid(DerCertificateWithNotAfter("99960229235959Z"), NowSeconds()));
    ASSERT_TRUE(x509_validator::IsCertificateValid(mirrowd_test::Pem(DerCertificateWithNotAfter("99991231235959Z")),
                                                   NowSeconds()));
    for (const auto& c : cases) {
        ClearLog();
        EXPECT_FALSE(x509_validator::IsCertificateValid(c.certificate, NowSeconds())) << c.name;
        EXPECT_EQ(CountContaining("no DLC Update needed"), 0) << c.name;
        EXPECT_FALSE(Texts(ara::log::LogLevel::kInfo).empty()) << c.name;
    }
}

TEST_F(X509ValidatorTest, TextThatIsNoCertificateIsNotValidAndSaysWhy) {
    EXPECT_FALSE(x509_validator::IsCertificateValid("not a certificate", NowSeconds()));
    EXPECT_FALSE(x509_validator::IsCertificateValid("", NowSeconds()));
    EXPECT_FALSE(Texts(ara::log::LogLevel::kInfo).empty());
}

TEST_F(X509ValidatorTest, TimePointsReadAsUtcCalendarTime) {
    EXPECT_EQ(x509_validator::TimePointToString(std::chrono::system_clock::time_point()), "1970/01/01 00:00:00 UTC");
    EXPECT_EQ(x509_validator::TimePointToString(std::chrono::system_clock::time_point(1614834367s + 999ms)),
              "2021/03/04 05:06:07 UTC");
}

TEST_F(X509ValidatorTest, VersionCheckLogsTheLibraryVersionOrAWarning) {
    x509_validator::VersionCheck();
    EXPECT_EQ(CountContaining("Botan Version 2.11.0") + CountContaining("Botan runtime version: "), 1);
}

}  // namespace
}  // namespace mirrowd
