// The JSON query filter: search, sort, page, fields and expansion together
// on a fixture of a few hundred records, compared with an independent
// reference in Python; the input is never changed; and the record tests the
// subscriptions use.

#include "Ornal/Command/QueryFilterJSON.h"

#include "Ornal/Command/Query/FilterParameter.h"

#include "Logging/LogCaptureTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::Command;

// Drives the filters of QueryFilterJSON through request URIs and inspects the JSON they render.
// The broad test is a round trip: a Python script prints the records, the filter runs once per
// URI, and the collected answers go back to the same script, which prints OK when it agrees. The
// other tests pin single rules on short fixtures or hand-written records, and some call the record
// predicates directly. The fixture tests need a Python interpreter and the source tree at run
// time, because the script path is fixed from LUMO_SOURCE_DIR at compile time.
const std::string kReference = LUMO_SOURCE_DIR "/OrnalSharedLibs/OrnalLib/test/Ornal/Command/query_reference.py";

// Runs the script in its fixture mode and parses what it prints. The output must be a JSON array:
// extract throws for a Var that holds another type, so a script error fails the test here.
Poco::JSON::Array::Ptr fixture(int count) {
    const std::string json =
        lumo_test::RunCommand(lumo_test::Python() + " " + kReference + " fixture " + std::to_string(count));
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Array::Ptr>();
}

using ornal_test::jsonObject;
using ornal_test::jsonText;

TEST(QueryFilterJSONTest, ResultsAgreeWithAnIndependentReferenceAndLeaveTheInputUnchanged) {
    const Poco::JSON::Array::Ptr input = fixture(300);
    ASSERT_EQ(300u, input->size());
    // The ids are read from the generated records, so that one query can use an id as its $offset
    // and another can name a record in the path.
    const std::string fifth = input->getObject(5)->getValue<std::string>("id");
    const std::string third = input->getObject(3)->getValue<std::string>("id");
    // The URIs are percent-encoded: %25 stands for the wildcard sign, so rec1%25 arrives as rec1%,
    // and one decoding turns 50%2525 into 50%25.
    const std::vector<std::string> queries = {
        "/svc/res",
        "/svc/res?$q=red",
        "/svc/res?$q=%25e%25",
        "/svc/res?$q=rec1%25,blue",
        "/svc/res?$q=1%25&$limit=100",
        "/svc/res?$q=boss",
        "/svc/res?$q=ref1",
        "/svc/res?$q=x.y",
        "/svc/res?$q=50%2525",
        "/svc/res?$q=%25&$limit=100",
        "/svc/res?$q=red&$q=rec3%25",
        "/svc/res?color=red",
        "/svc/res?color=%25e%25",
        "/svc/res?color=a%26b%3Dc",
        "/svc/res?count=3,5",
        "/svc/res?ratio=1.5",
        "/svc/res?ratio=abc",
        "/svc/res?flag=true",
        "/svc/res?mixed=10",
        "/svc/res?mixed=%25&$limit=100",
        "/svc/res?tags=t1",
        "/svc/res?owner=%25-03eb-%25",
        "/svc/res?nullable=%25",
        "/svc/res?absent=%25",
        "/svc/res?$sortby=name,-count",
        "/svc/res?$sortby=-mixed&$limit=100",
        "/svc/res?$sortby=mixed&$offset=20&$limit=50",
        "/svc/res?$sortby=tags&$limit=60",
        "/svc/res?$sortby=-owner,refs&$limit=40",
        "/svc/res?$sortby=ratio,-id&$limit=-30&$offset=120",
        "/svc/res?$sortby=nullable,-name&$offset=290",
        "/svc/res?$offset=10&$limit=7",
        "/svc/res?$offset=-1&$limit=5",
        "/svc/res?$offset=7&$limit=-4",
        "/svc/res?$offset=" + fifth + "&$limit=3",
        "/svc/res?$limit=0",
        "/svc/res?$offset=500",
        "/svc/res?$offset=-5",
        "/svc/res?$limit=250",
        "/svc/res?$fields=name,tags($offset:0,$limit:1)",
        "/svc/res?$fields=refs($offset:1,$limit:1),owner&$expand=1",
        "/svc/res?$expand=0",
        "/svc/res?$expand=2&$limit=3",
        "/svc/res?$expand=owner",
        "/svc/res?$q=%25r%25&$sortby=-count,name&$offset=5&$limit=10&$fields=count,owner&$expand=1&color=%25",
        "/svc/res/" + third + "?$q=nothing&$fields=name&$expand=0",
    };
    Poco::JSON::Array cases;
    // One snapshot serves all queries, and they all run on the same input, so a change made by an
    // early query would also distort the results of the later ones.
    const std::string before = jsonText(*input);
    for (const std::string& uri : queries) {
        SCOPED_TRACE(uri);
        const RequestBase request(uri);
        // Stops at a URI the request rejects, since results for an invalid path would say nothing
        // about the filter.
        ASSERT_TRUE(request.getUrlPath().isValid());
        // The HTTP status travels through static functions of Paging and not through the output.
        // It is reset before each run, otherwise the status left by one query could be recorded
        // for the next.
        Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
        // A new array for each query, because the result keeps a reference to it in cases; a
        // reused array would be overwritten by the following query.
        Poco::JSON::Array::Ptr output(new Poco::JSON::Array);
        Poco::SharedPtr<Poco::JSON::Object> paging;
        QueryFilterJSON::filterJSONArrayByQuery(*input, request, *output, paging);
        EXPECT_EQ(before, jsonText(*input)) << "the input is never changed";
        Poco::JSON::Object::Ptr result(new Poco::JSON::Object);
        result->set("uri", uri);
        result->set("data", output);
        // A null pointer becomes an empty Var, which is written as JSON null, so an answer without
        // paging still carries the member.
        result->set("paging", paging.isNull() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(paging));
        result->set("status", static_cast<int>(Paging::getHttpResponse()));
        cases.add(result);
    }
    Poco::JSON::Object all;
    // The records travel with the answers, so the script judges them against exactly the input the
    // filter saw.
    all.set("fixture", input);
    all.set("cases", cases);
    Poco::TemporaryFile file;
    {
        // The inner block closes the stream and so flushes it before the script opens the file.
        // The file is deleted when its TemporaryFile goes out of scope at the end of the test.
        std::ofstream out(file.path());
        all.stringify(out);
    }
    EXPECT_EQ("OK\n", lumo_test::RunCommand(lumo_test::Python() + " " + kReference + " check " + file.path()));
}

TEST(QueryFilterJSONTest, ShortListsAreNotPagedAndLongOnesGetTheDefaultPage) {
    const Poco::JSON::Array::Ptr input = fixture(26);
    Poco::JSON::Array output;
    Poco::SharedPtr<Poco::JSON::Object> paging;
    // The copy has its own list of elements, so removing the last one leaves 25 here and still 26
    // in the input for the second call.
    Poco::JSON::Array shorter(*input);
    shorter.remove(25);
    QueryFilterJSON::filterJSONArrayByQuery(shorter, RequestBase("/svc/res"), output, paging);
    EXPECT_EQ(25u, output.size());
    EXPECT_TRUE(paging.isNull());

    // The output still holds the 25 records of the first call. A size of 25 again, not 50, shows
    // that the filter replaces the content and does not append.
    QueryFilterJSON::filterJSONArrayByQuery(*input, RequestBase("/svc/res"), output, paging);
    EXPECT_EQ(25u, output.size());
    ASSERT_FALSE(paging.isNull());
    EXPECT_EQ(26, paging->getValue<int>("total"));
    // 26 records at the default 25 per page need two pages, and the next link starts at offset 25,
    // where the single remaining record lies.
    EXPECT_EQ(2, paging->getValue<int>("totalPages"));
    EXPECT_EQ("/svc/res?$limit=25&$offset=25", paging->getValue<std::string>("next"));

    Poco::JSON::Array mixed;
    mixed.add(1);
    mixed.add("text");
    // An object can sit in a Poco array as a shared pointer or as a plain value. One of each is
    // added, and both must be recognised as records, while the number and the string drop out.
    mixed.add(input->getObject(0));
    mixed.add(*input->getObject(1));
    QueryFilterJSON::filterJSONArrayByQuery(mixed, RequestBase("/svc/res"), output);
    EXPECT_EQ(2u, output.size()) << "only objects reach the output";
}

TEST(QueryFilterJSONTest, TheSameArrayServesAsInputAndOutput) {
    Poco::JSON::Array::Ptr records = fixture(40);
    // With one array as source and destination, the result has to be complete before the array is
    // cleared. Clearing it first would leave nothing to filter, and the size would be 0 instead of
    // 6.
    QueryFilterJSON::filterJSONArrayByQuery(*records, RequestBase("/svc/res?color=red&$sortby=-count"), *records);
    ASSERT_EQ(6u, records->size());
    EXPECT_EQ("red", records->getObject(0)->getValue<std::string>("color"));
}

TEST(QueryFilterJSONTest, OneRecordKeepsSelectedFieldsAndExpansionWithoutTouchingTheInput) {
    const Poco::JSON::Array::Ptr records = fixture(3);
    const Poco::JSON::Object::Ptr input = records->getObject(2);
    const std::string before = jsonText(*input);
    Poco::JSON::Object output;
    QueryFilterJSON::filterJSONObjectByQuery(*input, RequestBase("/svc/res?$fields=owner,refs($offset:0,$limit:1)&$expand=0"),
                                             output);
    EXPECT_EQ(before, jsonText(*input));
    // Two fields are selected but five members remain, so three others are kept whatever $fields
    // says.
    EXPECT_EQ(5u, output.size());
    EXPECT_EQ(3u, output.getObject("owner")->size());
    // The bracketed offset and limit page the member array itself: from position 0 at most one
    // element is kept, and that element is still expanded.
    EXPECT_EQ(1u, output.getArray("refs")->size());
    EXPECT_EQ(3u, output.getArray("refs")->getObject(0)->size());

    Poco::JSON::Object whole;
    QueryFilterJSON::filterJSONObjectByQuery(*input, RequestBase("/svc/res?$expand=0"), whole);
    EXPECT_EQ(before, jsonText(*input));
    // Without $fields no top-level member is dropped; the expansion only changes how the nested
    // objects are rendered.
    EXPECT_EQ(input->size(), whole.size());
    EXPECT_EQ(3u, whole.getObject("owner")->size());
}

TEST(QueryFilterJSONTest, RecordTestsForSubscriptionsFollowTheCriteria) {
    auto record = jsonObject(R"({"id":"1","color":"red","size":3,"tags":["a"]})");
    std::vector<Poco::SharedPtr<AnyValueSearch>> freeTexts;
    // An empty list of criteria accepts the record, so a subscription without free texts is not
    // held back by this test.
    EXPECT_TRUE(QueryFilterJSON::findContainedFreetexts(*record, freeTexts));
    freeTexts.push_back(new AnyValueSearch("red"));
    // The value "a" occurs only inside the tags array, so the free text search has to look into
    // array elements as well.
    freeTexts.push_back(new AnyValueSearch("a"));
    EXPECT_TRUE(QueryFilterJSON::findContainedFreetexts(*record, freeTexts));
    // The criteria are combined with AND: "red" and "a" still match, but the one missing "blue"
    // turns the result to false.
    freeTexts.push_back(new AnyValueSearch("blue"));
    EXPECT_FALSE(QueryFilterJSON::findContainedFreetexts(*record, freeTexts));
    EXPECT_FALSE(QueryFilterJSON::findContainedFreetexts(Poco::JSON::Object(), {new AnyValueSearch("x")}));

    // The record holds the number 3 and the criterion the text "3"; they match because the value
    // is compared in its text form.
    std::vector<Poco::SharedPtr<AttributeValueSearch>> attributes{new AttributeValueSearch("size", "3")};
    EXPECT_TRUE(QueryFilterJSON::findContainedAttributePairs(*record, attributes));
    attributes.push_back(new AttributeValueSearch("weight", "%"));
    EXPECT_FALSE(QueryFilterJSON::findContainedAttributePairs(*record, attributes))
        << "a member the record lacks fails it, even for a wildcard";
    // The failing attribute list decides the combined test, although the empty free text list
    // would pass on its own.
    EXPECT_FALSE(QueryFilterJSON::applyResourceSearch(*record, attributes, {}));

    auto& log = ornal_test::LogCapture::install();
    // A null list counts as an error and gives false with one log line, unlike the empty list
    // below, which sets no condition and gives true.
    EXPECT_FALSE(QueryFilterJSON::findContainedFields(*record, nullptr));
    EXPECT_EQ(1u, log.linesWith("Error: Received invalid pointer for FieldFilter").size());
    const std::vector<Poco::SharedPtr<RenderCriterion>> none;
    EXPECT_TRUE(QueryFilterJSON::findContainedFields(*record, &none));
    // Each $fields becomes its own criterion. Within one, a single present name is enough, so
    // color,x passes without x, but every criterion must pass, so the lone y fails the record.
    // With tags in its place both pass.
    const RequestBase request("/s/r?$fields=color,x&$fields=y");
    // This will point into the list held by a request, not to a copy, so each request has to stay
    // alive while the pointer is used.
    const std::vector<Poco::SharedPtr<RenderCriterion>>* fields = nullptr;
    ASSERT_TRUE(RequestBase::getCriteria<FilterParameter>(fields, request.getRenderCriteria()));
    EXPECT_FALSE(QueryFilterJSON::findContainedFields(*record, fields));
    const RequestBase matching("/s/r?$fields=color,x&$fields=tags");
    ASSERT_TRUE(RequestBase::getCriteria<FilterParameter>(fields, matching.getRenderCriteria()));
    EXPECT_TRUE(QueryFilterJSON::findContainedFields(*record, fields));
}

TEST(QueryFilterJSONTest, NullMembersNeitherMatchNorBreakSearchOrSort) {
    Poco::JSON::Array input;
    // The three records cover null, text and number for v, and an empty array, null and no member
    // at all for w.
    input.add(jsonObject(R"({"id":"2","v":null,"w":[]})"));
    input.add(jsonObject(R"({"id":"1","v":"x","w":null})"));
    input.add(jsonObject(R"({"id":"3","v":5})"));
    Poco::JSON::Array output;
    // The lone wildcard accepts all three records, since each has at least its id. Sorting by v
    // then gives null, 5 and "x", which is the id order 2, 3, 1.
    QueryFilterJSON::filterJSONArrayByQuery(input, RequestBase("/s/r?$q=%25&$sortby=v"), output);
    ASSERT_EQ(3u, output.size());
    EXPECT_EQ("2", output.getObject(0)->getValue<std::string>("id")) << "null sorts before every other value";
    EXPECT_EQ("3", output.getObject(1)->getValue<std::string>("id"));
    // The wildcard needs a value to match: an empty array, a null and a missing member each
    // provide none, so no record is left.
    QueryFilterJSON::filterJSONArrayByQuery(input, RequestBase("/s/r?w=%25"), output);
    EXPECT_EQ(0u, output.size());
}

TEST(QueryFilterJSONTest, NullElementsAndUnusableIdsNeitherFailExpansionNorUuidPaging) {
    // A null before the objects of an array: the objects are still expanded,
    // the null is rendered as it is.
    const auto record = jsonObject(R"({"id":"r","refs":[null,7,{"id":"a","uri":"/s/r/a","x":{"y":1}}]})");
    // Both forms of expansion are run, by level and by member name, because each has to get past
    // the null and the number before it reaches the object.
    for (const std::string query : {"$expand=0", "$expand=refs"}) {
        Poco::JSON::Object one;
        ASSERT_NO_THROW(QueryFilterJSON::filterJSONObjectByQuery(*record, RequestBase("/s/r/x?" + query), one)) << query;
        const Poco::JSON::Array::Ptr refs = one.getArray("refs");
        ASSERT_TRUE(refs) << query;
        ASSERT_EQ(3u, refs->size());
        EXPECT_TRUE(refs->isNull(0)) << query;
        EXPECT_EQ(7, refs->getElement<int>(1)) << query;
        ASSERT_TRUE(refs->getObject(2)) << query;
        EXPECT_EQ("a", refs->getObject(2)->getValue<std::string>("id")) << query;
        // Only the level form is checked for dropping the nested x.
        if (query == "$expand=0") {
            EXPECT_FALSE(refs->getObject(2)->has("x")) << "expanded like the objects of any array";
        }
    }

    // Records whose "id" is null, an object or missing cannot be an offset:
    // paging by an id skips them, and one such record fails nothing.
    const std::string first = "6ba7b810-9dad-11d1-80b4-00c04fd430c1";
    // Both ids are well-formed UUIDs that differ in the last digit, so the search for the offset
    // has to compare the whole id.
    const std::string second = "6ba7b810-9dad-11d1-80b4-00c04fd430c2";
    Poco::JSON::Array input;
    input.add(jsonObject(R"({"id":null,"n":0})"));
    input.add(jsonObject(R"({"id":")" + first + R"(","n":1})"));
    input.add(jsonObject(R"({"id":{"a":1},"n":2})"));
    input.add(jsonObject(R"({"id":")" + second + R"(","n":3,"refs":[null]})"));
    input.add(jsonObject(R"({"n":4})"));
    Poco::JSON::Array output;
    Poco::SharedPtr<Poco::JSON::Object> paging;
    // Sorting by n keeps the order 0 to 4. The search for the second id passes the null id and the
    // object id and stops at n = 3, and a limit of 2 then also takes n = 4, which has no id.
    ASSERT_NO_THROW(QueryFilterJSON::filterJSONArrayByQuery(
        input, RequestBase("/s/r?$sortby=n&$offset=" + second + "&$limit=2&$expand=1"), output, paging));
    ASSERT_EQ(2u, output.size());
    EXPECT_EQ(3, output.getObject(0)->getValue<int>("n"));
    EXPECT_EQ(4, output.getObject(1)->getValue<int>("n"));
    ASSERT_TRUE(paging);
    EXPECT_EQ(second, paging->optValue<std::string>("offsetId", ""));
    // Offset 0 selects the record with the null id. The paging pointer still refers to the earlier
    // answer, so the missing offsetId also shows that its content was renewed.
    ASSERT_NO_THROW(QueryFilterJSON::filterJSONArrayByQuery(input, RequestBase("/s/r?$sortby=n&$offset=0&$limit=1"),
                                                            output, paging));
    ASSERT_EQ(1u, output.size());
    EXPECT_EQ(0, output.getObject(0)->getValue<int>("n"));
    EXPECT_FALSE(paging->has("offsetId")) << "a null id names no offset";
}

}  // namespace
