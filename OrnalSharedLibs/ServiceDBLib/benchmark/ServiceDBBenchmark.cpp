// The data model's hot path for every GET: finding stored objects through an
// attribute index, by value (few keys, and one key per object) and by
// regular expression, over 1,000 and 10,000 objects; and writing 25, 100 and
// 1,000 stored objects as JSON (the transform alone, and with the text the
// answer sends). Built as servicedb_benchmark; run it on a release build: it
// prints every figure.

#include "Ornal/DBData/AttributeIndex.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/RegularExpression.h>

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Poco::Dynamic::Var;

// A resource whose elements look like the token service's: key attributes,
// texts, a number, an array of texts and a resolved reference.
struct Tables {
    // The three link up here before any object is made: makeObject walks the attributes set on the
    // element, and index files values through the same element.
    Tables() : resource(new Resource(service)), element(new Element(*resource)) {
        service.setName("tokenmanagement");
        resource->setName("tokens");
        service.addResource(resource);
        resource->setElement(element);
        Element::AttributeMap attributes;
        for (const char* name : {"id", "name", "uri", "token", "scope"}) {
            attributes[name] = new Attribute(name, String, false);
        }
        attributes["expiry"] = new Attribute("expiry", Integer, false);
        // The third argument marks an array attribute, so its values are filed once under the key
        // of the whole array.
        attributes["oids"] = new Attribute("oids", String, true);
        attributes["user"] = new Attribute("user", ObjectRef, false);
        element->setAttributes(std::move(attributes));
    }

    // Object i: scope one of 100 texts, expiry one of 1,000 numbers.
    Poco::SharedPtr<XObject> makeObject(long i, const Poco::SharedPtr<XObject>& user) {
        Poco::SharedPtr<XObject> object(new XObject(element));
        object->setDBID(i);
        // Must come before the loop, because the "id" and "uri" values are built from getUUID().
        object->generateId();
        // Value ids restart at 1 for each object, so they tell values apart only within one
        // parent.
        long valueId = 1;
        for (const auto& entry : element->getAttributes()) {
            Poco::SharedPtr<AttributeValue> value(new AttributeValue(i, entry.second, valueId++));
            const std::string& name = entry.first;
            if (name == "id") {
                // With check false the value is stored as given, without conversion or constraint
                // check.
                value->setValue(Var(object->getUUID()), false);
            } else if (name == "uri") {
                value->setValue(Var("/tokenmanagement/tokens/" + object->getUUID()), false);
            } else if (name == "name") {
                value->setValue(Var("token " + std::to_string(i)));
            } else if (name == "token") {
                // The texts share a prefix of more than 200 characters and differ only in the
                // trailing number.
                value->setValue(Var("eyJhbGciOiJSUzI1NiJ9." + std::string(200, 'x') + std::to_string(i)));
            } else if (name == "scope") {
                // Objects 42, 142, 242 and so on share "scope-42": 10 objects per text at 1,000
                // objects, 100 at 10,000.
                value->setValue(Var("scope-" + std::to_string(i % 100)));
            } else if (name == "expiry") {
                value->setValue(Var(1700000000L + i % 1000));
            } else if (name == "oids") {
                // The first entry is the same everywhere and the second is one of seven, so only
                // seven different arrays occur; object 8 gets "oid-a" and "oid-1".
                value->setValue(Var(AttributeValue::List{Var(std::string("oid-a")), Var("oid-" + std::to_string(i % 7))}));
            } else if (name == "user" && !user.isNull()) {
                // Stores the pointer to the user object itself as the resolved reference. The user
                // object is made with a null user and skips this branch, which ends the nesting.
                value->setValue(Var(user), false);
            }
            object->getAttributeValues().push_back(value);
        }
        return object;
    }

    std::vector<Poco::SharedPtr<XObject>> makeObjects(long count) {
        // One user is shared by all objects. Its number, count + 1, stays clear of 1 to count, and
        // it is not in the returned list, so it is neither indexed nor counted as an item.
        const Poco::SharedPtr<XObject> user = makeObject(count + 1, nullptr);
        std::vector<Poco::SharedPtr<XObject>> objects;
        for (long i = 1; i <= count; ++i) {
            objects.push_back(makeObject(i, user));
        }
        return objects;
    }

    void index(const std::vector<Poco::SharedPtr<XObject>>& objects) {
        for (const auto& object : objects) {
            for (const auto& value : object->getAttributeValues()) {
                element->updateIndex(*value, value->getValue());
            }
        }
    }

    // Declaration order matters: members are initialised in this order, and resource is built from
    // service, element from *resource.
    Service service;
    Poco::SharedPtr<Resource> resource;
    Poco::SharedPtr<Element> element;
};

void IndexFindByValue(benchmark::State& state) {
    Tables tables;
    // The objects are needed only to fill the indexes; building and filing them happens before the
    // timed loop.
    tables.index(tables.makeObjects(state.range(0)));
    const IAttributeIndex& scope = *tables.element->getIndexes().at("scope");
    const IAttributeIndex& expiry = *tables.element->getIndexes().at("expiry");
    std::size_t found = 0;
    for (auto _ : state) {
        // At 1,000 objects the data holds 10 with this scope and 1 with this expiry, 11 hits; at
        // 10,000 it holds 100 and 10, 110 hits. Building the two search values is part of the
        // measured time.
        found = scope.find(Var(std::string("scope-42"))).size() + expiry.find(Var(1700000042L)).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(found);
}

// Every object its own key: the scan's worst case.
void IndexFindByUniqueValue(benchmark::State& state) {
    Tables tables;
    tables.index(tables.makeObjects(state.range(0)));
    const IAttributeIndex& name = *tables.element->getIndexes().at("name");
    std::size_t found = 0;
    for (auto _ : state) {
        // Object 42 alone has this name, so one hit is expected at either size.
        found = name.find(Var(std::string("token 42"))).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(found);
}

void IndexFindByExpression(benchmark::State& state) {
    Tables tables;
    tables.index(tables.makeObjects(state.range(0)));
    const IAttributeIndex& scope = *tables.element->getIndexes().at("scope");
    const IAttributeIndex& name = *tables.element->getIndexes().at("name");
    // The searches the data cache builds from "$q" and attribute criteria.
    const Poco::RegularExpression byScope("^scope-4.*$", 0, true);
    // Both expressions are compiled outside the loop, so only matching is timed. Scopes 4 and 40
    // to 49 match, 110 objects of 1,000; names match for 15, 105 to 195 and, at 10,000, 1005 to
    // 1995. Expected hits are 121 and 1,211.
    const Poco::RegularExpression byName("^token 1.*5$", 0, true);
    std::size_t found = 0;
    for (auto _ : state) {
        found = scope.find(byScope).size() + name.find(byName).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(found);
}

void TransformToJson(benchmark::State& state) {
    Tables tables;
    // Kept in a local because every pass of the loop reads the objects again.
    const auto objects = tables.makeObjects(state.range(0));
    for (auto _ : state) {
        // A new array per pass keeps results from piling up; making and destroying it is timed
        // too.
        Poco::JSON::Array array;
        Ornal::JSONDataCache::DBDataToJSONTransformator::transformXObjectsToJSONArray(objects, array, 0);
        benchmark::DoNotOptimize(array.size());
    }
    // Turns the rate into objects per second, so runs of different sizes can be compared.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void TransformToJsonText(benchmark::State& state) {
    Tables tables;
    const auto objects = tables.makeObjects(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Held by pointer because stringify takes a Var, which would otherwise hold a copy of the
        // array.
        Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
        Ornal::JSONDataCache::DBDataToJSONTransformator::transformXObjectsToJSONArray(objects, *array, 0);
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(array, out);
        // str() copies the whole text, and that copy counts in the measured time.
        bytes = out.str().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // bytes holds the size from the last pass; multiplying by the iterations works because each
    // pass writes the same objects.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

// Each Arg becomes state.range(0), the number of objects, in a run of its own.
BENCHMARK(IndexFindByValue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexFindByUniqueValue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexFindByExpression)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(TransformToJson)->Arg(25)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(TransformToJsonText)->Arg(25)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Defines main, which runs the benchmarks registered above during static initialisation.
BENCHMARK_MAIN();
