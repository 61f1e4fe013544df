#ifndef ORNAL_UTIL_STRINGUTILS_H
#define ORNAL_UTIL_STRINGUTILS_H

#include <string>

namespace Ornal {
namespace Util {

// Replaces, in place, every occurrence of search that begins at or after
// start and at or before end; end moves with the text as replacements change
// its length. An empty search text changes nothing.
void replaceStringInString(std::string& text, std::string const& search, std::string const& replacement,
                           unsigned int start, unsigned int end);

}  // namespace Util
}  // namespace Ornal

#endif
