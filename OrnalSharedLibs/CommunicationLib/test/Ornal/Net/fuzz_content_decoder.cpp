// A coded request body is read through the content decoder: no body may
// crash it or be read beyond the decoded-size cap. The first byte chooses
// the announced coding.
#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* const kCodings[] = {"gzip", "deflate", "identity"};
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/");
    request.set("Content-Encoding", kCodings[data[0] % 3]);
    Poco::Net::HTTPResponse response;
    std::istringstream body(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    Ornal::Net::HTTPEncoderDecoder coder(request, response);
    std::string decoded;
    try {
        std::istream& stream = coder.getInputStream(body);
        char buffer[4096];
        while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0) {
            decoded.append(buffer, static_cast<std::size_t>(stream.gcount()));
        }
    } catch (const Ornal::Net::ContentTooLargeException&) {
    } catch (const Poco::Exception&) {
    } catch (const std::ios_base::failure&) {
    }
    if (decoded.size() > Ornal::Net::HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH) {
        std::abort();
    }
    return 0;
}
