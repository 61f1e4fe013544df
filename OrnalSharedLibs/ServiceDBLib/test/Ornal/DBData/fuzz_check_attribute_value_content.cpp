// Random request values through the attribute check for every attribute
// type and constraint kind, then into a stored value and its comparison.
// A check never throws for a bad value; a value it accepts holds its type's
// value type (references stay as they came); storing and comparing either
// work or throw the documented Poco exceptions.

#include "Ornal/DBData/FuzzValueDecoder.h"

#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/Constraint.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Poco::Dynamic::Var;
using servicedb_fuzz::check;

// A bound or resolution as a schema would give it: numbers, number texts,
// or nothing.
Var bound(servicedb_fuzz::ByteReader& in) {
    static const Var kBounds[] = {Var(), Var(0), Var(-100L), Var(100UL), Var(0.5), Var(10), Var(-1e300), Var(1e300),
                                  Var(std::numeric_limits<double>::max()), Var(std::string("7")),
                                  Var(std::numeric_limits<long>::min()), Var(std::numeric_limits<unsigned long>::max()),
                                  Var(-0.25), Var(3)};
    return kBounds[in.byte() % (sizeof(kBounds) / sizeof(kBounds[0]))];
}

// A constraint of any kind, sometimes of a class that does not match it.
struct Mislabelled : aConstraint {
    explicit Mislabelled(ConstraintType type) : aConstraint(type) {}
};

Poco::SharedPtr<aConstraint> constraint(servicedb_fuzz::ByteReader& in) {
    switch (in.byte() % 6) {
    case 0:
        return nullptr;
    case 1: {
        Poco::SharedPtr<ConstraintEnum> enumeration(new ConstraintEnum);
        enumeration->setEnumValues(std::set<std::string>{in.interestingText(), in.text(), "1", "true"});
        return enumeration;
    }
    case 2: {
        static const char* const kPatterns[] = {
            "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", "[a-z]*", "\\d+", "(", "^$", ".*"};
        Poco::SharedPtr<ConstraintFormat> format(new ConstraintFormat);
        format->setFormat(kPatterns[in.byte() % 6]);
        return format;
    }
    case 3: {
        Poco::SharedPtr<ConstraintOneOf> oneOf(new ConstraintOneOf);
        oneOf->setClasses(std::vector<std::string>{"tokenmanagement.tokens.token", "svc.res.x"});
        return oneOf;
    }
    case 4: {
        Poco::SharedPtr<ConstraintResolution> resolution(new ConstraintResolution);
        if (in.byte() % 2 == 0) {
            resolution->setMinimum(bound(in));
            resolution->setMaximum(bound(in));
        }
        if (in.byte() % 2 == 0) {
            resolution->setResolution(bound(in));
        }
        return resolution;
    }
    default:
        return new Mislabelled(static_cast<ConstraintType>(in.byte() % 5));
    }
}

bool holdsValueTypeOf(AttributeType type, const Var& value) {
    switch (type) {
    case String:
        return value.isString();
    case Integer:
        return value.type() == typeid(long);
    case Number:
        return value.type() == typeid(double);
    case Boolean:
        return value.type() == typeid(bool);
    case IntegerUnsigned:
        return value.type() == typeid(unsigned long);
    default:
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    servicedb_fuzz::ByteReader in(data, size);
    while (!in.done()) {
        const auto type = static_cast<AttributeType>(in.byte() % 7);
        const bool allowNull = in.byte() % 2 == 0;
        const Poco::SharedPtr<aConstraint> rule = constraint(in);
        const Var original = servicedb_fuzz::decodeValue(in);
        Var value = original;
        const bool accepted = Attribute::checkAttributeValueContent(type, value, rule.get(), allowNull);
        if (accepted && !value.isEmpty()) {
            check(holdsValueTypeOf(type, value));
        }
        if (type == ObjectRef) {
            check(value.type() == original.type());
        }
        if (original.isEmpty()) {
            check(accepted == allowNull);
        }

        // The same value stored, appended and compared through a definition.
        Poco::SharedPtr<Attribute> definition(new Attribute("a", type, in.byte() % 2 == 0));
        definition->setConstraints(std::vector<Poco::SharedPtr<aConstraint>>{rule});
        AttributeValue stored(1, definition, 1);
        try {
            const bool set = stored.setValue(original);
            if (set && !stored.getValue().isEmpty() && definition->isArray()) {
                for (const Var& element : *stored.getValue().extract<AttributeValue::ListPtr>()) {
                    check(!element.isEmpty() && holdsValueTypeOf(type, element));
                }
            }
            stored.appendArrayValue(original, in.byte() % 2 == 0);
        } catch (const Poco::NullPointerException&) {
            // A null list given as an array source.
        } catch (const Poco::BadCastException&) {
            // An element appended unchecked to what was not yet a list.
        }
        try {
            const Ornal::Util::CompareResult result = AttributeValue::compareValues(type, stored.getValue(), original);
            check(result <= Ornal::Util::Incomparable);
        } catch (const Poco::Exception&) {
            // A value that cannot be converted for the comparison.
        }
    }
    return 0;
}
