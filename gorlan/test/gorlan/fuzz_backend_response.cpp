// A backend's answer as collected up to its close: the parser accepts only
// what begins with "HTTP", carries an accepted status and an empty line, and
// then gives exactly the octets after that line.

#include "gorlan/BackendHttp.h"
#include "lumo_logging/LUMOLogging.h"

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
    static const bool quiet = [] {
        lumo_logging::LUMOLogging::InitLogging("FUZZ", lumo_logging::ELUMOLogLevel::kOff);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = gorlan::ParseHttpResponse(text);
    const auto end = text.find("\r\n\r\n");
    if (!parsed.first) {
        Check(parsed.second.statusCode == 0 && parsed.second.payload.empty());
        return 0;
    }
    Check(end != std::string::npos && end > 0 && text.compare(0, 4, "HTTP") == 0);
    Check(parsed.second.payload == text.substr(end + 4));
    Check(parsed.second.statusCode >= 100 && parsed.second.statusCode <= 505);
    gorlan::UrlData url;
    if (gorlan::GetUrlData(text, url)) {
        Check(url.valid && url.port != 0 && !url.path.empty() && url.path[0] == '/');
    }
    return 0;
}
