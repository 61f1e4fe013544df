/*
 * Builds the HTTP/1.1 POST requests for the backend as text, splits a URL into host, port and
 * path, and cuts a received answer into status code and payload. The three builders take the same
 * path: the parts are checked, the common head is written, the content type is added, and length
 * and body come last. A refused part gives an empty string, which the request state machine treats
 * as a failed start. Nothing is kept between calls.
 */
#include "gorlan/BackendHttp.h"

#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LogEscape.h"

#include <sstream>
#include <stdexcept>

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {

// A blank is refused as well as CR and LF: in the path it would end the request target early, and
// a line end would begin a header line of its own. Reading the bytes as unsigned keeps those from
// 0x80 up from turning negative and failing the 0x20 test. An empty text passes.
bool IsHeaderSafe(const std::string& text) {
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// "Connection: close" makes the end of the connection the end of the answer, which is the signal
// the request state machine waits for. The stream is returned after a complete line, so a builder
// can append further headers.
std::ostringstream CreateHttpRequestHead(const std::string& path, const std::string& host, const std::string& token) {
    std::ostringstream stream;
    stream << "POST " << path << " HTTP/1.1\r\n";
    stream << "Host: " << host << "\r\n";
    stream << "Connection: close\r\n";
    if (!token.empty()) {
        stream << "Authorization: Bearer " << token << "\r\n";
    }
    return stream;
}

// The empty line closes the header block, so this has to be the last step. The length counts
// bytes, and the body follows unchanged, binary content included.
std::string FinishHttpRequest(std::ostringstream& stream, const std::string& body) {
    stream << "Content-Length:" << body.size() << "\r\n\r\n" << body;
    return stream.str();
}

// An empty token is allowed and merely leaves out the Authorization line. The log entry names no
// value, which keeps the token out of the log.
bool RefusedParts(const std::string& path, const std::string& host, const std::string& token) {
    if (path.empty() || host.empty() || !IsHeaderSafe(path) || !IsHeaderSafe(host) || !IsHeaderSafe(token)) {
        LUMOLogging::LogError("HTTP request refused: blank or control character in path, host or token");
        return true;
    }
    return false;
}

// Being accepted does not mean success: 404 and 503 pass, while 300, 306 and 418 do not. Callers
// still have to look at statusCode.
bool IsAcceptedStatus(int code) {
    return code == 100 || code == 101 || (code >= 200 && code <= 206) || (code >= 301 && code <= 305) ||
           code == 307 || (code >= 400 && code <= 417) || (code >= 500 && code <= 505);
}

}  // namespace

bool GetUrlData(const std::string& url, UrlData& data) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        LUMOLogging::LogError("URL parsing failed! Protocol not found!");
        data.valid = false;
        return false;
    }
    const std::string rest = url.substr(scheme + 3);
    const auto colon = rest.find(':');
    // A remainder that starts with "/" has no host either.
    if (rest.empty() || colon == 0 || rest[0] == '/') {
        LUMOLogging::LogError("URL parsing failed! Domain not found!");
        data.valid = false;
        return false;
    }
    const auto slash = rest.find('/');
    data.host = colon != std::string::npos ? rest.substr(0, colon) : rest.substr(0, slash);
    data.path = slash != std::string::npos ? rest.substr(slash) : "/";
    if (colon != std::string::npos) {
        const auto end = (slash != std::string::npos && slash > colon) ? slash : rest.size();
        const std::string portText = rest.substr(colon + 1, end - colon - 1);
        int port = 0;
        try {
            port = std::stoi(portText);
        } catch (const std::exception& e) {
            LUMOLogging::LogError("URL parsing failed! Not able to parse port number: '" + portText + "'");
            LUMOLogging::LogError(std::string("GetUrlData") + ": exception:" + e.what());
            data.valid = false;
            return false;
        }
        // Checked before the cast to 16 bits, which would turn 70000 into 4464.
        if (port < 1 || port > 65535) {
            LUMOLogging::LogError("Invalid port number: '" + std::to_string(port) + "'");
            data.valid = false;
            return false;
        }
        data.port = static_cast<std::uint16_t>(port);
        data.valid = true;
        return true;
    }
    // The scheme matters only here; with an explicit port, any scheme is accepted.
    const std::string schemePart = url.substr(0, scheme + 3);
    if (schemePart.find("http://") != std::string::npos) {
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTP port used: 80");
        data.port = 80;
    } else if (schemePart.find("https://") != std::string::npos) {
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTPS port used: 443");
        data.port = 443;
    } else {
        LUMOLogging::LogError("URL parsing failed! Missing port number and invalid protocol!");
        data.valid = false;
        return false;
    }
    data.valid = true;
    return true;
}

std::string CreateContainerHttpRequest(std::string path, std::string host, std::string token, std::string body) {
    if (RefusedParts(path, host, token)) {
        return std::string();
    }
    auto stream = CreateHttpRequestHead(path, host, token);
    stream << "Content-Type: application/Pyrm_CO_TruststoreUpdateRequestTSC_v1+proto\r\n";
    stream << "Accept: application/Pyrm_CT_TruststoreUpdateResponseTSC_v1+proto\r\n";
    return FinishHttpRequest(stream, body);
}

std::string CreateStatusHttpRequest(std::string path, std::string host, std::string token, std::string body) {
    if (RefusedParts(path, host, token)) {
        return std::string();
    }
    auto stream = CreateHttpRequestHead(path, host, token);
    stream << "Content-Type: application/Pyrm_CO_TruststoreUpdateReportTSCStatus_v1+proto\r\n";
    return FinishHttpRequest(stream, body);
}

std::string CreateOcspHttpRequest(std::string path, std::string host, std::string body) {
    if (RefusedParts(path, host, "")) {
        return std::string();
    }
    auto stream = CreateHttpRequestHead(path, host, "");
    stream << "Content-Type: application/ocsp-request\r\n";
    return FinishHttpRequest(stream, body);
}

std::pair<bool, HttpResponse> ParseHttpResponse(std::string response) {
    const std::string name = "ParseHttpResponse";
    const auto end = response.find("\r\n\r\n");
    const std::string header = end == std::string::npos ? std::string() : response.substr(0, end);
    const auto fail = []() { return std::make_pair(false, HttpResponse()); };
    if (header.empty()) {
        LUMOLogging::LogInfo(name + ": Failed to parse HTTP header from response, empty header");
        return fail();
    }
    if (header.compare(0, 4, "HTTP") != 0) {
        LUMOLogging::LogInfo(name + ": Failed to parse HTTP header from response, invalid header: '" +
                             lumo_logging::EscapeForLog(header) + "'");
        return fail();
    }
    const auto blank = header.find(' ');
    // Takes the three characters after the first blank. Without a blank these are "HTT", which
    // stoi rejects.
    const std::string codeText = header.substr(blank == std::string::npos ? 0 : blank + 1, 3);
    int code = 0;
    try {
        code = std::stoi(codeText);
    } catch (const std::exception& e) {
        LUMOLogging::LogInfo(name + ": Failed to parse HTTP status: " + e.what());
        return fail();
    }
    if (!IsAcceptedStatus(code)) {
        LUMOLogging::LogInfo(name + ": Unexpected HTTP status: " + std::to_string(code));
        return fail();
    }
    HttpResponse parsed;
    parsed.statusCode = static_cast<std::uint16_t>(code);
    // Cut in place: the answer may be as large as the exchange's limit,
    // and a copy would double what this process holds.
    response.erase(0, end + 4);
    parsed.payload = std::move(response);
    return std::make_pair(true, std::move(parsed));
}

}  // namespace gorlan
