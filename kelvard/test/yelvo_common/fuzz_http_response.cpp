// Feeds a response to the parser in random pieces, as it arrives on a socket
// (the owner parses what it has after every read), and checks what a parse
// may give: the header is a prefix of the text, the body its rest, and the
// last parse equals a parse of the whole text on a fresh object.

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

void CheckParse(const yelvo_common::HttpProtocol& http, const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        Check(http.ResponseStatusCode() == yelvo_common::HttpProtocol::kMalformedResponse);
        Check(http.ResponsePayload().empty());
        return;
    }
    Check(http.ResponseHeader() == text.substr(0, end));
    Check(http.ResponsePayload().empty() || http.ResponsePayload() == text.substr(end + 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte seeds the piece sizes, the second chooses the flag.
    unsigned seed = data[0];
    const bool headerOnly = (data[1] & 1U) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    yelvo_common::HttpProtocol http;
    if (headerOnly) {
        http.SetOption(yelvo_common::HttpOption::kHeaderOnlyResponse);
    }
    std::size_t received = 0;
    while (received < text.size()) {
        seed = seed * 1103515245U + 12345U;
        received += 1 + (seed >> 16U) % 64U;
        const std::string part = text.substr(0, received);
        http.ParseResponse(part);
        CheckParse(http, part);
    }
    http.ParseResponse(text);
    CheckParse(http, text);

    yelvo_common::HttpProtocol fresh;
    if (headerOnly) {
        fresh.SetOption(yelvo_common::HttpOption::kHeaderOnlyResponse);
    }
    fresh.ParseResponse(text);
    Check(fresh.ResponsePayload() == http.ResponsePayload());
    if (text.find("\r\n\r\n") != std::string::npos && text.rfind("HTTP", 0) == 0 &&
        text.find("\r\n\r\n") != 0) {
        Check(fresh.ResponseStatusCode() == http.ResponseStatusCode());
    }
    return 0;
}
