#ifndef YELVO_COMMON_HTTPCONNECTION_H
#define YELVO_COMMON_HTTPCONNECTION_H

#include "yelvo_common/HttpConnectionIf.h"
#include "yelvo_common/ParsedUrl.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane {
class Corvane;
}

namespace yelvo_common {

// Carries one exchange per operation on the calling thread: parses the URL
// (authority only; ports 1 to 65535), has the connector open a socket for
// the oid, writes the whole request, and reads the response until the
// server closes, stops for the silence time, or has sent its
// Content-Length. A response counts only when it is complete: one that the
// server cut short, that ends in silence without a length, that outgrows
// the size limit or the overall deadline, or whose read fails, fails the
// exchange (3). Also gives up when the program's stop deadline passes.
// Holds no socket between operations; one thread at a time.
class HttpConnection : public HttpConnectionIf {
public:
    struct Limits {
        std::size_t readSize = 1500;
        std::chrono::milliseconds firstWait{20000};
        std::chrono::milliseconds nextWait{10000};
        // A DLC response is a few kilobytes; nothing legitimate comes near.
        std::size_t maxResponseBytes = 1024 * 1024;
        // From the first byte sent to the last byte read.
        std::chrono::milliseconds exchangeDeadline{60000};
    };

    explicit HttpConnection(std::shared_ptr<corvane::Corvane> corvane);
    HttpConnection(std::shared_ptr<corvane::Corvane> corvane, Limits limits);
    ~HttpConnection() override = default;

    std::uint8_t UrlParser(const std::string& url, ParsedUrl& parsed);
    static ParsedUrl UrlParser(std::string url);

    std::uint8_t Test(const std::string& oid, const std::string& url) override;
    std::uint8_t Get(HttpProtocol& protocol, const std::string& oid, const std::string& url) override;
    std::uint8_t Post(HttpProtocol& protocol, const std::string& oid, const std::string& url) override;
    std::uint8_t Put(HttpProtocol& protocol, const std::string& oid, const std::string& url) override;

protected:
    // A connected socket for the oid from the connector; -1 when none.
    virtual int OpenConnection(const std::string& oid, const std::string& host, std::uint16_t port);

private:
    enum class Method { kGet, kPost, kPut };
    std::uint8_t Exchange(Method method, HttpProtocol& protocol, const std::string& oid, const std::string& url);
    bool Send(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline);
    int Poll(std::chrono::milliseconds wait, int fd, short events = 0x001);
    // Interim (1xx) responses are skipped unless keepInterim.
    std::uint8_t ReceiveResponse(int fd, std::string& text, std::chrono::steady_clock::time_point deadline,
                                 bool keepInterim);
    std::uint8_t ReceiveParsed(int fd, HttpProtocol& protocol, std::chrono::steady_clock::time_point deadline,
                               bool keepInterim);
    void CloseConnection(int fd);

    std::shared_ptr<corvane::Corvane> mCorvane;
    std::string mDefaultHost;
    std::uint16_t mDefaultPort = 0;
    Limits mLimits;
};

// Whether a received text holds a whole response: a header block, and the
// body its Content-Length announces (without one, only a closed connection
// ends a response). Also used on what remains after an interim response.
bool ResponseComplete(const std::string& text, bool closed);

}  // namespace yelvo_common

#endif
