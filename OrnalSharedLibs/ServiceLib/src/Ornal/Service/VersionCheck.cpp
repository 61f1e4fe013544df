/*
 * Decides whether the API version named in a request's Accept header is met by the one version a
 * service offers. acceptedVersionMatches takes the wanted version out of the header, parses the
 * service's version and compares the two. A request that names no version in the expected media
 * type is accepted. A service list with no entry or with several throws instead of giving an
 * answer, but only once the request has named a version.
 */
#include "Ornal/Service/VersionCheck.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>

#include <array>
#include <sstream>

namespace Ornal {
namespace Service {

const std::string VersionCheck::msgVersionNotImplemented =
    "{\"type\":\"error\",\"code\":404,\"message\":\"Requested version not implemented\"}";

namespace {

const std::string kMsgNoVersions = "Service does not support any API versions";
const std::string kMsgSeveralVersions = "Handling of multiple API versions simultaneously not implemented";
const std::string kAcceptHeader = "Accept";

// Case-sensitive and unanchored: the media type may stand anywhere in a list
// of accepted types, and the first one in the text decides.
const Poco::RegularExpression& mediaTypePattern() {
    static const Poco::RegularExpression kPattern("application/vnd\\.ornal\\.v\\d+\\.\\d+\\.\\d+\\+json", 0, true);
    return kPattern;
}

const Poco::RegularExpression& versionPattern() {
    static const Poco::RegularExpression kPattern("\\d+\\.\\d+\\.\\d+", 0, true);
    return kPattern;
}

// Built before main, so that no request pays for the compilation and no two
// threads race to build them.
const bool kPatternsBuilt = (mediaTypePattern(), versionPattern(), true);

// Major and minor must be equal and the offered patch at least the wanted one: 1.4.2 is met by
// 1.4.5, but not by 1.4.1 or 1.5.0.
bool matches(const VersionCheck::VersionTuple& wanted, const VersionCheck::VersionTuple& offered) {
    return wanted.major == offered.major && wanted.minor == offered.minor && wanted.patch <= offered.patch;
}

template <typename List>
void requireSingleVersion(const List& versions) {
    // Both parseServiceVersion overloads rely on this check before they call front(), which is
    // undefined on an empty list.
    if (versions.empty()) {
        throw Poco::RuntimeException(kMsgNoVersions, 0);
    }
    if (versions.size() > 1) {
        throw Poco::NotImplementedException(kMsgSeveralVersions, 0);
    }
}

template <typename List>
bool acceptedVersionMatchesImpl(const Poco::Net::HTTPServerRequest& request, const List& versions) {
    VersionCheck::VersionTuple wanted;
    if (!VersionCheck::getVersionFromRequest(request, wanted)) {
        return true;
    }
    VersionCheck::VersionTuple offered;
    if (!VersionCheck::parseServiceVersion(versions, offered)) {
        return false;
    }
    return matches(wanted, offered);
}

}  // namespace

bool VersionCheck::parseVersionString(const std::string& text, VersionTuple& out) {
    // Tokens as successive getline calls with '.' give them: empty pieces
    // between dots count, a trailing empty piece does not.
    std::array<std::string, 3> tokens;
    std::size_t count = 0;
    std::istringstream stream(text);
    std::string token;
    while (std::getline(stream, token, '.')) {
        // A fourth piece is refused before it could be written past the array. "1.4" fails below
        // with two pieces; "1..2" has three but fails on the empty one.
        if (count == tokens.size()) {
            return false;
        }
        tokens[count++] = token;
    }
    if (count != tokens.size()) {
        return false;
    }
    unsigned value = 0;
    std::uint32_t* const fields[] = {&out.major, &out.minor, &out.patch};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Fields are written as they are parsed: "1.x.3" sets major and then returns false, so out
        // is valid only after true.
        if (!Poco::NumberParser::tryParseUnsigned(tokens[i], value)) {
            return false;
        }
        *fields[i] = value;
    }
    return true;
}

bool VersionCheck::getVersionFromRequest(const Poco::Net::HTTPServerRequest& request, VersionTuple& out) {
    (void)kPatternsBuilt;
    if (!request.has(kAcceptHeader)) {
        return false;
    }
    const std::string& accept = request.get(kAcceptHeader);
    std::string mediaType;
    // For "text/html, application/vnd.ornal.v1.4.2+json" this yields the second type, and the
    // search below takes 1.4.2 from it. Searching the whole header for digits could pick up those
    // of another type.
    if (mediaTypePattern().extract(accept, mediaType) == 0) {
        return false;
    }
    std::string version;
    if (versionPattern().extract(mediaType, version) == 0) {
        return false;
    }
    return parseVersionString(version, out);
}

bool VersionCheck::parseServiceVersion(const VersionList& versions, VersionTuple& out) {
    requireSingleVersion(versions);
    return parseVersionString(versions.front(), out);
}

bool VersionCheck::parseServiceVersion(const SharedVersionList& versions, VersionTuple& out) {
    requireSingleVersion(versions);
    // The null check must come before the dereference; a null entry gives false, just like text
    // that cannot be parsed.
    return !versions.front().isNull() && parseVersionString(*versions.front(), out);
}

bool VersionCheck::acceptedVersionMatches(const Poco::Net::HTTPServerRequest& request, const VersionList& versions) {
    return acceptedVersionMatchesImpl(request, versions);
}

bool VersionCheck::acceptedVersionMatches(const Poco::Net::HTTPServerRequest& request,
                                          const SharedVersionList& versions) {
    return acceptedVersionMatchesImpl(request, versions);
}

}  // namespace Service
}  // namespace Ornal
