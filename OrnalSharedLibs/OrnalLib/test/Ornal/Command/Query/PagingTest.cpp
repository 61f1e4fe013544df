// Paging: reading the offset and limit texts, the page rule on arrays, the
// offset check with its answer status, and the paging object with its links
// (which a real URL parser must read back as the request's parameters).

#include "Ornal/Command/Query/Paging.h"

#include "Ornal/Command/RequestBase.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "lumo_test/TestSupport.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::Command::Paging;
using Ornal::Command::RequestBase;

// These tests follow Paging from its two texts to a type, offset and limit, then to the cutting of
// arrays, and finally to the links that lead to neighbouring pages. The answer status is static
// state that outlives a call, so tests that look at it first set it to a known value. The captured
// log is shared as well and is cleared before the lines of a case are counted. Arrays whose
// elements equal their own index make a page readable as the positions it took. The link tests go
// full circle: a link built from one request is parsed as the next request.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(PagingTest, OffsetAndLimitTextsGiveTypeLimitAndRequestType) {
    struct Case {
        std::string offset;
        std::string limit;
        bool valid;
        Paging::PagingType type;
        int numberOffset;
        int limitValue;
        std::uint32_t requestType;
    };
    // A missing offset counts as 0 and a missing limit as 25. Limits are cut to a magnitude of 100
    // with the sign kept, so "-250" becomes -100. A limit of "0" turns paging off even next to a
    // UUID offset. The request type records which parts were usable: "abc" with "5" counts as a
    // limit alone.
    const std::vector<Case> cases = {
        {"10", "", true, Paging::PAGING_NUMBER, 10, 25, Paging::REQUEST_OFFSET},
        {"", "5", true, Paging::PAGING_NUMBER, 0, 5, Paging::REQUEST_LIMIT},
        {"3", "5", true, Paging::PAGING_NUMBER, 3, 5, Paging::REQUEST_OFFSET_AND_LIMIT},
        {"-1", "-5", true, Paging::PAGING_NUMBER, -1, -5, Paging::REQUEST_OFFSET_AND_LIMIT},
        {"", "250", true, Paging::PAGING_NUMBER, 0, 100, Paging::REQUEST_LIMIT_CUT},
        {"", "-250", true, Paging::PAGING_NUMBER, 0, -100, Paging::REQUEST_LIMIT_CUT},
        {"", "0", true, Paging::PAGING_NONE, 0, 0, Paging::REQUEST_NONE},
        {kUuid, "0", true, Paging::PAGING_NONE, 0, 0, Paging::REQUEST_OFFSET},
        {kUuid, "", true, Paging::PAGING_UUID, 0, 25, Paging::REQUEST_OFFSET},
        {"1,000", "", true, Paging::PAGING_NUMBER, 1000, 25, Paging::REQUEST_OFFSET},
        {"abc", "", false, Paging::PAGING_NUMBER, 0, 25, Paging::REQUEST_NONE},
        {"abc", "5", false, Paging::PAGING_NUMBER, 0, 5, Paging::REQUEST_LIMIT},
        {"", "abc", false, Paging::PAGING_NUMBER, 0, 0, Paging::REQUEST_NONE},
        {"", "", false, Paging::PAGING_NUMBER, 0, 0, Paging::REQUEST_NONE},
    };
    auto& log = ornal_test::LogCapture::install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset + " / " + c.limit);
        // Without this, a warning from an earlier row would be counted again for the current one.
        log.clear();
        const Paging paging(c.offset, c.limit);
        EXPECT_EQ(c.valid, paging.isValid());
        EXPECT_EQ(c.type, paging.getType());
        // For invalid rows the offset and limit columns are not compared; the type and the request
        // type still are.
        if (c.valid) {
            EXPECT_EQ(c.numberOffset, paging.getNumberOffset());
            EXPECT_EQ(c.limitValue, paging.getLimit());
        }
        EXPECT_EQ(c.requestType, paging.getPagingRequestType());
        // Of these rows, just the limits 250 and -250 exceed the maximum, and they must warn
        // exactly once.
        const bool cut = c.requestType == Paging::REQUEST_LIMIT_CUT;
        EXPECT_EQ(cut ? 1u : 0u, log.linesWith("Warning: Reset paging limit to maximum allowed value (100)").size());
    }
    EXPECT_EQ(kUuid, Paging(kUuid, "").getUUIDOffset());
    const Paging byDefault = Paging::createDefaultPaging();
    EXPECT_EQ(0, byDefault.getNumberOffset());
    EXPECT_EQ(25, byDefault.getLimit());
    // The default page has usable values but no request type, which tells it apart from paging
    // that a client asked for.
    EXPECT_EQ(Paging::REQUEST_NONE, byDefault.getPagingRequestType());
}

// Fills a new array with 0 to count - 1, so an element's value is also its index. A count of 0 or
// less gives an empty array.
Poco::JSON::Array::Ptr numbers(int count) {
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    for (int i = 0; i < count; ++i) {
        array->add(i);
    }
    return array;
}

using ornal_test::jsonText;

TEST(PagingTest, ArraysAreCutToThePage) {
    struct Case {
        int offset;
        int limit;
        std::string page;
    };
    // With ten elements, offset -1 means the last one, so -1 / 4 gives [9], while -2 is no valid
    // start and gives an empty page. A negative limit makes the page end at the offset: 7 / -4
    // covers positions 4 to 7. Pages are clipped at both ends: 2 / -5 would start at -2 and gives
    // [0,1,2], and 8 / 5 stops at 9.
    const std::vector<Case> cases = {
        {1, 4, "[1,2,3,4]"},    {-1, 4, "[9]"},       {7, -4, "[4,5,6,7]"},   {2, -5, "[0,1,2]"},
        {10, 4, "[]"},          {-2, 4, "[]"},        {0, 100, "[0,1,2,3,4,5,6,7,8,9]"},
        {8, 5, "[8,9]"},        {-1, -3, "[7,8,9]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " / " + std::to_string(c.limit));
        // The array is cut in place, so each row needs a full one of its own.
        auto array = numbers(10);
        // The return value is the offset as given, also when it is negative or the page comes out
        // empty.
        EXPECT_EQ(c.offset, Paging(c.offset, c.limit).applyArrayPaging(*array));
        EXPECT_EQ(c.page, jsonText(*array));
    }
    // The status starts as accepted, and offset 5 lies beyond the three elements, so a status set
    // while cutting would show up here.
    Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
    auto beyond = numbers(3);
    Paging(5, 2).applyArrayPaging(*beyond);
    EXPECT_EQ(Paging::OFFSET_ACCEPTED, Paging::getHttpResponse()) << "cutting arrays leaves the status alone";

    // Paging that is switched off by limit 0 empties the array, in contrast to the invalid paging
    // below, which leaves it whole.
    auto none = numbers(3);
    EXPECT_EQ(0, Paging("", "0").applyArrayPaging(*none));
    EXPECT_EQ("[]", jsonText(*none));
    auto kept = numbers(3);
    EXPECT_EQ(0, Paging("x", "2").applyArrayPaging(*kept)) << "an invalid criterion changes nothing";
    EXPECT_EQ("[0,1,2]", jsonText(*kept));
    auto firstPage = numbers(30);
    EXPECT_EQ(0, Paging(kUuid, "").applyArrayPaging(*firstPage)) << "numbers carry no id: first page";
    // The missing limit counts as 25, so 25 of the 30 numbers remain.
    EXPECT_EQ(25u, firstPage->size());
}

TEST(PagingTest, AUuidOffsetStartsAtTheRecordWithThatIdOrAtTheFirst) {
    const std::string ids[] = {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002",
                               "00000000-0000-0000-0000-000000000003"};
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    for (const std::string& id : ids) {
        Poco::JSON::Object::Ptr record(new Poco::JSON::Object);
        record->set("id", id);
        array->add(record);
    }
    Poco::JSON::Object byValue;
    // An empty value as the id must not stop the comparison of ids with the offset.
    byValue.set("id", Poco::Dynamic::Var());
    array->add(byValue);

    // Copying the array copies its list of elements, so cutting the copy leaves the original
    // complete for the next search.
    Poco::JSON::Array second(*array);
    Paging(ids[1], "2").applyArrayPaging(second);
    ASSERT_EQ(2u, second.size());
    EXPECT_EQ(ids[1], second.getObject(0)->getValue<std::string>("id"));
    EXPECT_TRUE(second.isObject(1)) << "an object held by value goes on as a shared copy";

    Poco::JSON::Array upper(*array);
    // No record has this id. The paging is still valid, and the page starts at the first record
    // instead of being empty.
    Paging("00000000-0000-0000-0000-00000000000A", "1").applyArrayPaging(upper);
    EXPECT_EQ(ids[0], upper.getObject(0)->getValue<std::string>("id"));
}

TEST(PagingTest, OffsetsOutsideTheListSetTheAnswerStatusWithErrorLines) {
    auto& log = ornal_test::LogCapture::install();
    struct Case {
        int offset;
        int total;
        Paging::EventId status;
        std::vector<std::string> lines;
    };
    // The last valid offset for ten elements is 9, and -1 is the lowest one accepted. Offset -5
    // lies inside the logged range (-10...9) and is refused all the same for being below -1.
    // Offset -15 breaks both rules: the range line is logged first, and the status of the second
    // check remains. A total of 0 accepts even offset 5.
    const std::vector<Case> cases = {
        {0, 10, Paging::OFFSET_ACCEPTED, {}},
        {-1, 10, Paging::OFFSET_ACCEPTED, {}},
        {-10, 10, Paging::OFFSET_BELOW_MINUS_ONE, {"Error: Paging offset value is less than -1: -10"}},
        {5, 0, Paging::OFFSET_ACCEPTED, {}},
        {10, 10, Paging::OFFSET_OUTSIDE_LIST, {"Error: Paging offset value 10 outside of range. (-10...9)"}},
        {12, 10, Paging::OFFSET_OUTSIDE_LIST, {"Error: Paging offset value 12 outside of range. (-10...9)"}},
        {-5, 10, Paging::OFFSET_BELOW_MINUS_ONE, {"Error: Paging offset value is less than -1: -5"}},
        {-15,
         10,
         Paging::OFFSET_BELOW_MINUS_ONE,
         {"Error: Paging offset value -15 outside of range. (-10...9)", "Error: Paging offset value is less than -1: -15"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        log.clear();
        // Starting from a refusal shows that an accepted offset resets the status rather than
        // leaving the old one in place.
        Paging::setHttpResponse(Paging::OFFSET_OUTSIDE_LIST);
        EXPECT_EQ(c.status, Paging::acceptableoffset(c.offset, c.total));
        EXPECT_EQ(c.status, Paging::getHttpResponse());
        std::vector<std::string> errors;
        for (const auto& line : log.lines()) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test. Lines of other levels are skipped.
            if (line.body().rfind("Error: ", 0) == 0) {
                errors.push_back(line.body());
            }
        }
        EXPECT_EQ(c.lines, errors);
    }
    // The debug line appears only at this level. The level is put back right after the one call,
    // so later tests do not collect debug lines.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_DEBUG, "test");
    log.clear();
    Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    EXPECT_EQ(1u, log.linesWith("Debug: Paging::setHttpResponse - 0").size());
}

// Parses the uri as a request, because the links are built from its path and its other query
// parameters, and returns the filled object. The defaults describe paging by number without an
// offset id.
Poco::JSON::Object pagingInfo(const std::string& uri, int offset, int limit, unsigned total,
                              Paging::PagingType type = Paging::PAGING_NUMBER, const std::string& offsetId = "") {
    Poco::JSON::Object paging;
    Paging::createPagingInfo(RequestBase(uri), type, offsetId, offset, limit, total, paging);
    return paging;
}

TEST(PagingTest, PagingObjectsCarryTotalsPagesAndLinks) {
    struct Case {
        int offset;
        int limit;
        unsigned total;
        unsigned totalPages;
        std::string previous;
        std::string next;
    };
    // Pages are counted from where the current one lies. For 1 / 4 of 10 they are 0, 1 to 4, 5 to
    // 8 and 9, which makes four, and the previous link asks for one element so that it does not
    // overlap. For 7 / -4 the pages are 0 to 3, 4 to 7 and 8 to 9, so the next link has limit -2
    // and offset 9. An offset outside the list gets no links.
    const std::vector<Case> cases = {
        {0, 25, 60, 3, "", "/svc/res?$limit=25&$offset=25"},
        {0, 25, 26, 2, "", "/svc/res?$limit=25&$offset=25"},
        {1, 4, 10, 4, "/svc/res?$limit=1&$offset=0", "/svc/res?$limit=4&$offset=5"},
        {-1, 4, 10, 4, "/svc/res?$limit=4&$offset=5", ""},
        {7, -4, 10, 3, "/svc/res?$limit=-4&$offset=3", "/svc/res?$limit=-2&$offset=9"},
        {10, 4, 10, 3, "", ""},
        {0, 25, 0, 0, "", ""},
        {0, 0, 10, 1, "/svc/res?$limit=0&$offset=0", "/svc/res?$limit=0&$offset=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " / " + std::to_string(c.limit) + " of " + std::to_string(c.total));
        const Poco::JSON::Object paging = pagingInfo("/svc/res", c.offset, c.limit, c.total);
        EXPECT_EQ(c.offset, paging.getValue<int>("offset"));
        EXPECT_EQ(c.limit, paging.getValue<int>("limit"));
        EXPECT_EQ(c.total, paging.getValue<unsigned>("total"));
        EXPECT_EQ(c.totalPages, paging.getValue<unsigned>("totalPages"));
        // An empty column stands for a link that is left out, since optValue() then falls back to
        // the empty string.
        EXPECT_EQ(c.previous, paging.optValue<std::string>("previous", ""));
        EXPECT_EQ(c.next, paging.optValue<std::string>("next", ""));
        EXPECT_FALSE(paging.has("offsetId"));
    }
    // Without paging, the object holds the total and nothing else.
    const Poco::JSON::Object none = pagingInfo("/svc/res", 0, 0, 7, Paging::PAGING_NONE);
    EXPECT_EQ(1u, none.size());
    EXPECT_EQ(7u, none.getValue<unsigned>("total"));
    const Poco::JSON::Object byId = pagingInfo("/svc/res", 0, 5, 7, Paging::PAGING_UUID, kUuid);
    EXPECT_EQ(kUuid, byId.getValue<std::string>("offsetId"));
    // A type value outside those used above leaves the object empty, even without a total.
    EXPECT_EQ(0u, pagingInfo("/svc/res", 0, 5, 7, static_cast<Paging::PagingType>(3)).size());
    EXPECT_EQ("/svc?$limit=5&$offset=5", pagingInfo("/svc", 0, 5, 7).getValue<std::string>("next"));
    // The link starts at the service and resource; the "/api/v1" in front of them is not repeated.
    EXPECT_EQ("/svc/res?$limit=5&$offset=5", pagingInfo("/api/v1/svc/res", 0, 5, 7).getValue<std::string>("next"));
}

TEST(PagingTest, LinksRepeatTheOtherQueryParametersEncodedSoThatAUrlParserReadsThemBack) {
    // Decoded, the $q value is "50%25" and the attribute value "x&$limit=1 +#".
    const std::string uri =
        "/svc/res?a=1&$offset=25&$limit=25&$q=50%2525&c%26d=x%26%24limit%3D1%20%2B%23&e=%C3%A4&f";
    // The offset and limit in the uri must be replaced, not repeated. From offset 25 with limit 25
    // the neighbours start at 0 and 50, and both lie within the 80 records.
    const Poco::JSON::Object paging = pagingInfo(uri, 25, 25, 80);
    const std::string previous = paging.getValue<std::string>("previous");
    const std::string next = paging.getValue<std::string>("next");
    // The new limit and offset come first, followed by the other parameters in request order.
    // "%2525" must keep both levels of encoding, or one decoding would no longer give "50%25".
    EXPECT_EQ(0u, previous.find("/svc/res?$limit=25&$offset=0&a=1&$q=50%2525&"));

    // Python's URL parser reads the links back as the request's parameters.
    const std::string script = "import json, urllib.parse\n"
                               "for link in " +
                               std::string("[") + "'" + previous + "', '" + next + "'" + "]:\n" +
                               "    parts = urllib.parse.urlsplit(link)\n"
                               "    print(json.dumps([parts.path, urllib.parse.parse_qsl(parts.query, "
                               "keep_blank_values=True, strict_parsing=True)]))\n";
    // The script places the links in single-quoted Python strings, so the uri above must not bring
    // a quote or backslash into them. Strict parsing raises an error on malformed pairs, and
    // keeping blank values preserves "f". One JSON line is printed for each link, the previous one
    // first.
    const std::string output = lumo_test::RunPython(script);
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> offsets = {"0", "50"};
    for (const std::string& offset : offsets) {
        ASSERT_TRUE(std::getline(lines, line)) << output;
        const auto parsed = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Array::Ptr>();
        EXPECT_EQ("/svc/res", parsed->getElement<std::string>(0));
        const auto pairs = parsed->getArray(1);
        // The pairs are compared by position, so their order and number count too. An ampersand
        // left unencoded in the value of "c&d" would split it and add a second "$limit".
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"$limit", "25"}, {"$offset", offset}, {"a", "1"}, {"$q", "50%25"}, {"c&d", "x&$limit=1 +#"},
            {"e", "\xc3\xa4"}, {"f", ""}};
        // This has to stop the test on a mismatch, because the loop below indexes the parsed pairs
        // by the expected size.
        ASSERT_EQ(expected.size(), pairs->size()) << line;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto pair = pairs->getArray(static_cast<unsigned>(i));
            EXPECT_EQ(expected[i].first, pair->getElement<std::string>(0)) << line;
            EXPECT_EQ(expected[i].second, pair->getElement<std::string>(1)) << line;
        }
    }

    // And so does the request parser of this framework.
    const RequestBase followed(next);
    EXPECT_TRUE(followed.getUrlPath().isValid());
    EXPECT_EQ((std::vector<std::string>{"x&$limit=1 +#"}), followed.getUrlPath().getQueryParameters("c&d"));
    EXPECT_EQ(50, followed.getFirstCriterion<Paging>()->getNumberOffset());
    // A limit of 1 here would mean that the "$limit=1" inside the attribute value had been read as
    // a parameter.
    EXPECT_EQ(25, followed.getFirstCriterion<Paging>()->getLimit());
}

}  // namespace
