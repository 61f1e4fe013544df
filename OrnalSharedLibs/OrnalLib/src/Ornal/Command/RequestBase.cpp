/*
 * Translates the query part of a URL into typed criteria that the filtering code can look up.
 * Constructors and initializeFromUri() set the path and then run initialize(), which rebuilds two
 * maps, one for search and one for rendering, both keyed by criterion type. The query methods
 * afterwards just read these maps. A refused parameter does not throw: it marks the path invalid
 * while the remaining ones are still processed, so callers have to check the path's characteristic
 * before relying on the criteria.
 */
#include "Ornal/Command/RequestBase.h"

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/ExpandParameter.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/Query/SortingParameter.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

namespace Ornal {
namespace Command {

namespace {

// The key comes from the static type T, not from the object's runtime type, so pass the pointer as
// its concrete class. Criteria of one type keep the order in which they were stored.
template <class T, class Base>
void store(std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria, const Poco::SharedPtr<T>& criterion) {
    criteria[RequestBase::criterionKey<T>()].push_back(Poco::SharedPtr<Base>(criterion));
}

// Testing for the key is enough, because store() creates an entry only when it also adds a
// criterion to it.
template <class T, class Base>
bool holds(const std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria) {
    return criteria.count(RequestBase::criterionKey<T>()) != 0;
}

}  // namespace

RequestBase::RequestBase() = default;

RequestBase::RequestBase(const Poco::URI& uri) : m_urlPath(uri) {
    initialize();
}

// A text that Poco::URI cannot parse throws here, before there is any request to mark invalid.
RequestBase::RequestBase(const std::string& uri) : RequestBase(Poco::URI(uri)) {}

RequestBase::RequestBase(const UrlPath& path) : m_urlPath(path) {
    initialize();
}

void RequestBase::initialize() {
    // Criteria from an earlier URI have to go first, since initializeFromUri() runs this again on
    // the same object.
    m_renderCriteria.clear();
    m_searchCriteria.clear();

    Poco::URI::QueryParameters parameters;
    try {
        parameters = m_urlPath.getQueryParameters();
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_WARNING("Request initilisation failed due to: " << e.displayText());
        m_urlPath.setCharacteristicInvalid();
        return;
    }
    if (parameters.empty()) {
        return;
    }
    // A path that counts as a reserved keyword accepts no query: a single parameter of any name
    // makes it invalid.
    if (m_urlPath.isReservedKeyword()) {
        m_urlPath.setCharacteristicInvalid();
        return;
    }

    // Offset and limit may arrive in either order or alone, so they are collected here and joined
    // into one Paging after the loop. An empty string means not seen yet, which is why empty
    // values are refused below.
    std::string offset;
    std::string limit;
    for (const auto& parameter : parameters) {
        const std::string& name = parameter.first;
        const std::string& value = parameter.second;
        bool accepted = true;
        if (name == UrlPath::QUERY_FIELDS) {
            Poco::SharedPtr<FilterParameter> fields(new FilterParameter(value));
            accepted = fields->isValid();
            if (accepted) {
                store(m_renderCriteria, fields);
            }
        } else if (name == UrlPath::QUERY_SORTBY) {
            // A second sort order is refused instead of replacing the first, which stays stored.
            accepted = !value.empty() && !hasSortbyCriteria();
            if (accepted) {
                Poco::SharedPtr<SortingParameter> sorting(new SortingParameter(value));
                accepted = sorting->isValid();
                if (accepted) {
                    store(m_renderCriteria, sorting);
                }
            }
        } else if (name == UrlPath::QUERY_EXPAND) {
            // At most one expansion is accepted, whether by level or by property.
            accepted = !value.empty() && !hasExpandCriteria() && !hasPropertyExpandCriteria();
            if (accepted) {
                int level = 0;
                // The parsed number only tells the two forms apart and is then discarded: "2"
                // becomes a level expansion, "owner" a property expansion. Both are built from the
                // original text.
                if (Poco::NumberParser::tryParse(value, level, ',')) {
                    Poco::SharedPtr<LevelExpansion> expansion(new LevelExpansion(value));
                    accepted = expansion->isValid();
                    if (accepted) {
                        store(m_renderCriteria, expansion);
                    }
                } else {
                    Poco::SharedPtr<PropertyExpansion> expansion(new PropertyExpansion(value));
                    accepted = expansion->isValid();
                    if (accepted) {
                        store(m_renderCriteria, expansion);
                    }
                }
            }
        } else if (name == UrlPath::QUERY_PAGING_OFFSET) {
            accepted = !value.empty() && offset.empty();
            if (accepted) {
                offset = value;
            }
        } else if (name == UrlPath::QUERY_PAGING_LIMIT) {
            accepted = !value.empty() && limit.empty();
            if (accepted) {
                limit = value;
            }
        } else if (name == UrlPath::QUERY_FREETEXT_SEARCH) {
            Poco::SharedPtr<AnyValueSearch> search(new AnyValueSearch(value));
            accepted = search->isValid();
            if (accepted) {
                store(m_searchCriteria, search);
            }
        } else {
            // Only an over-long value makes an attribute search invalid.
            Poco::SharedPtr<AttributeValueSearch> search(new AttributeValueSearch(name, value));
            // Names not handled above end up here, so an unknown one such as "$foo" is treated as
            // an attribute to search for and not as an error.
            accepted = search->isValid();
            if (accepted) {
                store(m_searchCriteria, search);
            }
        }
        // The loop carries on after a refusal, but nothing later in it makes the path valid again.
        if (!accepted) {
            m_urlPath.setCharacteristicInvalid();
        }
    }

    // "$limit=20" alone yields a Paging with an empty offset text. With neither parameter no
    // paging criterion is stored, which leaves the choice of a default to the code that selects
    // the records.
    if (!offset.empty() || !limit.empty()) {
        Poco::SharedPtr<Paging> paging(new Paging(offset, limit));
        if (paging->isValid()) {
            store(m_renderCriteria, paging);
        } else {
            m_urlPath.setCharacteristicInvalid();
        }
    }
}

// An equal URI keeps the present path and criteria. Otherwise the path is built anew, because
// initialize() can only turn it invalid and would not lift an earlier mark.
void RequestBase::initializeFromUri(const Poco::URI& uri) {
    if (uri == m_urlPath.getUri()) {
        return;
    }
    m_urlPath = UrlPath(uri);
    initialize();
}

bool RequestBase::hasFieldsCriteria() const {
    return holds<FilterParameter>(m_renderCriteria);
}

bool RequestBase::hasSortbyCriteria() const {
    return holds<SortingParameter>(m_renderCriteria);
}

bool RequestBase::hasPagingCriteria() const {
    return holds<Paging>(m_renderCriteria);
}

// Covers the numeric form alone; an expansion by names is reported by hasPropertyExpandCriteria().
bool RequestBase::hasExpandCriteria() const {
    return holds<LevelExpansion>(m_renderCriteria);
}

bool RequestBase::hasPropertyExpandCriteria() const {
    return holds<PropertyExpansion>(m_renderCriteria);
}

bool RequestBase::hasFreetextCriteria() const {
    return holds<AnyValueSearch>(m_searchCriteria);
}

bool RequestBase::hasAttributeCriteria() const {
    return holds<AttributeValueSearch>(m_searchCriteria);
}

// Gives 0 when no level expansion was requested, which includes requests that expand by property
// names.
unsigned int RequestBase::getExpansionLevel() const {
    std::vector<Poco::SharedPtr<LevelExpansion>> expansions;
    extractCriteria(expansions, m_renderCriteria);
    if (expansions.empty()) {
        return 0;
    }
    if (expansions.front().isNull()) {
        throw Poco::NullPointerException();
    }
    if (expansions.size() > 1) {
        ORNAL_LOG_WARNING("Multiple expansion levels found!");
    }
    return expansions.front()->getLevel();
}

// Leaves properties untouched when it returns false; otherwise their previous content is replaced.
bool RequestBase::getExpansionProperties(std::vector<std::string>& properties) const {
    const auto found = m_renderCriteria.find(criterionKey<PropertyExpansion>());
    if (found == m_renderCriteria.end()) {
        return false;
    }
    // Taking front() relies on store() never leaving an empty list under a key.
    const Poco::SharedPtr<PropertyExpansion> first = found->second.front().cast<PropertyExpansion>();
    if (first.isNull()) {
        throw Poco::NullPointerException();
    }
    properties = first->getFieldsExpansion();
    return true;
}

}  // namespace Command
}  // namespace Ornal
