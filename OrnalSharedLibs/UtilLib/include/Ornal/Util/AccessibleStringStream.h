#ifndef ORNAL_UTIL_ACCESSIBLESTRINGSTREAM_H
#define ORNAL_UTIL_ACCESSIBLESTRINGSTREAM_H

// An output string stream whose written bytes can be read in place, so that
// a response body can be counted and sent without copying it into a string.

#include <cstddef>
#include <ostream>
#include <sstream>

namespace Ornal {
namespace Util {

class AccessibleStringStream : public std::ostream {
public:
    class AccessibleStringBuf : public std::stringbuf {
    public:
        // The written area: from the start of the put area to the current
        // position. Valid until the next write.
        const char* writtenBegin() const { return pbase(); }
        const char* writtenEnd() const { return pptr(); }
    };

    AccessibleStringStream() : std::ostream(nullptr) { rdbuf(&m_buf); }

    AccessibleStringBuf& buffer() { return m_buf; }
    const char* data() const { return m_buf.writtenBegin(); }
    std::size_t size() const { return static_cast<std::size_t>(m_buf.writtenEnd() - m_buf.writtenBegin()); }

private:
    AccessibleStringBuf m_buf;
};

}  // namespace Util
}  // namespace Ornal

#endif
