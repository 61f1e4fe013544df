/*
 * Copies the source block by block and counts the bytes that really arrive, so the limit holds
 * whatever length was declared.
 */
#include "Ornal/Http/BoundedInputStream.h"

#include "Ornal/Http/ContentTooLargeException.h"

namespace Ornal {
namespace Net {

namespace {
constexpr std::streamsize kBufferSize = 8192;
}  // namespace

BoundedStreamBuf::BoundedStreamBuf(std::istream& source, std::size_t limit)
    : Poco::BufferedStreamBuf(kBufferSize, std::ios::in), m_source(source), m_limit(limit) {}

int BoundedStreamBuf::readFromDevice(char* buffer, std::streamsize length) {
    if (!m_source.good()) {
        if (m_source.bad()) {
            throw Poco::IOException("reading the request body failed");
        }
        return 0;
    }
    m_source.read(buffer, length);
    const std::streamsize received = m_source.gcount();
    if (m_source.bad()) {
        throw Poco::IOException("reading the request body failed");
    }
    m_count += static_cast<std::size_t>(received);
    // Checked before the block is handed on: one that crosses the limit is withheld whole, while
    // exactly the limit still passes.
    if (m_count > m_limit) {
        throw ContentTooLargeException("more than " + std::to_string(m_limit) + " bytes");
    }
    return static_cast<int>(received);
}

BoundedInputStream::BoundedInputStream(std::istream& source, std::size_t limit)
    : std::istream(nullptr), m_buffer(source, limit) {
    // The base starts with a null buffer because m_buffer is constructed after it. rdbuf() clears
    // the badbit this caused; setting the mask first would throw.
    rdbuf(&m_buffer);
    exceptions(std::ios::badbit);
}

}  // namespace Net
}  // namespace Ornal
