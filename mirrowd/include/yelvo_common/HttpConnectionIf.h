#ifndef YELVO_COMMON_HTTPCONNECTIONIF_H
#define YELVO_COMMON_HTTPCONNECTIONIF_H

#include "yelvo_common/HttpProtocol.h"

#include <cstdint>
#include <string>

namespace yelvo_common {

// One HTTP/1.1 exchange over a socket that the connector opens for the
// operation type. Results: 0 a final response was received and parsed into
// the protocol, 1 no connection, 2 the URL did not parse, 3 sending or
// receiving failed.
class HttpConnectionIf {
public:
    virtual ~HttpConnectionIf() = default;
    virtual std::uint8_t Test(const std::string& oid, const std::string& url) = 0;
    virtual std::uint8_t Get(HttpProtocol& protocol, const std::string& oid, const std::string& url) = 0;
    virtual std::uint8_t Post(HttpProtocol& protocol, const std::string& oid, const std::string& url) = 0;
    virtual std::uint8_t Put(HttpProtocol& protocol, const std::string& oid, const std::string& url) = 0;
};

}  // namespace yelvo_common

#endif
