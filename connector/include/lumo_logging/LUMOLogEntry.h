#ifndef LUMO_LOGGING_LUMOLOGENTRY_H
#define LUMO_LOGGING_LUMOLOGENTRY_H

#include "lumo_logging/LUMOLoggingExport.h"

#include <string>

namespace lumo_logging {

// One log line being composed. A local object of its caller; never shared
// between threads. Integers append in plain decimal (an unsigned char as a
// number, never as a character).
class LUMO_LOGGING_EXPORT LUMOLogEntry {
public:
    LUMOLogEntry() = default;
    explicit LUMOLogEntry(const std::string& text);
    explicit LUMOLogEntry(std::string&& text);
    explicit LUMOLogEntry(const char* text);

    const std::string& Get() const;
    void Clear();

    LUMOLogEntry& operator<<(const std::string& text);
    LUMOLogEntry& operator<<(const char* text);
    LUMOLogEntry& operator<<(int value);
    LUMOLogEntry& operator<<(long value);
    LUMOLogEntry& operator<<(unsigned int value);
    LUMOLogEntry& operator<<(unsigned short value);
    LUMOLogEntry& operator<<(unsigned char value);

    // "0x" and the byte in lower-case hexadecimal without leading zeros.
    LUMOLogEntry& insertAsHex(unsigned char value);

private:
    std::string mText;
};

}  // namespace lumo_logging

#endif
