/*
 * Checks the utility functions for expiry dates, SSO ids, HTTP statuses and result codes, and the
 * forwarders to the log. The tests are independent, and many walk a table of inputs and expected
 * results, printing the input when a row fails. Dates are checked in both directions: created
 * texts are parsed back into epoch seconds, and given texts are judged expired or not. The
 * fixture's captured log matters as well, because a date refused by its form and one refused by
 * the parser differ only in the line logged.
 */
#include "sarvind/utils/SVNDUtils.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDLogging.h"
#include "support/CoreTestSupport.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sarvind {
namespace utils {
namespace {

using ara::log::LogLevel;
using sarvind_test::LogLine;

class SVNDUtilsTest : public sarvind_test::LoggedTest {};

// Seconds since the epoch of an expiry text, checked for the exact form.
std::int64_t EpochSecondsOf(const std::string& text) {
    // "2999-01-01T00:00:00Z" has 20 characters, so a fraction or a numeric offset would fail here
    // even though it names a valid time.
    EXPECT_EQ(text.size(), 20U) << text;
    EXPECT_EQ(text.back(), 'Z') << text;
    // Poco's parser needs a variable for the zone offset. The value goes unused because the text
    // has to end in Z, so the parsed fields are already UTC.
    int zone = 0;
    const Poco::DateTime parsed = Poco::DateTimeParser::parse("%Y-%m-%dT%H:%M:%SZ", text, zone);
    return parsed.timestamp().epochTime();
}

TEST_F(SVNDUtilsTest, ExpiryDateIsNowPlusTheLifetimeInWholeUtcSeconds) {
    struct Case {
        std::int32_t lifetime;
        std::int64_t expectedOffset;
    };
    // A negative lifetime counts as zero: -5 must give the current time, not five seconds ago. The
    // last row is 400 days, 34560000 seconds.
    for (const Case& c : std::vector<Case>{{-5, 0}, {0, 0}, {3600, 3600}, {86400 * 400, 86400 * 400}}) {
        // The clock is read before and after the call, so the test holds even when a second passes
        // in between. With a lifetime of 3600, the date must lie between before + 3600 and after +
        // 3600.
        const std::int64_t before = Poco::Timestamp().epochTime();
        const std::string date = CreateExpiryDate(c.lifetime);
        const std::int64_t after = Poco::Timestamp().epochTime();
        const std::int64_t at = EpochSecondsOf(date);
        EXPECT_GE(at, before + c.expectedOffset) << c.lifetime << " " << date;
        EXPECT_LE(at, after + c.expectedOffset) << c.lifetime << " " << date;
        EXPECT_EQ(date[10], 'T') << date;
    }
}

TEST_F(SVNDUtilsTest, ExpiryDateWithTheLargestLifetimeDoesNotOverflow) {
    // 2147483647 seconds on top of today's epoch time no longer fits into 32 signed bits, so the
    // sum has to be made in a wider type.
    const std::string date = CreateExpiryDate(INT32_MAX);
    EXPECT_EQ(EpochSecondsOf(date) - Poco::Timestamp().epochTime(), static_cast<std::int64_t>(INT32_MAX))
        << date;
}

TEST_F(SVNDUtilsTest, ExpiryDatesAreExpiredOnlyOnceTheyLieInThePast) {
    struct Case {
        std::string date;
        bool expired;
    };
    // Text that cannot be read as a date counts as expired, the empty text included. The fixed
    // years lie so far from now that no zone offset can change the result. In the last row -100 is
    // raised to zero, which gives the current second without its fraction, and that already counts
    // as expired.
    const std::vector<Case> cases = {
        {"", true},
        {"2999-01-01T00:00:00Z", false},
        {"2999-01-01T00:00:00+02:00", false},
        {"2999-01-01T00:00:00.123Z", false},
        {"2999-01-01T00:00:00.123-05:30", false},
        {"2000-01-01T00:00:00Z", true},
        {"2000-01-01T00:00:00.999+14:00", true},
        // The pattern fails: a blank for the T, no zone, two fraction digits,
        // lower-case z, blanks around.
        {"2999-01-01 00:00:00Z", true},
        {"2999-01-01T00:00:00", true},
        {"2999-01-01T00:00:00.12Z", true},
        {"2999-01-01T00:00:00z", true},
        {" 2999-01-01T00:00:00Z", true},
        {"2999-01-01T00:00:00Z\n", true},
        {CreateExpiryDate(3600), false},
        {CreateExpiryDate(-100), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDateExpired(c.date), c.expired) << "'" << c.date << "'";
    }
    // None of them matched the pattern and failed to parse.
    EXPECT_EQ(CountContaining("ParseDate"), 0);
}

// A date one hour ahead, written in a zone two hours behind UTC: read without
// its zone it would lie an hour in the past.
TEST_F(SVNDUtilsTest, ZoneAfterAFractionIsApplied) {
    const Poco::Timestamp inOneHour = Poco::Timestamp() + Poco::Timespan(3600, 0);
    const int minusTwoHours = -2 * 3600;
    const std::string withFraction =
        Poco::DateTimeFormatter::format(inOneHour, "%Y-%m-%dT%H:%M:%S.%i%z", minusTwoHours);
    // Makes sure that the formatter wrote the offset with a colon, the form the accepted dates
    // above use. Otherwise the check below could fail for the wrong reason.
    ASSERT_NE(withFraction.find("-02:00"), std::string::npos) << withFraction;
    EXPECT_FALSE(IsDateExpired(withFraction)) << withFraction;

    // The opposite case, with a past time and a zone east of UTC. Without it, a function that took
    // every date with a fraction as valid would pass.
    const Poco::Timestamp anHourAgo = Poco::Timestamp() - Poco::Timespan(3600, 0);
    const int plusTwoHours = 2 * 3600;
    const std::string pastWithFraction =
        Poco::DateTimeFormatter::format(anHourAgo, "%Y-%m-%dT%H:%M:%S.%i%z", plusTwoHours);
    EXPECT_TRUE(IsDateExpired(pastWithFraction)) << pastWithFraction;
}

TEST_F(SVNDUtilsTest, DateThatMatchesButCannotBeADateIsLoggedAndExpired) {
    // Month 13, day 45 and hour 99 have the right number of digits, so the text passes the pattern
    // and only the parser refuses it. That path must log an error with the text and still report
    // the date as expired.
    const std::string impossible = "2999-13-45T99:00:00Z";
    EXPECT_TRUE(IsDateExpired(impossible));
    EXPECT_TRUE(Logged(LogLevel::kError, "ParseDate: Invalid date: " + impossible));
}

TEST_F(SVNDUtilsTest, SsoIdsMustBeLowerCaseUuids) {
    struct Case {
        std::string ssoId;
        bool valid;
    };
    // The whole text has to match, so a leading blank, a trailing line break and braces are
    // refused. The other bad rows have upper-case digits, no hyphens, one digit too few, or a "g",
    // which is no hexadecimal digit.
    const std::vector<Case> cases = {
        {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
        {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", false},
        {" 0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
        {"0a1b2c3d-4e5f-6789-abcd-ef0123456789\n", false},
        {"0a1b2c3d4e5f6789abcdef0123456789", false},
        {"0a1b2c3d-4e5f-6789-abcd-ef012345678", false},
        {"0a1b2c3g-4e5f-6789-abcd-ef0123456789", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSsoidValid(c.ssoId), c.valid) << "'" << c.ssoId << "'";
    }
}

TEST_F(SVNDUtilsTest, OnlyRedirectionsAndUnauthorizedArePersistentErrors) {
    for (std::int32_t status = -1; status <= 600; ++status) {
        // True for 300 to 305, 307, 308 and 401. The sweep also covers the neighbours: 299, 306,
        // 309, 400 and 402 must be false, and so must server errors such as 500 and 503.
        const bool expected = (status >= 300 && status <= 308 && status != 306) || status == 401;
        EXPECT_EQ(IsPersistentError(status), expected) << status;
    }
}

TEST_F(SVNDUtilsTest, StatusNamesForNamedAndOtherStatuses) {
    struct Case {
        std::int32_t status;
        std::string name;
    };
    // A status without a name of its own gets its number after "HTTP_", sign included. That holds
    // for 500 too, although 503 has a name.
    const std::vector<Case> cases = {
        {200, "HTTP_OK"},
        {201, "HTTP_CREATED"},
        {202, "HTTP_ACCEPTED"},
        {400, "HTTP_BAD_REQUEST"},
        {401, "HTTP_UNAUTHORIZED"},
        {403, "HTTP_FORBIDDEN"},
        {404, "HTTP_NOT_FOUND"},
        {429, "HTTP_TOO_MANY_REQUESTS"},
        {503, "HTTP_SERVICE_UNAVAILABLE"},
        {402, "HTTP_402"},
        {500, "HTTP_500"},
        {0, "HTTP_0"},
        {-1, "HTTP_-1"},
        {INT32_MIN, "HTTP_-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpCodeToHttpStatusString(c.status), c.name) << c.status;
    }
}

TEST_F(SVNDUtilsTest, ResultCodesMapToHttpStatuses) {
    struct Case {
        int code;
        std::int32_t status;
    };
    // The codes are plain numbers, cast below, so that values such as -1 and INT32_MIN can be
    // tried too. They must give 500, as 2, 3, 6 and 7 do.
    const std::vector<Case> cases = {{0, 200}, {1, 404}, {2, 500}, {3, 500}, {4, 503},
                                     {5, 503}, {6, 500}, {7, 500}, {-1, 500}, {INT32_MIN, 500}};
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode2HTTPStatus(static_cast<ResultCode>(c.code)), c.status) << c.code;
    }
}

TEST_F(SVNDUtilsTest, LogForwardersPassTheirTextUnchangedAtTheirLevel) {
    SVNDLogWrapper::LogE("e text");
    // An entry built by streaming must arrive complete, so the 7 appended here has to show up as
    // "e entry 7".
    SVNDLogWrapper::LogE(lumo_logging::LUMOLogEntry("e entry ") << 7);
    SVNDLogWrapper::LogI("i text");
    SVNDLogWrapper::LogI(lumo_logging::LUMOLogEntry("i entry ") << 8U);
    SVNDLogWrapper::LogD("d text");
    SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry("d entry ") << "x");
    SVNDLogging::LogDebugThread("thread debug");
    SVNDLogging::LogInfoThread("thread info");
    const std::vector<LogLine> expected = {
        {LogLevel::kError, "e text"},       {LogLevel::kError, "e entry 7"},
        {LogLevel::kInfo, "i text"},        {LogLevel::kInfo, "i entry 8"},
        {LogLevel::kDebug, "d text"},       {LogLevel::kDebug, "d entry x"},
        {LogLevel::kDebug, "thread debug"}, {LogLevel::kInfo, "thread info"},
    };
    // Comparing the full list also checks the order and that no forwarder logs twice or adds a
    // line.
    EXPECT_EQ(Lines(), expected);
}

}  // namespace
}  // namespace utils
}  // namespace sarvind
