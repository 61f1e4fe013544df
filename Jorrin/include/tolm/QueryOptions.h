#ifndef TOLM_QUERYOPTIONS_H
#define TOLM_QUERYOPTIONS_H

// The query options of one Tolm request (fields, expansion, sort keys and
// the page) and their rendering as the query part of a request URL, without
// a leading "?". A value held by a descriptor; no lock: concurrent const use
// is safe, changes need exclusive access.

#include "tolm/JorrinExport.h"
#include "tolmutil/Optional.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolm {

class JORRIN_EXPORT QueryOptions {
public:
    enum EXPAND_LEVEL : std::int32_t { EXPAND_LEVEL_0 = 0, EXPAND_LEVEL_1 = 1, EXPAND_LEVEL_2 = 2, EXPAND_LEVEL_3 = 3 };
    enum SORTBY_OPERATOR : std::int32_t { ASCENDING = 0, DESCENDING = 1 };

    static const std::map<EXPAND_LEVEL, std::string> EXPAND_LEVEL_2_STRING;
    static const std::map<SORTBY_OPERATOR, std::string> SORTBY_OPERATOR_2_STRING;

    QueryOptions() = default;
    QueryOptions(const QueryOptions& other) = default;
    QueryOptions& operator=(const QueryOptions& other) = default;
    virtual ~QueryOptions();

    const std::vector<std::string>& getFieldsFilter() const { return m_fieldsFilter; }
    void setFieldsFilter(const std::vector<std::string>& fields) { m_fieldsFilter = fields; }
    void addToFieldsFilter(const std::string& field) { m_fieldsFilter.push_back(field); }
    void clearFieldsFilter() { m_fieldsFilter.clear(); }

    EXPAND_LEVEL getExpandLevel() const { return m_expandLevel; }
    void setExpandLevel(EXPAND_LEVEL level) { m_expandLevel = level; }
    const std::vector<std::string>& getExpandFields() const { return m_expandFields; }
    void setExpandFields(const std::vector<std::string>& fields) { m_expandFields = fields; }

    const std::vector<std::pair<SORTBY_OPERATOR, std::string>>& getSortbyFields() const { return m_sortbyFields; }
    void setSortbyFields(const std::vector<std::pair<SORTBY_OPERATOR, std::string>>& fields) { m_sortbyFields = fields; }

    tolmutil::Optional<long> getPagingOffset() const { return m_pagingOffset; }
    long getPagingOffset(long defaultValue) const;
    void setPagingOffset(long offset) { m_pagingOffset.setValue(offset); }
    void setPagingOffset(const tolmutil::Optional<long>& offset) { m_pagingOffset = offset; }
    void setPagingOffsetUnspecified() { m_pagingOffset.reset(); }

    tolmutil::Optional<std::string> getPagingOffsetUuid() const { return m_pagingOffsetUuid; }
    std::string getPagingOffsetUuid(const std::string& defaultValue) const;
    void setPagingOffsetUuid(const std::string& uuid) { m_pagingOffsetUuid.setValue(uuid); }
    void setPagingOffsetUuid(const tolmutil::Optional<std::string>& uuid) { m_pagingOffsetUuid = uuid; }
    void setPagingOffsetUuidUnspecified() { m_pagingOffsetUuid.reset(); }

    tolmutil::Optional<long> getPagingLimit() const { return m_pagingLimit; }
    long getPagingLimit(long defaultValue) const;
    void setPagingLimit(long limit) { m_pagingLimit.setValue(limit); }
    void setPagingLimit(const tolmutil::Optional<long>& limit) { m_pagingLimit = limit; }
    void setPagingLimitUnspecified() { m_pagingLimit.reset(); }

    // "$fields", "$expand", "$sortby", "$limit", "$offset", each only when it
    // has content, joined by "&". Field names, sort keys and the offset uuid
    // are URL-encoded, so no option can add parameters or break the request
    // line; plain names and uuids are unchanged by that.
    std::string createQueryString() const;

private:
    std::vector<std::string> m_fieldsFilter;
    EXPAND_LEVEL m_expandLevel = EXPAND_LEVEL_0;
    std::vector<std::string> m_expandFields;
    std::vector<std::pair<SORTBY_OPERATOR, std::string>> m_sortbyFields;
    tolmutil::Optional<long> m_pagingOffset;
    tolmutil::Optional<std::string> m_pagingOffsetUuid;
    tolmutil::Optional<long> m_pagingLimit;
};

}  // namespace tolm

#endif
