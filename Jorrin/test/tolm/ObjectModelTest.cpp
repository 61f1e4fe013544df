// Descriptors, typed objects, resources, responses, exceptions, paging and
// service entries: the values every request is addressed with and answered in.

#include "tolm/PagingObject.h"
#include "tolm/TolmException.h"
#include "tolm/TolmResource.h"
#include "tolm/TolmResponse.h"
#include "tolm/TolmService.h"
#include "tolm/XObject.h"

#include "LogCapture.h"

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

namespace tolm {
namespace {

// The text must hold a JSON object at its top level, since the parsed value is taken as one.
std::shared_ptr<tolmutil::JsonObject> json(const std::string& text) {
    return tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
}

std::string stringify(const tolmutil::JsonObject& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Turns a throw into text that EXPECT_EQ can compare. When f returns normally the marker string
// comes back, so a missing exception shows up as a mismatch. Exceptions not derived from
// std::exception pass through to the test framework.
template <typename F>
std::string errorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(XObjectDescriptorTest, NewDescriptorRendersNothingAndHasNoRelativeUri) {
    XObjectDescriptor d("svc", "res");
    EXPECT_EQ(d.createQueryOptionsString(), "");
    EXPECT_EQ(d.createPropertySearchString(), "");
    EXPECT_EQ(stringify(*d.getAsJson()), "{}");
    EXPECT_EQ(stringify(*d.getAsTOLMBody()), "{}");
    // The relative URI ends in the id, so without one the read of the unset Optional throws. The
    // next test sets id 7 and gets /svc/res/7.
    EXPECT_EQ(errorOf([&] { d.getRelativeUri(); }), "operator* called on uninitialized Optional");
}

TEST(XObjectDescriptorTest, IdentityEntersTheFilterAndTheJson) {
    XObjectDescriptor d("svc", "res");
    d.setId("7");
    EXPECT_EQ(d.createPropertySearchString(), "id=7");
    EXPECT_EQ(d.getRelativeUri(), "/svc/res/7");
    XObjectDescriptor named("svc", "res");
    named.setName("a b");
    named.setQueryOptionsLimit({}, QueryOptions::EXPAND_LEVEL_0, {}, {}, 5);
    // Options come before the identity in the combined string, and values are percent-encoded: the
    // space in "a b" becomes %20.
    EXPECT_EQ(named.createPropertySearchAndQueryOptionsString(), "$limit=5&name=a%20b");
    XObjectDescriptor uri;
    uri.setUri("/s/r/1");
    EXPECT_EQ(stringify(*uri.getAsJson()), R"({"uri":"/s/r/1"})");
    d.setName("n");
    d.setUri("u");
    EXPECT_EQ(stringify(*d.getAsJson()), R"({"id":"7","name":"n","uri":"u"})");
    // The TOLM body carries the name but leaves out id and uri, while getAsJson renders all three.
    EXPECT_EQ(stringify(*d.getAsTOLMBody()), R"({"name":"n"})");
}

TEST(XObjectDescriptorTest, QueryOptionSettersKeepWhatEmptyListsDoNotReplace) {
    XObjectDescriptor d("svc", "res");
    d.setQueryOptions({"x"}, QueryOptions::EXPAND_LEVEL_2);
    // An empty list means "leave as is", not "clear": the field x from the call before survives
    // this one.
    d.setQueryOptions({}, QueryOptions::EXPAND_LEVEL_0);
    EXPECT_EQ(d.createQueryOptionsString(), "$fields=x");
    d.setQueryOptions({}, QueryOptions::EXPAND_LEVEL_0, {"e"}, {{QueryOptions::DESCENDING, "s"}}, 10, 20);
    // Only an offset id is given here, so the lists, the limit of 10 and the numeric offset of 20
    // stay. While that numeric offset is set, the id u does not appear in the rendered string.
    d.setQueryOptionsOffset({}, QueryOptions::EXPAND_LEVEL_0, {}, {}, std::string("u"));
    EXPECT_EQ(d.createQueryOptionsString(), "$fields=x&$expand=e&$sortby=-s&$limit=10&$offset=20");
    d.setId("1");
    // The reset drops fields, expansion, sorting, limit and offset but not the identity, so id=1
    // is still rendered afterwards.
    d.resetQueryOptions();
    EXPECT_EQ(d.createQueryOptionsString(), "");
    EXPECT_EQ(d.createPropertySearchAndQueryOptionsString(), "id=1");
}

using Generic = XObject<XObjectDescriptor>;

TEST(XObjectTest, FillsIdentityAndKeepsItsJson) {
    auto source = json(R"({"id":"1","name":"a","other":3})");
    Generic object(source);
    EXPECT_EQ(object.getId().getValue(), "1");
    EXPECT_EQ(object.getName().getValue(), "a");
    EXPECT_FALSE(object.getUri().isSet());
    // Compares pointers: the object shares the document it was filled from and does not clone it,
    // so a later change to that document would be visible through getJson.
    EXPECT_EQ(object.getJson(), source);
    // A second fill merges the identity. The document has no id, so 1 stays; the name a is
    // replaced by b, and the uri is added.
    object.fillFromJson(json(R"({"uri":"/u","name":"b"})"));
    EXPECT_EQ(object.getId().getValue(), "1");
    EXPECT_EQ(object.getName().getValue(), "b");
    EXPECT_EQ(object.getUri().getValue(), "/u");
    Generic copy(object);
    EXPECT_EQ(copy.getJson(), object.getJson());
}

TEST(XObjectTest, NonStringIdentityThrowsAndKeepsEarlierValues) {
    Generic object(json(R"({"id":"1"})"));
    // The number 5 is not converted to text. The cast throws before the id is assigned, so the
    // earlier value 1 is still there.
    EXPECT_EQ(errorOf([&] { object.fillFromJson(json(R"({"id":5})")); }), "Bad cast");
    EXPECT_EQ(object.getId().getValue(), "1");
    EXPECT_THROW(object.parseJson("not json"), tolmutil::JsonException);
    // The object stays usable after both failures: a valid document replaces the id as usual.
    object.parseJson(R"({"id":"9"})");
    EXPECT_EQ(object.getId().getValue(), "9");
}

TEST(XObjectTest, CopyWithIdFromUriTakesTheLastSegment) {
    struct Case {
        const char* uri;
        const char* id;
    };
    // The id is what follows the last slash or backslash. Without a separator the whole text is
    // the id, as with 42, and a trailing slash gives an id that is set but empty.
    for (const Case& c : std::vector<Case>{{"/svc/res/b7", "b7"}, {"a\\b", "b"}, {"42", "42"}, {"/svc/res/", ""}}) {
        Generic object(json(R"({"id":"1"})"));
        auto copy = object.copyWithIdFromUri(c.uri);
        EXPECT_EQ(copy->getId().getValue(), c.id) << c.uri;
        EXPECT_EQ(copy->getUri().getValue(), c.uri);
        // The copy takes its identity from the URI and not from a document, so it has no JSON to
        // hand out; the object it was made from keeps its own id.
        EXPECT_EQ(copy->getJson(), nullptr);
        EXPECT_EQ(object.getId().getValue(), "1");
    }
}

TEST(TolmResourceTest, ExplicitIdBeatsTheUrisLastSegment) {
    // Both sources of an id are present and disagree: abc from the URI, xyz from the key. The key
    // wins, and the URI is kept unchanged.
    TolmResource resource(json(R"({"uri":"/s/r/abc","id":"xyz"})"), "s", "r");
    EXPECT_EQ(resource.getId().getValue(), "xyz");
    EXPECT_EQ(resource.getUri().getValue(), "/s/r/abc");
    TolmResource derived(json(R"({"uri":"/s/r/abc"})"), "s", "r");
    EXPECT_EQ(derived.getId().getValue(), "abc");
    // The id taken from the URI also reaches the descriptor, so a search filters on both
    // properties. The slashes in the URI value are encoded as %2F.
    EXPECT_EQ(derived.getDescriptor().createPropertySearchString(), "id=abc&uri=%2Fs%2Fr%2Fabc");
    EXPECT_EQ(TolmResourceDescriptor("s").getResource(), "");
}

TEST(TolmResponseTest, NewResponseIsEmptyAndLocationIsCopied) {
    TolmResponse response;
    EXPECT_EQ(response.getStatusCode(), 0);
    EXPECT_FALSE(response.getLocation().isSet());
    // One chain for all the getters: a single one that tests true makes the expectation fail,
    // without telling which.
    EXPECT_FALSE(response.getStatus() || response.getPaging() || response.getTimestamp() || response.getMessage() ||
                 response.getType() || response.getEvent() || response.getService() ||
                 response.getMultipleChoices() || response.getHttpException());
    tolmutil::Optional<std::string> location;
    location.setValue("/a");
    // The response must hold its own copy, because the caller's Optional is changed to /b right
    // after and /a has to remain.
    response.setLocation(location);
    location.setValue("/b");
    EXPECT_EQ(response.getLocation().getValue(), "/a");
    // Passing an unset Optional clears the location; it is not ignored as "no change".
    response.setLocation(tolmutil::Optional<std::string>());
    EXPECT_FALSE(response.getLocation().isSet());
}

TEST(TolmResponseTest, MultipleChoiceNamesMissingFieldsInvalid) {
    // The fields are pointers that start out null, and toString has to print "invalid" for each of
    // them instead of dereferencing it.
    TolmResponse::MultipleChoice empty;
    EXPECT_EQ(empty.toString(), "MultipleChoice{hostAddress=invalid, versions=invalid,description=invalid}");
    // The initializer follows the declaration order of description, host address, versions, which
    // differs from the order in which toString prints them.
    TolmResponse::MultipleChoice full{std::make_shared<std::string>("d"), std::make_shared<std::string>("h"),
                                      std::make_shared<std::string>("v")};
    EXPECT_EQ(full.toString(), "MultipleChoice{hostAddress=h, versions=v,description=d}");
}

TEST(TolmExceptionTest, DescriptionNamesReasonMessageAndCause) {
    tolmutil::JsonException parse("Poco Json parser error");
    // The second argument is printed before the first, and the cause's own what() text follows
    // "reason:". With a null cause that part is left out, but the closing newline stays.
    EXPECT_STREQ(TolmException("createElement failed", "JSONException", &parse).what(),
                 "TolmException: JSONException createElement failed reason: Poco Json parser error\n");
    EXPECT_STREQ(TolmException("read failed, unknown exception", "unknown", nullptr).what(),
                 "TolmException: unknown read failed, unknown exception\n");
    TolmException inner("find first failed", "unknown", nullptr);
    // The text ends in two newlines: the nested exception's description already closes with one,
    // and the outer one adds its own.
    EXPECT_STREQ(TolmException("find first failed", "unknown", &inner).what(),
                 "TolmException: unknown find first failed reason: TolmException: unknown find first failed\n\n");
}

// elementCount is the number of elements passed along with the paging JSON, which stands in for
// values the server did not send. expected is the full toString text, so each case pins every
// field.
struct PagingCase {
    const char* name;
    const char* paging;
    long elementCount;
    const char* expected;
};

// A missing limit becomes the element count, or 25 when that is 0; a missing or non-numeric total
// becomes the element count. Pages are rounded up: 100 by 25 gives 4, 101 gives 5. A limit of 0
// means one page if there is anything to show. A negative total or limit gives 0 pages, which also
// avoids dividing the smallest long by -1, an overflow. A totalPages sent by the server is kept
// even when it does not fit the total.
TEST(PagingObjectTest, CompletesWhatTheServerLeftOut) {
    // A missing offset is worked out from the links. With only a next link it is 0; with only a
    // previous link at 25 and a limit of 25 it is 50; between links at 0 and 50 it is 25. It stays
    // unset without links, when a link that is present has no usable number, or when the sum would
    // exceed a long: 9223372036854775800 + 25 is past the maximum. An offset sent by the server is
    // never recomputed, as the 10 shows.
    const std::vector<PagingCase> cases = {
        {"empty", "{}", 0,
         "offset=invalid, limit=25, total=0, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"elements", "{}", 3, "offset=invalid, limit=3, total=3, totalPages=1, offsetId=invalid, previous=invalid, next=invalid"},
        {"even", R"({"total":100,"limit":25})", 0, "offset=invalid, limit=25, total=100, totalPages=4, offsetId=invalid, previous=invalid, next=invalid"},
        {"odd", R"({"total":101,"limit":25})", 0, "offset=invalid, limit=25, total=101, totalPages=5, offsetId=invalid, previous=invalid, next=invalid"},
        {"zero total", R"({"total":0,"limit":25})", 0, "offset=invalid, limit=25, total=0, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"limit 0 is one page", R"({"total":10,"limit":0})", 0, "offset=invalid, limit=0, total=10, totalPages=1, offsetId=invalid, previous=invalid, next=invalid"},
        {"limit 0 of nothing", R"({"total":0,"limit":0})", 0, "offset=invalid, limit=0, total=0, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"negative limit pages nothing", R"({"total":10,"limit":-3})", 0, "offset=invalid, limit=-3, total=10, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"no crash on min / -1", R"({"total":-9223372036854775808,"limit":-1})", 0,
         "offset=invalid, limit=-1, total=-9223372036854775808, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"negative total", R"({"total":-10,"limit":3})", 0, "offset=invalid, limit=3, total=-10, totalPages=0, offsetId=invalid, previous=invalid, next=invalid"},
        {"server pages kept", R"({"total":100,"limit":25,"totalPages":2})", 0, "offset=invalid, limit=25, total=100, totalPages=2, offsetId=invalid, previous=invalid, next=invalid"},
        {"first page", R"({"limit":25,"next":"/svc/res?$offset=25&$limit=25"})", 0,
         "offset=0, limit=25, total=0, totalPages=0, offsetId=invalid, previous=invalid, next=/svc/res?$offset=25&$limit=25"},
        {"last page", R"({"limit":25,"previous":"/svc/res?$offset=25&$limit=25"})", 0,
         "offset=50, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/svc/res?$offset=25&$limit=25, next=invalid"},
        {"middle page", R"({"limit":25,"previous":"/svc/res?$offset=0","next":"/svc/res?$offset=50"})", 0,
         "offset=25, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/svc/res?$offset=0, next=/svc/res?$offset=50"},
        {"server offset kept", R"({"offset":10,"limit":25,"previous":"/a?$offset=0","next":"/a?$offset=50"})", 0,
         "offset=10, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/a?$offset=0, next=/a?$offset=50"},
        {"next without number", R"({"limit":25,"previous":"/a?$offset=0","next":"/a"})", 0,
         "offset=invalid, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/a?$offset=0, next=/a"},
        {"negative link", R"({"limit":25,"previous":"/a?$offset=-5"})", 0,
         "offset=invalid, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/a?$offset=-5, next=invalid"},
        {"text total skipped", R"({"total":"100"})", 4, "offset=invalid, limit=4, total=4, totalPages=1, offsetId=invalid, previous=invalid, next=invalid"},
        {"link offset near the top does not overflow", R"({"limit":25,"previous":"/a?$offset=9223372036854775800"})", 0,
         "offset=invalid, limit=25, total=0, totalPages=0, offsetId=invalid, previous=/a?$offset=9223372036854775800, next=invalid"},
        {"with offsetId", R"({"offset":0,"limit":25,"total":3,"offsetId":"u"})", 0,
         "offset=0, limit=25, total=3, totalPages=1, offsetId=u, previous=invalid, next=invalid"},
    };
    for (const auto& c : cases) {
        auto paging = PagingObject::createFromJson(*json(c.paging), c.elementCount);
        EXPECT_EQ(paging->toString(), c.expected) << c.name;
        // Unset offsets, zero pages and negative totals all still count as valid; the next-to-last
        // test on paging shows a default object reported as invalid.
        EXPECT_TRUE(paging->isValid()) << c.name;
    }
}

TEST(PagingObjectTest, LinkOffsetIsTheLastOneWithDigits) {
    // The scan goes from the end and skips an $offset= that has no digits after it, so x is passed
    // over and 7 found. The result is -2 when no occurrence has digits.
    EXPECT_EQ(PagingObject::linkOffset("/a?$offset=1&$offset=22"), 22);
    EXPECT_EQ(PagingObject::linkOffset("/a?$offset=7&$offset=x"), 7);
    EXPECT_EQ(PagingObject::linkOffset("$offset="), -2);
    EXPECT_EQ(PagingObject::linkOffset("$offset=$offset=3"), 3);
    EXPECT_EQ(PagingObject::linkOffset(""), -2);
    // Digits that do not fit a long throw and do not yield -2, so a direct caller has to expect
    // both outcomes.
    EXPECT_THROW(PagingObject::linkOffset("$offset=99999999999999999999"), std::out_of_range);
    // A long link costs one backward scan, not a backtracking match.
    std::string longLink(4 << 20, 'a');
    longLink += "$offset=5";
    EXPECT_EQ(PagingObject::linkOffset(longLink), 5);
}

TEST(PagingObjectTest, NonStringOffsetIdThrows) {
    // The offset id is stricter than the total: a total of the wrong type is skipped, but a number
    // here makes the whole creation throw.
    EXPECT_EQ(errorOf([] { PagingObject::createFromJson(*json(R"({"offsetId":3})"), 0); }), "Bad cast");
}

TEST(PagingObjectTest, WarningsAndPagingState) {
    auto capture = std::make_shared<test::LogCapture>();
    tolmutil::StreamingLogger logger(capture->createLogger("paging"));
    // In a default object total, totalPages and limit are unset, so each gets its own warning
    // before the one for the object as a whole; the order is part of the expectation.
    PagingObject::printWarnings(PagingObject(), logger);
    std::vector<std::string> texts;
    for (const auto& line : capture->lines()) {
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"total of paging object is invalid", "totalPages of paging object is invalid",
                                               "limit of paging object is invalid", "paging object is invalid"}));
    capture->clear();
    // Two pages of 25 hold 50 elements, fewer than the total of 100. The server's page count is
    // kept, so the mismatch is reported and not corrected.
    auto kept = PagingObject::createFromJson(*json(R"({"total":100,"limit":25,"totalPages":2})"), 0);
    PagingObject::printWarnings(*kept, logger);
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].text, "limit * totalPages is smaller than total in paging object");
    EXPECT_TRUE(kept->isPagingEnabled());
    capture->clear();
    PagingObject huge;
    // The product of limit and totalPages does not fit a long. The check must not let it wrap
    // around to a small number and warn.
    huge.total.setValue(LONG_MAX);
    huge.limit.setValue(LONG_MAX);
    huge.totalPages.setValue(LONG_MAX);
    PagingObject::printWarnings(huge, logger);
    // A limit of 0 is completed to one page, and 0 * 1 is smaller than 10, yet this must not be
    // reported as a mismatch.
    PagingObject::printWarnings(*PagingObject::createFromJson(*json(R"({"total":10,"limit":0})"), 0), logger);
    EXPECT_TRUE(capture->lines().empty());
    EXPECT_FALSE(PagingObject::createFromJson(*json("{}"), 0)->isPagingEnabled());
}

TEST(TolmServiceTest, FillsIdentityAndServiceFields) {
    TolmService service(json(R"({"id":"7","name":"svc","uri":"/svc","port":8080})"));
    EXPECT_EQ(service.getPort().getValue(), 8080);
    EXPECT_FALSE(service.getDescription().isSet());
    EXPECT_FALSE(service.getVersions().isSet());
    EXPECT_EQ(service.getName().getValue(), "svc");
    EXPECT_EQ(service.getDescriptor().getName().getValue(), "svc");
    TolmService lists(json(R"({"versions":[],"privileges":["a","b"],"description":""})"));
    // A key that is present with an empty list sets the field, while a missing key leaves it
    // unset, as the first service above shows for its versions.
    EXPECT_TRUE(lists.getVersions().isSet());
    EXPECT_TRUE(lists.getVersions().getValue().empty());
    EXPECT_EQ(lists.getPrivileges().getValue(), (std::vector<std::string>{"a", "b"}));
}

TEST(TolmServiceTest, PortOutsideSixteenBitsStaysUnsetWithAWarning) {
    struct Case {
        const char* entry;
        bool set;
        unsigned short port;
    };
    // Must exist before the services are built: they get no logger here, and their warnings arrive
    // through the default factory. The previous factory returns at the end of the test.
    test::DefaultLogCapture defaults;
    // The port is an unsigned short. Narrowed without a check, 70000 would turn into 4464 and -1
    // into 65535, both plausible ports. The limits 65535 and 0 themselves are accepted.
    for (const Case& c : std::vector<Case>{{R"({"port":70000})", false, 0},
                                           {R"({"port":-1})", false, 0},
                                           {R"({"port":65535})", true, 65535},
                                           {R"({"port":0})", true, 0}}) {
        TolmService service(json(c.entry));
        EXPECT_EQ(service.getPort().isSet(), c.set) << c.entry;
        if (c.set) {
            EXPECT_EQ(service.getPort().getValue(), c.port);
        }
    }
    EXPECT_TRUE(defaults.capture->has(tolmutil::ILogger::Warning, "port 70000 is out of range, left unset"));
    EXPECT_TRUE(defaults.capture->has(tolmutil::ILogger::Warning, "port -1 is out of range, left unset"));
}

TEST(TolmServiceTest, BadKeysThrowAfterTheIdentity) {
    TolmService service;
    // The identity is read before the service keys, so id 1 is already stored when the text "80"
    // fails to cast to a number.
    EXPECT_EQ(errorOf([&] { service.fillFromJson(json(R"({"id":"1","port":"80"})")); }), "Bad cast");
    EXPECT_EQ(service.getId().getValue(), "1");
    EXPECT_FALSE(service.getPort().isSet());
    service.fillFromJson(json(R"({"id":"1","port":80})"));
    // Identity and service fields behave differently on a refill: the id missing here keeps its
    // old value, but the missing port is reset to unset instead of staying 80.
    service.fillFromJson(json(R"({"name":"n"})"));
    EXPECT_FALSE(service.getPort().isSet());
    EXPECT_EQ(service.getId().getValue(), "1");
}

TEST(TolmServiceTest, ThreeArgumentConstructorKeepsTheServiceName) {
    // The second argument names the service and the third the entry. They stay separate, so the
    // name read from the document does not overwrite svc.
    TolmService named(json(R"({"id":"1","name":"entry"})"), "svc", "entry");
    EXPECT_EQ(named.getDescriptor().getService(), "svc");
    EXPECT_EQ(named.getName().getValue(), "entry");
    // Without a name in the document the third argument remains as the entry's name.
    TolmService nameless(json(R"({"id":"1"})"), "svc", "given");
    EXPECT_EQ(nameless.getDescriptor().getName().getValue(), "given");
}

TEST(TolmServiceTest, LoggingFillWarnsForEachMissingKeyAlsoWithoutAName) {
    auto capture = std::make_shared<test::LogCapture>();
    auto logger = std::make_shared<tolmutil::StreamingLogger>(capture->createLogger("svc"));
    // The empty versions list counts as set, so no warning is due for it. Description,
    // serviceCategories and privileges are missing and get one each, with <unnamed> in place of
    // the absent name.
    TolmService service(json(R"({"id":"1","port":1,"versions":[]})"), logger);
    std::vector<std::string> texts;
    for (const auto& line : capture->lines()) {
        // Cuts off the source position up to the first space, so the comparison does not depend on
        // line numbers. Without a space, npos + 1 is 0 and the whole text is kept.
        texts.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"fillFromJson", "no description set for service object with name=<unnamed>",
                                               "no serviceCategories set for service object with name=<unnamed>",
                                               "no privileges set for service object with name=<unnamed>"}));
    // rfind with start position 0 can match only at the beginning, so this checks the prefix that
    // was cut off above. Entry 1 is the first warning, after the fillFromJson line.
    EXPECT_EQ(capture->lines()[1].text.rfind("Jorrin/src/TolmService:", 0), 0u);
}

TEST(TolmServiceTest, EqualityIgnoresIdentityButNotUnsetVersusEmpty) {
    TolmService a(json(R"({"id":"1","uri":"/a","name":"n","port":1})"));
    TolmService b(json(R"({"id":"2","uri":"/b","name":"n","port":1})"));
    EXPECT_TRUE(a == b);
    // The name and port match those of a, and the lack of an id does not matter. The difference is
    // the description: set but empty here, unset in a.
    TolmService c(json(R"({"name":"n","port":1,"description":""})"));
    EXPECT_FALSE(a == c);
}

TEST(TolmServiceDescriptorTest, JsonMovesAndCopies) {
    TolmServiceDescriptor d("svc");
    d.setId("1");
    EXPECT_EQ(stringify(*d.getAsJson()), R"({"id":"1"})");
    d.setPort(80);
    d.setDescription("x");
    d.setVersions({"v"});
    // Of the service fields set above only the port enters the JSON; description and versions are
    // left out.
    EXPECT_EQ(stringify(*d.getAsJson()), R"({"id":"1","port":80})");
    TolmServiceDescriptor moved(std::move(d));
    EXPECT_EQ(moved.getPort().getValue(), 80);
    // A move empties the source's values but does not unset them: the port reads as 0 and the
    // versions as an empty list, with both still marked as set.
    EXPECT_EQ(d.getPort().getValue(), 0);  // NOLINT(bugprone-use-after-move): the source's state is defined
    EXPECT_TRUE(d.getVersions().isSet() && d.getVersions().getValue().empty());
    TolmServiceDescriptor target("other");
    target = std::move(moved);
    // Assignment transfers the identity and the service fields but not the service name the target
    // was built with, so other stays.
    EXPECT_EQ(target.getService(), "other");
    EXPECT_EQ(target.getId().getValue(), "1");
    EXPECT_EQ(target.getDescription().getValue(), "x");
    // No name was given to any of these descriptors, yet reading it from the moved-from source
    // yields an empty string and does not throw.
    EXPECT_EQ(moved.getName().getValue(), "");  // NOLINT(bugprone-use-after-move)
    // Gives the field its own current value. Should the argument refer to the field itself, the
    // setter must not clear it before reading.
    target.setDescription(target.getDescription().getValue());
    EXPECT_EQ(target.getDescription().getValue(), "x");
}

TEST(TolmServiceTest, CopyWithIdFromUriYieldsAPlainTypedObject) {
    TolmService service(json(R"({"id":"1","port":1})"));
    // Only the URI feeds the copy: its id becomes 2, and service fields such as the port are not
    // carried over.
    auto copy = service.copyWithIdFromUri("/svc/2");
    EXPECT_EQ(copy->getDescriptor().getId().getValue(), "2");
    EXPECT_FALSE(copy->getDescriptor().getPort().isSet());
}

}  // namespace
}  // namespace tolm
