// Client text through the JSON tools: parsing (any top-level value must
// give true with an object or false, never an exception), the object and
// array tests on what was parsed, and the certificate escape round trip
// (text outside the certificate value never changes), and the UTF-8 repair
// (its result is well-formed, so repairing it again changes nothing).

#include "Ornal/Util/JSONTools.h"
#include "Ornal/Util/StringUtils.h"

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

// Walks what the parser built, through the tests the query engine uses.
void walk(const Poco::Dynamic::Var& value, int depth) {
    if (depth > 64) {
        return;
    }
    const Poco::JSON::Object* object = nullptr;
    const Poco::JSON::Array* array = nullptr;
    const bool isObject = Ornal::Util::JSONTools::testJsonObject(value, &object);
    const bool isArray = Ornal::Util::JSONTools::testJsonArray(value, &array);
    check(!(isObject && isArray));
    if (isObject) {
        check(object == Ornal::Util::JSONTools::extractJsonObject(value));
        for (const auto& member : *object) {
            walk(member.second, depth + 1);
        }
    }
    if (isArray) {
        for (const auto& element : *array) {
            walk(element, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Poco::SharedPtr<Poco::JSON::Object> object;
    if (Ornal::Util::JSONTools::parseJSONString(text, object)) {
        check(!object.isNull());
        walk(Poco::Dynamic::Var(object), 0);
    } else {
        check(object.isNull());
    }

    std::string escaped = text;
    Ornal::Util::JSONTools::escapeMultilinesInCertJson(escaped);
    check(escaped.size() <= text.size());
    std::string restored = escaped;
    Ornal::Util::JSONTools::unescapeMultilinesInCertJson(restored);
    check(restored.size() == escaped.size());
    // Only the certificate value changes: both ends of the text stay.
    const auto word = text.find("certificate");
    if (word == std::string::npos) {
        check(escaped == text && restored == text);
    } else {
        check(escaped.compare(0, word, text, 0, word) == 0);
        check(restored.compare(0, word, text, 0, word) == 0);
    }

    if (size >= 2) {
        std::string replaced = text;
        const std::string search = text.substr(0, 1 + data[0] % 3);
        Ornal::Util::replaceStringInString(replaced, search, text.substr(size / 2, data[1] % 4), data[1],
                                           static_cast<unsigned>(size) - data[0] % 8);
    }
    const std::string valid = Ornal::Util::toValidUtf8(text);
    check(Ornal::Util::toValidUtf8(valid) == valid);
    check(valid.size() <= 3 * text.size());
    return 0;
}
