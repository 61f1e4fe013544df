/*
 * Builds HTTP/1.1 requests as text from a set of options and takes responses apart into status
 * code, header and payload. Options gather in mData until GET, POST or PUT hands them to Build,
 * which checks them before it writes anything and answers an empty request when one does not fit.
 * ParseResponse works on a whole response held in one string and depends on mData only for the
 * header-only flag. The getters return references to members, so a later build or parse changes
 * what an earlier caller still refers to.
 */
#include "yelvo_common/HttpProtocol.h"

#include "lumo_logging/LUMOLogging.h"

#include <cctype>

namespace yelvo_common {

namespace {

constexpr std::uint32_t kFlagBit = 1U;
const std::string kHeaderEnd = "\r\n\r\n";

// Takes the byte unsigned: as a negative char, those from 0x80 up would compare below 0x20 and
// count as control characters.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Request target and host: no control character and no blank, so that
// neither can end the request line or a header, nor add a field.
bool FitsInRequestLine(const std::string& text) {
    for (const unsigned char c : text) {
        if (IsControl(c) || c == ' ') {
            return false;
        }
    }
    return true;
}

// "<scheme> <credentials>": no control character, and the one blank only
// between two non-empty words.
bool FitsAsAuthorization(const std::string& text) {
    std::size_t blanks = 0;
    for (const unsigned char c : text) {
        if (IsControl(c)) {
            return false;
        }
        blanks += c == ' ' ? 1 : 0;
    }
    // No blank covers the empty text too, which Build leaves out as a field, and keeps front() and
    // back() below from meeting an empty string. "Basic abc" passes with one blank; "Basic  abc"
    // has two and " abc" starts with one, so both are refused.
    if (blanks == 0) {
        return true;
    }
    return blanks == 1 && text.front() != ' ' && text.back() != ' ';
}

// Other header values may hold blanks, never a line end.
bool FitsInHeader(const std::string& text) {
    for (const unsigned char c : text) {
        if (IsControl(c) && c != '\t') {
            return false;
        }
    }
    return true;
}

// Gaps inside the ranges are deliberate cases of unknown: 306 and 418, for instance, are not
// accepted.
bool IsKnownStatus(int code) {
    return code == 100 || code == 101 || (code >= 200 && code <= 206) || (code >= 301 && code <= 305) ||
           code == 307 || (code >= 400 && code <= 417) || (code >= 500 && code <= 505);
}

// The standard string-to-integer reading of a short field: leading white
// space, an optional sign, the decimal digits up to the first other
// character. False when no digit follows.
bool ReadNumber(const std::string& field, int& value) {
    // "200" gives 200, "20x" gives 20 and "-12" gives -12, while "HTT" holds no leading digit and
    // leaves value untouched.
    std::size_t at = 0;
    while (at < field.size() && std::isspace(static_cast<unsigned char>(field[at])) != 0) {
        ++at;
    }
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    const std::size_t digitsStart = at;
    int number = 0;
    while (at < field.size() && field[at] >= '0' && field[at] <= '9') {
        // No overflow check: the caller passes at most three characters, so the number stays at or
        // below 999.
        number = number * 10 + (field[at] - '0');
        ++at;
    }
    if (at == digitsStart) {
        return false;
    }
    value = negative ? -number : number;
    return true;
}

}  // namespace

HttpProtocol::HttpProtocol() : mResponseStatusCode(0) {
    SetDefaultValues();
}

// Replaces all options, the payload and both flags, but leaves the last built request and the last
// parsed response as they are.
void HttpProtocol::SetDefaultValues() {
    mData = IntData();
    mData.contentType = "text/html";
    mData.contentLength = kActualLength;
}

// Flags can be set here but not cleared one by one; SetDefaultValues clears them together with the
// other options. Options that take a value are ignored by this overload.
void HttpProtocol::SetOption(HttpOption option) {
    switch (option) {
    case HttpOption::kPayloadWithHeader:
        mData.requestFlags |= kFlagBit;
        break;
    case HttpOption::kHeaderOnlyResponse:
        mData.responseFlags |= kFlagBit;
        break;
    default:
        break;
    }
}

void HttpProtocol::SetOption(HttpOption option, std::string value) {
    switch (option) {
    case HttpOption::kPath:
        mData.path = std::move(value);
        break;
    case HttpOption::kHost:
        mData.host = std::move(value);
        break;
    case HttpOption::kConnection:
        mData.connection = std::move(value);
        break;
    case HttpOption::kContentType:
        mData.contentType = std::move(value);
        break;
    case HttpOption::kContentLength:
        mData.contentLength = std::move(value);
        break;
    case HttpOption::kAuthorization:
        mData.authorization = std::move(value);
        break;
    case HttpOption::kAccept:
        mData.accept = std::move(value);
        break;
    case HttpOption::kPayload:
        mData.payload = std::move(value);
        break;
    default:
        break;
    }
}

const std::string& HttpProtocol::GET() {
    return Build(Method::kGet);
}

const std::string& HttpProtocol::POST() {
    return Build(Method::kPost);
}

const std::string& HttpProtocol::PUT() {
    return Build(Method::kPut);
}

// The payload is not checked, because it follows the blank line that ends the header and may hold
// any byte.
bool HttpProtocol::OptionsFitInRequest() const {
    if (!FitsInRequestLine(mData.path) || !FitsInRequestLine(mData.host)) {
        lumo_logging::LUMOLogging::LogError("HttpProtocol: path or host holds a blank or control character, request refused");
        return false;
    }
    if (!FitsAsAuthorization(mData.authorization)) {
        lumo_logging::LUMOLogging::LogError("HttpProtocol: authorization is malformed, request refused");
        return false;
    }
    if (!FitsInHeader(mData.connection) || !FitsInHeader(mData.contentType) || !FitsInHeader(mData.accept) ||
        !FitsInHeader(mData.contentLength)) {
        lumo_logging::LUMOLogging::LogError("HttpProtocol: header value holds a control character, request refused");
        return false;
    }
    return true;
}

const std::string& HttpProtocol::Build(Method method) {
    // Cleared before the check, so a refused request returns empty text rather than the previous
    // request.
    mRequest.clear();
    mRequestHeader.clear();
    if (!OptionsFitInRequest()) {
        return mRequest;
    }
    const bool put = method == Method::kPut;
    const bool payloadWithHeader = (mData.requestFlags & kFlagBit) != 0;
    switch (method) {
    case Method::kGet:
        mRequest = "GET ";
        break;
    case Method::kPost:
        mRequest = "POST ";
        break;
    case Method::kPut:
        mRequest = "PUT ";
        break;
    }
    mRequest += mData.path;
    mRequest += " HTTP/1.1";
    // Each field brings the line end before it, which also closes the request line; an empty value
    // drops the whole field. kHeaderEnd later closes the last field and adds the blank line.
    auto header = [this](const char* name, const std::string& value) {
        if (!value.empty()) {
            mRequest += "\r\n";
            mRequest += name;
            mRequest += value;
        }
    };
    header("Host: ", mData.host);
    header("Content-Type: ", mData.contentType);
    header("Accept: ", mData.accept);
    if (!put) {
        header("Authorization: ", mData.authorization);
    } else if (!payloadWithHeader) {
        // Without the payload flag a PUT carries its header alone and announces that it waits for
        // a 100 response; the payload is then available from RequestPayload.
        mRequest += "\r\nExpect: 100-continue";
    }
    header("Connection: ", mData.connection);
    // The length counts the payload's bytes even when a PUT leaves the payload out of the request
    // text. Any value other than kActualLength is written as set, and an empty one drops the
    // field.
    header("Content-Length: ",
           mData.contentLength == kActualLength ? std::to_string(mData.payload.size()) : mData.contentLength);
    mRequest += kHeaderEnd;
    // Copied before the payload is appended, so RequestHeader ends with the blank line.
    mRequestHeader = mRequest;
    if (!put || payloadWithHeader) {
        mRequest += mData.payload;
    }
    return mRequest;
}

const std::string& HttpProtocol::RequestHeader() const {
    return mRequestHeader;
}

const std::string& HttpProtocol::RequestPayload() const {
    return mData.payload;
}

void HttpProtocol::ParseResponse(const std::string& response) {
    mResponsePayload.clear();
    // The first blank line parts header and payload; any later one belongs to the payload.
    const std::size_t end = response.find(kHeaderEnd);
    if (end == std::string::npos) {
        mResponseStatusCode = kMalformedResponse;
        return;
    }
    mResponseHeader = response.substr(0, end);
    if (mResponseHeader.empty() || mResponseHeader.find("HTTP") != 0) {
        return;
    }
    // "HTTP/1.1 200 OK" has its first blank at 8, so the field is "200". With no blank at all the
    // field is "HTT", which ReadNumber refuses, giving kMalformedResponse.
    const std::size_t space = response.find(' ');
    const std::string field = space == std::string::npos ? response.substr(0, 3) : response.substr(space + 1, 3);
    int code = 0;
    if (!ReadNumber(field, code)) {
        lumo_logging::LUMOLogging::LogError("HttpProtocol: status line holds no status code");
        mResponseStatusCode = kMalformedResponse;
        return;
    }
    // A negative number wraps in this cast, but it is no known status and is replaced just below.
    // An unknown code such as 418 still has its payload read.
    mResponseStatusCode = static_cast<std::uint16_t>(code);
    if (!IsKnownStatus(code)) {
        mResponseStatusCode = kUnknownStatus;
    }
    // The payload was cleared at the start, so it stays empty here although status and header are
    // set.
    if ((mData.responseFlags & kFlagBit) != 0) {
        return;
    }
    // Skips the four characters of the blank line: for "HTTP/1.1 200 OK", a blank line and "hi",
    // end is 15 and the payload starts at 19.
    mResponsePayload = response.substr(end + kHeaderEnd.size());
}

std::uint16_t HttpProtocol::ResponseStatusCode() const {
    return mResponseStatusCode;
}

const std::string& HttpProtocol::ResponseHeader() const {
    return mResponseHeader;
}

const std::string& HttpProtocol::ResponsePayload() const {
    return mResponsePayload;
}

}  // namespace yelvo_common
