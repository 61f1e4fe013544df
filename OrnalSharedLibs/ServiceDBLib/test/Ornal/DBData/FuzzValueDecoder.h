/*
 * Decodes raw bytes into Poco Var values, where one byte picks the kind of value and the following
 * ones its content. ByteReader hands the bytes out in order and gives zeros once they are used up,
 * so any input, even an empty one, yields a value. decodeValue calls itself for the members of
 * containers, and decodeStoredObject calls back into it for the value an object holds; the depth
 * they pass along ends this recursion. All of them read from one shared reader, so changing the
 * order of reads changes what a saved input means.
 */
#ifndef ORNAL_TEST_FUZZVALUEDECODER_H
#define ORNAL_TEST_FUZZVALUEDECODER_H

// Turns fuzz input into the values the data model meets: numbers of every
// width, texts (element paths and number texts among them), URIs, JSON
// objects and arrays, stored lists and stored objects as references; and the
// check every fuzz target of the data model uses. Header-only.

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace servicedb_fuzz {

// A property every input must keep; a broken one ends the run as a finding.
inline void check(bool condition) {
    // abort also works in builds that drop assert, and no catch block around the checked code can
    // swallow it as it could an exception.
    if (!condition) {
        std::abort();
    }
}

// The reader does not own the data, so the buffer has to outlive it.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_offset >= m_size; }
    // Past the end the offset stays where it is and the result is 0, so callers need not test
    // done() first.
    std::uint8_t byte() { return done() ? 0 : m_data[m_offset++]; }
    template <class T>
    T number() {
        // The bytes are copied as they are, so every bit pattern can occur, NaN and infinity
        // included, and T must be trivially copyable. Missing bytes count as zero: with only 01 02
        // left, a 32 bit integer becomes 513 on a little endian machine.
        T value{};
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char& b : bytes) {
            b = byte();
        }
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    std::string text() {
        // The length is 0 to 47. The loop also stops at the end of the input, as byte() would
        // otherwise pad the text with zeros.
        const std::size_t length = byte() % 48;
        std::string result;
        for (std::size_t i = 0; i < length && !done(); ++i) {
            result.push_back(static_cast<char>(byte()));
        }
        return result;
    }
    // A text the conversions treat specially, often enough to reach them.
    std::string interestingText() {
        static const char* const kTexts[] = {
            "/tokenmanagement/tokens/6ba7b810-9dad-11d1-80b4-00c04fd430c8",
            "/TokenManagement/Tokens/6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
            "http://host:80/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8?q=%zz",
            "/api/v1/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8",
            "/cdn/res/file.txt", "/svc/res", "/svc/res/id", "svc/res/x/y", "http://[::1", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
            " 42abc", "+17", "-9223372036854775809", "18446744073709551616", "1,000.5", "1e400", "-0", "nan",
            "true", "FALSE", "yes", "off", "", "\xff\xfe", "%", "a.b.c"};
        // The divisor follows the size of the table, so adding a text changes which one a saved
        // input selects.
        return kTexts[byte() % (sizeof(kTexts) / sizeof(kTexts[0]))];
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// Declared ahead because the two decoders call each other. The default depth may stand only here
// and not again at the definition.
inline Poco::Dynamic::Var decodeValue(ByteReader& in, int depth = 0);

// A stored object given as a reference: its "uri" value is decoded too.
inline Poco::Dynamic::Var decodeStoredObject(ByteReader& in, int depth) {
    // One byte value in four gives a null pointer of the object type, which is not the same as an
    // empty Var.
    if (in.byte() % 4 == 0) {
        return Poco::Dynamic::Var(Poco::SharedPtr<Ornal::DBData::XObject>());
    }
    Poco::SharedPtr<Ornal::DBData::XObject> object(new Ornal::DBData::XObject(nullptr));
    // The id may be zero or negative. It has to be set before the value is made below, which takes
    // over the object's DB id.
    object->setDBID(in.number<std::int16_t>());
    if (in.byte() % 2 == 0) {
        object->generateId();
    }
    Poco::SharedPtr<Ornal::DBData::Attribute> uri(new Ornal::DBData::Attribute("uri", Ornal::DBData::String, false));
    Poco::SharedPtr<Ornal::DBData::AttributeValue> value(new Ornal::DBData::AttributeValue(object->getDBID(), uri, 1));
    // The set is unchecked so that the text attribute can also hold numbers, lists or further
    // objects. The raised depth keeps objects inside objects from nesting without end.
    value->setValue(decodeValue(in, depth + 1), false);
    object->getAttributeValues().push_back(value);
    return Poco::Dynamic::Var(object);
}

inline Poco::Dynamic::Var decodeValue(ByteReader& in, int depth) {
    using Poco::Dynamic::Var;
    // Containers and stored objects are cases 10 to 14 and can be reached only at depths 0 to 2. A
    // byte of 12 gives a JSON array at depth 0, but 12 % 10 = 2 gives an unsigned number at depth
    // 3. Once the input is used up, the zero byte selects the empty value.
    const int nested = depth < 3 ? 15 : 10;
    switch (in.byte() % nested) {
    case 0:
        return Var();
    case 1:
        return Var(in.number<long>());
    case 2:
        return Var(in.number<unsigned long>());
    case 3:
        return Var(in.number<double>());
    case 4:
        return Var(in.byte() % 2 == 0);
    case 5:
        return Var(in.text());
    case 6:
        return Var(in.interestingText());
    case 7: {
        const std::uint8_t small = in.byte();
        switch (small % 4) {
        case 0:
            return Var(static_cast<char>(in.byte()));
        case 1:
            return Var(static_cast<std::int8_t>(in.byte()));
        case 2:
            return Var(static_cast<int>(in.number<std::int32_t>()));
        default:
            return Var(static_cast<float>(in.number<float>()));
        }
    }
    case 8:
        // Some of the texts do not parse as a URI. The exception is caught here so that building
        // an input does not end the run before the tested code is reached.
        try {
            return Var(Poco::URI(in.interestingText()));
        } catch (const Poco::SyntaxException&) {
            return Var(std::string("not a URI"));
        }
    case 9:
        return Var(in.number<std::int16_t>());
    case 10: {
        Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
        if (in.byte() % 3 != 0) {
            object->set("uri", decodeValue(in, depth + 1));
        }
        if (in.byte() % 2 == 0) {
            object->set("name", decodeValue(in, depth + 1));
        }
        return Var(object);
    }
    case 11: {
        // The pointer stays null for one byte value in five, so code under test meets a missing
        // list as well as an empty one.
        Ornal::DBData::AttributeValue::ListPtr list;
        if (in.byte() % 5 != 0) {
            list = new Ornal::DBData::AttributeValue::List;
            const int n = in.byte() % 5;
            for (int i = 0; i < n; ++i) {
                list->push_back(decodeValue(in, depth + 1));
            }
        }
        return Var(list);
    }
    case 12: {
        Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
        const int n = in.byte() % 5;
        for (int i = 0; i < n; ++i) {
            array->add(decodeValue(in, depth + 1));
        }
        return Var(array);
    }
    case 13: {
        // Here the Var holds the list itself, while case 11 holds a shared pointer to one. The two
        // are different types to an extract.
        Ornal::DBData::AttributeValue::List list;
        const int n = in.byte() % 4;
        for (int i = 0; i < n; ++i) {
            list.push_back(decodeValue(in, depth + 1));
        }
        return Var(list);
    }
    default:
        return decodeStoredObject(in, depth);
    }
}

}  // namespace servicedb_fuzz

#endif
