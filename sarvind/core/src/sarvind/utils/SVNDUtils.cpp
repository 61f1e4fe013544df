/*
 * Helpers without shared mutable state for expiry dates, SSO IDs and HTTP statuses. Expiry dates
 * are written as UTC text and read back as microseconds since 1970, where text that cannot be read
 * gives 0 and so counts as long expired. The status functions classify and name HTTP codes and
 * turn internal result codes into them.
 */
#include "sarvind/utils/SVNDUtils.h"

#include "lumo_logging/LUMOLogging.h"
#include "sarvind/vum_client/SsoidKey.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/Timestamp.h>

namespace sarvind {
namespace utils {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// True when the whole text matches. Built per call: the helpers share no state.
bool FullMatch(const std::string& text, const std::string& pattern) {
    // "$" must not match before a final line feed.
    const Poco::RegularExpression expression(pattern, Poco::RegularExpression::RE_DOLLAR_ENDONLY);
    Poco::RegularExpression::Match match{};
    // The search may succeed anywhere in the text, so offset and length must show that the match
    // covers all of it.
    return expression.match(text, 0, match) > 0 && match.offset == 0 && match.length == text.size();
}

}  // namespace

std::string CreateExpiryDate(std::int32_t seconds) {
    // A negative lifetime counts as 0, so the date is the present moment. The 64-bit type matters
    // for the product: 3600 seconds become 3,600,000,000 microseconds, too many for 32 bits.
    const Poco::Timestamp::TimeDiff lifetime = seconds < 0 ? 0 : seconds;
    const Poco::Timestamp expiry = Poco::Timestamp() + lifetime * Poco::Timestamp::resolution();
    return Poco::DateTimeFormatter::format(expiry, Poco::DateTimeFormat::ISO8601_FORMAT,
                                           Poco::DateTimeFormatter::UTC);
}

std::int64_t ExpiryInstant(const std::string& date) {
    static const char* const kPattern =
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?((Z|(\+|\-)\d{2}:\d{2}))$)";
    // Stays the result, as instant 0, when the text is empty, has the wrong shape or fails to
    // parse.
    Poco::DateTime parsed(1970, 1, 1);
    if (!date.empty() && FullMatch(date, kPattern)) {
        try {
            // The fraction format also reads a text without a fraction; the
            // plain one would stop at a fraction and lose the zone after it.
            int zoneDifferential = 0;
            // Parsed into a separate object so that an exception leaves the 1970 default
            // untouched. The pattern checks just the shape, so a month 13 gets this far.
            Poco::DateTime candidate;
            Poco::DateTimeParser::parse(Poco::DateTimeFormat::ISO8601_FRAC_FORMAT, date, candidate,
                                        zoneDifferential);
            // Takes the zone offset off: 12:00:00+02:00 gives a differential of 7200 seconds and
            // becomes 10:00:00 UTC.
            candidate.makeUTC(zoneDifferential);
            parsed = candidate;
        } catch (...) {
            LUMOLogging::LogError(LUMOLogEntry("ParseDate") << ": Invalid date: " << date);
        }
    }
    return parsed.timestamp().epochMicroseconds();
}

bool IsDateExpired(const std::string& date) {
    // Strictly less, so a date equal to the current microsecond has not expired yet.
    return ExpiryInstant(date) < Poco::Timestamp().epochMicroseconds();
}

bool IsSsoidValid(const std::string& ssoId) { return vum_client::IsSsoidKey(ssoId); }

bool IsPersistentError(std::int32_t httpStatus) {
    // Of the client errors, 401 alone counts as persistent; 404, 429 or 503 give false.
    switch (httpStatus) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 304:
    case 305:
    case 307:
    case 308:
    case 401:
        return true;
    default:
        return false;
    }
}

std::string HttpCodeToHttpStatusString(std::int32_t httpStatus) {
    switch (httpStatus) {
    case 200:
        return "HTTP_OK";
    case 201:
        return "HTTP_CREATED";
    case 202:
        return "HTTP_ACCEPTED";
    case 400:
        return "HTTP_BAD_REQUEST";
    case 401:
        return "HTTP_UNAUTHORIZED";
    case 403:
        return "HTTP_FORBIDDEN";
    case 404:
        return "HTTP_NOT_FOUND";
    case 429:
        return "HTTP_TOO_MANY_REQUESTS";
    case 503:
        return "HTTP_SERVICE_UNAVAILABLE";
    default:
        // A status without a name keeps its number, so 500 becomes "HTTP_500".
        return "HTTP_" + std::to_string(httpStatus);
    }
}

std::int32_t ResultCode2HTTPStatus(ResultCode code) {
    // Chosen by numeric value; a code without a case here, such as 2 or 3, is reported as 500.
    switch (static_cast<unsigned int>(code)) {
    case 0:
        return 200;
    case 1:
        return 404;
    case 4:
    case 5:
        return 503;
    default:
        return 500;
    }
}

}  // namespace utils
}  // namespace sarvind
