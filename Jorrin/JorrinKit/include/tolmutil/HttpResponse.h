#ifndef TOLMUTIL_HTTPRESPONSE_H
#define TOLMUTIL_HTTPRESPONSE_H

// The record of one HTTP answer; the caller creates it, a session fills it.

#include "tolmutil/Optional.h"
#include "tolmutil/TolmUtilExport.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tolmutil {

struct TOLMUTIL_EXPORT HttpResponse {
    // The statuses the library knows; every other one is Unknown.
    enum StatusCode : std::int32_t {
        Unknown = 0,
        Continue = 100,
        SwitchingProtocols = 101,
        Ok = 200,
        Created = 201,
        Accepted = 202,
        MultipleChoices = 300,
        NotModified = 304,
        TemporaryRedirect = 307,
        BadRequest = 400,
        Unauthorized = 401,
        Forbidden = 403,
        NotFound = 404,
        RequestTimeout = 408,
        Conflict = 409,
        Gone = 410,
        TooManyRequests = 429,
        RequestHeaderFieldsTooLarge = 431,
        UnavailableForLegalReasons = 451,
        InternalServerError = 500,
        ServiceUnavailable = 503,
        GatewayTimeout = 504,
        NetworkAuthenticationRequired = 511,
    };

    StatusCode statusCode = Unknown;
    // When the record was made; the session leaves it alone.
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
    // -1 when the answer had no Content-Length.
    std::int64_t contentLength = 0;
    Optional<std::string> contentType;
    // Set only by an answer that has a Location header.
    Optional<std::string> location;
};

}  // namespace tolmutil

#endif
