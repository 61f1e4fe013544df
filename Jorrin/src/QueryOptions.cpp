/*
 * Turns the collected query options into the text of a URL query, without a leading question mark.
 * createQueryString appends the options that are set, and its begin lambda puts an ampersand
 * before every parameter but the first. The paging getters return the caller's default when the
 * value is not set.
 */
#include "tolm/QueryOptions.h"

#include "tolmutil/URLEncoder.h"

#include <sstream>

namespace tolm {

const std::map<QueryOptions::EXPAND_LEVEL, std::string> QueryOptions::EXPAND_LEVEL_2_STRING = {
    {EXPAND_LEVEL_0, "0"}, {EXPAND_LEVEL_1, "1"}, {EXPAND_LEVEL_2, "2"}, {EXPAND_LEVEL_3, "3"}};
const std::map<QueryOptions::SORTBY_OPERATOR, std::string> QueryOptions::SORTBY_OPERATOR_2_STRING = {
    {ASCENDING, ""}, {DESCENDING, "-"}};

QueryOptions::~QueryOptions() = default;

long QueryOptions::getPagingOffset(long defaultValue) const {
    return m_pagingOffset.isSet() ? m_pagingOffset.getValue() : defaultValue;
}

std::string QueryOptions::getPagingOffsetUuid(const std::string& defaultValue) const {
    return m_pagingOffsetUuid.isSet() ? m_pagingOffsetUuid.getValue() : defaultValue;
}

long QueryOptions::getPagingLimit(long defaultValue) const {
    return m_pagingLimit.isSet() ? m_pagingLimit.getValue() : defaultValue;
}

namespace {

// A value outside the enumeration (only reachable through a cast) renders as
// nothing rather than as a made-up level or direction.
template <typename Key>
std::string textOf(const std::map<Key, std::string>& table, Key key) {
    const auto found = table.find(key);
    return found != table.end() ? found->second : std::string();
}

// Encodes each name by itself; the commas between them stay literal.
void joinEncoded(std::ostringstream& out, const std::vector<std::string>& names) {
    bool first = true;
    for (const auto& name : names) {
        if (!first) {
            out << ",";
        }
        first = false;
        out << tolmutil::URLEncoder::encode(name);
    }
}

}  // namespace

// With no option set the result is empty.
std::string QueryOptions::createQueryString() const {
    std::ostringstream out;
    bool any = false;
    auto begin = [&](const char* parameter) {
        if (any) {
            out << "&";
        }
        any = true;
        out << parameter;
    };
    if (!m_fieldsFilter.empty()) {
        begin("$fields=");
        joinEncoded(out, m_fieldsFilter);
    }
    // Fields and level share one parameter, the level last: fields a and b at EXPAND_LEVEL_2 give
    // "$expand=a,b,2", the level alone "$expand=2".
    if (!m_expandFields.empty() || m_expandLevel != EXPAND_LEVEL_0) {
        begin("$expand=");
        joinEncoded(out, m_expandFields);
        if (m_expandLevel != EXPAND_LEVEL_0) {
            if (!m_expandFields.empty()) {
                out << ",";
            }
            out << textOf(EXPAND_LEVEL_2_STRING, m_expandLevel);
        }
    }
    if (!m_sortbyFields.empty()) {
        begin("$sortby=");
        bool first = true;
        // Keys are written in their stored order. The direction prefix stays outside the encoding,
        // so a descending name becomes "-name".
        for (const auto& key : m_sortbyFields) {
            if (!first) {
                out << ",";
            }
            first = false;
            out << textOf(SORTBY_OPERATOR_2_STRING, key.first) << tolmutil::URLEncoder::encode(key.second);
        }
    }
    if (m_pagingLimit.isSet()) {
        begin("$limit=");
        out << m_pagingLimit.getValue();
    }
    // Both kinds of offset use the same parameter, so at most one is written; the numeric one wins
    // when both are set.
    if (m_pagingOffset.isSet()) {
        begin("$offset=");
        out << m_pagingOffset.getValue();
    } else if (m_pagingOffsetUuid.isSet()) {
        begin("$offset=");
        out << tolmutil::URLEncoder::encode(m_pagingOffsetUuid.getValue());
    }
    return out.str();
}

}  // namespace tolm
