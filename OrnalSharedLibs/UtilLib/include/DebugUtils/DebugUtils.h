#ifndef ORNAL_DEBUGUTILS_DEBUGUTILS_H
#define ORNAL_DEBUGUTILS_DEBUGUTILS_H

// Debugging aids of the web framework.

#include <string>

namespace DebugUtils {

// Kept for the framework's threads, which call it with a short name and the
// calling function; it leaves the thread's name unchanged and returns true.
bool setThreadName(std::string const& name, std::string const& caller);

// A data pointer, a length and a value, for dumping bytes in hex.
struct HexDump {
    HexDump(void const* data, unsigned short length, unsigned char value)
        : m_data(data), m_length(length), m_value(value) {}

    void const* m_data;
    unsigned short m_length;
    unsigned char m_value;
};

}  // namespace DebugUtils

#endif
