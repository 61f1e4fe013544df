#ifndef ORNAL_SERVICE_VERSIONCHECK_H
#define ORNAL_SERVICE_VERSIONCHECK_H

// Decides whether a request may be served by a service, from the API version
// the client names in its "Accept" header (media type
// application/vnd.ornal.v<major>.<minor>.<patch>+json) and the one version the
// service implements. A request that names no usable version is always served;
// one that names a version is served by a service of the same major and minor
// version whose patch level is at least the requested one.
//
// Stateless: the expressions are compiled once and only read afterwards, so
// every operation may run on any thread.

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Poco {
namespace Net {
class HTTPServerRequest;
}
}  // namespace Poco

namespace Ornal {
namespace Service {

class VersionCheck {
public:
    struct VersionTuple {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t patch = 0;
    };

    using VersionList = std::vector<std::string>;
    using SharedVersionList = std::vector<Poco::SharedPtr<std::string>>;

    // The body of the answer to a request whose version the service refuses
    // (sent as text/plain by the caller).
    static const std::string msgVersionNotImplemented;

    VersionCheck() = delete;

    // True when the text is three unsigned decimal numbers separated by dots
    // (a trailing dot is tolerated); out then holds them. A failed parse may
    // leave out partly written.
    static bool parseVersionString(const std::string& text, VersionTuple& out);

    // True when the request's Accept header names a parsable version.
    static bool getVersionFromRequest(const Poco::Net::HTTPServerRequest& request, VersionTuple& out);

    // Parses the service's only version. Throws Poco::RuntimeException for an
    // empty list and Poco::NotImplementedException for more than one entry.
    static bool parseServiceVersion(const VersionList& versions, VersionTuple& out);
    // The same for shared strings; an unset only entry does not parse.
    static bool parseServiceVersion(const SharedVersionList& versions, VersionTuple& out);

    // True when a service with these versions may serve the request. The
    // list is looked at only when the request names a version, so only then
    // can the exceptions of parseServiceVersion leave here.
    static bool acceptedVersionMatches(const Poco::Net::HTTPServerRequest& request, const VersionList& versions);
    static bool acceptedVersionMatches(const Poco::Net::HTTPServerRequest& request,
                                       const SharedVersionList& versions);
};

}  // namespace Service
}  // namespace Ornal

#endif
