#ifndef TOLMUTIL_POCOJSONPARSER_H
#define TOLMUTIL_POCOJSONPARSER_H

#include "tolmutil/JsonParser.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// The parser over Poco's JSON parser; every parse builds its own.
class TOLMUTIL_EXPORT PocoJsonParser : public JsonParser {
public:
    std::shared_ptr<JsonDocument> parse(const std::string& text) override;
    std::shared_ptr<JsonDocument> parse(std::istream& in) override;
};

}  // namespace tolmutil

#endif
