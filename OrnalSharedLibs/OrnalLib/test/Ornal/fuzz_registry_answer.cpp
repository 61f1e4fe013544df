// Registry answers as the registry client reads them: the service list body
// (never an exception; every description taken from it renders to JSON that
// reads back, and reads back unchanged from then on) and a Location value (a UUID found is
// one, a value that is no URI raises only Poco::SyntaxException).

#include "Ornal/ServiceRegistryConnection.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string compact(const Poco::JSON::Object::Ptr& json) {
    std::ostringstream out;
    json->stringify(out, 0);
    return out.str();
}

void readList(const std::string& text) {
    std::vector<Ornal::MicroServiceInfo> out;
    std::istringstream body(text);
    (void)Ornal::extractMicroServiceInfosFromResponse(out, body);
    for (const Ornal::MicroServiceInfo& info : out) {
        // Required members are there; the JSON form reads back unchanged.
        (void)info.getName();
        (void)info.getPort();
        (void)info.getVersions();
        // Empty "privileges" and "serviceCategories" are left out when read
        // back, so the form is stable from the second reading on.
        const std::unique_ptr<Ornal::MicroServiceInfo> again(Ornal::MicroServiceInfo::FromJson(info.toJSON(0)));
        check(again != nullptr);
        const std::string rendered = compact(again->toJSON(0));
        const std::unique_ptr<Ornal::MicroServiceInfo> third(Ornal::MicroServiceInfo::FromJson(again->toJSON(0)));
        check(third != nullptr);
        check(compact(third->toJSON(0)) == rendered);
    }
}

void readLocation(const std::string& text) {
    Poco::UUID id;
    try {
        if (Ornal::ServiceRegistryConnection::uuidFromLocation(text, id)) {
            check(Poco::UUID(id.toString()) == id);
        }
    } catch (const Poco::SyntaxException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The error lines are part of the path; where they go is not.
        Poco::Logger::root().setChannel(new Poco::NullChannel);
        Logging::Log::Logger().setLevel(Poco::Message::PRIO_TRACE);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    readList(text);
    readLocation(text);
    return 0;
}
