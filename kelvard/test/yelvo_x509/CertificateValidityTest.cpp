// Validity times read from the bytes of the test PKI's certificates, beside
// what Botan reads of the same certificates where it reads them at all.

#include "yelvo_common/CertificateValidity.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"

#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/x509cert.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace yelvo_common {
namespace {

using secvault_test::TestPki;

// Views the string's own buffer as unsigned bytes without copying: the pointer holds only while
// the string lives unchanged, and the length must be passed beside it, since DER may contain zero
// bytes.
const std::uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Unwraps the PEM armour to raw DER; a label other than CERTIFICATE makes the decoder throw, so
// this is only for input known to be a certificate.
std::string Der(const std::string& pem) {
    Botan::DataSource_Memory source(pem);
    const auto der = Botan::PEM_Code::decode_check_label(source, "CERTIFICATE");
    return std::string(der.begin(), der.end());
}

// The library's own reading, as 14 digits.
std::string LibraryDigits(const Botan::X509_Time& time) {
    // Keeping only digits drops the trailing Z, which leaves 12 digits for a UTCTime and 14 for a
    // GeneralizedTime.
    std::string digits;
    for (const char c : time.to_string()) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // A two-digit year takes its century by the X.509 rule: 50 to 99 is 19xx, 00 to 49 is 20xx. So
    // "491231235959" becomes "20491231235959" and "500101000000" becomes "19500101000000".
    return digits.size() == 12 ? (digits.compare(0, 2, "50") >= 0 ? "19" : "20") + digits : digits;
}

class CertificateValidityTest : public kelvard_test::LoggedTest {};

TEST_F(CertificateValidityTest, TimesAreReadAsWrittenFromPemAndDerAlike) {
    for (const std::string name : {"leaf", "expired", "notyet", "short", "root"}) {
        const std::string pem = TestPki::Get().Pem(name);
        const std::string der = Der(pem);
        const Botan::X509_Certificate certificate(Bytes(der), der.size());
        // The same times must come from the PEM text, the raw DER and the chain, where the reader
        // has to answer for the named certificate.
        for (const std::string& bytes : {pem, der, TestPki::Get().Chain(name)}) {
            CertificateValidity validity;
            ASSERT_TRUE(ReadCertificateValidity(bytes, validity)) << name;
            EXPECT_EQ(validity.notBefore, LibraryDigits(certificate.not_before())) << name;
            EXPECT_EQ(validity.notAfter, LibraryDigits(certificate.not_after())) << name;
        }
    }
    CertificateValidity far;
    ASSERT_TRUE(ReadCertificateValidity(TestPki::Get().Pem("far"), far));
    // Compared with a literal because the library cannot parse this certificate and so offers no
    // reading of its own.
    EXPECT_EQ(far.notAfter, "99991231235959");
    EXPECT_EQ(far.notBefore.size(), 14U);
}

TEST_F(CertificateValidityTest, BytesOfAnotherShapeAreNoValidity) {
    const std::string der = Der(TestPki::Get().Pem("leaf"));
    CertificateValidity read;
    ASSERT_TRUE(ReadCertificateValidity(der, read));
    std::string letterInTime = der;
    // Dropping the first two digits turns the 14-digit time back into the text the DER holds:
    // "20240102030405" would be searched for as "240102030405Z".
    const std::size_t notBefore = der.find(read.notBefore.substr(2) + "Z");  // a UTCTime
    ASSERT_NE(notBefore, std::string::npos);
    // Offset 5 in YYMMDD is the second digit of the day; the length stays valid, so only the check
    // on the digits can refuse it.
    letterInTime[notBefore + 5] = 'x';
    const std::vector<std::string> cases = {
        "",
        "junk",
        der.substr(0, 40),                              // cut inside the validity
        der.substr(0, 1) + "\x84\xff\xff\xff\xff" + der.substr(2),  // a length past the end
        letterInTime,
        "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n",
    };
    for (const auto& bytes : cases) {
        // Filled beforehand to show that a failed read leaves the caller's values untouched.
        CertificateValidity validity{"before", "after"};
        EXPECT_FALSE(ReadCertificateValidity(bytes, validity)) << bytes.size();
        EXPECT_EQ(validity.notBefore, "before");
        EXPECT_EQ(validity.notAfter, "after");
        EXPECT_EQ(CertificateWithValidityYearsCapped(bytes, 3100), "") << bytes.size();
    }
}

// The library refuses the certificate whose validity ends in 9999; the
// capped copy it reads, with the same names and key, and nothing else
// changed than the year.
TEST_F(CertificateValidityTest, CappedCopyChangesOnlyTheYearsPastTheBound) {
    const std::string far = Der(TestPki::Get().Pem("far"));
    EXPECT_THROW(Botan::X509_Certificate(Bytes(far), far.size()), std::exception);
    const std::string capped = CertificateWithValidityYearsCapped(far, 3100);
    // Must stop the test on a mismatch, as the loop below indexes both strings by the length of
    // the first.
    ASSERT_EQ(capped.size(), far.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < far.size(); ++i) {
        changed += far[i] != capped[i] ? 1 : 0;
    }
    // 9999 and 3100 differ in every position, so the count is exactly 4; a notBefore touched by
    // mistake would raise it.
    EXPECT_EQ(changed, 4U);  // the four digits of the year
    const Botan::X509_Certificate read(Bytes(capped), capped.size());
    EXPECT_EQ(read.subject_info("X520.CommonName"), std::vector<std::string>{"WVWZZZ1JZ3W386752"});
    EXPECT_EQ(LibraryDigits(read.not_after()), "31001231235959");
    CertificateValidity validity;
    ASSERT_TRUE(ReadCertificateValidity(capped, validity));
    EXPECT_EQ(validity.notAfter, "31001231235959");

    const std::string leaf = Der(TestPki::Get().Pem("leaf"));
    // PEM input comes back as DER even when there is nothing to cap: a UTCTime year ends at 2049,
    // well below 3100.
    EXPECT_EQ(CertificateWithValidityYearsCapped(TestPki::Get().Pem("leaf"), 3100), leaf);
    // The bound is inclusive, so a year equal to it stays.
    EXPECT_EQ(CertificateWithValidityYearsCapped(far, 9999), far);
}

// A validity end on 29 February past the bound: the copy capped to a common
// year ends on 28 February, a date the library reads; capped to a leap year
// it keeps the day.
TEST_F(CertificateValidityTest, CappedCopyOfTwentyNinthFebruaryIsADateTheLibraryReads) {
    const std::string leap = Der(TestPki::Get().Pem("leapfar"));
    CertificateValidity validity;
    ASSERT_TRUE(ReadCertificateValidity(leap, validity));
    ASSERT_EQ(validity.notAfter, "99960229235959");
    struct Case {
        int lastYear;
        std::string notAfter;
    };
    // 3100 and 2100 divide by 100 but not by 400, so they are common years and the day drops to
    // 28; 3096 divides by 4 and not by 100, and 2400 divides by 400, so both keep the 29th.
    for (const Case& c : std::vector<Case>{{3100, "31000228235959"}, {3096, "30960229235959"},
                                           {2100, "21000228235959"}, {2400, "24000229235959"}}) {
        const std::string capped = CertificateWithValidityYearsCapped(leap, c.lastYear);
        ASSERT_EQ(capped.size(), leap.size()) << c.lastYear;
        ASSERT_TRUE(ReadCertificateValidity(capped, validity)) << c.lastYear;
        EXPECT_EQ(validity.notAfter, c.notAfter) << c.lastYear;
        // An exception from the library is recorded as a failure naming the year, and the
        // remaining years still run.
        try {
            const Botan::X509_Certificate read(Bytes(capped), capped.size());
            EXPECT_EQ(LibraryDigits(read.not_after()), c.notAfter) << c.lastYear;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.lastYear << ": " << e.what();
        }
    }
    EXPECT_EQ(CertificateWithValidityYearsCapped(leap, 9999), leap);
}

// The library reads the copy with another notAfter, in the time type the
// certificate has there, and the other time as it was.
TEST_F(CertificateValidityTest, CopyWithAnotherNotAfterChangesOnlyThatTime) {
    struct Case {
        std::string name;
        std::string certificate;
        std::string notAfter;
        std::string expected;  // empty: no copy
    };
    const std::string far = TestPki::Get().Pem("far");    // GeneralizedTime
    const std::string leaf = TestPki::Get().Pem("leaf");  // UTCTime
    // A UTCTime can only express 1950 to 2049, so 1999 fits while 2050 and 1949 give no copy. The
    // two malformed times split the checks: one has 13 digits, the other the right 14 characters
    // but a letter at the end.
    const std::vector<Case> cases = {
        {"generalized", far, "20300101000000", "20300101000000"},
        {"generalized, far year", far, "30990615120000", "30990615120000"},
        {"utc", leaf, "20300101000000", "20300101000000"},
        {"utc, last century", leaf, "19991231235959", "19991231235959"},
        {"utc, past its range", leaf, "20500101000000", ""},
        {"utc, before its range", leaf, "19491231235959", ""},
        {"too short", far, "2030010100000", ""},
        {"a letter", far, "2030010100000Z", ""},
        {"no certificate", "junk", "20300101000000", ""},
    };
    for (const auto& c : cases) {
        const std::string copy = CertificateWithNotAfter(c.certificate, c.notAfter);
        if (c.expected.empty()) {
            EXPECT_EQ(copy, "") << c.name;
            // The steps below need a real certificate; decoding "junk" as PEM would throw.
            continue;
        }
        const std::string der = Der(c.certificate);
        // The copy is DER whatever the input was, and keeping the time type keeps every enclosing
        // length, so the sizes match.
        ASSERT_EQ(copy.size(), der.size()) << c.name;
        CertificateValidity before;
        CertificateValidity after;
        ASSERT_TRUE(ReadCertificateValidity(der, before)) << c.name;
        ASSERT_TRUE(ReadCertificateValidity(copy, after)) << c.name;
        EXPECT_EQ(after.notBefore, before.notBefore) << c.name;
        EXPECT_EQ(after.notAfter, c.expected) << c.name;
        const Botan::X509_Certificate read(Bytes(copy), copy.size());
        EXPECT_EQ(LibraryDigits(read.not_after()), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace yelvo_common
