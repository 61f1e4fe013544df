// Two updates from one input (cut at the first NUL byte), compared with the
// element and the list change tests and the first-level compare on every
// level. Exceptions the tests document (list elements that are no objects)
// are Poco exceptions; nothing else may escape, crash or hang.

#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

Ornal::Service::UpdatePtr parse(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var value = parser.parse(text);
        if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
            return Ornal::Service::UpdatePtr();
        }
        Ornal::Service::UpdatePtr update(new Ornal::Command::WebSocketResponseObject);
        update->copy(value.extract<Poco::JSON::Object::Ptr>().get());
        return update;
    } catch (const Poco::Exception&) {
        return Ornal::Service::UpdatePtr();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const Ornal::Service::UpdatePtr a = parse(input.substr(0, cut));
    const Ornal::Service::UpdatePtr b = parse(cut == std::string::npos ? input : input.substr(cut + 1));
    using Ornal::Service::SubscriptionObject;
    try {
        SubscriptionObject::isEqualData(a, b);
        // An update is never a change against itself.
        if (a && !SubscriptionObject::isEqualData(a, a) && (a->getDataAsJsonObject() || a->getDataAsJsonArray())) {
            __builtin_trap();
        }
    } catch (const Poco::Exception&) {
    }
    try {
        SubscriptionObject::isEqualDataList(a, b);
    } catch (const Poco::Exception&) {
    }
    if (a && b) {
        for (unsigned char level = 0; level < 3; ++level) {
            try {
                SubscriptionObject::firstLevelCompare(a->getObject(), b->getObject(), level);
                SubscriptionObject::firstLevelCompare(a->getDataAsJsonArray(), b->getDataAsJsonArray(), level);
            } catch (const Poco::Exception&) {
            }
        }
    }
    return 0;
}
