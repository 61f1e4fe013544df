/*
 * Reads an offset and a limit, cuts JSON arrays down to that page and describes the page to the
 * client. The offset is a list position or the UUID of an entry, and a negative limit asks for the
 * entries up to and including the offset instead of those from it on. applyArrayPaging() does the
 * cutting; createPagingInfo() works separately on plain numbers to write the totals and the links
 * to the neighbouring pages. The latter also runs acceptableoffset(), whose status is kept in a
 * static member.
 */
#include "Ornal/Command/Query/Paging.h"

#include "Ornal/Command/RequestBase.h"
#include "Ornal/Command/ResponseObject.h"
#include "Ornal/Data/XObjectBase.h"

#include "Logging/Log.h"

#include <Poco/NumberParser.h>
#include <Poco/UUID.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace Ornal {
namespace Command {

// One status for the whole process, not one per request: a later acceptableoffset() call replaces
// it.
std::atomic<Paging::EventId> Paging::m_EhttpResponse{Paging::OFFSET_ACCEPTED};

namespace {

// Query text in a paging link: everything but the characters that are safe
// in a query value is percent-encoded, so that a decoded "&", "=", "+", "#"
// or "%" of the request cannot change the link's parameters.
std::string encodeQueryPart(const std::string& text) {
    static const std::string kSafe = "-._~$,!*'();:@/?";
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative for bytes above 127, which would give a wrong index into
        // kHex. A space, 0x20, becomes "%20".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            kSafe.find(c) != std::string::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

std::string idTextOf(const Poco::JSON::Object::Ptr& entry) {
    if (entry.isNull()) {
        return std::string();
    }
    try {
        // getValue() throws when the id is missing or has no text form; such an entry then counts
        // as one with an empty id.
        return entry->getValue<std::string>(Data::XObjectBase::KEY_ID);
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

}  // namespace

// Takes the numbers as they are: unlike the constructor for texts, it neither cuts a large limit
// nor turns a limit of 0 into PAGING_NONE.
Paging::Paging(int offset, int limit)
    : m_numberOffset(offset), m_limit(limit), m_type(PAGING_NUMBER), m_pagingRequestType(REQUEST_NONE) {}

Paging::Paging(const std::string& offset, const std::string& limit)
    : m_numberOffset(0), m_limit(0), m_type(PAGING_NUMBER), m_pagingRequestType(REQUEST_NONE) {
    bool offsetRead = false;
    if (!offset.empty()) {
        Poco::UUID uuid;
        // The UUID is tried first and kept as text, with m_numberOffset left at 0. Text that is
        // neither a UUID nor a number makes the paging invalid, and a good limit later does not
        // undo that.
        if (uuid.tryParse(offset)) {
            m_uuidOffset = offset;
            m_type = PAGING_UUID;
            offsetRead = true;
        } else if (Poco::NumberParser::tryParse(offset, m_numberOffset, ',')) {
            offsetRead = true;
        } else {
            m_valid = false;
        }
        // An offset alone gets the default limit. The opposite case, a limit alone, runs on below
        // with the offset still 0.
        if (limit.empty()) {
            m_limit = PAGING_LIMIT_DEFAULT;
            m_pagingRequestType = offsetRead ? REQUEST_OFFSET : REQUEST_NONE;
            return;
        }
    }
    if (offset.empty() && limit.empty()) {
        m_valid = false;
        return;
    }
    bool limitRead = false;
    bool limitCut = false;
    if (!Poco::NumberParser::tryParse(limit, m_limit, ',')) {
        // A limit of 0 overrides the type set by the offset, so even a UUID offset then selects no
        // entries. limitRead stays false, and the request type names the offset at most.
        m_valid = false;
    } else if (m_limit == 0) {
        // The value is widened before llabs() because the smallest int has no positive
        // counterpart. The sign survives the cut, so the page keeps its direction.
        m_type = PAGING_NONE;
    } else if (std::llabs(static_cast<long long>(m_limit)) > PAGING_LIMIT_MAX) {
        ORNAL_LOG_WARNING("Reset paging limit to maximum allowed value (" << PAGING_LIMIT_MAX << ")");
        m_limit = m_limit > 0 ? PAGING_LIMIT_MAX : -static_cast<int>(PAGING_LIMIT_MAX);
        limitRead = true;
        limitCut = true;
    } else {
        limitRead = true;
    }
    updatePagingRequestType(limitCut, offsetRead, limitRead);
}

Paging Paging::createDefaultPaging() {
    return Paging(0, PAGING_LIMIT_DEFAULT);
}

void Paging::updatePagingRequestType(bool limitCut, bool offsetRead, bool limitRead) {
    // The cut is tested first, so a request with an offset and a cut limit reports
    // REQUEST_LIMIT_CUT rather than REQUEST_OFFSET_AND_LIMIT.
    if (limitCut) {
        m_pagingRequestType = REQUEST_LIMIT_CUT;
    } else if (offsetRead && limitRead) {
        m_pagingRequestType = REQUEST_OFFSET_AND_LIMIT;
    } else if (offsetRead) {
        m_pagingRequestType = REQUEST_OFFSET;
    } else if (limitRead) {
        m_pagingRequestType = REQUEST_LIMIT;
    } else {
        m_pagingRequestType = REQUEST_NONE;
    }
}

// The start must lie inside the list, or the length would turn negative before the cast. With 10
// entries, start 8 and limit 5 only 2 entries remain, giving first 8, length 2. A negative limit
// counts back and includes the start: start 5 with limit -3 gives entries 3 to 5, while start 1
// with -3 is stopped by the front of the list and gives entries 0 and 1.
Paging::Page Paging::startPage(std::size_t count, std::size_t start) const {
    const long long s = static_cast<long long>(start);
    const long long limit = m_limit;
    if (limit >= 0) {
        const long long rest = static_cast<long long>(count) - s;
        return Page{start, static_cast<std::size_t>(limit < rest ? limit : rest)};
    }
    const long long magnitude = -limit;
    if (magnitude < s + 1) {
        return Page{static_cast<std::size_t>(s + 1 - magnitude), static_cast<std::size_t>(magnitude)};
    }
    return Page{0, start + 1};
}

int Paging::applyArrayPaging(Poco::JSON::Array& array) const {
    // An empty array or an invalid paging leaves the array untouched.
    if (array.size() == 0 || !m_valid) {
        return 0;
    }
    if (m_type == PAGING_NONE) {
        array.clear();
        return 0;
    }
    if (m_type != PAGING_UUID && m_type != PAGING_NUMBER) {
        return m_numberOffset;
    }
    const std::size_t count = array.size();
    // Ids are read through the callback only for the indexes pageOf() asks for. If the first
    // element is no object, all elements report an empty id.
    const bool objects = array.isObject(0);
    const Page page = pageOf(count, [&](std::size_t i) {
        return objects && array.isObject(static_cast<unsigned>(i)) ? idTextOf(array.getObject(static_cast<unsigned>(i)))
                                                                  : std::string();
    });
    // A page as long as the list needs no rebuild. Otherwise its elements are collected before
    // clear(), which drops them from the array.
    if (page.length < count) {
        std::vector<Poco::Dynamic::Var> kept;
        kept.reserve(page.length);
        for (std::size_t i = page.first; i < page.first + page.length; ++i) {
            const Poco::Dynamic::Var& element = array.get(static_cast<unsigned>(i));
            // Objects and arrays held by value go on as shared copies.
            if (element.type() == typeid(Poco::JSON::Object)) {
                kept.emplace_back(Poco::JSON::Object::Ptr(new Poco::JSON::Object(element.extract<Poco::JSON::Object>())));
            } else if (element.type() == typeid(Poco::JSON::Array)) {
                kept.emplace_back(Poco::JSON::Array::Ptr(new Poco::JSON::Array(element.extract<Poco::JSON::Array>())));
            } else {
                kept.push_back(element);
            }
        }
        array.clear();
        for (const Poco::Dynamic::Var& element : kept) {
            array.add(element);
        }
    }
    return m_numberOffset;
}

Paging::EventId Paging::getHttpResponse() {
    return m_EhttpResponse.load();
}

void Paging::setHttpResponse(EventId status) {
    m_EhttpResponse.store(status);
    ORNAL_LOG_DEBUG("Paging::setHttpResponse - " << static_cast<int>(status));
}

// Beyond an empty list, which accepts any offset, only -1 to total - 1 pass. The second test
// overrides the first: with a total of 10, offset 10 is outside the list, while -3 and -12 both
// end as OFFSET_BELOW_MINUS_ONE. The shared status is reset at the start, so an earlier failure
// does not linger.
Paging::EventId Paging::acceptableoffset(int offset, int total) {
    setHttpResponse(OFFSET_ACCEPTED);
    if (total == 0) {
        return OFFSET_ACCEPTED;
    }
    EventId status = OFFSET_ACCEPTED;
    const long long o = offset;
    const long long t = total;
    if (o >= t || o < -t) {
        ORNAL_LOG_ERROR("Paging offset value " << o << " outside of range. (" << -t << "..." << t - 1 << ")");
        status = OFFSET_OUTSIDE_LIST;
        setHttpResponse(status);
    }
    if (o < -1) {
        ORNAL_LOG_ERROR("Paging offset value is less than -1: " << o);
        status = OFFSET_BELOW_MINUS_ONE;
        setHttpResponse(status);
    }
    return status;
}

// The links use list positions even for PAGING_UUID, so the caller has to pass the entry's
// position as offset along with the id. PAGING_NONE reports just the total.
void Paging::createPagingInfo(const RequestBase& request, PagingType type, const std::string& offsetId, int offset,
                              int limit, unsigned int total, Poco::JSON::Object& paging) {
    if (type == PAGING_NONE) {
        paging.set(ResponseObject::FIELD_PAGING_TOTAL, total);
        return;
    }
    if (type != PAGING_UUID && type != PAGING_NUMBER) {
        return;
    }
    if (!offsetId.empty()) {
        paging.set(ResponseObject::FIELD_PAGING_OFFSET_ID, offsetId);
    }
    paging.set(ResponseObject::FIELD_PAGING_OFFSET, offset);
    paging.set(ResponseObject::FIELD_PAGING_LIMIT, limit);

    const long long last = static_cast<long long>(total) - 1;
    // -1 stands for the last entry. The arithmetic is done in long long so that adding an offset
    // and a limit near the int range cannot overflow.
    const long long o = offset == -1 ? last : offset;
    const long long lim = limit;
    const long long n = std::llabs(lim);
    bool previous = false;
    bool next = false;
    long long previousOffset = 0;
    long long previousLimit = 0;
    long long nextOffset = 0;
    long long nextLimit = 0;
    if (o < 0) {
        previous = next = true;
        previousLimit = nextLimit = lim;
    } else if (lim >= 0) {
        // The previous page shrinks at the front of the list so that it does not overlap this one:
        // offset 3 with limit 5 links to offset 0 with limit 3. With 20 entries, offset 12 links
        // to 7 and 17.
        if (o - lim < 0) {
            previousOffset = 0;
            previousLimit = o;
            previous = o > 0;
        } else {
            previousOffset = o - lim;
            previousLimit = lim;
            previous = true;
        }
        nextOffset = o + lim;
        nextLimit = lim;
        next = nextOffset <= last;
    } else {
        // This page ends at o, so the next one ends n entries later. If that passes the end, it is
        // shortened: with 20 entries, offset 17 and limit -5, the next link has offset 19 and
        // limit -2, which is entries 18 and 19.
        if (o + n > last) {
            nextOffset = last;
            nextLimit = o - last;
            next = o < last;
        } else {
            nextOffset = o + n;
            nextLimit = lim;
            next = true;
        }
        previousOffset = o - n;
        previousLimit = lim;
        previous = previousOffset >= 0;
    }

    const EventId status = acceptableoffset(static_cast<int>(o), static_cast<int>(total));
    // A rejected offset gets no links, whatever was worked out above: offset 25 of 20 entries
    // would otherwise link back to 20.
    if (status != OFFSET_ACCEPTED) {
        previous = next = false;
    }

    unsigned int totalPages = 1;
    // n is the divisor below, so with a limit of 0 the page count stays 1.
    if (lim == 0) {
        ORNAL_LOG_ERROR("Cannot apply paging for a limit value of " << 0);
    } else {
        totalPages = static_cast<unsigned int>(std::ceil(static_cast<double>(total) / static_cast<double>(n)));
        if (status == OFFSET_ACCEPTED && (previous || next)) {
            // A page grid that does not start at the list's edge leaves a
            // short page at each end.
            long long d = 0;
            if (o >= 0) {
                d = lim >= 0 ? o : last - o;
            } else {
                d = lim >= 0 ? std::llabs(last - o) : -o - 1;
            }
            // r is the short page at the edge the grid is measured from, s the one at the other
            // edge. For 20 entries, offset 12 and limit 5, r is 2 and s is 3: the rounded-up 4
            // becomes 5 pages of 2, 5, 5, 5 and 3. With 21 entries s is 4, and as r + s exceeds 5
            // the rounding has already counted both.
            const long long r = d % n;
            const long long s = (static_cast<long long>(total) - r) % n;
            if (r > 0 && s > 0 && r + s <= n) {
                ++totalPages;
            }
        }
    }

    std::string tail;
    // The request's other parameters are carried into the links; its own offset and limit are left
    // out because link() writes new ones.
    for (const auto& parameter : request.getUri().getQueryParameters()) {
        if (parameter.first != UrlPath::QUERY_PAGING_OFFSET && parameter.first != UrlPath::QUERY_PAGING_LIMIT) {
            tail += "&" + encodeQueryPart(parameter.first) + "=" + encodeQueryPart(parameter.second);
        }
    }
    paging.set(ResponseObject::FIELD_PAGING_TOTAL, total);
    paging.set(ResponseObject::FIELD_PAGING_TOTAL_PAGES, totalPages);

    std::string base = "/" + request.getUrlPath().getService();
    if (!request.getUrlPath().getResource().empty()) {
        base += "/" + request.getUrlPath().getResource();
    }
    const auto link = [&](long long linkLimit, long long linkOffset) {
        return base + "?" + UrlPath::QUERY_PAGING_LIMIT + "=" + std::to_string(linkLimit) + "&" +
               UrlPath::QUERY_PAGING_OFFSET + "=" + std::to_string(linkOffset) + tail;
    };
    if (previous) {
        paging.set(ResponseObject::FIELD_PAGING_PREVIOUS, link(previousLimit, previousOffset));
    }
    if (next) {
        paging.set(ResponseObject::FIELD_PAGING_NEXT, link(nextLimit, nextOffset));
    }
}

}  // namespace Command
}  // namespace Ornal
