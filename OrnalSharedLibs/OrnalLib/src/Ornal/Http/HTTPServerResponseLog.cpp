/*
 * Prints the response's header fields as {"name"="value", "name"="value"} for logs, and nothing at
 * all, not even braces, when there are none.
 */
#include "Ornal/Http/HTTPServerResponseLog.h"

std::ostream& operator<<(std::ostream& stream, const Poco::Net::HTTPServerResponse& response) {
    if (response.empty()) {
        return stream;
    }
    stream << "{";
    bool first = true;
    for (const auto& field : response) {
        if (!first) {
            stream << ", ";
        }
        first = false;
        stream << '"' << field.first << "\"=\"" << field.second << '"';
    }
    stream << "}";
    return stream;
}
