#ifndef TOLM_XOBJECTDESCRIPTOR_H
#define TOLM_XOBJECTDESCRIPTOR_H

// The address of a Tolm service, resource or element: service and resource
// names, the element's optional id, name and uri, the query options and the
// property filter. A value; requests and callbacks work on copies. No lock.

#include "tolm/JorrinExport.h"
#include "tolm/QueryOptions.h"
#include "tolm/TolmFilter.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/Optional.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolm {

class JORRIN_EXPORT XObjectDescriptor {
public:
    using SortKeys = std::vector<std::pair<QueryOptions::SORTBY_OPERATOR, std::string>>;

    XObjectDescriptor();
    XObjectDescriptor(const std::string& service, const std::string& resource);
    XObjectDescriptor(const XObjectDescriptor& other) = default;
    XObjectDescriptor& operator=(const XObjectDescriptor& other) = default;
    virtual ~XObjectDescriptor();

    virtual const tolmutil::Optional<std::string>& getId() const { return m_id; }
    const tolmutil::Optional<std::string>& getName() const { return m_name; }
    const tolmutil::Optional<std::string>& getUri() const { return m_uri; }
    const std::string& getService() const { return m_service; }
    const std::string& getResource() const { return m_resource; }
    const QueryOptions& getQueryOptions() const { return m_queryOptions; }
    QueryOptions& getQueryOptions() { return m_queryOptions; }
    const TolmFilter& getTolmFilter() const { return m_tolmFilter; }
    TolmFilter& getTolmFilter() { return m_tolmFilter; }

    // Each also enters the value into the property filter under "id",
    // "name" or "uri".
    void setId(const std::string& id);
    void setName(const std::string& name);
    void setUri(const std::string& uri);
    void resetQueryOptions() { m_queryOptions = QueryOptions(); }

    // An empty field, expand-field or sort-key list keeps the current one;
    // the expand level is always stored; the paging arguments come last.
    void setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level);
    void setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                         const std::vector<std::string>& expandFields, const SortKeys& sortKeys);
    void setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                         const std::vector<std::string>& expandFields, const SortKeys& sortKeys, long limit,
                         long offset);
    void setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                         const std::vector<std::string>& expandFields, const SortKeys& sortKeys, long limit,
                         const std::string& offsetUuid);
    void setQueryOptionsLimit(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                              const std::vector<std::string>& expandFields, const SortKeys& sortKeys, long limit);
    void setQueryOptionsOffset(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                               const std::vector<std::string>& expandFields, const SortKeys& sortKeys, long offset);
    void setQueryOptionsOffset(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                               const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                               const std::string& offsetUuid);

    std::string createQueryOptionsString() const;
    std::string createPropertySearchString() const;
    // The query options first, then "&" and the property search.
    std::string createPropertySearchAndQueryOptionsString() const;
    // "/" service "/" resource "/" id, unencoded by design: it is the
    // reference value that JSON bodies carry and peers receive as it is, not
    // a request target (targets and keys encode each part). Throws
    // std::runtime_error "operator* called on uninitialized Optional"
    // without an id.
    std::string getRelativeUri() const;

    // "id", "uri" and "name" as far as set.
    virtual std::shared_ptr<tolmutil::JsonObject> getAsJson() const;
    // The body of a create request: "name" when set.
    virtual std::shared_ptr<tolmutil::JsonObject> getAsTOLMBody() const;

private:
    void applyLists(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                    const std::vector<std::string>& expandFields, const SortKeys& sortKeys);

    tolmutil::Optional<std::string> m_id;
    tolmutil::Optional<std::string> m_name;
    tolmutil::Optional<std::string> m_uri;
    std::string m_service;
    std::string m_resource;
    QueryOptions m_queryOptions;
    TolmFilter m_tolmFilter;
};

}  // namespace tolm

#endif
