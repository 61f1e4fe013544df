#ifndef TOLMUTIL_MEMBUF_H
#define TOLMUTIL_MEMBUF_H

// A read-only stream buffer over an existing byte range: nothing is copied,
// and the range must outlive the buffer.

#include "tolmutil/TolmUtilExport.h"

#include <streambuf>

namespace tolmutil {

class TOLMUTIL_EXPORT MemBuf : public std::basic_streambuf<char> {
public:
    MemBuf(const char* begin, const char* end) {
        char* first = const_cast<char*>(begin);
        setg(first, first, const_cast<char*>(end));
    }
};

}  // namespace tolmutil

#endif
