/*
 * Describes an object of a service's resource and turns it into the strings and JSON that a
 * request is made of. The setters for id, name and uri each write twice: to a field, which the URI
 * and JSON methods read, and to the property filter, which the search string is made from. The
 * query option overloads go through applyLists first and then add their own paging values.
 */
#include "tolm/XObjectDescriptor.h"

#include "tolmutil/JsonFactory.h"

namespace tolm {

XObjectDescriptor::XObjectDescriptor() = default;

XObjectDescriptor::XObjectDescriptor(const std::string& service, const std::string& resource)
    : m_service(service), m_resource(resource) {}

XObjectDescriptor::~XObjectDescriptor() = default;

void XObjectDescriptor::setId(const std::string& id) {
    m_id.setValue(id);
    m_tolmFilter.add("id", id);
}

void XObjectDescriptor::setName(const std::string& name) {
    m_name.setValue(name);
    m_tolmFilter.add("name", name);
}

void XObjectDescriptor::setUri(const std::string& uri) {
    m_uri.setValue(uri);
    m_tolmFilter.add("uri", uri);
}

// An empty list means "not given": the setter is skipped, so a value from an earlier call on the
// same descriptor stays. After a call with fields {"a"}, a call with no fields still keeps the
// filter on "a". The expand level has no such empty value and is overwritten by each call.
void XObjectDescriptor::applyLists(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                   const std::vector<std::string>& expandFields, const SortKeys& sortKeys) {
    if (!fields.empty()) {
        m_queryOptions.setFieldsFilter(fields);
    }
    m_queryOptions.setExpandLevel(level);
    if (!expandFields.empty()) {
        m_queryOptions.setExpandFields(expandFields);
    }
    if (!sortKeys.empty()) {
        m_queryOptions.setSortbyFields(sortKeys);
    }
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level) {
    applyLists(fields, level, {}, {});
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                        const std::vector<std::string>& expandFields, const SortKeys& sortKeys) {
    applyLists(fields, level, expandFields, sortKeys);
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                        const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                                        long limit, long offset) {
    applyLists(fields, level, expandFields, sortKeys);
    m_queryOptions.setPagingLimit(limit);
    m_queryOptions.setPagingOffset(offset);
}

// The type of the last argument alone picks between this overload and the one with a numeric
// offset.
void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                        const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                                        long limit, const std::string& offsetUuid) {
    applyLists(fields, level, expandFields, sortKeys);
    m_queryOptions.setPagingLimit(limit);
    m_queryOptions.setPagingOffsetUuid(offsetUuid);
}

// Limit-only and offset-only calls take the same parameter types, so overloads of a single name
// could not tell them apart.
void XObjectDescriptor::setQueryOptionsLimit(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                             const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                                             long limit) {
    applyLists(fields, level, expandFields, sortKeys);
    m_queryOptions.setPagingLimit(limit);
}

void XObjectDescriptor::setQueryOptionsOffset(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                              const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                                              long offset) {
    applyLists(fields, level, expandFields, sortKeys);
    m_queryOptions.setPagingOffset(offset);
}

void XObjectDescriptor::setQueryOptionsOffset(const std::vector<std::string>& fields, QueryOptions::EXPAND_LEVEL level,
                                              const std::vector<std::string>& expandFields, const SortKeys& sortKeys,
                                              const std::string& offsetUuid) {
    applyLists(fields, level, expandFields, sortKeys);
    m_queryOptions.setPagingOffsetUuid(offsetUuid);
}

std::string XObjectDescriptor::createQueryOptionsString() const { return m_queryOptions.createQueryString(); }

std::string XObjectDescriptor::createPropertySearchString() const { return m_tolmFilter.createPropertySearchString(); }

// Query options come first, and the "&" is added only when both parts have text, so no stray
// separator appears. A limit of 5 and the name "a b" give "$limit=5&name=a%20b". No leading "?" is
// added.
std::string XObjectDescriptor::createPropertySearchAndQueryOptionsString() const {
    const std::string query = createQueryOptionsString();
    const std::string search = createPropertySearchString();
    if (query.empty()) {
        return search;
    }
    if (search.empty()) {
        return query;
    }
    return query + "&" + search;
}

// The id is read without the isSet check that getAsJson makes, so set it before calling this.
// Service "demo", resource "items" and id "e1" give "/demo/items/e1"; the parts are joined as they
// are, without escaping.
std::string XObjectDescriptor::getRelativeUri() const {
    return "/" + m_service + "/" + m_resource + "/" + *m_id;
}

// Unset properties are left out rather than written as empty strings.
std::shared_ptr<tolmutil::JsonObject> XObjectDescriptor::getAsJson() const {
    auto json = tolmutil::JsonFactory::createJsonObject();
    if (getId().isSet()) {
        json->setString("id", getId().getValue());
    }
    if (m_uri.isSet()) {
        json->setString("uri", m_uri.getValue());
    }
    if (m_name.isSet()) {
        json->setString("name", m_name.getValue());
    }
    return json;
}

// Carries the name alone: id and uri stay out even when they are set, and without a name the
// object is empty.
std::shared_ptr<tolmutil::JsonObject> XObjectDescriptor::getAsTOLMBody() const {
    auto json = tolmutil::JsonFactory::createJsonObject();
    if (m_name.isSet()) {
        json->setString("name", m_name.getValue());
    }
    return json;
}

}  // namespace tolm
