#ifndef ORNAL_HTTP_HTTPSERVERRESPONSELOG_H
#define ORNAL_HTTP_HTTPSERVERRESPONSELOG_H

// The header fields of a server response on one line, for trace logs:
// {"name"="value", "name"="value"}; nothing at all without header fields.
// Declared in the global namespace: call it as ::operator<<(stream,
// response) from inside a namespace that has operators of its own.

#include <Poco/Net/HTTPServerResponse.h>

#include <ostream>

std::ostream& operator<<(std::ostream& stream, const Poco::Net::HTTPServerResponse& response);

#endif
