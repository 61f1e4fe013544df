#ifndef ORNAL_COMMAND_STATUSOBJECT_H
#define ORNAL_COMMAND_STATUSOBJECT_H

// The JSON envelope of every answer of the web interface and its status
// members: "status" ("ok" or "error"), "code" and "message". The envelope is
// a Poco::JSON::Object without insertion order (members in name order),
// shared with whoever asks for it. No locks: one thread at a time.

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace Ornal {
namespace Command {

class StatusObject {
public:
    static const std::string STATUS_OK;
    static const std::string STATUS_ERROR;
    static const std::string STATUS_NONE;
    static const std::string FIELD_STATUS;
    static const std::string FIELD_MESSAGE;
    static const std::string FIELD_ERROR_CODE;

    // Codes written as "code" in place of an HTTP status.
    enum AdditionalJsonErrorCodes {
        JSON_ERROR_BAD_REQUEST = 400,
        JSON_ERROR_NOT_FOUND = 404,
        JSON_ERROR_INTERNAL = 500,
    };

    // "status": "ok".
    StatusObject();
    StatusObject(int code, const std::string& message);
    virtual ~StatusObject() = default;

    Poco::SharedPtr<Poco::JSON::Object> getObject() const;
    // The text of "status"; STATUS_NONE when absent. A non-text status throws
    // Poco::BadCastException.
    std::string getStatus() const;
    // The empty text removes "status".
    void setStatus(const std::string& status);
    void setErrorStatus(int code, const std::string& message);
    void setErrorStatus(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message);
    void setErrorStatus(AdditionalJsonErrorCodes code, const std::string& message);

protected:
    // The envelope; Poco::NullPointerException when it is empty.
    Poco::JSON::Object& envelope();
    const Poco::JSON::Object& envelope() const;

    Poco::SharedPtr<Poco::JSON::Object> m_jsonObject;
};

}  // namespace Command
}  // namespace Ornal

#endif
