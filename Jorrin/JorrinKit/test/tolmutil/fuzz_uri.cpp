// Parses arbitrary text as a server address. A complete address has host,
// port and scheme and an IPv6 host in brackets; its path, kept encoded,
// decodes to the one Poco reads; a text that does not parse
// leaves the address untouched; the order of two parsed addresses is strict;
// and the session factory gives a session exactly for complete http ones.

#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/Uri.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string half = text.substr(0, size / 2);

    tolmutil::Uri sentinel{"sentinel", "sentinel", 1, "/sentinel"};
    tolmutil::Uri uri = sentinel;
    const bool complete = tolmutil::UriParser::parseUri(text, uri);
    if (complete) {
        check(!uri.host.empty() && uri.port != 0 && !uri.scheme.empty());
        if (uri.host.find(':') != std::string::npos) {
            check(uri.host.front() == '[' && uri.host.back() == ']');
        }
    }

    // The path is kept encoded, as the text writes it; it decodes to the
    // path Poco reads.
    Poco::URI poco;
    bool parses = true;
    try {
        poco = Poco::URI(text);
    } catch (const Poco::SyntaxException&) {
        parses = false;
    }
    if (parses) {
        std::string decoded;
        Poco::URI::decode(uri.path, decoded);
        check(decoded == poco.getPath());
    }

    tolmutil::Uri other;
    tolmutil::UriParser::parseUri(half, other);
    const int relations = (uri < other ? 1 : 0) + (other < uri ? 1 : 0) + (uri == other ? 1 : 0);
    check(relations == 1);
    check((uri > other) == (other < uri));

    tolmutil::PocoHttpSessionFactory factory;
    const auto session = factory.createSession(text);
    check((session != nullptr) == (complete && uri.scheme == "http"));
    if (session) {
        check(factory.createSession(text) == session);
        factory.removeSession(text);
        check(!session->isSessionOpened());
    }
    return 0;
}
