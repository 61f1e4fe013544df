#ifndef TOLM_PAGINGOBJECT_H
#define TOLM_PAGINGOBJECT_H

// The paging record of an answer, completed with defaults so that total,
// limit and the page count are always there. Built by one thread, then only
// read through shared pointers; no lock.

#include "tolm/JorrinExport.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/Optional.h"
#include "tolmutil/StreamingLogger.h"

#include <memory>
#include <string>

namespace tolm {

struct JORRIN_EXPORT PagingObject {
    tolmutil::Optional<std::string> offsetId;
    tolmutil::Optional<long> offset;
    tolmutil::Optional<long> total;
    tolmutil::Optional<long> totalPages;
    tolmutil::Optional<std::string> previous;
    tolmutil::Optional<std::string> next;
    tolmutil::Optional<long> limit;

    // elementCount (the elements that came with the answer) is the default
    // of total and limit. Throws the JSON layer's error for a link or offset
    // id that is not a string, and std::out_of_range for a link offset
    // beyond 64 bits.
    static std::shared_ptr<PagingObject> createFromJson(const tolmutil::JsonObject& paging, long elementCount);
    bool isValid() const;
    bool isPagingEnabled() const;
    static void printWarnings(const PagingObject& paging, tolmutil::StreamingLogger& logger);
    std::string toString() const;

    // The number after the last "$offset=" that is followed by a digit, -2
    // when there is none.
    static long linkOffset(const std::string& link);
};

}  // namespace tolm

#endif
