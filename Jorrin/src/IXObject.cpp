/*
 * Fills objects from JSON text and takes ids out of URIs.
 */
#include "tolm/IXObject.h"

#include "tolmutil/JsonFactory.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace tolm {

void IXObject::parseJson(const std::string& text) {
    auto document = tolmutil::JsonFactory::createJsonParser()->parse(text);
    fillFromJson(document->getObject());
}

IXObject::~IXObject() = default;

// "/a/b%20c" gives "b c". Without a separator the whole text counts; after a trailing one the id
// is empty.
std::string idFromUri(const std::string& uri) {
    const auto cut = uri.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? uri : uri.substr(cut + 1);
    std::string id;
    try {
        Poco::URI::decode(last, id);
    } catch (const Poco::SyntaxException&) {
        // A malformed escape leaves the id undecoded.
        return last;
    }
    return id;
}

}  // namespace tolm
