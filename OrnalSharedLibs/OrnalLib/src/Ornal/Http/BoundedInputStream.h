#ifndef ORNAL_HTTP_BOUNDEDINPUTSTREAM_H
#define ORNAL_HTTP_BOUNDEDINPUTSTREAM_H

// An input stream over another that delivers at most a given number of
// bytes: reading beyond them throws Ornal::Net::ContentTooLargeException out
// of the read (the stream's exception mask holds badbit, so the exception
// is not turned into a silently short read). A source that fails throws
// Poco::IOException.

#include <Poco/BufferedStreamBuf.h>

#include <cstddef>
#include <istream>

namespace Ornal {
namespace Net {

class BoundedStreamBuf : public Poco::BufferedStreamBuf {
public:
    BoundedStreamBuf(std::istream& source, std::size_t limit);

protected:
    int readFromDevice(char* buffer, std::streamsize length) override;

private:
    std::istream& m_source;
    std::size_t m_limit;
    std::size_t m_count = 0;
};

class BoundedInputStream : public std::istream {
public:
    BoundedInputStream(std::istream& source, std::size_t limit);

private:
    BoundedStreamBuf m_buffer;
};

}  // namespace Net
}  // namespace Ornal

#endif
