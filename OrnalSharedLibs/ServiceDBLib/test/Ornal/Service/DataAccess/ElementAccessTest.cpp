// The element accessor: construction and its key attributes, attributes
// converted on demand, and JSON with object references resolved through the
// data cache, cycles included; the JSON read back by Python's json.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/Service/DataAccess/ElementAccess.h"

#include "Ornal/Data/AttributeValueObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Ornal::Service::DataAccess::ElementAccess;
using Poco::Dynamic::Var;
using ::testing::HasSubstr;

// Counted in the captured log: one such line is expected for each reference that cannot be
// resolved, each time JSON is written.
const std::string kResolveError =
    "Error: Failed to resolve XObject references. JSONDataCache::selectXObjectByID was unsuccessful.";

// The accessors made here keep a pointer to m_cache, so they must not outlive the fixture. The
// cache also counts its selections, which lets tests see whether writing JSON had to fetch
// anything.
class ElementAccessTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    // A stored object with a name and a token; references are stored as the
    // referenced object's UUID text, as the data cache stores them.
    Poco::SharedPtr<XObject> store(long dbId, const std::string& name) {
        // The object built here is only the source for the insertion. What is returned is the one
        // in the cache's store, so a later setValue on the result changes what selections see.
        auto object = makeObject(m_schema, dbId);
        setValue(*object, "name", Var(name));
        setValue(*object, "token", Var("token-" + name));
        EXPECT_TRUE(m_cache.insert(*object));
        return m_cache.store().get(dbId);
    }
    // Both ends must have been stored before, because the target's UUID is read from the store.
    // The attribute decides the form: refs with 2, 3 and 4 becomes a list of three UUID texts,
    // while ref takes the first id alone and therefore needs at least one.
    void refer(long from, const std::string& attribute, const std::vector<long>& to) {
        auto source = m_cache.store().get(from);
        if (source->getValue(attribute)->isArray()) {
            AttributeValue::List uuids;
            for (long id : to) {
                uuids.emplace_back(m_cache.store().get(id)->getUUID());
            }
            setValue(*source, attribute, Var(AttributeValue::ListPtr(new AttributeValue::List(uuids))), false);
        } else {
            setValue(*source, attribute, Var(m_cache.store().get(to.front())->getUUID()), false);
        }
    }
    // What the data cache hands out: a copy selected at a depth.
    Poco::SharedPtr<XObject> select(long dbId, int depth = 0) {
        Poco::SharedPtr<XObject> copy(new XObject(nullptr));
        EXPECT_TRUE(m_cache.selectXObjectByID(dbId, *copy, depth, false));
        return copy;
    }
    // Depth 0 leaves references in reference form, so any further nesting in the JSON has to be
    // fetched by the accessor itself. This makes a selection of its own, which is why tests read
    // the selection count only after calling it.
    ElementAccess access(long dbId, int depth = 0) {
        return ElementAccess(select(dbId, depth), "tokenmanagement", "tokens", &m_cache);
    }
    static std::string text(const Poco::SharedPtr<Poco::JSON::Object>& json) {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(json, out);
        return out.str();
    }

    ornal_test::LogCapture* m_log = nullptr;
    // These are added to id, name and uri, which makeSchema supplies. The store helper fills name
    // and token only, so count and the references stay empty until a test sets them.
    Schema m_schema = makeSchema("tokenmanagement", "tokens",
                                 {{"token", String, false},
                                  {"count", Integer, false},
                                  {"ref", ObjectRef, false},
                                  {"refs", ObjectRef, true}});
    TestDataCache m_cache;
};

TEST_F(ElementAccessTest, KeysComeFromTheObjectsUuidAndTheElementPath) {
    auto stored = store(1, "a");
    const ElementAccess element(stored, "tokenmanagement", "tokens", &m_cache);
    EXPECT_EQ("/tokenmanagement/tokens/" + stored->getUUID(), element.getUri().toString());
    // Pointers are compared here and for the base object at the end: the accessor shares the
    // stored object and its id instead of copying them.
    EXPECT_EQ(stored->getId().get(), element.getId());
    EXPECT_EQ(1, element.id());
    EXPECT_EQ("tokenmanagement", element.getServiceName());
    EXPECT_EQ("tokens", element.getResourceName());
    EXPECT_EQ(2u, element.size()) << "only id and uri so far";
    EXPECT_EQ(stored.get(), element.getBase().get());
}

TEST_F(ElementAccessTest, AttributesAreConvertedWhenAskedFor) {
    auto stored = store(1, "a");
    const ElementAccess element(stored, "tokenmanagement", "tokens", &m_cache);
    // Asking for the name converts it, so the size grows from 2 to 3. The accessor is const, so
    // the converted attributes are kept as a cache inside a const object.
    EXPECT_EQ("a", element.getName());
    EXPECT_EQ(3u, element.size());
    ASSERT_FALSE(element.getAttribute("name").isNull());
    EXPECT_EQ(typeid(std::string), element.getAttribute("name")->type());
    EXPECT_FALSE(element.hasValue("count")) << "an empty value gives no attribute";
    EXPECT_EQ(nullptr, element.getValue("count"));
    EXPECT_EQ(4u, element.getAttributes().size()) << "id, uri, name and token; the empty values are left out";

    // An attribute that was empty is not remembered as missing: once count has a value, the next
    // call picks it up and the size goes from 4 to 5.
    setValue(*stored, "count", Var(3));
    EXPECT_EQ(5u, element.getAttributes().size()) << "values still missing are looked at again";
    // The token was converted by the earlier getAttributes call, so the new text in the stored
    // object no longer reaches this accessor. A new accessor is needed to see it.
    setValue(*stored, "token", Var(std::string("changed")));
    EXPECT_EQ("token-a", dynamic_cast<const Ornal::Data::AttributeValueStringableBase*>(element.getValue("token"))->toString())
        << "converted attributes keep what they were converted from";
}

TEST_F(ElementAccessTest, NameIsEmptyWithoutANameValue) {
    auto object = makeObject(m_schema, 2);
    const ElementAccess element(object, "tokenmanagement", "tokens", &m_cache);
    EXPECT_EQ("", element.getName());
    // The value is now removed altogether, where before it was merely empty; both give an empty
    // name. This constructor takes the URI from the object's own uri value.
    object->removeValue("name");
    EXPECT_EQ("", ElementAccess(object, &m_cache).getName());
}

TEST_F(ElementAccessTest, ConstructionRefusesMissingPartsAndBadUris) {
    auto stored = store(1, "a");
    try {
        // A constructor that does not throw reaches FAIL, which records the failure and leaves the
        // test.
        ElementAccess(nullptr, "s", "r", &m_cache);
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("Invalid XObject pointer", e.message());
    }
    try {
        ElementAccess(stored, "s", "r", nullptr);
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("Invalid JSONDataCache pointer", e.message());
    }
    // The path needs exactly three segments, for service, resource and object: two are too few and
    // four too many.
    for (const char* uri : {"/a/b", "/a/b/c/d"}) {
        try {
            ElementAccess(stored, Poco::URI(uri), &m_cache);
            FAIL() << uri;
        } catch (const Poco::InvalidArgumentException& e) {
            EXPECT_EQ("Invalid Element URI", e.message());
        }
    }
    // The names come from the URI as given. The object is stored under /tokenmanagement/tokens,
    // yet x and y are accepted without being compared with it.
    const ElementAccess byUri(stored, Poco::URI("/x/y/" + stored->getUUID()), &m_cache);
    EXPECT_EQ("x", byUri.getServiceName());
    EXPECT_EQ("y", byUri.getResourceName());

    const ElementAccess byOwnUri(stored, &m_cache);
    EXPECT_EQ(m_schema.pathOf(stored->getUUID()), byOwnUri.getUri().toString());
    // Without a URI argument the object's own uri value is used, and it can fail in three ways
    // with three exceptions: a value that is no text, a removed value, and an object that has no
    // such attribute because it has no element.
    auto numberUri = makeObject(m_schema, 5);
    setValue(*numberUri, "uri", Var(5), false);
    EXPECT_THROW(ElementAccess(numberUri, &m_cache), Poco::BadCastException);
    numberUri->removeValue("uri");
    try {
        ElementAccess(numberUri, &m_cache);
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("Can not extract empty value.", e.message());
    }
    XObject bare(nullptr);
    try {
        ElementAccess(Poco::SharedPtr<XObject>(new XObject(bare)), &m_cache);
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("Missing 'uri' attribute in XObject pointer", e.message());
    }
}

TEST_F(ElementAccessTest, ReferencesAtTheSelectionLimitAreResolvedForJson) {
    store(1, "a");
    store(2, "b");
    store(3, "c");
    refer(1, "ref", {2});
    refer(2, "ref", {3});
    // The selection stops at b in reference form. Writing at level 1 needs all of b, so the
    // accessor fetches it, and c then becomes the one in reference form with id, name and uri
    // only.
    const ElementAccess element = access(1);
    const auto json = element.toJSON(1);
    const auto referenced = json->getObject("ref");
    ASSERT_FALSE(referenced.isNull());
    EXPECT_EQ("token-b", referenced->getValue<std::string>("token")) << "all attributes of the referenced object";
    const auto nested = referenced->getObject("ref");
    ASSERT_FALSE(nested.isNull());
    EXPECT_EQ(3u, nested->size()) << "its own reference in reference form";
    EXPECT_EQ("c", nested->getValue<std::string>("name"));
}

TEST_F(ElementAccessTest, FoundReferenceIsFetchedOnceAndAFullOneNever) {
    store(1, "a");
    store(2, "b");
    refer(1, "ref", {2});
    const ElementAccess element = access(1);
    // Taken after the accessor was made, so its own selection is not counted. The first write has
    // to fetch b, while the second uses what the first one found.
    const int before = m_cache.selections();
    element.toJSON(1);
    const int afterFirst = m_cache.selections();
    EXPECT_LT(before, afterFirst);
    element.toJSON(1);
    EXPECT_EQ(afterFirst, m_cache.selections());

    // Depth 1 already brings b with all its attributes, so writing the same level has nothing to
    // fetch.
    const ElementAccess expanded = access(1, 1);
    const int beforeExpanded = m_cache.selections();
    expanded.toJSON(1);
    EXPECT_EQ(beforeExpanded, m_cache.selections()) << "a reference with all its attributes is complete";
}

TEST_F(ElementAccessTest, DeletedReferenceIsLoggedOnEveryWriteAndKeepsItsKeys) {
    store(1, "a");
    store(2, "b");
    refer(1, "ref", {2});
    // The accessor has to be made before the removal: it then holds b in reference form and can
    // still write those keys when the fetch fails.
    const ElementAccess element = access(1);
    ASSERT_TRUE(m_cache.remove(2));
    for (int i = 1; i <= 2; ++i) {
        const auto json = element.toJSON(1);
        // The failure is not remembered, in contrast to a reference that was found: after write i
        // there are i log lines, as each write tries again.
        EXPECT_EQ(static_cast<std::size_t>(i), m_log->linesWith(kResolveError).size());
        EXPECT_EQ(3u, json->getObject("ref")->size());
        EXPECT_EQ("b", json->getObject("ref")->getValue<std::string>("name"));
    }
}

TEST_F(ElementAccessTest, ArrayReferencesAreResolvedOneByOne) {
    store(1, "a");
    store(2, "b");
    store(3, "c");
    store(4, "d");
    refer(1, "refs", {2, 3, 4});
    const ElementAccess element = access(1);
    // The missing object is the middle one of three. The array keeps its length and order, and the
    // failure does not stop the entry after it from being resolved.
    ASSERT_TRUE(m_cache.remove(3));
    const auto json = element.toJSON(1);
    EXPECT_EQ(1u, m_log->linesWith(kResolveError).size());
    const auto refs = json->getArray("refs");
    ASSERT_EQ(3u, refs->size());
    EXPECT_EQ("token-b", refs->getObject(0)->getValue<std::string>("token"));
    EXPECT_EQ(3u, refs->getObject(1)->size()) << "the missing one stays in reference form";
    EXPECT_EQ("token-d", refs->getObject(2)->getValue<std::string>("token"));
}

TEST_F(ElementAccessTest, FieldListResolvesOnlyTheNamedAttributes) {
    store(1, "a");
    store(2, "b");
    refer(1, "ref", {2});
    const ElementAccess element = access(1);
    const int before = m_cache.selections();
    // The name needs no reference, so nothing is fetched even though ref could be resolved. Naming
    // ref in the second call raises the count.
    element.toJSON(std::vector<std::string>{"name"});
    EXPECT_EQ(before, m_cache.selections());
    element.toJSON(std::vector<std::string>{"ref"});
    EXPECT_LT(before, m_cache.selections());
}

// A refers to B and B to A (and C to itself): the data cache's depth bounds
// the resolution, and every write ends.
TEST_F(ElementAccessTest, CyclicReferencesResolveToAFiniteNestingAtEveryLevel) {
    store(1, "a");
    store(2, "b");
    store(3, "c");
    refer(1, "ref", {2});
    refer(2, "ref", {1});
    // Object 3 refers to itself both directly and inside an array, next to object 1, which starts
    // the other cycle.
    refer(3, "ref", {3});
    refer(3, "refs", {1, 3});
    for (int level = -1; level <= 6; ++level) {
        SCOPED_TRACE(level);
        for (long id : {1L, 3L}) {
            const auto json = access(id).toJSON(level);
            int depth = 0;
            for (auto nested = json; nested->has("ref"); nested = nested->getObject("ref")) {
                // The limit also ends the loop if the nesting were endless. Each level adds one
                // nested reference, starting with one at level 0, so level 6 gives 7, just below
                // 8.
                ASSERT_LT(++depth, 8);
            }
            // Reduced to whether there is any reference at all: level -1 writes none, and every
            // level from 0 up writes at least one.
            EXPECT_EQ(level >= 0 ? 1 : 0, std::min(depth, 1));
        }
    }
    EXPECT_TRUE(m_log->linesWith(kResolveError).empty());
}

// The JSON that an accessor writes, read by Python's json: structure, member
// names in byte order, and the values as written.
TEST_F(ElementAccessTest, JsonOutputReadsBackInPythonsJson) {
    // Quotes, a backslash and, in the next name, a character outside ASCII are there to test the
    // escaping on the way out and back.
    store(1, "a \"quoted\" \\ name");
    store(2, "b\u00e9");
    refer(1, "ref", {2});
    refer(2, "ref", {1});
    refer(1, "refs", {2, 1});
    setValue(*m_cache.store().get(1), "count", Var(-42));
    std::string documents;
    for (int level = -1; level <= 3; ++level) {
        // A raw Python literal passes the backslashes of the JSON on unchanged. In an ordinary
        // literal Python would consume them first, and json.loads would get a different text.
        documents += "r'''" + text(access(1).toJSON(level)) + "''',\n";
    }
    // The depth counts the document itself plus its deepest nested object, through members and
    // arrays alike, so a document without references has depth 1. Each document gives one line of
    // output.
    const std::string script = "import json\ndocs = [" + documents + R"PY(]
def depth(d):
    inner = [depth(v) for v in d.values() if isinstance(v, dict)]
    inner += [depth(x) for v in d.values() if isinstance(v, list) for x in v if isinstance(x, dict)]
    return 1 + max(inner + [0])
for text in docs:
    d = json.loads(text)
    assert list(d.keys()) == sorted(d.keys()), d.keys()
    print(depth(d), ','.join(d.keys()), json.dumps(d['name']), d.get('count'),
          json.dumps(d.get('ref', {}).get('name')), len(d.get('refs', [])))
)PY";
    const std::vector<std::string> lines = pythonLines(script);
    // One line for each level from -1 to 3; a script stopped by its own key order check would
    // print fewer.
    ASSERT_EQ(5u, lines.size());
    // Level -1 writes the reference form of the object itself, so the script's fallbacks appear:
    // None for the count, null for the referenced name and 0 for the array.
    EXPECT_EQ(R"(1 id,name,uri "a \"quoted\" \\ name" None null 0)", lines[0]);
    EXPECT_EQ(R"(2 count,id,name,ref,refs,token,uri "a \"quoted\" \\ name" -42 "b\u00e9" 2)", lines[1]);
    // The depth is the level plus 2 from here on, so level 1 gives 3 although the two objects
    // refer to each other.
    EXPECT_THAT(lines[2], HasSubstr("3 count,id,name,ref,refs,token,uri"));
    EXPECT_THAT(lines[3], HasSubstr("4 count,"));
    EXPECT_THAT(lines[4], HasSubstr("5 count,"));
}

}  // namespace
