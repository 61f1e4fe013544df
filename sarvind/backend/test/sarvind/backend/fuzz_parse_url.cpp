// Feeds arbitrary invocation URLs to the connector machine's parser. It
// never crashes and never throws, and it accepts a URL only when the URL has
// an explicit, non-zero port and a second ':' as the backend's URLs do.

#include "sarvind/backend/CorvaneFsm.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool HasExplicitPort(const std::string& url) {
    try {
        return Poco::URI(url).getPort() != 0;
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sarvind::backend::CorvaneFactory factory;
    const std::string url(reinterpret_cast<const char*>(data), size);
    sarvind::backend::CorvaneFsm machine(factory);
    const bool accepted = machine.ParseUrl(url);
    if (accepted) {
        const std::size_t first = url.find(':');
        if (first == std::string::npos || url.find(':', first + 1) == std::string::npos || !HasExplicitPort(url)) {
            std::abort();
        }
    }
    return 0;
}
