#include "tolmutil/PocoJsonDocument.h"

#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "JsonValue.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/PocoJsonArray.h"
#include "tolmutil/PocoJsonObject.h"
#include "tolmutil/PocoJsonParser.h"

namespace tolmutil {

using jsonvalue::Kind;
using jsonvalue::kindOf;

JsonDocument::~JsonDocument() = default;
JsonParser::~JsonParser() = default;

PocoJsonDocument::PocoJsonDocument() = default;

PocoJsonDocument::PocoJsonDocument(const Poco::Dynamic::Var& root) : m_root(root) {}

bool PocoJsonDocument::isArray() const { return kindOf(m_root) == Kind::Array; }
bool PocoJsonDocument::isObject() const { return kindOf(m_root) == Kind::Object; }

std::shared_ptr<JsonArray> PocoJsonDocument::getArray() const
{
    if (!isArray()) {
        throw JsonException("Document's root is not an array");
    }
    return std::make_shared<PocoJsonArray>(m_root.extract<Poco::JSON::Array::Ptr>());
}

std::shared_ptr<JsonObject> PocoJsonDocument::getObject() const
{
    if (!isObject()) {
        throw JsonException("Document's root is not an object");
    }
    return std::make_shared<PocoJsonObject>(m_root.extract<Poco::JSON::Object::Ptr>());
}

void PocoJsonDocument::setArray(std::shared_ptr<JsonArray const> array) { m_root = jsonvalue::fromArray(array); }

void PocoJsonDocument::setObject(std::shared_ptr<JsonObject const> object)
{
    m_root = jsonvalue::fromObject(object);
}

const Poco::Dynamic::Var& PocoJsonDocument::getRoot() const { return m_root; }

namespace {

// Finds integer tokens of a JSON text in document order and reads them
// exactly. Poco's integer reading rounds negative numbers below -2^53
// through a double and wraps unsigned ones past 2^64 to small values, so the
// handler below re-reads those integers from the text.
class IntegerTokens {
public:
    explicit IntegerTokens(const std::string& text) : m_text(text) {}

    // The value of the integer token with the given ordinal (counted from 0,
    // never going back): a signed value, or an unsigned one above the signed
    // range. Throws for a number out of both ranges.
    Poco::Dynamic::Var exact(std::size_t ordinal)
    {
        std::size_t begin = 0;
        std::size_t end = 0;
        while (nextNumber(begin, end)) {
            if (isInteger(begin, end) && m_passed++ == ordinal) {
                return read(begin, end);
            }
        }
        throw std::runtime_error("integer token not found");
    }

private:
    bool nextNumber(std::size_t& begin, std::size_t& end)
    {
        const std::size_t size = m_text.size();
        while (m_position < size) {
            const char c = m_text[m_position];
            if (c == '"') {
                ++m_position;
                while (m_position < size && m_text[m_position] != '"') {
                    m_position += m_text[m_position] == '\\' ? 2 : 1;
                }
                ++m_position;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                begin = m_position;
                while (m_position < size && std::strchr("0123456789+-.eE", m_text[m_position]) != nullptr &&
                       m_text[m_position] != '\0') {
                    ++m_position;
                }
                end = m_position;
                return true;
            } else {
                ++m_position;
            }
        }
        return false;
    }

    bool isInteger(std::size_t begin, std::size_t end) const
    {
        return m_text.find_first_of(".eE", begin) >= end;
    }

    Poco::Dynamic::Var read(std::size_t begin, std::size_t end) const
    {
        const char* first = m_text.data() + begin;
        const char* last = m_text.data() + end;
        long signedValue = 0;
        const auto asSigned = std::from_chars(first, last, signedValue);
        if (asSigned.ec == std::errc() && asSigned.ptr == last) {
            return signedValue;
        }
        unsigned long unsignedValue = 0;
        const auto asUnsigned = std::from_chars(first, last, unsignedValue);
        if (*first != '-' && asUnsigned.ec == std::errc() && asUnsigned.ptr == last) {
            return unsignedValue;
        }
        throw std::range_error("integer out of range");
    }

    const std::string& m_text;
    std::size_t m_position = 0;
    std::size_t m_passed = 0;
};

// Builds the value as Poco's ParseHandler does (objects without key-order
// preservation, the last of two equal keys wins), and also takes a lone
// scalar as the whole document, which Poco's handler refuses. Integers are
// kept as signed 64-bit, unsigned only above the signed range.
class DocumentHandler : public Poco::JSON::Handler {
public:
    explicit DocumentHandler(const std::string& text) : m_integerTokens(text) {}

    void reset() override
    {
        m_containers.clear();
        m_key.clear();
        m_result.empty();
    }

    void startObject() override
    {
        Poco::JSON::Object::Ptr object(new Poco::JSON::Object(0));
        add(object);
        m_containers.push_back({object.get(), nullptr});
    }

    void endObject() override { m_containers.pop_back(); }

    void startArray() override
    {
        Poco::JSON::Array::Ptr array(new Poco::JSON::Array(0));
        add(array);
        m_containers.push_back({nullptr, array.get()});
    }

    void endArray() override { m_containers.pop_back(); }

    void key(const std::string& k) override { m_key = k; }
    void null() override { add(Poco::Dynamic::Var()); }
    void value(int v) override { integer(static_cast<long>(v)); }
    void value(unsigned v) override { integer(static_cast<long>(v)); }
    void value(Poco::Int64 v) override
    {
        // Only these can have been rounded on the way through a double.
        if (v <= -(1L << 53)) {
            add(m_integerTokens.exact(m_integers++));
        } else {
            integer(static_cast<long>(v));
        }
    }
    // Every unsigned value is read again: a wrapped one may look plausible.
    void value(Poco::UInt64) override { add(m_integerTokens.exact(m_integers++)); }
    void value(const std::string& s) override { add(s); }
    void value(double d) override { add(d); }
    void value(bool b) override { add(b); }

    Poco::Dynamic::Var asVar() const override { return m_result; }

private:
    struct Container {
        Poco::JSON::Object* object;
        Poco::JSON::Array* array;
    };

    void integer(long v)
    {
        ++m_integers;
        add(v);
    }

    void add(const Poco::Dynamic::Var& value)
    {
        if (m_containers.empty()) {
            m_result = value;
        } else if (m_containers.back().object != nullptr) {
            m_containers.back().object->set(m_key, value);
        } else {
            m_containers.back().array->add(value);
        }
    }

    // The open containers, innermost last; each is owned by its parent or
    // by m_result.
    std::vector<Container> m_containers;
    std::string m_key;
    Poco::Dynamic::Var m_result;
    IntegerTokens m_integerTokens;
    std::size_t m_integers = 0;
};

std::shared_ptr<JsonDocument> parseText(const std::string& text)
{
    // Whatever fails (syntax, excess characters, depth, range) is reported
    // with one text; no partial document is left behind.
    // Poco's tokenizer reads a byte 0xFF as the end of the input, so a value
    // followed by such bytes would pass; the byte has no place in UTF-8 JSON.
    if (text.find('\xff') != std::string::npos) {
        throw JsonException("Poco Json parser error");
    }
    try {
        Poco::SharedPtr<DocumentHandler> handler(new DocumentHandler(text));
        Poco::JSON::Parser parser(handler);
        parser.parse(text);
        return std::make_shared<PocoJsonDocument>(handler->asVar());
    } catch (...) {
        throw JsonException("Poco Json parser error");
    }
}

}  // namespace

std::shared_ptr<JsonDocument> PocoJsonParser::parse(const std::string& text) { return parseText(text); }

std::shared_ptr<JsonDocument> PocoJsonParser::parse(std::istream& in)
{
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        throw JsonException("Poco Json parser error");
    }
    if (in.bad()) {
        throw JsonException("Poco Json parser error");
    }
    return parseText(text);
}

JsonFactory::JsonImplementation JsonFactory::impl = JsonFactory::POCO;

JsonFactory::JsonImplementation JsonFactory::getJsonImplementation() { return impl; }

void JsonFactory::setJsonImplementation(JsonImplementation) { impl = POCO; }

std::shared_ptr<JsonParser> JsonFactory::createJsonParser() { return std::make_shared<PocoJsonParser>(); }

std::shared_ptr<JsonDocument> JsonFactory::createJsonDocument() { return std::make_shared<PocoJsonDocument>(); }

std::shared_ptr<JsonDocument> JsonFactory::createJsonDocument(std::shared_ptr<JsonArray const> array)
{
    auto document = std::make_shared<PocoJsonDocument>();
    document->setArray(std::move(array));
    return document;
}

std::shared_ptr<JsonDocument> JsonFactory::createJsonDocument(std::shared_ptr<JsonObject const> object)
{
    auto document = std::make_shared<PocoJsonDocument>();
    document->setObject(std::move(object));
    return document;
}

std::shared_ptr<JsonObject> JsonFactory::createJsonObject() { return std::make_shared<PocoJsonObject>(); }

std::shared_ptr<JsonArray> JsonFactory::createJsonArray() { return std::make_shared<PocoJsonArray>(); }

}  // namespace tolmutil
