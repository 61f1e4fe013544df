#ifndef TOLMUTIL_TEST_JSONTESTSUPPORT_H
#define TOLMUTIL_TEST_JSONTESTSUPPORT_H

// Pieces the JSON tests and the fuzz target share. Header-only: a fuzz target
// is built from its one source file.

#include <Poco/JSON/Stringifier.h>

#include <memory>
#include <sstream>
#include <string>

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/PocoJsonDocument.h"

namespace json_test_support {

// The compact text of a document's root, also for a lone scalar, which the
// interfaces cannot write.
inline std::string stringifyRoot(const tolmutil::JsonDocument& document)
{
    std::ostringstream out;
    if (document.isObject()) {
        document.getObject()->stringify(out);
    } else if (document.isArray()) {
        document.getArray()->stringify(out);
    } else {
        const auto& poco = dynamic_cast<const tolmutil::PocoJsonDocument&>(document);
        Poco::JSON::Stringifier::stringify(poco.getRoot(), out, 0, -1);
    }
    return out.str();
}

// The root's text, or nothing when the parser refuses the input.
inline bool parseAndStringify(const std::string& text, std::string& result)
{
    std::shared_ptr<tolmutil::JsonDocument> document;
    try {
        document = tolmutil::JsonFactory::createJsonParser()->parse(text);
    } catch (const tolmutil::JsonException&) {
        return false;
    }
    result = stringifyRoot(*document);
    return true;
}

}  // namespace json_test_support

#endif
