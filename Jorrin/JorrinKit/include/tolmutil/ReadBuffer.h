#ifndef TOLMUTIL_READBUFFER_H
#define TOLMUTIL_READBUFFER_H

// Collects the bytes of a WebSocket JSON stream in one block and turns them
// into complete JSON objects: everything received parsed as one document
// when it can be, else split where one object ends and the next begins
// ("}\n{"), an incomplete tail kept for the next frames, and data that stays
// unparsable for PARSER_TRIES_BEFORE_RESET calls in a row without any object
// coming out dropped.
//
// The owner, per received frame: receive at most getRemainingBytes() bytes
// at getHead(), read(count), parseJsonObjects(objects). Delivered bytes
// leave the block as they are delivered, so the block holds only what is
// still to come. Used by one thread; no lock.

#include "tolmutil/JsonObject.h"
#include "tolmutil/StreamingLogger.h"
#include "tolmutil/TolmUtilExport.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tolmutil {

class TOLMUTIL_EXPORT ReadBuffer {
public:
    static const std::uint64_t DEFAULT_LENGTH;
    static const std::uint8_t PARSER_TRIES_BEFORE_RESET;

    // Throws std::bad_alloc when the block cannot be had.
    explicit ReadBuffer(std::uint64_t size);
    ReadBuffer(const ReadBuffer& other);
    // Keeps its own logger and log level.
    ReadBuffer& operator=(const ReadBuffer& other);
    ~ReadBuffer();

    std::uint64_t getTotalBytes() const { return m_totalBytes; }
    std::uint64_t getReadBytes() const { return static_cast<std::uint64_t>(m_head - m_buffer); }
    std::uint64_t getRemainingBytes() const { return m_totalBytes - getReadBytes(); }
    bool isEmpty() const { return m_head == m_buffer; }
    char* getHead() const { return m_head; }
    char* getBuffer() const { return m_buffer; }

    // n bytes were written at the head; moves it by at most the free space
    // and returns by how much.
    std::uint64_t read(std::uint64_t n);
    // Copies up to the free space from data to the head.
    std::uint64_t read(const char* data, std::uint64_t n);
    // Enlarges the block by n bytes and returns the new size. When the heap
    // has no room, throws std::bad_alloc and leaves the buffer as it was.
    std::uint64_t increase(std::uint64_t n);
    // Drops every byte held; the size stays.
    void reset();
    void activateLogLevelInfoForWebsocketCommunication() { m_infoLogging = true; }
    // Appends every complete object found, in the order of the data.
    void parseJsonObjects(std::vector<std::shared_ptr<JsonObject>>& objects);

    // The first place of pattern (two bytes or more) in data, else null.
    const char* byte_search(const char* data, std::uint64_t dataLength, const char* pattern,
                            std::uint64_t patternLength) const;
    // Parses data[0, length) and appends its objects; length when the text
    // parsed, 0 when it did not.
    std::uint64_t runJsonParser(const char* data, std::uint64_t length,
                                std::vector<std::shared_ptr<JsonObject>>& objects) const;

private:
    static std::shared_ptr<StreamingLogger> defaultLogger();
    // Moves the bytes from keepFrom to the head to the block's start.
    void discardBefore(char* keepFrom);

    std::uint64_t m_totalBytes;
    char* m_buffer;
    char* m_head;
    char* m_parseStart;
    std::uint8_t m_parserTries;
    std::shared_ptr<StreamingLogger> m_logger;
    bool m_infoLogging = false;
};

}  // namespace tolmutil

#endif
