// Invocation URLs come from the service-controller daemon. Whatever the
// text, a URL that is taken must give parts that fit the request line, the
// Host field and the socket request: a host without blanks, control
// characters or "/", a port from 1 to 65535, a path beginning with "/", and
// a request that the HTTP builder does not refuse.

#include "kelvard/UrlData.h"
#include "yelvo_common/HttpProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    kelvard::UrlData parts;
    if (!kelvard::GetUrlData(url, parts)) {
        return 0;
    }
    Check(!parts.host.empty());
    Check(parts.host.find('/') == std::string::npos);
    Check(parts.port >= 1);
    Check(!parts.path.empty() && parts.path[0] == '/');
    for (const unsigned char c : parts.host + parts.path) {
        Check(c > 0x20 && c != 0x7F);
    }
    yelvo_common::HttpProtocol http;
    http.SetOption(yelvo_common::HttpOption::kPath, parts.path);
    http.SetOption(yelvo_common::HttpOption::kHost,
                   parts.host.find(':') == std::string::npos ? parts.host : "[" + parts.host + "]");
    http.SetOption(yelvo_common::HttpOption::kPayload, "x");
    Check(!http.PUT().empty());
    return 0;
}
