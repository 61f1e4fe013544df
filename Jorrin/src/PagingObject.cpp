/*
 * Builds paging data from a JSON object and an element count, fills gaps by calculation and
 * reports what does not add up. createFromJson reads the fields, then settles total, limit, page
 * count and offset in that order, since the later values need the earlier ones. Fields can be
 * unset, so isValid must hold before the three values it covers are relied on.
 */
#include "tolm/PagingObject.h"

#include <cctype>
#include <sstream>

namespace tolm {

namespace {

void readString(const tolmutil::JsonObject& json, const char* key, tolmutil::Optional<std::string>& field) {
    if (json.has(key)) {
        field.setValue(json.getString(key));
    }
}

// A value that is present but no integer counts as missing, so createFromJson may derive it
// instead.
void readNumber(const tolmutil::JsonObject& json, const char* key, tolmutil::Optional<long>& field) {
    if (json.has(key) && json.isInt(key)) {
        field.setValue(json.getInt(key));
    }
}

// Pages needed for total elements at limit per page. A limit of 0 puts
// everything on one page (quotient 0, remainder total). A negative limit or
// total pages nothing, so the count is never negative and never overflows
// on -1.
long pageCount(long total, long limit) {
    if (limit < 0 || total < 0) {
        return 0;
    }
    if (limit == 0) {
        return total > 0 ? 1 : 0;
    }
    // 51 elements at 25 per page give 2 full pages and a remainder of 1, so 3. Rounding up by
    // adding limit - 1 first could overflow.
    return total / limit + (total % limit > 0 ? 1 : 0);
}

template <typename T>
void put(std::ostringstream& out, const char* label, const tolmutil::Optional<T>& field) {
    out << label;
    if (field.isSet()) {
        out << field.getValue();
    } else {
        out << "invalid";
    }
}

}  // namespace

// Returns the number after the last "$offset=" that is followed by a digit, or -2 when there is
// none: "/x?$offset=50&$limit=25" gives 50. Callers test for a value of at least 0.
long PagingObject::linkOffset(const std::string& link) {
    static const std::string marker = "$offset=";
    // Scans backwards with plain searches: a link is text from the server,
    // and a backtracking expression over a long one costs time and stack.
    std::string::size_type at = link.rfind(marker);
    while (at != std::string::npos) {
        const auto digits = at + marker.size();
        if (digits < link.size() && std::isdigit(static_cast<unsigned char>(link[digits]))) {
            auto end = digits;
            while (end < link.size() && std::isdigit(static_cast<unsigned char>(link[end]))) {
                ++end;
            }
            return std::stoll(link.substr(digits, end - digits), nullptr, 10);
        }
        // Nothing lies before a marker at 0, and at - 1 would wrap to npos and search from the end
        // again, forever.
        if (at == 0) {
            break;
        }
        at = link.rfind(marker, at - 1);
    }
    return -2;
}

std::shared_ptr<PagingObject> PagingObject::createFromJson(const tolmutil::JsonObject& paging, long elementCount) {
    auto result = std::make_shared<PagingObject>();
    PagingObject& p = *result;
    readString(paging, "offsetId", p.offsetId);
    readNumber(paging, "offset", p.offset);
    readNumber(paging, "total", p.total);
    readNumber(paging, "totalPages", p.totalPages);
    readString(paging, "previous", p.previous);
    readString(paging, "next", p.next);
    readNumber(paging, "limit", p.limit);
    if (!p.total.isSet()) {
        p.total.setValue(elementCount);
    }
    // An empty list has no size to take as the limit, so 25 stands in for it.
    if (!p.limit.isSet()) {
        p.limit.setValue(elementCount > 0 ? elementCount : 25);
    }
    if (!p.totalPages.isSet()) {
        p.totalPages.setValue(pageCount(p.total.getValue(), p.limit.getValue()));
    }
    // Without a given offset the links tell it. Only next means the first page, 0. Only previous
    // means one limit past that link: 50 at limit 25 gives 75. With both, it is one limit before
    // next: 75 gives 50. Without links, without a number in the link or on overflow the field
    // stays unset.
    if (!p.offset.isSet()) {
        const long limit = p.limit.getValue();
        long derived = 0;
        if (p.next.isSet() && !p.previous.isSet()) {
            p.offset.setValue(0);
        } else if (p.previous.isSet() && !p.next.isSet()) {
            const long number = linkOffset(p.previous.getValue());
            if (number >= 0 && !__builtin_add_overflow(number, limit, &derived)) {
                p.offset.setValue(derived);
            }
        } else if (p.previous.isSet() && p.next.isSet()) {
            const long number = linkOffset(p.next.getValue());
            if (number >= 0 && !__builtin_sub_overflow(number, limit, &derived)) {
                p.offset.setValue(derived);
            }
        }
    }
    return result;
}

bool PagingObject::isValid() const { return total.isSet() && totalPages.isSet() && limit.isSet(); }

bool PagingObject::isPagingEnabled() const { return isValid() && totalPages.getValue() > 1; }

void PagingObject::printWarnings(const PagingObject& paging, tolmutil::StreamingLogger& logger) {
    if (!paging.total.isSet()) {
        logger.warning("total of paging object is invalid");
    }
    if (!paging.totalPages.isSet()) {
        logger.warning("totalPages of paging object is invalid");
    }
    if (!paging.limit.isSet()) {
        logger.warning("limit of paging object is invalid");
    }
    if (paging.isValid()) {
        const long limit = paging.limit.getValue();
        long covered = 0;
        // A product past 64 bits is beyond any total, unless it is negative.
        const bool overflow = __builtin_mul_overflow(limit, paging.totalPages.getValue(), &covered);
        // Limit 25 and 3 pages cover 75, so a total of 80 is reported. Limit 0 is left out below,
        // as its single page holds any total.
        const bool tooSmall = overflow ? paging.totalPages.getValue() < 0 : paging.total.getValue() > covered;
        if (limit > 0 && tooSmall) {
            logger.warning("limit * totalPages is smaller than total in paging object");
        }
    } else {
        logger.warning("paging object is invalid");
    }
}

std::string PagingObject::toString() const {
    std::ostringstream out;
    put(out, "offset=", offset);
    put(out, ", limit=", limit);
    put(out, ", total=", total);
    put(out, ", totalPages=", totalPages);
    put(out, ", offsetId=", offsetId);
    put(out, ", previous=", previous);
    put(out, ", next=", next);
    return out.str();
}

}  // namespace tolm
