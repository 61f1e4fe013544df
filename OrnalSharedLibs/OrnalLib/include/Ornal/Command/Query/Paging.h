#ifndef ORNAL_COMMAND_QUERY_PAGING_H
#define ORNAL_COMMAND_QUERY_PAGING_H

// The paging criterion ("$offset", "$limit"): which page of a list is
// answered, and the paging object that describes it. The offset is a
// position (-1 for the last record) or the UUID of a record; a negative
// limit takes the page that ends at the offset.
//
// The paging answer status is one process-wide value: the query filter sets
// it through createPagingInfo, the data cache reads and resets it afterwards
// on the same thread (the framework's message worker).

#include "Ornal/Command/QueryParameter.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Ornal {
namespace Command {

class RequestBase;

class Paging : public RenderCriterion {
public:
    enum PagingType : std::int32_t {
        PAGING_NONE = 0,    // limit 0: no records, the paging object holds only "total"
        PAGING_UUID = 1,    // the offset is a record's UUID
        PAGING_NUMBER = 2,  // the offset is a position
    };

    // The paging answer status.
    enum EventId : std::int32_t {
        OFFSET_ACCEPTED = 0,
        OFFSET_BELOW_MINUS_ONE = 1,  // answered 400
        OFFSET_OUTSIDE_LIST = 2,     // answered 404
    };

    static constexpr std::uint16_t PAGING_LIMIT_MAX = 100;
    static constexpr std::uint16_t PAGING_LIMIT_DEFAULT = 25;

    // Which paging texts the request gave.
    enum PagingRequestType : std::uint32_t {
        REQUEST_NONE = 0,
        REQUEST_OFFSET_AND_LIMIT = 1,
        REQUEST_OFFSET = 2,
        REQUEST_LIMIT = 3,
        REQUEST_LIMIT_CUT = 4,
    };

    // A number offset and limit as given: no check, no cut.
    Paging(int offset, int limit);
    // From the "$offset" and "$limit" texts (either may be empty); invalid
    // when a text is unreadable or both are empty. A limit beyond 100 in
    // magnitude is cut to 100 with a warning.
    Paging(const std::string& offset, const std::string& limit);

    // Offset 0, limit 25.
    static Paging createDefaultPaging();

    const std::string& getUUIDOffset() const { return m_uuidOffset; }
    int getNumberOffset() const { return m_numberOffset; }
    int getLimit() const { return m_limit; }
    PagingType getType() const { return m_type; }
    std::uint32_t getPagingRequestType() const { return m_pagingRequestType; }
    void updatePagingRequestType(bool limitCut, bool offsetRead, bool limitRead);

    // Cuts the array to this page in place; the number offset, or 0 for an
    // empty array, an invalid criterion or type 0.
    int applyArrayPaging(Poco::JSON::Array& array) const;

    // The page of a list of count entries (count > 0) for type 1 or 2:
    // length 0 when a number offset lies outside the list. idAt(i) gives the
    // id text of entry i; it is asked only for a UUID offset.
    struct Page {
        std::size_t first;
        std::size_t length;
    };
    template <class IdAt>
    Page pageOf(std::size_t count, IdAt idAt) const;

    static EventId getHttpResponse();
    static void setHttpResponse(EventId status);
    // Resets the status, then refuses an offset outside the list (2) or below
    // -1 (1) with an error line; returns the status.
    static EventId acceptableoffset(int offset, int total);
    // Fills the paging object: total and, for types 1 and 2, "offsetId",
    // "offset", "limit", "totalPages" and the links to the previous and next
    // page, which repeat the request's other query parameters.
    static void createPagingInfo(const RequestBase& request, PagingType type, const std::string& offsetId, int offset,
                                 int limit, unsigned int total, Poco::JSON::Object& paging);

private:
    Page startPage(std::size_t count, std::size_t start) const;

    std::string m_uuidOffset;
    int m_numberOffset;
    int m_limit;
    PagingType m_type;
    std::uint32_t m_pagingRequestType;

    static std::atomic<EventId> m_EhttpResponse;
};

template <class IdAt>
Paging::Page Paging::pageOf(std::size_t count, IdAt idAt) const {
    std::size_t start = 0;
    if (m_type == PAGING_UUID) {
        for (std::size_t i = 0; i < count; ++i) {
            if (idAt(i) == m_uuidOffset) {
                start = i;
                break;
            }
        }
    } else {
        const long long offset = m_numberOffset;
        if (offset == -1) {
            start = count - 1;
        } else if (offset < -1 || offset >= static_cast<long long>(count)) {
            return Page{0, 0};
        } else {
            start = static_cast<std::size_t>(offset);
        }
    }
    return startPage(count, start);
}

}  // namespace Command
}  // namespace Ornal

#endif
