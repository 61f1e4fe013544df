#ifndef TOLMUTIL_JSONPARSER_H
#define TOLMUTIL_JSONPARSER_H

#include <istream>
#include <memory>
#include <string>

#include "tolmutil/JsonDocument.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Parses exactly one JSON value, white space around it allowed; anything
// else (two values in a row, empty input, ...) throws JsonException
// "Poco Json parser error". Concurrent parses do not interfere.
class TOLMUTIL_EXPORT JsonParser {
public:
    virtual ~JsonParser();

    virtual std::shared_ptr<JsonDocument> parse(const std::string& text) = 0;
    // Reads the stream to its end.
    virtual std::shared_ptr<JsonDocument> parse(std::istream& in) = 0;
};

}  // namespace tolmutil

#endif
