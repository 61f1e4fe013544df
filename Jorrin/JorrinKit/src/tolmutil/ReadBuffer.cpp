/*
 * Gathers received bytes in one growable block and extracts JSON objects from them. Bytes are
 * appended at m_head through read(), and parseJsonObjects() first tries the whole content, then
 * the pieces between separators, handing over every object it can parse. Delivered bytes leave the
 * block, while an unfinished rest waits for more input. m_head and m_parseStart point into the
 * block, so whatever moves or replaces the block must set them anew.
 */
#include "tolmutil/ReadBuffer.h"

#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonDocument.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/JsonParser.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/MemBuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <new>
#include <string>

#define TOLMUTIL_SOURCE_LOCATION ("Jorrin/JorrinKit/src/ReadBuffer:" + std::to_string(__LINE__))

namespace tolmutil {

const std::uint64_t ReadBuffer::DEFAULT_LENGTH = 2097152;
const std::uint8_t ReadBuffer::PARSER_TRIES_BEFORE_RESET = 5;

namespace {

const char kSeparator[] = "}\n{";
// Leaves out the terminating zero that kSeparator also holds.
constexpr std::uint64_t kSeparatorLength = 3;

// Uses malloc because increase() resizes the block with realloc; it must be released with free.
char* allocate(std::uint64_t size) {
    // malloc(0) may answer null without failing.
    void* block = std::malloc(std::max<std::uint64_t>(size, 1));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(block);
}

}  // namespace

std::shared_ptr<StreamingLogger> ReadBuffer::defaultLogger() {
    std::shared_ptr<ILogger> facility = LoggerFactory::getDefaultLoggerFactory()->createLogger("JorrinKit");
    return std::make_shared<StreamingLogger>(facility->getSubFacilityLogger("ReadBuffer"));
}

ReadBuffer::ReadBuffer(std::uint64_t size)
    : m_totalBytes(size), m_buffer(allocate(size)), m_head(m_buffer), m_parseStart(m_buffer),
      m_parserTries(PARSER_TRIES_BEFORE_RESET), m_logger(defaultLogger()) {}

// A copy logs through the default factory, like a new buffer.
ReadBuffer::ReadBuffer(const ReadBuffer& other)
    : m_totalBytes(other.m_totalBytes), m_buffer(allocate(other.m_totalBytes)),
      m_head(m_buffer + (other.m_head - other.m_buffer)),
      m_parseStart(m_buffer + (other.m_parseStart - other.m_buffer)), m_parserTries(other.m_parserTries),
      m_logger(defaultLogger()) {
    std::memcpy(m_buffer, other.m_buffer, other.m_totalBytes);
}

ReadBuffer& ReadBuffer::operator=(const ReadBuffer& other) {
    // Without this return, the offsets below would be taken from pointers into the old block and a
    // base already set to the new one.
    if (this == &other) {
        return *this;
    }
    // The new block first: when it cannot be had, this buffer stays whole.
    char* block = allocate(other.m_totalBytes);
    std::memcpy(block, other.m_buffer, other.m_totalBytes);
    std::free(m_buffer);
    m_totalBytes = other.m_totalBytes;
    m_buffer = block;
    m_head = m_buffer + (other.m_head - other.m_buffer);
    m_parseStart = m_buffer + (other.m_parseStart - other.m_buffer);
    m_parserTries = other.m_parserTries;
    return *this;
}

ReadBuffer::~ReadBuffer() { std::free(m_buffer); }

// Counts bytes as received without copying them, so they must already stand at m_head. With 10
// bytes remaining and n = 25, it advances by 10 and returns 10.
std::uint64_t ReadBuffer::read(std::uint64_t n) {
    const std::uint64_t moved = std::min(n, getRemainingBytes());
    m_head += moved;
    return moved;
}

std::uint64_t ReadBuffer::read(const char* data, std::uint64_t n) {
    const std::uint64_t moved = std::min(n, getRemainingBytes());
    if (moved != 0) {
        std::memcpy(m_head, data, moved);
    }
    m_head += moved;
    return moved;
}

std::uint64_t ReadBuffer::increase(std::uint64_t n) {
    // Tests by subtraction, since the sum itself could wrap around. The second test keeps the size
    // within what realloc can take.
    if (n > std::numeric_limits<std::uint64_t>::max() - m_totalBytes ||
        m_totalBytes + n > std::numeric_limits<std::size_t>::max()) {
        throw std::bad_alloc();
    }
    const std::uint64_t newSize = m_totalBytes + n;
    // At least one byte is requested, because realloc with size 0 may free the block and answer
    // null.
    void* block = std::realloc(m_buffer, std::max<std::uint64_t>(newSize, 1));
    if (block == nullptr) {
        // The old block is still there and still ours.
        m_logger->logError() << TOLMUTIL_SOURCE_LOCATION << " could not enlarge the receive buffer from "
                             << m_totalBytes << " to " << newSize << " bytes";
        throw std::bad_alloc();
    }
    char* moved = static_cast<char*>(block);
    m_head = moved + (m_head - m_buffer);
    m_parseStart = moved + (m_parseStart - m_buffer);
    m_buffer = moved;
    m_totalBytes = newSize;
    return m_totalBytes;
}

void ReadBuffer::reset() {
    m_head = m_buffer;
    m_parseStart = m_buffer;
    m_parserTries = PARSER_TRIES_BEFORE_RESET;
}

// Moves the bytes from keepFrom up to m_head to the front of the block. With keepFrom and
// m_parseStart at offset 30 and m_head at 50, 20 bytes move, m_head becomes 20 and m_parseStart 0.
// m_parseStart must not lie before keepFrom.
void ReadBuffer::discardBefore(char* keepFrom) {
    const std::ptrdiff_t offset = keepFrom - m_buffer;
    if (offset <= 0) {
        return;
    }
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(m_buffer, keepFrom, static_cast<std::size_t>(m_head - keepFrom));
    m_head -= offset;
    m_parseStart -= offset;
}

const char* ReadBuffer::byte_search(const char* data, std::uint64_t dataLength, const char* pattern,
                                    std::uint64_t patternLength) const {
    if (patternLength < 2 || dataLength < patternLength) {
        return nullptr;
    }
    // The last place where the whole pattern still fits. Searching no further keeps memcmp inside
    // the data: with 4 bytes and a pattern of 3, only offsets 0 and 1 are tried.
    const char* const last = data + (dataLength - patternLength);
    const char* at = data;
    while (at <= last) {
        at = static_cast<const char*>(std::memchr(at, pattern[0], static_cast<std::size_t>(last - at + 1)));
        if (at == nullptr) {
            return nullptr;
        }
        if (std::memcmp(at + 1, pattern + 1, static_cast<std::size_t>(patternLength - 1)) == 0) {
            return at;
        }
        ++at;
    }
    return nullptr;
}

// Returns length when the text parsed and 0 when it did not. A document that is neither object nor
// array also counts as consumed, with a warning, and array elements that are not objects are
// skipped.
std::uint64_t ReadBuffer::runJsonParser(const char* data, std::uint64_t length,
                                        std::vector<std::shared_ptr<JsonObject>>& objects) const {
    MemBuf buffer(data, data + length);
    std::istream in(&buffer);
    try {
        const auto document = JsonFactory::createJsonParser()->parse(in);
        if (document->isObject()) {
            objects.push_back(document->getObject());
        } else if (document->isArray()) {
            const auto array = document->getArray();
            for (unsigned long i = 0; i < array->size(); ++i) {
                if (array->isObject(i)) {
                    objects.push_back(array->getObject(i));
                }
            }
        } else {
            m_logger->logWarning() << TOLMUTIL_SOURCE_LOCATION << " jsonDocument is not an Object or an Array";
        }
        return length;
    } catch (const JsonException& e) {
        // The piece itself, never a byte past it.
        if (m_logger->isWarning()) {
            m_logger->logWarning() << TOLMUTIL_SOURCE_LOCATION << " could not parse json: " << e.what()
                               << ", buffer content=" << std::string(data, static_cast<std::size_t>(length));
        }
        return 0;
    }
}

void ReadBuffer::parseJsonObjects(std::vector<std::shared_ptr<JsonObject>>& objects) {
    // Tested before the entry is built, so the content is not copied into a string for a disabled
    // level.
    if (m_infoLogging ? m_logger->isInfo() : m_logger->isTrace()) {
        auto entry = m_infoLogging ? m_logger->logInfo() : m_logger->logTrace();
        entry << "content=" << std::string(m_buffer, static_cast<std::size_t>(m_head - m_buffer));
    }
    if (isEmpty()) {
        return;
    }
    const std::uint64_t received = getReadBytes();
    if (runJsonParser(m_buffer, received, objects) == received) {
        reset();
        return;
    }
    // The block holds no delivered byte (they leave as they are delivered),
    // so the whole text just tried is the undelivered rest of the stream.
    char* deliveredUpTo = m_buffer;
    bool split = false;
    const char* searchFrom = m_parseStart;
    while (const char* at = byte_search(searchFrom, static_cast<std::uint64_t>(m_head - searchFrom), kSeparator,
                                        kSeparatorLength)) {
        split = true;
        char* closing = m_buffer + (at - m_buffer);
        // The piece includes the closing brace. In {"a":1}\n{"b":2}\n{"c" the first brace is at
        // offset 6, so 7 bytes are parsed and m_parseStart becomes 7. The second piece covers
        // offsets 7 to 14, its leading newline being plain whitespace to JSON. The 5 bytes from
        // offset 15 on remain as the rest.
        if (runJsonParser(m_parseStart, static_cast<std::uint64_t>(closing + 1 - m_parseStart), objects) != 0) {
            m_parseStart = closing + 1;
            deliveredUpTo = m_parseStart;
        } else {
            // Steps over the newline to the next opening brace. deliveredUpTo stays, so the failed
            // bytes remain in the block until a later piece is delivered or the buffer is reset.
            m_parseStart = closing + 2;  // the failed piece is dropped
        }
        searchFrom = closing + 1;
    }
    const std::uint64_t rest = static_cast<std::uint64_t>(m_head - m_parseStart);
    // Unsplit and from the start, the rest is the whole text that just failed.
    if ((split || m_parseStart != m_buffer) && rest != 0 && runJsonParser(m_parseStart, rest, objects) == rest) {
        reset();
        return;
    }
    if (deliveredUpTo != m_buffer) {
        // Progress: a stream whose frames keep ending inside an object loses
        // nothing, and the block keeps only what is still to come.
        m_parserTries = PARSER_TRIES_BEFORE_RESET;
        // m_parseStart may already be past deliveredUpTo when the last piece failed; it is shifted
        // along and keeps its place in the text.
        discardBefore(deliveredUpTo);
        return;
    }
    // Counts calls in a row that deliver nothing. Starting from 5, four of them lower the counter
    // to 1 and the fifth empties the buffer, so unreadable content cannot stay forever.
    if (m_parserTries <= 1) {
        reset();
    } else {
        --m_parserTries;
    }
}

}  // namespace tolmutil
