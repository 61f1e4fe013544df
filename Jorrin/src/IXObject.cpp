#include "tolm/IXObject.h"

#include "tolmutil/JsonFactory.h"

namespace tolm {

void IXObject::parseJson(const std::string& text) {
    auto document = tolmutil::JsonFactory::createJsonParser()->parse(text);
    fillFromJson(document->getObject());
}

IXObject::~IXObject() = default;

std::string idFromUri(const std::string& uri) {
    const auto cut = uri.find_last_of("/\\");
    return cut == std::string::npos ? uri : uri.substr(cut + 1);
}

}  // namespace tolm
