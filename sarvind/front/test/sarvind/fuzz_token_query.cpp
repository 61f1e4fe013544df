// Request URIs of "tokenmanagement" as any bytes: parsing and the query
// checks never crash, and an accepted query has exactly the parameters the
// service serves, with values free of commas.
#include "sarvind/SVNDRequestHandler.h"

#include "Ornal/Command/UrlPath.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A URI that does not parse, or whose query does not decode, is answered
    // 400 before any handler sees it.
    Poco::URI::QueryParameters query;
    try {
        const Ornal::Command::UrlPath path{Poco::URI(text)};
        query = path.getQueryParameters();
    } catch (const Poco::Exception&) {
        return 0;
    }
    const sarvind::SVNDRequestHandler handler;
    const auto usable = [](const std::string& value) { return !value.empty() && value.find(',') == std::string::npos; };
    if (handler.HasQueryParamOid(query) &&
        (query.size() != 1 || query[0].first != "name" || !usable(query[0].second))) {
        std::abort();
    }
    if (handler.HasQueryParamOidSsoid(query) &&
        (query.size() != 2 || query[0].first == query[1].first || !usable(query[0].second) ||
         !usable(query[1].second))) {
        std::abort();
    }
    if (handler.HasQueryParamToken(query) &&
        (query.size() != 1 || query[0].first != "$fields" || query[0].second != "token")) {
        std::abort();
    }
    return 0;
}
