#ifndef TOLMUTIL_IHTTPSESSION_H
#define TOLMUTIL_IHTTPSESSION_H

// A keep-alive HTTP/1.1 connection to one service address that carries one
// request and its answer at a time. Failed exchanges throw; error statuses
// are no failures and arrive in the response record.

#include "tolmutil/HttpResponse.h"
#include "tolmutil/TolmUtilExport.h"

#include <ostream>
#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT IHttpSession {
public:
    virtual ~IHttpSession() = default;
    virtual void openSession() = 0;
    virtual void closeSession() = 0;
    virtual bool isSessionOpened() const = 0;
    // The answer's body goes to out, its status and headers to response.
    virtual void sendGetRequest(const std::string& path, std::ostream& out, HttpResponse& response) = 0;
    virtual void sendPostRequest(const std::string& path, const std::string& content, std::ostream& out,
                                 HttpResponse& response) = 0;
    virtual void sendDeleteRequest(const std::string& path, std::ostream& out, HttpResponse& response) = 0;
};

}  // namespace tolmutil

#endif
