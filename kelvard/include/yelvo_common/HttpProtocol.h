#ifndef YELVO_COMMON_HTTPPROTOCOL_H
#define YELVO_COMMON_HTTPPROTOCOL_H

// The HTTP/1.1 text codec of the backend exchanges: builds GET, POST and PUT
// request texts from options and splits a received response into header,
// status code and body. No input or output of its own, no chunked coding,
// no response header read but the status line. One object serves one
// exchange at a time, on one thread at a time; owners reuse it.

#include <cstdint>
#include <string>

namespace yelvo_common {

enum class HttpOption : std::int8_t {
    kPayloadWithHeader = 1,
    kPath = 2,
    kHost = 3,
    kConnection = 4,
    kContentType = 5,
    kContentLength = 6,
    kAuthorization = 7,
    kAccept = 8,
    kPayload = 9,
    kHeaderOnlyResponse = 10,
};

class HttpProtocol {
public:
    // ParseResponse's status for a text without the end of the header block,
    // or with a status line that holds no number.
    static constexpr std::uint16_t kMalformedResponse = 0xFFF;
    // ParseResponse's status for a number that is no known status code.
    static constexpr std::uint16_t kUnknownStatus = 255;
    // The content-length option that stands for the payload's byte count.
    static constexpr const char* kActualLength = "__actual__";

    HttpProtocol();

    void SetDefaultValues();
    void SetOption(HttpOption option);
    void SetOption(HttpOption option, std::string value);

    // Each builds and stores the request text and returns it. Path, host and
    // authorization go into the request line and headers as they are, so a
    // value that could end a line or split a field (CR, LF, NUL, any control
    // character; blanks in path and host; blanks in the authorization other
    // than the one after its scheme) is refused: the build logs an error and
    // stores and returns an empty request text and header, which the caller
    // takes as a URL or token failure.
    const std::string& GET();
    const std::string& POST();
    const std::string& PUT();

    const std::string& RequestHeader() const;
    const std::string& RequestPayload() const;

    void ParseResponse(const std::string& response);
    std::uint16_t ResponseStatusCode() const;
    const std::string& ResponseHeader() const;
    const std::string& ResponsePayload() const;

private:
    struct IntData {
        std::uint32_t requestFlags = 0;
        std::string path;
        std::string payload;
        std::string host;
        std::string connection;
        std::string contentType;
        std::string authorization;
        std::string contentLength;
        std::string accept;
        std::uint32_t responseFlags = 0;
    };

    enum class Method { kGet, kPost, kPut };
    const std::string& Build(Method method);
    bool OptionsFitInRequest() const;

    IntData mData;
    std::string mRequest;
    std::string mRequestHeader;
    std::string mResponseHeader;
    std::uint16_t mResponseStatusCode;
    std::string mResponsePayload;
};

}  // namespace yelvo_common

#endif
