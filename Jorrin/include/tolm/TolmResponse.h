#ifndef TOLM_TOLMRESPONSE_H
#define TOLM_TOLMRESPONSE_H

// The outcome record of one Tolm request: status code, Location, the common
// members of the JSON answer, paging, the alternatives of a 300 answer and
// the failure recorded by the accessor. The request's task writes it, then
// hands it on through an executor; no lock. Pointer fields share their
// pointee with whoever set or read them.

#include "tolm/JorrinExport.h"
#include "tolm/PagingObject.h"
#include "tolmutil/HttpResponse.h"
#include "tolmutil/Optional.h"

#include <exception>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tolm {

class HttpAccess;

class JORRIN_EXPORT TolmResponse {
public:
    struct JORRIN_EXPORT MultipleChoice {
        std::shared_ptr<std::string> description;
        std::shared_ptr<std::string> hostAddress;
        std::shared_ptr<std::string> versions;
        // "MultipleChoice{hostAddress=h, versions=v,description=d}", "invalid" for a missing one.
        std::string toString() const;
    };

    // The answer's status; unknown statuses as the session reports them.
    tolmutil::HttpResponse::StatusCode getStatusCode() const { return m_statusCode; }
    void setStatusCode(const tolmutil::HttpResponse::StatusCode& code) { m_statusCode = code; }
    std::shared_ptr<std::string> getStatus() const { return m_status; }
    void setStatus(const std::shared_ptr<std::string>& status) { m_status = status; }
    const tolmutil::Optional<std::string>& getLocation() const { return m_location; }
    void setLocation(const tolmutil::Optional<std::string>& location) { m_location = location; }
    std::shared_ptr<PagingObject> getPaging() const { return m_paging; }
    void setPaging(std::shared_ptr<PagingObject> paging) { m_paging = std::move(paging); }
    std::shared_ptr<long> getTimestamp() const { return m_timestamp; }
    void setTimestamp(std::shared_ptr<long> timestamp) { m_timestamp = std::move(timestamp); }
    // No setter: only the HTTP access writes it.
    std::shared_ptr<std::string> getMessage() const { return m_message; }
    std::shared_ptr<std::string> getType() const { return m_type; }
    void setType(std::shared_ptr<std::string> type) { m_type = std::move(type); }
    std::shared_ptr<std::string> getEvent() const { return m_event; }
    void setEvent(std::shared_ptr<std::string> event) { m_event = std::move(event); }
    std::shared_ptr<std::exception> getHttpException() const { return m_httpException; }
    void setHttpException(std::shared_ptr<std::exception> exception) { m_httpException = std::move(exception); }
    std::shared_ptr<std::string> getService() const { return m_service; }
    void setService(std::shared_ptr<std::string> service) { m_service = std::move(service); }
    // Elements of a read's "data" that could not be read and were left out.
    std::size_t getLeftOut() const { return m_leftOut; }
    void setLeftOut(std::size_t leftOut) { m_leftOut = leftOut; }
    std::shared_ptr<std::vector<MultipleChoice>> getMultipleChoices() const { return m_multipleChoices; }
    void setMultipleChoices(std::shared_ptr<std::vector<MultipleChoice>>& choices) { m_multipleChoices = choices; }

private:
    friend class HttpAccess;

    tolmutil::HttpResponse::StatusCode m_statusCode = tolmutil::HttpResponse::Unknown;
    std::shared_ptr<std::string> m_status;
    std::shared_ptr<PagingObject> m_paging;
    std::shared_ptr<long> m_timestamp;
    std::shared_ptr<std::string> m_message;
    std::shared_ptr<std::string> m_type;
    std::shared_ptr<std::string> m_event;
    std::shared_ptr<std::string> m_service;
    std::size_t m_leftOut = 0;
    tolmutil::Optional<std::string> m_location;
    std::shared_ptr<std::vector<MultipleChoice>> m_multipleChoices;
    std::shared_ptr<std::exception> m_httpException;
};

}  // namespace tolm

#endif
