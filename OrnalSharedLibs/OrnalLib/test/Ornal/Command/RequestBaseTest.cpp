// Query criteria from a request URI: what each key builds, which values and
// repetitions mark the path invalid, and the retrieval templates.

#include "Ornal/Command/RequestBase.h"

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/ExpandParameter.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/Query/SortingParameter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::Command;

// Builds RequestBase objects from URI text and checks which criteria come out, how they are looked
// up and when the path turns invalid. Criteria sit in two maps, one for rendering (fields,
// sorting, paging, expansion) and one for searching; both lead from a name to a list of shared
// pointers to a base class, and a lookup selects by the concrete type asked for. The table test
// counts the objects of each type and compares them with a Counts value. The later tests cover
// reading expansions, refusing queries on keyword paths, replacing the URI of a request and
// sharing the stored lists.
struct Counts {
    std::size_t fields = 0;
    std::size_t sortings = 0;
    std::size_t pagings = 0;
    std::size_t levels = 0;
    std::size_t properties = 0;
    std::size_t freeTexts = 0;
    std::size_t attributes = 0;
};

// T is named by the caller and Base is deduced from the map, so one helper serves both maps. The
// vector must start empty, because extractCriteria appends to what it is given.
template <class T, class Base>
std::size_t count(const std::map<std::string, std::vector<Poco::SharedPtr<Base>>>& criteria) {
    std::vector<Poco::SharedPtr<T>> found;
    RequestBase::extractCriteria(found, criteria);
    return found.size();
}

// Level and property expansion are counted apart although both come from $expand, so the table can
// tell which kind a value produced.
Counts countsOf(const RequestBase& request) {
    Counts c;
    c.fields = count<FilterParameter>(request.getRenderCriteria());
    c.sortings = count<SortingParameter>(request.getRenderCriteria());
    c.pagings = count<Paging>(request.getRenderCriteria());
    c.levels = count<LevelExpansion>(request.getRenderCriteria());
    c.properties = count<PropertyExpansion>(request.getRenderCriteria());
    c.freeTexts = count<AnyValueSearch>(request.getSearchCriteria());
    c.attributes = count<AttributeValueSearch>(request.getSearchCriteria());
    return c;
}

TEST(RequestBaseTest, EachQueryKeyBuildsItsCriterionOrMarksThePathInvalid) {
    const std::string base = "/svc/res?";
    struct Case {
        std::string query;
        bool valid;
        Counts counts;
    };
    // The arguments follow the declaration order of Counts, which is filled by position.
    // Reordering its members would silently shift the expected numbers of the whole table.
    auto with = [](std::size_t f, std::size_t s, std::size_t p, std::size_t l, std::size_t pr, std::size_t q,
                   std::size_t a) { return Counts{f, s, p, l, pr, q, a}; };
    // An invalid query keeps what was built from its usable parts: a repeated $sortby still counts
    // one sorting, and an empty $sortby does not stop the color and $q after it. Keys are
    // case-sensitive, so $Q and unknown dollar keys become attribute searches. Search values of
    // 1025 characters are refused, and 1,000 is read as a level, not as two property names.
    const std::vector<Case> cases = {
        {"", true, with(0, 0, 0, 0, 0, 0, 0)},
        {"$fields=a,b", true, with(1, 0, 0, 0, 0, 0, 0)},
        {"$fields=a&$fields=b", true, with(2, 0, 0, 0, 0, 0, 0)},
        {"$fields=a(", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$fields=", true, with(1, 0, 0, 0, 0, 0, 0)},
        {"$sortby=name", true, with(0, 1, 0, 0, 0, 0, 0)},
        {"$sortby=name&$sortby=id", false, with(0, 1, 0, 0, 0, 0, 0)},
        {"$sortby=", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$expand=2", true, with(0, 0, 0, 1, 0, 0, 0)},
        {"$expand=1,000", true, with(0, 0, 0, 1, 0, 0, 0)},
        {"$expand=a,b", true, with(0, 0, 0, 0, 1, 0, 0)},
        {"$expand=5", true, with(0, 0, 0, 1, 0, 0, 0)},
        {"$expand=-1", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$expand=", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$expand=1&$expand=a", false, with(0, 0, 0, 1, 0, 0, 0)},
        {"$offset=10", true, with(0, 0, 1, 0, 0, 0, 0)},
        {"$limit=5", true, with(0, 0, 1, 0, 0, 0, 0)},
        {"$offset=&$limit=5", false, with(0, 0, 1, 0, 0, 0, 0)},
        {"$offset=1&$offset=2", false, with(0, 0, 1, 0, 0, 0, 0)},
        {"$offset=abc", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$limit=x", false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$q=abc", true, with(0, 0, 0, 0, 0, 1, 0)},
        {"$q=a&$q=b", true, with(0, 0, 0, 0, 0, 2, 0)},
        {"$q=", true, with(0, 0, 0, 0, 0, 1, 0)},
        {"$q=" + std::string(1025, 'x'), false, with(0, 0, 0, 0, 0, 0, 0)},
        {"color=red", true, with(0, 0, 0, 0, 0, 0, 1)},
        {"color=red&color=blue", true, with(0, 0, 0, 0, 0, 0, 2)},
        {"$Q=x&$unknown=y", true, with(0, 0, 0, 0, 0, 0, 2)},
        {"color=" + std::string(1025, 'x'), false, with(0, 0, 0, 0, 0, 0, 0)},
        {"$sortby=&color=red&$q=x", false, with(0, 0, 0, 0, 0, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const RequestBase request(base + c.query);
        EXPECT_EQ(c.valid, request.getUrlPath().isValid());
        // The counts are compared for invalid queries too, since an invalid path does not imply
        // that no criteria exist.
        const Counts got = countsOf(request);
        EXPECT_EQ(c.counts.fields, got.fields);
        EXPECT_EQ(c.counts.sortings, got.sortings);
        EXPECT_EQ(c.counts.pagings, got.pagings);
        EXPECT_EQ(c.counts.levels, got.levels);
        EXPECT_EQ(c.counts.properties, got.properties);
        EXPECT_EQ(c.counts.freeTexts, got.freeTexts);
        EXPECT_EQ(c.counts.attributes, got.attributes);
    }
}

TEST(RequestBaseTest, AnUndecodableQueryThrowsTheUriLibrarysException) {
    // %zz is no hexadecimal escape. The exception leaves the constructor instead of marking the
    // path invalid, so code that takes raw URIs has to catch it.
    EXPECT_THROW(RequestBase("/svc/res?a=%zz"), Poco::SyntaxException);
}

TEST(RequestBaseTest, ExpansionLevelsAndPropertiesAreReadFromTheFirstExpansion) {
    EXPECT_EQ(2u, RequestBase("/s/r?$expand=2").getExpansionLevel());
    // A level of 0 does not tell whether $expand was given: the value 5, a missing $expand and a
    // list of properties all give 0.
    EXPECT_EQ(0u, RequestBase("/s/r?$expand=5").getExpansionLevel()) << "above 3 falls back to 0";
    EXPECT_EQ(0u, RequestBase("/s/r").getExpansionLevel());
    // The value decodes to " a ,,b". Blanks around a name are trimmed and the empty name between
    // the commas is dropped, which leaves a and b.
    const RequestBase properties("/s/r?$expand=%20a%20,,b");
    EXPECT_EQ(0u, properties.getExpansionLevel());
    // The filled vector shows both outcomes: on success the old content is replaced, and on
    // failure it stays as it was.
    std::vector<std::string> names{"kept"};
    EXPECT_TRUE(properties.getExpansionProperties(names));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
    names = {"kept"};
    EXPECT_FALSE(RequestBase("/s/r?$expand=1").getExpansionProperties(names));
    EXPECT_EQ(std::vector<std::string>{"kept"}, names);
    EXPECT_TRUE(RequestBase("/s/r?$expand=1").hasExpandCriteria());
    EXPECT_TRUE(properties.hasPropertyExpandCriteria());
    EXPECT_FALSE(properties.hasExpandCriteria());
}

TEST(RequestBaseTest, QueriesOnReservedKeywordPathsAreRefused) {
    // The path itself is valid, as the same path without a query shows below. The query alone
    // makes it invalid, and its criterion is not kept either.
    const RequestBase withQuery("/s/r/id?$q=x");
    EXPECT_FALSE(withQuery.getUrlPath().isValid());
    EXPECT_FALSE(withQuery.hasAnyCriteria());
    EXPECT_TRUE(RequestBase("/s/r/id").getUrlPath().isValid());
    EXPECT_FALSE(RequestBase("/s/spec?a=1").getUrlPath().isValid());
}

TEST(RequestBaseTest, ANewUriReplacesEveryCriterionAndTheSameUriChangesNothing) {
    RequestBase request("/s/r?$q=x&$sortby=a");
    // Holding this pointer keeps the first criterion alive, so a rebuilt one could not land at the
    // same address and the comparison below is reliable.
    const Poco::SharedPtr<SortingParameter> first = request.getFirstCriterion<SortingParameter>();
    request.initializeFromUri(Poco::URI("/s/r?$q=x&$sortby=a"));
    EXPECT_EQ(first.get(), request.getFirstCriterion<SortingParameter>().get());
    // The new URI has neither $q nor $sortby, so criteria left over from the old one would show.
    // Its third segment is a UUID, which makes the path an element.
    request.initializeFromUri(Poco::URI("/s/r/6ba7b810-9dad-11d1-80b4-00c04fd430c8?$fields=a"));
    EXPECT_FALSE(request.hasSortbyCriteria());
    EXPECT_FALSE(request.hasFreetextCriteria());
    EXPECT_TRUE(request.hasFieldsCriteria());
    EXPECT_EQ(UrlPath::ELEMENT, request.getUrlPath().getCharacteristic());

    // A default-constructed request has an invalid path until it is given a URI, and then works
    // like one built from it.
    RequestBase later;
    EXPECT_FALSE(later.getUrlPath().isValid());
    later.initializeFromUri(Poco::URI("/s/r?$limit=3"));
    EXPECT_TRUE(later.hasPagingCriteria());
    EXPECT_EQ(3, later.getFirstCriterion<Paging>()->getLimit());
}

TEST(RequestBaseTest, RetrievalTemplatesAppendAndPointAtTheStoredLists) {
    const RequestBase request("/s/r?$fields=a&$fields=b&color=red");
    std::vector<Poco::SharedPtr<FilterParameter>> fields;
    RequestBase::extractCriteria(fields, request.getRenderCriteria());
    // The second call adds the same two entries again, giving four. Entries 0 and 2 are the same
    // object, so the output shares the criteria of the request and does not copy them.
    RequestBase::extractCriteria(fields, request.getRenderCriteria());
    EXPECT_EQ(4u, fields.size()) << "the output is not cleared";
    EXPECT_EQ(fields[0].get(), fields[2].get());

    // On success the pointer is set to the list of two inside the request, so it must not be used
    // once the request is gone.
    const std::vector<Poco::SharedPtr<RenderCriterion>>* stored = nullptr;
    EXPECT_TRUE(RequestBase::getCriteria<FilterParameter>(stored, request.getRenderCriteria()));
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(2u, stored->size());
    // A failed lookup does not write to the pointer, so a caller has to initialise it to null to
    // notice the failure by its value.
    const std::vector<Poco::SharedPtr<RenderCriterion>>* untouched = nullptr;
    EXPECT_FALSE(RequestBase::getCriteria<SortingParameter>(untouched, request.getRenderCriteria()));
    EXPECT_EQ(nullptr, untouched);

    std::vector<Poco::SharedPtr<AttributeValueSearch>> attributes;
    RequestBase::extractCriteria(attributes, request.getSearchCriteria());
    ASSERT_EQ(1u, attributes.size());
    EXPECT_EQ("color", attributes[0]->getAttributeName());
    // When no criterion of the type exists the shared pointer is null, so callers must test it
    // before use.
    EXPECT_TRUE(request.getFirstCriterion<Paging>().isNull());
}

}  // namespace
