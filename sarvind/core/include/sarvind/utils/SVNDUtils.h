#ifndef SARVIND_UTILS_SVNDUTILS_H
#define SARVIND_UTILS_SVNDUTILS_H

#include "sarvind/ResultCode.h"

#include <cstdint>
#include <string>

// Free helpers of the token service: expiry dates, the single-sign-on id
// check and the naming and classification of HTTP statuses. Stateless and
// reentrant: any thread, at the same time.
namespace sarvind {
namespace utils {

// Now plus the lifetime (a negative one counts as 0) as ISO 8601 text in UTC
// with whole seconds and the zone "Z", for example 2026-03-01T12:00:00Z.
std::string CreateExpiryDate(std::int32_t seconds);

// True when the date lies strictly before now. The text must have the form
// YYYY-MM-DDThh:mm:ss, an optional fraction of three digits and a zone ("Z"
// or +hh:mm / -hh:mm); an empty, malformed or unparsable text counts as
// expired.
bool IsDateExpired(const std::string& date);

// The instant the date names, in microseconds since 1970-01-01T00:00:00Z, so
// that dates in different zones compare. The text is read as IsDateExpired
// reads it; an empty, malformed or unparsable one gives 0.
std::int64_t ExpiryInstant(const std::string& date);

// True for a UUID in lower-case hexadecimal with hyphens, nothing around it:
// the key the users client also reads an "ssoId" by (vum_client::IsSsoidKey).
bool IsSsoidValid(const std::string& ssoId);

// True for the backend answers that retrying will not change: the
// redirections 300 to 305, 307 and 308, and 401.
bool IsPersistentError(std::int32_t httpStatus);

// "HTTP_OK", "HTTP_NOT_FOUND", ... for the statuses the service names, else
// "HTTP_" and the decimal number ("HTTP_500", "HTTP_-1").
std::string HttpCodeToHttpStatusString(std::int32_t httpStatus);

// 0 -> 200, 1 -> 404, 2 and 3 -> 500, 4 and 5 -> 503, anything else -> 500.
std::int32_t ResultCode2HTTPStatus(ResultCode code);

}  // namespace utils
}  // namespace sarvind

#endif
