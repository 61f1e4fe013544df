#include "Ornal/Util/StringUtils.h"

namespace Ornal {
namespace Util {

void replaceStringInString(std::string& text, std::string const& search, std::string const& replacement,
                           unsigned int start, unsigned int end) {
    if (search.empty()) {
        return;  // would match everywhere, and never advance with an empty replacement
    }
    // Signed: a shrinking replacement at end 0 must not wrap the bound.
    long long bound = end;
    const long long growth = static_cast<long long>(replacement.size()) - static_cast<long long>(search.size());
    std::string::size_type pos = text.find(search, start);
    while (pos != std::string::npos && static_cast<long long>(pos) <= bound) {
        text.replace(pos, search.size(), replacement);
        bound += growth;
        pos = text.find(search, pos + replacement.size());
    }
}

}  // namespace Util
}  // namespace Ornal
