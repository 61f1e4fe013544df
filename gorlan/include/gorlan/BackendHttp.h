#ifndef GORLAN_BACKENDHTTP_H
#define GORLAN_BACKENDHTTP_H

// The trust-store program's own HTTP/1.1 pieces: the parts of an
// invocation URL, the request texts of its two services (always
// "Connection: close"), and the reading of a response collected up to the
// backend's close. Stateless; dispatcher thread.

#include <cstdint>
#include <string>
#include <utility>

namespace gorlan {

struct UrlData {
    bool valid = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

struct HttpResponse {
    std::uint16_t statusCode = 0;
    std::string payload;
};

enum class BackendResponseStatus : std::uint32_t {
    kResponseOk = 0,
    kInternalError = 1,
    kConnectionError = 2,
    kResponseParseError = 3,
    kResponseTimeout = 4,
};

bool GetUrlData(const std::string& url, UrlData& data);

// Path, host and token end up inside request and header lines: a blank or
// control character in any of them (which could end a line early and add
// headers of the sender's choosing) makes the builders return an empty
// text, which the caller treats as a failed exchange.
std::string CreateContainerHttpRequest(std::string path, std::string host, std::string token, std::string body);
std::string CreateStatusHttpRequest(std::string path, std::string host, std::string token, std::string body);
std::string CreateOcspHttpRequest(std::string path, std::string host, std::string body);

// false, 0 and an empty payload when the response is not acceptable.
std::pair<bool, HttpResponse> ParseHttpResponse(std::string response);

}  // namespace gorlan

#endif
