/*
 * Splits a URL into host, path and port. The authority is cut off first, then the host is taken
 * from it, and the port comes from the text after the host or, failing that, from the scheme. Each
 * refusal is logged and returns false, but path and host may have been written by then, so the
 * result counts only after true.
 */
#include "kelvard/UrlData.h"

#include "lumo_logging/LUMOLogging.h"

#include <exception>
#include <stdexcept>

namespace kelvard {

using lumo_logging::LUMOLogging;

namespace {

// Blanks and control characters could end the request line or a header
// field, or split them.
bool FitsInRequest(const std::string& text) {
    // Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would compare as -61 and
    // be refused as a control character.
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool GetUrlData(const std::string& url, UrlData& urlData) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        LUMOLogging::LogError("URL parsing failed! Protocol not found!");
        return false;
    }
    if (!FitsInRequest(url)) {
        LUMOLogging::LogError("URL parsing failed! Blank or control character in the URL!");
        return false;
    }
    const std::string rest = url.substr(schemeEnd + 3);
    // The authority ends at the first "/"; a ":" in the path is no port.
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    urlData.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host;
    std::size_t portSeparator = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        // An IPv6 literal: the host is what the brackets enclose.
        const std::size_t close = authority.find(']');
        // After the closing bracket only the end or a port may follow. For "[::1]:8443" the
        // bracket is at 4 and the colon at 5, which gives host "::1" and port text "8443".
        if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
            LUMOLogging::LogError("URL parsing failed! Domain not found!");
            return false;
        }
        host = authority.substr(1, close - 1);
        portSeparator = close + 1 < authority.size() ? close + 1 : std::string::npos;
    } else {
        portSeparator = authority.find(':');
        // With no colon the separator is npos, and substr then takes the whole authority as host.
        host = authority.substr(0, portSeparator);
    }
    if (host.empty()) {
        LUMOLogging::LogError("URL parsing failed! Domain not found!");
        return false;
    }
    urlData.host = host;
    if (portSeparator != std::string::npos) {
        const std::string portText = authority.substr(portSeparator + 1);
        int port = 0;
        try {
            // Text without a number, such as the empty one in "h:", throws invalid_argument, and a
            // number too large for int throws out_of_range; both are logic_error.
            port = std::stoi(portText);
        } catch (const std::logic_error& e) {
            LUMOLogging::LogError("URL parsing failed! Not able to parse port number: '" + portText + "'");
            LUMOLogging::LogError(std::string("GetUrlData") + ": exception:" + e.what());
            return false;
        } catch (...) {
            LUMOLogging::LogError(std::string("GetUrlData") + ": URL parsing failed, unknown exception!");
            return false;
        }
        // Checked while still an int, as the cast below would turn 65536 into 0.
        if (port < 1 || port > 65535) {
            LUMOLogging::LogError("Invalid port number: '" + std::to_string(port) + "'");
            return false;
        }
        urlData.port = static_cast<std::uint16_t>(port);
        return true;
    }
    const std::string scheme = url.substr(0, schemeEnd + 3);
    if (scheme.find("http://") != std::string::npos) {
        urlData.port = 80;
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTP port used: 80");
        return true;
    }
    if (scheme.find("https://") != std::string::npos) {
        urlData.port = 443;
        LUMOLogging::LogInfo("Received URL missing port number. Default HTTPS port used: 443");
        return true;
    }
    LUMOLogging::LogError("URL parsing failed! Missing port number and invalid protocol!");
    return false;
}

}  // namespace kelvard
