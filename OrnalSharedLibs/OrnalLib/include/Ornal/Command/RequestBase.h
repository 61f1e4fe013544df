#ifndef ORNAL_COMMAND_REQUESTBASE_H
#define ORNAL_COMMAND_REQUESTBASE_H

// The transport-independent part of a request: the URI, its parsed path and
// the criteria its query asks for, filed by the criterion's class. Render
// criteria shape the answer (fields, sorting, paging, expansion), search
// criteria select the data (free text, attribute values).
//
// A malformed query does not throw: the offending criterion is discarded and
// the URL path marked invalid; the users of a request look at the path's
// validity first. No locks; criteria are shared and may outlive the request.

#include "Ornal/Command/QueryParameter.h"
#include "Ornal/Command/UrlPath.h"

#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace Ornal {
namespace Command {

class RequestBase {
public:
    using RenderCriteria = std::map<std::string, std::vector<Poco::SharedPtr<RenderCriterion>>>;
    using SearchCriteria = std::map<std::string, std::vector<Poco::SharedPtr<SearchCriterion>>>;

    // An invalid path without criteria, for requests that learn their URI
    // later (initializeFromUri).
    RequestBase();
    explicit RequestBase(const Poco::URI& uri);
    // Throws the URI library's exception for a text that is no URI.
    explicit RequestBase(const std::string& uri);
    explicit RequestBase(const UrlPath& path);
    virtual ~RequestBase() = default;

    const Poco::URI& getUri() const { return m_urlPath.getUri(); }
    const UrlPath& getUrlPath() const { return m_urlPath; }

    // Reads every criterion anew from the URI's query.
    void initialize();
    // Nothing for the current URI; otherwise the path is replaced and read.
    void initializeFromUri(const Poco::URI& uri);

    bool hasAnyCriteria() const { return hasRenderCriteria() || hasSearchCriteria(); }
    bool hasRenderCriteria() const { return !m_renderCriteria.empty(); }
    bool hasSearchCriteria() const { return !m_searchCriteria.empty(); }
    bool hasFieldsCriteria() const;
    bool hasSortbyCriteria() const;
    bool hasPagingCriteria() const;
    bool hasExpandCriteria() const;
    bool hasPropertyExpandCriteria() const;
    bool hasFreetextCriteria() const;
    bool hasAttributeCriteria() const;

    const RenderCriteria& getRenderCriteria() const { return m_renderCriteria; }
    const SearchCriteria& getSearchCriteria() const { return m_searchCriteria; }

    // The key under which criteria of class T are filed.
    template <class T>
    static std::string criterionKey() {
        return typeid(T).name();
    }

    // Appends every criterion of class T of the map, in order (an element
    // that is not a T gives an empty pointer); the output is not cleared.
    template <class T, class Base>
    static void extractCriteria(std::vector<Poco::SharedPtr<T>>& output,
                                const std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria) {
        const auto found = criteria.find(criterionKey<T>());
        if (found == criteria.end()) {
            return;
        }
        for (const Poco::SharedPtr<Base>& criterion : found->second) {
            output.push_back(criterion.template cast<T>());
        }
    }

    // Points output at the stored list of class T; false when there is none.
    template <class T, class Base>
    static bool getCriteria(const std::vector<Poco::SharedPtr<Base>>*& output,
                            const std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria) {
        const auto found = criteria.find(criterionKey<T>());
        if (found == criteria.end()) {
            return false;
        }
        output = &found->second;
        return true;
    }

    // The first render criterion of class T, or an empty pointer.
    template <class T>
    Poco::SharedPtr<T> getFirstCriterion() const {
        static_assert(std::is_base_of<RenderCriterion, T>::value, "only render criteria come first");
        const auto found = m_renderCriteria.find(criterionKey<T>());
        if (found == m_renderCriteria.end() || found->second.empty()) {
            return Poco::SharedPtr<T>();
        }
        return found->second.front().template cast<T>();
    }

    // 0 without a level expansion, else the first one's level (0 to 3).
    unsigned int getExpansionLevel() const;
    // The first property expansion's names; false without one.
    bool getExpansionProperties(std::vector<std::string>& properties) const;

protected:
    UrlPath m_urlPath;
    RenderCriteria m_renderCriteria;
    SearchCriteria m_searchCriteria;
};

}  // namespace Command
}  // namespace Ornal

#endif
