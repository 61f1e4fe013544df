// The JSON input processor: members in name order, conversion and checks by
// attribute type, unchanged values left out, null and scalar-to-array rules
// per context, references given as DB ids in the service-side context, and
// the derived class's answer passed through.

#include "Ornal/DataLayer/JSONInputProcessor.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/DBData/DBDataTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::DataLayer::JSONExtractionMap_t;
using Ornal::DataLayer::JSONProcessingContext;
using Ornal::DataLayer::JSONProcessingData;
using Ornal::DBData::XObject;
using Ornal::Mapping::OperationResult;
using Poco::Dynamic::Var;

// Records the names it is handed and answers as told; resolves the DB ids
// of the objects it knows.
class RecordingProcessor : public Ornal::DataLayer::JSONInputProcessor {
public:
    // The overload that takes only the map wraps it in a JSONProcessingData and forwards to the
    // overload below, so whichever one the base calls, the names end up in the same record. The
    // map is shared, not rebuilt, on the way.
    OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum context, const std::string& service,
                                                 const std::string& resource, XObject& object,
                                                 Poco::SharedPtr<JSONExtractionMap_t> changes) override {
        JSONProcessingData data;
        data.pExtractionMap = changes;
        return processAttributeValues(context, service, resource, object, data);
    }
    OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum, const std::string&, const std::string&,
                                                 XObject&, JSONProcessingData& data) override {
        // The names are joined in the order the map yields them, so an expected text such as "a,b"
        // checks the order as well as the membership. The map pointer is dereferenced without a
        // test, so a call must come with a map.
        std::string names;
        for (const auto& entry : *data.pExtractionMap) {
            names += (names.empty() ? "" : ",") + entry.first;
        }
        handed.push_back(names);
        return answer;
    }
    // An id that is not registered gives a null pointer, which is how a test plays a reference to
    // an object that does not exist.
    Poco::SharedPtr<XObject> resolveObjectReferenceByDbId(const long& id) override {
        const auto found = known.find(id);
        return found == known.end() ? Poco::SharedPtr<XObject>() : found->second;
    }

    // Returned for each call whatever the data holds. A test that expects ObjectUnchanged
    // therefore also shows that this class was not asked.
    OperationResult::Enum answer = OperationResult::ObjectUpdated;
    std::vector<std::string> handed;
    std::map<long, Poco::SharedPtr<XObject>> known;
};

class JSONInputProcessorTest : public ::testing::Test {
protected:
    // Also called by hand between table rows, so it has to rebuild everything a row can change:
    // schema, object and the stored "b". It leaves m_processor alone, so recorded names, the
    // answer and the known objects carry over until the test resets them.
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        // The last field of each entry is the array flag, so "list" is the one attribute that
        // takes several values.
        m_schema = servicedb_test::makeSchema("svc", "things",
                                              {{"a", Ornal::DBData::Integer, false},
                                               {"b", Ornal::DBData::String, false},
                                               {"list", Ornal::DBData::String, true},
                                               {"ref", Ornal::DBData::ObjectRef, false}});
        m_object = servicedb_test::makeObject(m_schema, 10);
        // This is the baseline for the unchanged cases: a body with "b": "same" brings nothing
        // new, while "other" is a change.
        servicedb_test::setValue(*m_object, "b", Var(std::string("same")));
    }

    // The parsed body is held in a local pointer for the whole call, because the processor is
    // given only the raw pointer. The text must be a JSON object at the top level, otherwise the
    // extract throws and the test fails there.
    OperationResult::Enum process(const std::string& json, JSONProcessingContext::Enum context =
                                                               JSONProcessingContext::InputUserToMapper) {
        Poco::JSON::Object::Ptr body = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
        return m_processor.processJSONValues(context, "svc", "things", *m_object, body.get());
    }

    std::string text(const std::string& name) { return m_object->getValue(name)->getValue().convert<std::string>(); }

    ornal_test::LogCapture* m_log = nullptr;
    servicedb_test::Schema m_schema;
    Poco::SharedPtr<XObject> m_object;
    RecordingProcessor m_processor;
};

TEST_F(JSONInputProcessorTest, OnlyChangedMembersAreHandedOnInNameOrder) {
    struct Case {
        std::string body;
        OperationResult::Enum result;
        std::string handed;  // "-" when processAttributeValues is not called
    };
    // The rows run in the default user context. The text "7" is converted for the integer "a" but
    // "seven" is refused, and a null, a scalar for the array, an array for the single value and a
    // bare number as reference are refused too. In the third row "b" equals the stored value, so
    // only "a" is handed on.
    const std::vector<Case> cases = {
        {"{}", OperationResult::ObjectUnchanged, "-"},
        {R"({"b": "same"})", OperationResult::ObjectUnchanged, "-"},
        {R"({"b": "same", "a": 5})", OperationResult::ObjectUpdated, "a"},
        {R"({"a": "7", "b": "other"})", OperationResult::ObjectUpdated, "a,b"},
        {R"({"a": "seven"})", OperationResult::ErrorOnUpdate, "-"},
        {R"({"b": null})", OperationResult::ErrorOnUpdate, "-"},
        {R"({"list": "x"})", OperationResult::ErrorOnUpdate, "-"},
        {R"({"a": [1]})", OperationResult::ErrorOnUpdate, "-"},
        {R"({"list": ["x", null, "y"]})", OperationResult::ObjectUpdated, "list"},
        {R"({"ref": 17})", OperationResult::ErrorOnUpdate, "-"},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh object: once the third row has stored 5 in "a", a later row would
        // be compared with that instead of with an empty attribute.
        SetUp();
        m_processor.handed.clear();
        EXPECT_EQ(process(c.body), c.result) << c.body;
        // front() must not be reached on an empty vector, so the dash stands in when nothing was
        // handed on.
        EXPECT_EQ(m_processor.handed.empty() ? std::string("-") : m_processor.handed.front(), c.handed) << c.body;
    }
    // Kept entries of an array member: the non-empty ones.
    SetUp();
    process(R"({"list": ["x", null, "y"]})");
    const auto& list = *m_object->getValue("list")->getValue().extract<Ornal::DBData::AttributeValue::ListPtr>();
    // Stops the test here on a wrong size, since the next line reads index 1. With the null
    // dropped, "y" moves from position 2 to position 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].convert<std::string>(), "y");
}

// The body names "b" first, so processing in body order would store "changed" before reaching the
// unknown member. Finding "same" afterwards proves that "aa" was tried first and ended the run.
TEST_F(JSONInputProcessorTest, MembersAreProcessedInNameOrderAndStopAtTheFirstFailure) {
    // "a" (no such attribute... here "aa") sorts before "b": "b" stays as it was.
    EXPECT_EQ(process(R"({"b": "changed", "aa": 1})"), OperationResult::ErrorOnUpdate);
    EXPECT_EQ(text("b"), "same");
    EXPECT_EQ(m_log->linesWith("Could not find attribute aa for element type svc.things.things").size(), 1u);
}

TEST_F(JSONInputProcessorTest, TheServiceSideContextClearsAppendsAndResolvesDbIds) {
    const auto ipc = JSONProcessingContext::InputIPC;
    // A null clears the attribute here, where the user context refuses it. The second null finds
    // the value already empty and so counts as no change.
    EXPECT_EQ(process(R"({"b": null})", ipc), OperationResult::ObjectUpdated);
    EXPECT_TRUE(m_object->getValue("b")->getValue().isEmpty());
    EXPECT_EQ(process(R"({"b": null})", ipc), OperationResult::ObjectUnchanged);

    // A scalar for an array attribute is appended in this context. Sending the same "x" twice
    // gives two entries, so duplicates are kept and each append counts as an update.
    EXPECT_EQ(process(R"({"list": "x"})", ipc), OperationResult::ObjectUpdated);
    EXPECT_EQ(process(R"({"list": "x"})", ipc), OperationResult::ObjectUpdated);
    EXPECT_EQ(m_object->getValue("list")->getValue().extract<Ornal::DBData::AttributeValue::ListPtr>()->size(), 2u);

    Poco::SharedPtr<XObject> target = servicedb_test::makeObject(m_schema, 17);
    m_processor.known[17] = target;
    // The body is built by hand instead of parsed, so the reference reaches the processor as a
    // long, the type used for DB ids.
    Poco::JSON::Object body;
    body.set("ref", Var(17L));
    EXPECT_EQ(m_processor.processJSONValues(ipc, "svc", "things", *m_object, &body), OperationResult::ObjectUpdated);
    // Comparing UUIDs rather than pointers leaves open whether the attribute holds the resolved
    // object itself or a copy of it.
    EXPECT_EQ(m_object->getValue("ref")->getValue().extract<Poco::SharedPtr<XObject>>()->getUUID(), target->getUUID());
    // 18 is not among the known objects, so the resolver answers null and the whole update fails.
    body.set("ref", Var(18L));
    EXPECT_EQ(m_processor.processJSONValues(ipc, "svc", "things", *m_object, &body), OperationResult::ErrorOnUpdate);
    // The path form of a reference is still accepted next to DB ids. As "ref" was already pointed
    // at this target, the check allows both updated and unchanged and excludes only the error.
    body.set("ref", Var(m_schema.pathOf(target->getUUID())));
    EXPECT_NE(m_processor.processJSONValues(ipc, "svc", "things", *m_object, &body), OperationResult::ErrorOnUpdate);
}

TEST_F(JSONInputProcessorTest, TheDerivedAnswerPassesThroughAndIncompleteInputFails) {
    m_processor.answer = OperationResult::ObjectProcessed;
    EXPECT_EQ(process(R"({"a": 1})"), OperationResult::ObjectProcessed);
    m_processor.answer = OperationResult::ErrorOnUpdate;
    // The value differs from the 1 sent before, because an unchanged value would be answered
    // without asking the derived class, and its error would never show.
    EXPECT_EQ(process(R"({"a": 2})"), OperationResult::ErrorOnUpdate);
    EXPECT_EQ(m_log->linesWith("(0) Update of 1 attribute values failed.").size(), 1u);

    // The cast gives the null a definite pointer type. A missing body is answered with an error
    // instead of being dereferenced.
    EXPECT_EQ(m_processor.processJSONValues(JSONProcessingContext::InputUserToDB, "svc", "things", *m_object,
                                            static_cast<const Poco::JSON::Object*>(nullptr)),
              OperationResult::ErrorOnUpdate);
    // An object without an element fails even with an empty body, whereas "{}" for a complete
    // object is answered with ObjectUnchanged.
    XObject incomplete(nullptr);
    Poco::JSON::Object empty;
    EXPECT_EQ(m_processor.processJSONValues(JSONProcessingContext::InputUserToDB, "svc", "things", incomplete, &empty),
              OperationResult::ErrorOnUpdate);

    std::ostringstream names;
    // 9 has no enumerator, so this covers the fallback text of the stream operator.
    names << OperationResult::ObjectProcessed << " " << static_cast<OperationResult::Enum>(9);
    EXPECT_EQ(names.str(), "ObjectProcessed Unknown");
}

}  // namespace
