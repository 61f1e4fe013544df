#ifndef ORNAL_COMMAND_RESPONSEOBJECT_H
#define ORNAL_COMMAND_RESPONSEOBJECT_H

// The answer envelope with its data ("data": a JSON object or array, shared,
// not copied), paging information ("paging") and time stamp ("timestamp",
// renewed with every data set). No locks: one thread at a time, in the token
// service the framework's message worker.

#include "Ornal/Command/StatusObject.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <ostream>
#include <string>

namespace Ornal {
namespace Command {

class ResponseObject : public StatusObject {
public:
    static const std::string FIELD_DATA;
    static const std::string FIELD_PAGING;
    static const std::string FIELD_TIMESTAMP;
    static const std::string FIELD_PAGING_OFFSET_ID;
    static const std::string FIELD_PAGING_OFFSET;
    static const std::string FIELD_PAGING_LIMIT;
    static const std::string FIELD_PAGING_TOTAL;
    static const std::string FIELD_PAGING_TOTAL_PAGES;
    static const std::string FIELD_PAGING_PREVIOUS;
    static const std::string FIELD_PAGING_NEXT;

    ResponseObject();
    ResponseObject(int code, const std::string& message);
    ResponseObject(const ResponseObject& other);
    explicit ResponseObject(const Poco::SharedPtr<Poco::JSON::Array>& data);
    explicit ResponseObject(const Poco::SharedPtr<Poco::JSON::Object>& data);
    ResponseObject& operator=(const ResponseObject& other);

    void setTimeStamp();
    // An empty pointer changes nothing; otherwise "data" and a new time stamp.
    void setData(const Poco::SharedPtr<Poco::JSON::Array>& data);
    // An object with a "data" member is unwrapped: only that member's value
    // is taken.
    void setData(const Poco::SharedPtr<Poco::JSON::Object>& data);
    // An empty pointer changes nothing.
    void setPaging(const Poco::SharedPtr<Poco::JSON::Object>& paging);
    void setCustomField(const std::string& name, const Poco::Dynamic::Var& value);

    bool hasData() const;
    Poco::SharedPtr<Poco::JSON::Array> getDataAsJsonArray() const;
    Poco::SharedPtr<Poco::JSON::Object> getDataAsJsonObject() const;
    Poco::SharedPtr<Poco::JSON::Object> getPaging() const;
    std::string getPagingString() const;

    // The members become those of source (nested objects and arrays shared).
    void copy(const Poco::JSON::Object* source);
    void copy(const ResponseObject& other);
    // As copy; a copied time stamp is renewed, none is added. A null source
    // throws Poco::NullPointerException "Invalid response object".
    void copyObject(const Poco::JSON::Object* source);
    void copyObject(const ResponseObject* other);
};

// The envelope as compact JSON text.
std::ostream& operator<<(std::ostream& stream, const ResponseObject& response);
// A null pointer throws Poco::NullPointerException "Invalid response object".
std::ostream& operator<<(std::ostream& stream, const ResponseObject* response);

}  // namespace Command
}  // namespace Ornal

#endif
