// Request URIs from client text: path parsing with the query criteria. No
// exception other than the URI library's may leave, and what a valid
// request holds must be consistent.

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/ExpandParameter.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/Query/SortingParameter.h"
#include "Ornal/Command/RequestBase.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Reads arbitrary bytes as a request URI and ends the process through check() when the resulting
// request contradicts itself, since a fuzzer notices a crash but not a return value. Path rules
// are checked for each text that parses, criteria only once the path is valid.
// Poco::SyntaxException alone is caught, so an exception of another kind also stops the run.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The caller names T and the map gives Base. A request without criteria of that kind leaves the
// list empty and passes.
template <class T, class Base>
void checkAllValid(const std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria) {
    std::vector<Poco::SharedPtr<T>> found;
    Ornal::Command::RequestBase::extractCriteria(found, criteria);
    for (const auto& criterion : found) {
        check(!criterion.isNull() && criterion->isValid());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Ornal::Command;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const RequestBase request(text);
        const UrlPath& path = request.getUrlPath();
        const int level = UrlPath::getCharacteristicLevel(path.getCharacteristic());
        // This comes before the validity check, so an invalid path must give a level in range too.
        check(level >= -1 && level <= 3);
        // Ordered containers need a strict order, in which nothing is less than itself.
        check(!(path < path));
        if (path.isValid()) {
            check(!path.isReservedKeyword() || !request.hasAnyCriteria());
            checkAllValid<FilterParameter>(request.getRenderCriteria());
            checkAllValid<SortingParameter>(request.getRenderCriteria());
            checkAllValid<Paging>(request.getRenderCriteria());
            checkAllValid<LevelExpansion>(request.getRenderCriteria());
            checkAllValid<AnyValueSearch>(request.getSearchCriteria());
            checkAllValid<AttributeValueSearch>(request.getSearchCriteria());
            // A request expands either by level or by property, not both.
            check(!(request.hasExpandCriteria() && request.hasPropertyExpandCriteria()));
            check(request.getExpansionLevel() <= 3);
            if (path.getCharacteristic() == UrlPath::ELEMENT) {
                check(!path.getService().empty() && !path.getResource().empty() && !path.getElement().empty());
            }
        }
    } catch (const Poco::SyntaxException&) {
        // The URI library refuses the text or its query escapes.
    }
    return 0;
}
