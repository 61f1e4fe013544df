// The API version check from client text. The input is cut at the first NUL
// byte: before it the Accept header values (one per line, each line its own
// header field), after it the service's version text. Nothing may escape but
// the two documented exceptions for lists that do not hold exactly one
// version, and the decision must agree with the rule computed from the parsed
// tuples: no usable requested version is always served, an unparsable
// service version never serves a versioned request, otherwise same major and
// minor and requested patch at most the offered one.

#include "Ornal/Service/VersionCheck.h"
#include "VersionCheckTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::Service::VersionCheck;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// One Accept header field per line.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool sameTuple(const VersionCheck::VersionTuple& a, const VersionCheck::VersionTuple& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

std::string format(const VersionCheck::VersionTuple& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// A parsed version written back in its plain form parses to the same tuple.
void checkRoundTrip(const VersionCheck::VersionTuple& v) {
    VersionCheck::VersionTuple again;
    check(VersionCheck::parseVersionString(format(v), again) && sameTuple(v, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string accept = input.substr(0, cut);
    const std::string service = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    VersionCheck::VersionTuple offered;
    const bool serviceParses = VersionCheck::parseVersionString(service, offered);
    if (serviceParses) {
        checkRoundTrip(offered);
    }

    const ornal_service_test::HeaderOnlyRequest request(headerLines(accept));
    VersionCheck::VersionTuple wanted;
    const bool requestNamesVersion = VersionCheck::getVersionFromRequest(request, wanted);
    if (requestNamesVersion) {
        checkRoundTrip(wanted);
    }

    const bool expected = !requestNamesVersion ||
                          (serviceParses && wanted.major == offered.major && wanted.minor == offered.minor &&
                           wanted.patch <= offered.patch);
    check(VersionCheck::acceptedVersionMatches(request, VersionCheck::VersionList{service}) == expected);
    const VersionCheck::SharedVersionList shared{Poco::SharedPtr<std::string>(new std::string(service))};
    check(VersionCheck::acceptedVersionMatches(request, shared) == expected);
    // An unset shared entry never parses.
    const VersionCheck::SharedVersionList unset{Poco::SharedPtr<std::string>()};
    check(VersionCheck::acceptedVersionMatches(request, unset) == !requestNamesVersion);

    // Lists without exactly one version are refused only when they are looked at.
    try {
        check(VersionCheck::acceptedVersionMatches(request, VersionCheck::VersionList{}));
        check(!requestNamesVersion);
    } catch (const Poco::NotImplementedException&) {
        std::abort();
    } catch (const Poco::RuntimeException&) {
        check(requestNamesVersion);
    }
    try {
        check(VersionCheck::acceptedVersionMatches(request, VersionCheck::VersionList{service, service}));
        check(!requestNamesVersion);
    } catch (const Poco::NotImplementedException&) {
        check(requestNamesVersion);
    }
    return 0;
}
