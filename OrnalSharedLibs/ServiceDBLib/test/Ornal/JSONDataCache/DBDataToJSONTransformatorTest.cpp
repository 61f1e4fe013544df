// Stored data written as JSON: the service list, a service query answer,
// stored objects to an expansion level, and what is left out; the written
// text read back by Python's json.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/URI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Ornal::JSONDataCache::DBDataToJSONTransformator;
using Poco::Dynamic::Var;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The stringifier is given no indent and so writes condensed text, which is why a test can search
// for "tags":null without a space after the colon.
std::string text(const Var& json) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(json, out);
    return out.str();
}

// An Object that was not told to keep insertion order holds its members sorted by key. The
// ElementsAre lists below are therefore in byte order, and one additional or missing member fails
// them.
std::vector<std::string> names(const Poco::JSON::Object& object) {
    std::vector<std::string> keys;
    object.getNames(keys);
    return keys;
}

class TransformatorTest : public ::testing::Test {
protected:
    // Later tests compare these values literally, such as port 29777 and the privileges read and
    // write, so a change here has to be made there too.
    void SetUp() override {
        ornal_test::LogCapture::install();
        m_schema.service->setDescription("Token management");
        m_schema.service->setPort(29777);
        m_schema.service->setVersions(std::vector<std::string>{"1.0.0"});
        m_schema.service->setServiceCategories(std::vector<std::string>{"security"});
        m_schema.service->setPrivileges(std::vector<std::string>{"read", "write"});
        m_schema.resource->setDescription("all tokens");
    }

    // Only name and token get a value: object(2, "target") carries the token "token-target". The
    // attributes count, ref, refs and tags are left to the test that needs them, and what it
    // doesn't set must not turn up in the JSON.
    Poco::SharedPtr<XObject> object(long dbId, const std::string& name) {
        auto made = makeObject(m_schema, dbId);
        setValue(*made, "name", Var(name));
        setValue(*made, "token", Var("token-" + name));
        return made;
    }

    // The third field marks an attribute as an array. Strings and references each occur once as a
    // single value and once as an array, because the two forms are written differently.
    Schema m_schema = makeSchema("tokenmanagement", "tokens",
                                 {{"token", String, false},
                                  {"count", Integer, false},
                                  {"ref", ObjectRef, false},
                                  {"refs", ObjectRef, true},
                                  {"tags", String, true}});
};

TEST_F(TransformatorTest, RootListsEveryServiceInTheGivenOrder) {
    Service second;
    // This service has just a name and an id, which shows what becomes of fields nobody set: its
    // serviceCategories are still written, as an empty array.
    second.setName("FactoryReset");
    second.generateId();
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    // The last argument is put in front of each uri. Empty, it gives "/tokenmanagement/"; the
    // Python test below passes "/api" and gets "/api/tokenmanagement/".
    ASSERT_TRUE(DBDataToJSONTransformator::transformServicesToJSONObject({m_schema.service, new Service(second)}, answer, ""));
    EXPECT_THAT(names(*answer), ElementsAre("data", "status"));
    EXPECT_EQ("ok", answer->getValue<std::string>("status"));
    const auto data = answer->getArray("data");
    ASSERT_EQ(2u, data->size());
    const auto first = data->getObject(0);
    EXPECT_THAT(names(*first), ElementsAre("description", "id", "name", "port", "serviceCategories", "uri", "versions"));
    EXPECT_EQ("/tokenmanagement/", first->getValue<std::string>("uri"));
    EXPECT_EQ(29777, first->getValue<int>("port"));
    EXPECT_EQ(m_schema.service->getUUID(), first->getValue<std::string>("id"));
    EXPECT_EQ("/FactoryReset/", data->getObject(1)->getValue<std::string>("uri"));
    EXPECT_EQ(0u, data->getObject(1)->getArray("serviceCategories")->size());
}

TEST_F(TransformatorTest, ServiceInfoCarriesPrivilegesAndNoResources) {
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    // The flag chooses between two answers: true describes the service in a "service" member and
    // leaves "data" empty, false lists the resources in "data" and has no "service" member.
    ASSERT_TRUE(DBDataToJSONTransformator::transformToServiceQueryAnswer(*m_schema.service, answer, true, ""));
    EXPECT_THAT(names(*answer), ElementsAre("data", "service", "status", "timestamp"));
    EXPECT_EQ(0u, answer->getArray("data")->size());
    EXPECT_THAT(names(*answer->getObject("service")),
                ElementsAre("description", "id", "name", "port", "privileges", "serviceCategories", "uri", "versions"));
}

TEST_F(TransformatorTest, ServiceResourcesAreListedByName) {
    Poco::SharedPtr<Poco::JSON::Object> answer(new Poco::JSON::Object);
    ASSERT_TRUE(DBDataToJSONTransformator::transformToServiceQueryAnswer(*m_schema.service, answer, false, ""));
    EXPECT_THAT(names(*answer), ElementsAre("data", "status", "timestamp"));
    const auto data = answer->getArray("data");
    ASSERT_EQ(1u, data->size());
    EXPECT_THAT(names(*data->getObject(0)), ElementsAre("description", "id", "name", "uri"));
    EXPECT_EQ("/tokenmanagement/tokens/", data->getObject(0)->getValue<std::string>("uri"));

    Service empty;
    // The answer object still holds the one resource from the call above. A size of 0 afterwards
    // shows that "data" is replaced and not appended to, and that a service without resources is
    // no failure.
    ASSERT_TRUE(DBDataToJSONTransformator::transformToServiceQueryAnswer(empty, answer, false, ""));
    EXPECT_EQ(0u, answer->getArray("data")->size());
}

TEST_F(TransformatorTest, ResolvedReferencesAreWrittenOneLevelLower) {
    // Builds the chain element, target, inner, long enough to show the level dropping by one with
    // each reference that is followed.
    auto inner = object(3, "inner");
    auto target = object(2, "target");
    setValue(*target, "ref", Var(inner), false);
    auto element = object(1, "element");
    setValue(*element, "ref", Var(target), false);

    Poco::JSON::Object atZero;
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectToJSONObject(*element, atZero, 0));
    // The element itself is written at level 0, so its target falls to -1, where only id, name and
    // uri remain.
    EXPECT_THAT(names(*atZero.getObject("ref")), ElementsAre("id", "name", "uri"));

    Poco::JSON::Object atOne;
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectToJSONObject(*element, atOne, 1));
    // Starting from 1, target is written at level 0 with its token and its own reference, and
    // inner arrives at -1 with the three names. The count, refs and tags of target are absent
    // because they were never set.
    EXPECT_THAT(names(*atOne.getObject("ref")), ElementsAre("id", "name", "ref", "token", "uri"));
    EXPECT_THAT(names(*atOne.getObject("ref")->getObject("ref")), ElementsAre("id", "name", "uri"));
}

TEST_F(TransformatorTest, UnresolvedReferencesAndEmptyValuesAreLeftOut) {
    auto element = object(1, "element");
    // The reference holds a URI instead of an object, so there is nothing to expand. That it
    // points back to the element itself plays no part.
    setValue(*element, "ref", Var(Poco::URI(m_schema.pathOf(element->getUUID()))), false);
    setValue(*element, "tags", Var(AttributeValue::ListPtr(new AttributeValue::List)), false);
    Poco::JSON::Object json;
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectToJSONObject(*element, json, 0));
    EXPECT_FALSE(json.has("ref"));
    EXPECT_FALSE(json.has("count"));
    // An empty list is not the same as a value never set: tags stays as a member, while count
    // above is missing altogether.
    ASSERT_TRUE(json.has("tags"));
    EXPECT_TRUE(json.isNull("tags")) << "an array with no written element is null";
    // Object::Ptr deletes what it points to, so it gets a heap copy; it must not be given the
    // address of the local json.
    EXPECT_THAT(text(Var(Poco::JSON::Object::Ptr(new Poco::JSON::Object(json)))), HasSubstr("\"tags\":null"));
}

TEST_F(TransformatorTest, MissingIdIsTakenFromTheObjectAndAWrongOneIsCorruption) {
    auto element = object(1, "element");
    // Removes only the stored value. The object still knows its UUID, and the id has to be written
    // from there.
    element->removeValue("id");
    Poco::JSON::Object json;
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectToJSONObject(*element, json, -1));
    EXPECT_EQ(element->getUUID(), json.getValue<std::string>("id"));
    EXPECT_THAT(names(json), ElementsAre("id", "name", "uri"));

    // A well-formed UUID that differs from the object's own, so the mismatch alone causes the
    // exception and not the format.
    setValue(*element, "id", Var(std::string("00000000-0000-4000-8000-000000000000")), false);
    try {
        DBDataToJSONTransformator::transformXObjectToJSONObject(*element, json, 0);
        // Reached only when nothing was thrown. The call is wrapped in try instead of EXPECT_THROW
        // because the message is checked as well.
        FAIL();
    } catch (const Poco::BugcheckException& e) {
        EXPECT_THAT(e.message(), HasSubstr("Corrupt XObject in Database. UUID mismatch!"));
    }
}

TEST_F(TransformatorTest, ObjectWithoutValuesFailsTheWholeList) {
    Poco::JSON::Array array;
    // A leftover entry, there to show that a failed call also clears what the array held before.
    array.add(1);
    XObject empty(m_schema.element);
    Poco::JSON::Object untouched;
    untouched.set("kept", 1);
    // On failure the single-object call leaves its target as it was, unlike the array call below,
    // which empties it.
    EXPECT_FALSE(DBDataToJSONTransformator::transformXObjectToJSONObject(empty, untouched, 0));
    EXPECT_TRUE(untouched.has("kept"));
    // The object without values stands between two good ones, so "a", which comes before it, has
    // to be dropped again too.
    EXPECT_FALSE(DBDataToJSONTransformator::transformXObjectsToJSONArray(
        {object(1, "a"), new XObject(empty), object(3, "c")}, array, 0));
    EXPECT_EQ(0u, array.size()) << "what the array held before goes too";

    // A null pointer is skipped and does not count as a failure: three entries give two written
    // objects.
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectsToJSONArray({object(1, "a"), nullptr, object(3, "c")}, array, 0));
    EXPECT_EQ(2u, array.size());
}

TEST_F(TransformatorTest, ArrayValueThatIsNoListIsAProgramErrorOfTheStore) {
    auto element = object(1, "element");
    // A plain string in an attribute declared as an array. The failed cast reaches the caller as
    // an exception and is not turned into a false result.
    setValue(*element, "tags", Var(std::string("x")), false);
    Poco::JSON::Object json;
    EXPECT_THROW(DBDataToJSONTransformator::transformXObjectToJSONObject(*element, json, 0), Poco::BadCastException);
}

TEST_F(TransformatorTest, DefaultAttributesAreExactNames) {
    EXPECT_TRUE(Ornal::isXObjAttribute("id"));
    EXPECT_TRUE(Ornal::isXObjAttribute("uri"));
    EXPECT_FALSE(Ornal::isXObjAttribute("ID"));
    EXPECT_FALSE(Ornal::isXObjAttribute("Name"));
}

// Every answer the transformer writes, read by Python's json: valid JSON,
// members in byte order, values as stored.
TEST_F(TransformatorTest, WrittenJsonReadsBackInPythonsJson) {
    std::vector<Poco::SharedPtr<XObject>> objects;
    for (long id = 1; id <= 20; ++id) {
        // A quote, a backslash, a tab and a letter outside ASCII, which are the characters that go
        // wrong when escaping is incomplete.
        auto made = object(id, "n\"" + std::to_string(id) + "\\\t\u00fc");
        // For id 20 this is -20000000140, which does not fit into 32 bits and would show a
        // narrowing on the way to the text.
        setValue(*made, "count", Var(id * -1000000007L));
        setValue(*made, "tags", Var(AttributeValue::List{Var(std::string("a/b")), Var(std::string("</script>"))}));
        // The first object has no predecessor. For the second, front and back are the same object,
        // so its refs hold it twice.
        if (!objects.empty()) {
            setValue(*made, "ref", Var(objects.back()), false);
            setValue(*made, "refs", Var(AttributeValue::ListPtr(new AttributeValue::List{Var(objects.front()), Var(objects.back())})), false);
        }
        // Added only after its references are set; earlier, back() would be the object itself and
        // the chain would become a loop.
        objects.push_back(made);
    }
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    ASSERT_TRUE(DBDataToJSONTransformator::transformXObjectsToJSONArray(objects, *array, 2));
    Poco::SharedPtr<Poco::JSON::Object> root(new Poco::JSON::Object);
    ASSERT_TRUE(DBDataToJSONTransformator::transformServicesToJSONObject({m_schema.service}, root, "/api"));
    Poco::SharedPtr<Poco::JSON::Object> service(new Poco::JSON::Object);
    ASSERT_TRUE(DBDataToJSONTransformator::transformToServiceQueryAnswer(*m_schema.service, service, true, ""));

    // The Python literals are raw so that the backslashes of the JSON reach json.loads unchanged.
    // The data must not contain three single quotes in a row, which would end the literal. Python
    // dicts keep the order of the text, which lets the script compare each key list with its
    // sorted form at every depth.
    const std::string script = "import json\nelements = json.loads(r'''" + text(Var(array)) + "''')\nroot = json.loads(r'''" +
                               text(Var(root)) + "''')\nservice = json.loads(r'''" + text(Var(service)) + R"PY(''')
def ordered(v):
    if isinstance(v, dict):
        return list(v.keys()) == sorted(v.keys()) and all(ordered(x) for x in v.values())
    if isinstance(v, list):
        return all(ordered(x) for x in v)
    return True
print(len(elements), all(ordered(e) for e in elements), ordered(root), ordered(service))
last = elements[-1]
print(json.dumps(last['name']), last['count'], last['tags'])
print(sorted(last['ref']['ref'].keys()), sorted(last['ref']['ref']['ref'].keys()), len(last['refs']))
print(root['status'], root['data'][0]['uri'], root['data'][0]['port'], service['service']['privileges'])
print(isinstance(service['timestamp'], int))
)PY";
    const std::vector<std::string> lines = pythonLines(script);
    // The script prints five lines. Stopping here on a different count keeps the indexing below in
    // range, for instance when Python failed early.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("20 True True True", lines[0]);
    // json.dumps escapes the name to plain ASCII, so the comparison does not depend on the
    // encoding Python uses for its output.
    EXPECT_EQ(R"("n\"20\\\t\u00fc" -20000000140 ['a/b', '</script>'])", lines[1]);
    // At level 2, object 20 leads to 19 at level 1 and 18 at level 0, both with their values, and
    // then to 17 at -1 with just its names. The refs of object 20 are objects 1 and 19.
    EXPECT_EQ("['count', 'id', 'name', 'ref', 'refs', 'tags', 'token', 'uri'] ['id', 'name', 'uri'] 2", lines[2]);
    EXPECT_EQ("ok /api/tokenmanagement/ 29777 ['read', 'write']", lines[3]);
    EXPECT_EQ("True", lines[4]);
}

}  // namespace
