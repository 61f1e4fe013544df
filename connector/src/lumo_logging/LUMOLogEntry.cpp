/*
 * Builds the text of one log message piece by piece. Each insertion appends to the same string and
 * returns the entry itself, so calls can be chained, and Get exposes the result without copying
 * it, as a reference that is valid only while the entry lives.
 */
#include "lumo_logging/LUMOLogEntry.h"

namespace lumo_logging {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

LUMOLogEntry::LUMOLogEntry(const std::string& text) : mText(text) {}

LUMOLogEntry::LUMOLogEntry(std::string&& text) : mText(std::move(text)) {}

LUMOLogEntry::LUMOLogEntry(const char* text) : mText(text) {}

const std::string& LUMOLogEntry::Get() const {
    return mText;
}

void LUMOLogEntry::Clear() {
    mText.clear();
}

LUMOLogEntry& LUMOLogEntry::operator<<(const std::string& text) {
    mText += text;
    return *this;
}

LUMOLogEntry& LUMOLogEntry::operator<<(const char* text) {
    mText += text;
    return *this;
}

LUMOLogEntry& LUMOLogEntry::operator<<(int value) {
    mText += std::to_string(value);
    return *this;
}

LUMOLogEntry& LUMOLogEntry::operator<<(long value) {
    mText += std::to_string(value);
    return *this;
}

LUMOLogEntry& LUMOLogEntry::operator<<(unsigned int value) {
    mText += std::to_string(value);
    return *this;
}

LUMOLogEntry& LUMOLogEntry::operator<<(unsigned short value) {
    mText += std::to_string(value);
    return *this;
}

// The cast selects the numeric conversion: 65 is appended as "65", not as the letter A.
LUMOLogEntry& LUMOLogEntry::operator<<(unsigned char value) {
    mText += std::to_string(static_cast<unsigned int>(value));
    return *this;
}

// The high digit is left out when it is zero: 5 becomes 0x5, and 60 becomes 0x3c.
LUMOLogEntry& LUMOLogEntry::insertAsHex(unsigned char value) {
    mText += "0x";
    if (value >= 16) {
        mText += kHexDigits[value >> 4];
    }
    mText += kHexDigits[value & 0x0f];
    return *this;
}

}  // namespace lumo_logging
