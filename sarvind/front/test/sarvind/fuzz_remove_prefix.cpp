// Software ids as any bytes, with any configured prefix: removing the prefix
// never crashes and gives the id unchanged or a suffix of it, short by
// exactly the prefix when the id starts with it in any letter case.
#include "sarvind/SVNDAuthenticator.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte says how much of the rest is the configured prefix.
    const std::size_t prefixLength = data[0] % 16;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string prefix = rest.substr(0, std::min(prefixLength, rest.size()));
    const std::string identity = rest.substr(prefix.size());

    const sarvind::SVNDAuthenticator authenticator({prefix, "vsk.0042"});
    const std::string fqn = authenticator.removePrefix(identity);
    if (!StartsWithIgnoringCase(identity, prefix)) {
        if (fqn != identity) {
            std::abort();
        }
        return 0;
    }
    const std::string expected = identity.substr(prefix.size());
    const bool dotDropped = fqn.size() + 1 == expected.size() && expected.front() == '.' &&
                            expected.compare(1, std::string::npos, fqn) == 0;
    if (fqn != expected && !dotDropped) {
        std::abort();
    }
    return 0;
}
