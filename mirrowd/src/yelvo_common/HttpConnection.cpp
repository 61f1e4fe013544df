/*
 * Sends one HTTP request per connection over a socket obtained from Corvane and reads the answer.
 * Get, Post and Put all run through Exchange, which parses the URL, builds the request, connects,
 * sends, receives and closes. ReceiveResponse collects bytes until ResponseComplete accepts them,
 * and ReceiveParsed hands the text to the caller's HttpProtocol object. Results are 0 for success,
 * 1 for no connection, 2 for an unusable URL or request and 3 for a failure while sending or
 * receiving. Waits for the socket are cut into slices so that the program's stop deadline is
 * noticed.
 */
#include "yelvo_common/HttpConnection.h"

#include "corvane/Corvane.h"
#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/StopDeadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace yelvo_common {

using lumo_logging::LUMOLogging;
using Clock = std::chrono::steady_clock;

namespace {

// Shorter than any wait, so that a stop asked for meanwhile is seen soon.
constexpr std::chrono::milliseconds kSlice{200};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The status code of a response that begins the text, 0 when none.
int StatusOf(const std::string& text) {
    // Traced on "HTTP/1.1 200 OK": the blank is at 8, so at least 12 characters are needed and the
    // code is the three from position 9.
    if (text.compare(0, 5, "HTTP/") != 0) {
        return 0;
    }
    const auto blank = text.find(' ');
    if (blank == std::string::npos || blank + 4 > text.size()) {
        return 0;
    }
    const std::string code = text.substr(blank + 1, 3);
    // Three plain digits are the precondition for stoi below, which would throw on other text.
    if (code.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoi(code);
}

// An interim (1xx) response at the front of the text, complete.
bool StartsWithInterim(const std::string& text, std::size_t& end) {
    const int status = StatusOf(text);
    // The end is the position of the blank line, so the interim response itself is four characters
    // longer. It is usable only when the result is true.
    end = text.find("\r\n\r\n");
    return status >= 100 && status < 200 && end != std::string::npos;
}

Clock::time_point Earliest(Clock::time_point a, Clock::time_point b) {
    return a < b ? a : b;
}

}  // namespace

// Decides from the text so far whether a response is whole: the header must have ended, then the
// status, the stated length or the server's close settles the body. A close does not excuse a body
// shorter than its stated length.
bool ResponseComplete(const std::string& text, bool closed) {
    const auto headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return false;
    }
    const int status = StatusOf(text);
    // These statuses have no body, so the end of the header is the end of the response, whatever a
    // length field says.
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        return true;
    }
    // Two characters of the blank line are kept so that the last header line also ends in CRLF,
    // which the search for the value's end relies on.
    const std::string header = Lower(text.substr(0, headerEnd + 2));
    const auto at = header.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        // 17 is the length of the searched text with its CRLF. With "HTTP/1.1 200 OK" followed by
        // "Content-Length: 5", the match is at 15, the value starts at 32 and its CRLF is at 34,
        // which leaves " 5" and, after trimming, "5".
        std::string value = header.substr(at + 17, header.find("\r\n", at + 2) - at - 17);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // Up to 18 digits fit into 64 bits, so stoull cannot overflow. A longer or non-numeric
        // value is treated as no length at all.
        if (!value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos) {
            // The text holds at least the header and its blank line, so the subtraction cannot
            // wrap below zero. Surplus bytes after the body do not keep the response open.
            return text.size() - headerEnd - 4 >= std::stoull(value);
        }
    }
    // Without a usable length only the server's close ends the body.
    return closed;
}

HttpConnection::HttpConnection(std::shared_ptr<corvane::Corvane> corvane)
    : HttpConnection(std::move(corvane), Limits()) {}

HttpConnection::HttpConnection(std::shared_ptr<corvane::Corvane> corvane, Limits limits)
    : mCorvane(std::move(corvane)), mLimits(limits) {}

// Splits the URL into scheme, authority and path, and fills the result only when every part is
// usable; on failure it returns 2 and leaves the caller's fields alone.
std::uint8_t HttpConnection::UrlParser(const std::string& url, ParsedUrl& parsed) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        LUMOLogging::LogError("URL parsing failed! URL prefix not found!");
        return 2;
    }
    const std::string scheme = url.substr(0, schemeEnd + 3);
    const std::string rest = url.substr(schemeEnd + 3);
    // Host and port come from the authority alone: a ':' in the path or
    // query is no port separator.
    const auto authorityEnd = rest.find_first_of("/?#");
    // For "host:8443/a:b" the authority is "host:8443" and the path "/a:b".
    const std::string authority = rest.substr(0, authorityEnd);
    std::string path = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    // A query directly after the host, as in "host?x=1", becomes "/?x=1", because a request path
    // has to begin with a slash.
    if (path[0] != '/') {
        path.insert(0, "/");
    }
    const auto bracket = authority.rfind(']');
    // Searching from the closing bracket skips the colons inside an IPv6 literal: in "[::1]:8080"
    // the bracket is at 4 and the port's colon at 5. The host keeps its brackets.
    const auto colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    const std::string host = authority.substr(0, colon);
    if (host.empty()) {
        LUMOLogging::LogError("URL parsing failed! Domain not found!");
        return 2;
    }
    std::uint16_t port = 0;
    if (colon != std::string::npos) {
        const std::string portText = authority.substr(colon + 1);
        const bool digits = !portText.empty() && portText.size() <= 5 &&
                            portText.find_first_not_of("0123456789") == std::string::npos;
        // Five digits at most keep stoul in range, and 0 stands for unusable text, so the range
        // check below refuses an empty port, "abc", "0" and "70000" alike.
        const unsigned long value = digits ? std::stoul(portText) : 0;
        if (value < 1 || value > 65535) {
            LUMOLogging::LogError("URL parsing failed! Not able to parse port number: " + portText);
            return 2;
        }
        port = static_cast<std::uint16_t>(value);
    } else if (scheme.find("http://") != std::string::npos) {
        port = 80;
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTP port used: 80");
    } else if (scheme.find("https://") != std::string::npos) {
        port = 443;
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTPS port used: 443");
    } else {
        LUMOLogging::LogError("URL parsing failed! Port number not found!");
        return 2;
    }
    parsed.scheme = scheme;
    parsed.host = host;
    parsed.port = port;
    parsed.path = path;
    return 0;
}

ParsedUrl HttpConnection::UrlParser(std::string url) {
    // Parsing uses no connection, so a parser without a Corvane is enough. A failure shows only as
    // a default-constructed result.
    HttpConnection parser(nullptr);
    ParsedUrl parsed;
    if (parser.UrlParser(url, parsed) != 0) {
        return ParsedUrl();
    }
    return parsed;
}

// Returns a descriptor that the caller owns and must pass to CloseConnection, or -1 with nothing
// left to close.
int HttpConnection::OpenConnection(const std::string& oid, const std::string& host, std::uint16_t port) {
    if (!mCorvane) {
        return -1;
    }
    const corvane::SocketResult result = mCorvane->SocketConnect(oid, host, port);
    if (result.status != 0) {
        LUMOLogging::LogError("HttpConnection: Connection not established. Status: " + std::to_string(result.status));
        // A failed connect can still carry an open descriptor, which would leak if it were not
        // closed here.
        if (result.fd >= 0) {
            ::close(result.fd);
        }
        return -1;
    }
    return result.fd;
}

bool HttpConnection::Send(int fd, const std::string& text, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // One call may take only part of the text, so the loop goes on from the count already
        // sent. MSG_NOSIGNAL turns a connection closed by the peer into an error result; without
        // it SIGPIPE would by default end the process.
        const ssize_t written = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full socket buffer is waited out one slice at a time. A slice that ends without
            // room is no failure: the loop tries again until the earlier of the two deadlines.
            if (Clock::now() >= Earliest(deadline, mirrowd::StopDeadline::Get()) || Poll(kSlice, fd, POLLOUT) < 0) {
                LUMOLogging::LogError("HttpConnection: Send failed: no progress before the deadline");
                return false;
            }
            continue;
        }
        LUMOLogging::LogError(std::string("HttpConnection: Send failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Returns poll's own result: positive when the socket has something to report, 0 when the time ran
// out, negative on error. An interrupted wait starts again with its full length.
int HttpConnection::Poll(std::chrono::milliseconds wait, int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready;
    }
}

std::uint8_t HttpConnection::ReceiveResponse(int fd, std::string& text, Clock::time_point deadline,
                                             bool keepInterim) {
    std::string received;
    bool closed = false;
    bool first = true;
    std::vector<char> buffer(mLimits.readSize);
    for (;;) {
        std::size_t interimEnd = 0;
        // Interim responses have to go before the completeness test, which would take their bare
        // header for the whole answer. The loop handles several that arrived together; with
        // keepInterim they stay, so that the caller sees them.
        while (StartsWithInterim(received, interimEnd) && !keepInterim) {
            received.erase(0, interimEnd + 4);
        }
        // Tested before the close is treated as an error, since for a body without a usable length
        // the close is what completes it.
        if (ResponseComplete(received, closed)) {
            break;
        }
        if (closed) {
            LUMOLogging::LogError(received.empty() ? "HttpConnection: Connection closed without a response"
                                                   : "HttpConnection: Response incomplete, connection closed");
            return 3;
        }
        // Wait for data in slices, up to the silence time, the exchange's
        // deadline or the program's stop deadline.
        const auto silenceEnd = Clock::now() + (first ? mLimits.firstWait : mLimits.nextWait);
        int ready = 0;
        for (;;) {
            // Read anew for each slice, because the stop deadline can be set while this loop is
            // waiting.
            const auto limit = Earliest(deadline, mirrowd::StopDeadline::Get());
            const auto now = Clock::now();
            if (now >= limit) {
                LUMOLogging::LogError("HttpConnection: Response deadline passed");
                return 3;
            }
            // Leaves with ready still 0, which is reported below as silence, unlike a passed
            // deadline.
            if (now >= silenceEnd) {
                break;
            }
            // The shortest of the three wins: with 120 ms of silence time left and seconds to the
            // limit, the wait is 120 ms and not 200.
            const auto slice = std::min({kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(silenceEnd - now),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(limit - now)});
            // A remainder under one millisecond is cut to 0 by the casts, and poll would then
            // return at once and spin; the floor of 1 ms prevents that.
            ready = Poll(std::max(slice, std::chrono::milliseconds(1)), fd);
            if (ready != 0) {
                break;
            }
        }
        if (ready < 0) {
            LUMOLogging::LogError(first ? "HttpConnection: Receive Timeout!" : "HttpConnection: Receive Timeout!!");
            return 3;
        }
        if (ready == 0) {
            // Silence is no end of a response: a whole one has ended above.
            LUMOLogging::LogError(received.empty() ? "HttpConnection: No response received"
                                                   : "HttpConnection: Response incomplete after silence");
            return 3;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            LUMOLogging::LogError(std::string("HttpConnection: Read failed: ") + std::strerror(errno));
            return 3;
        }
        if (count == 0) {
            LUMOLogging::LogInfo("HttpConnection: Reception ended");
            // The end of the stream is only noted. The next round decides whether the bytes so far
            // form a whole response or a broken one.
            closed = true;
            continue;
        }
        // From here on each pause is measured by nextWait, while firstWait covers the time until
        // the server begins to answer.
        first = false;
        LUMOLogging::LogInfo("HttpConnection: Read " + std::to_string(count) + " bytes from socket");
        received.append(buffer.data(), static_cast<std::size_t>(count));
        // Checked after each append, so the text can exceed the limit by at most one read before
        // it is refused.
        if (received.size() > mLimits.maxResponseBytes) {
            LUMOLogging::LogError("HttpConnection: Response larger than " + std::to_string(mLimits.maxResponseBytes) +
                                  " bytes refused");
            return 3;
        }
    }
    LUMOLogging::LogInfo("HttpConnection: Total received " + std::to_string(received.size()) + " bytes from socket");
    text = std::move(received);
    return 0;
}

std::uint8_t HttpConnection::ReceiveParsed(int fd, HttpProtocol& protocol, Clock::time_point deadline,
                                           bool keepInterim) {
    std::string response;
    // On failure the protocol object is not given the partial text, and the code is passed on as
    // it is.
    const std::uint8_t result = ReceiveResponse(fd, response, deadline, keepInterim);
    if (result != 0) {
        return result;
    }
    protocol.ParseResponse(response);
    LUMOLogging::LogDebug("HttpConnection: Received Response\n-----\n" + protocol.ResponseHeader() + "\n-----\n\n");
    LUMOLogging::LogDebug("HttpConnection: Received payload " + std::to_string(protocol.ResponsePayload().size()) +
                          " bytes\n\n");
    return 0;
}

void HttpConnection::CloseConnection(int fd) {
    ::close(fd);
}

// Tries only whether a connection can be made; no request is sent. An empty URL means the default
// host and port.
std::uint8_t HttpConnection::Test(const std::string& oid, const std::string& url) {
    std::string host = mDefaultHost;
    std::uint16_t port = mDefaultPort;
    if (!url.empty()) {
        ParsedUrl parsed;
        if (UrlParser(url, parsed) != 0) {
            return 2;
        }
        host = parsed.host;
        port = parsed.port;
    }
    LUMOLogging::LogInfo("HttpConnection: Connecting to " + host + ":" + std::to_string(port) + "\n\n");
    const int fd = OpenConnection(oid, host, port);
    if (fd < 0) {
        LUMOLogging::LogError("HttpConnection: Connection failed!");
        return 1;
    }
    LUMOLogging::LogInfo("HttpConnection: Connection succeeded!");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    CloseConnection(fd);
    return 0;
}

std::uint8_t HttpConnection::Get(HttpProtocol& protocol, const std::string& oid, const std::string& url) {
    return Exchange(Method::kGet, protocol, oid, url);
}

std::uint8_t HttpConnection::Post(HttpProtocol& protocol, const std::string& oid, const std::string& url) {
    return Exchange(Method::kPost, protocol, oid, url);
}

std::uint8_t HttpConnection::Put(HttpProtocol& protocol, const std::string& oid, const std::string& url) {
    return Exchange(Method::kPut, protocol, oid, url);
}

// Runs a whole request and answer for the three methods. The protocol object carries the request
// in and the parsed answer out.
std::uint8_t HttpConnection::Exchange(Method method, HttpProtocol& protocol, const std::string& oid,
                                      const std::string& url) {
    std::string host = mDefaultHost;
    std::uint16_t port = mDefaultPort;
    if (!url.empty()) {
        ParsedUrl parsed;
        if (UrlParser(url, parsed) != 0) {
            return 2;
        }
        // Path and host are set only from a given URL; with an empty one the protocol object keeps
        // the options it already has.
        protocol.SetOption(HttpOption::kPath, parsed.path);
        protocol.SetOption(HttpOption::kHost, parsed.host);
        host = parsed.host;
        port = parsed.port;
    }
    // Built before connecting: a request that the codec refuses (a control
    // character or blank from the URL or token) is never sent.
    const std::string request =
        method == Method::kGet ? protocol.GET() : method == Method::kPost ? protocol.POST() : protocol.PUT();
    if (request.empty()) {
        LUMOLogging::LogError("HttpConnection: Request not built, URL or token unusable");
        return 2;
    }
    LUMOLogging::LogInfo("HttpConnection: Connecting to " + host + ":" + std::to_string(port) + "\n\n");
    const int fd = OpenConnection(oid, host, port);
    if (fd < 0) {
        LUMOLogging::LogError("HttpConnection: Connection failed!");
        return 1;
    }
    LUMOLogging::LogInfo("HttpConnection: Connection established to " + host + ":" + std::to_string(port));
    // Started after the connect, so connecting does not use up the time. The one deadline spans
    // all sends and receives, for a PUT both answers together.
    const auto deadline = Clock::now() + mLimits.exchangeDeadline;
    std::uint8_t result = Send(fd, request, deadline) ? 0 : 3;
    if (result == 0 && method == Method::kPut) {
        // The header went alone; the body follows a 100 (Continue). Any
        // other first answer is the final one.
        result = ReceiveParsed(fd, protocol, deadline, true);
        if (result == 0 && protocol.ResponseStatusCode() == 100) {
            if (!Send(fd, protocol.RequestPayload(), deadline)) {
                result = 3;
            } else {
                LUMOLogging::LogDebug("HttpConnection: Sent payload " + std::to_string(protocol.RequestPayload().size()) +
                                      " bytes\n\n");
                // Interim answers are now dropped, so a further 100 cannot be mistaken for the
                // final result.
                result = ReceiveParsed(fd, protocol, deadline, false);
            }
        }
    } else if (result == 0) {
        result = ReceiveParsed(fd, protocol, deadline, false);
    }
    // Every path after a successful connect comes through here, so the descriptor is closed
    // exactly once, also after a failed send or receive.
    CloseConnection(fd);
    return result;
}

}  // namespace yelvo_common
