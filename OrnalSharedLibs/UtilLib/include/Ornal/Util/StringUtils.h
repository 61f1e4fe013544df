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

// The text with every byte sequence that is not well-formed UTF-8 (stray or
// truncated sequences, overlong forms, surrogates, code points beyond
// U+10FFFF) replaced by U+FFFD, one per maximal ill-formed part. Well-formed
// text comes back unchanged. Answers declared "charset=utf-8" pass their text
// through it: query values are percent-decoded into arbitrary bytes.
std::string toValidUtf8(std::string const& text);

}  // namespace Util
}  // namespace Ornal

#endif
