// The query engine on the token service's hot path: filtering, sorting and
// paging answer lists of 25, 100 and 1000 records, and parsing the criteria
// of typical token queries.

#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Command/RequestBase.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace Ornal::Command;

// Multiplying by an odd constant modulo 2^32 gives different n different first groups, out of
// numeric order: n = 0, 1, 2 start with 00000000, 9e3779b1, 3c6ef362. A sort by id therefore has
// to move records, while every run sees the same data.
std::string uuidOf(unsigned n) {
    return Poco::format("%08x-%04x-4%03x-8%03x-%012x", (n * 2654435761u) & 0xffffffffu, n & 0xffffu, n % 0xfffu,
                        (n * 7u) % 0xfffu, static_cast<Poco::UInt64>(n));
}

// Token-like records: texts, numbers, a list and a nested owner object.
Poco::JSON::Array::Ptr records(unsigned count) {
    static const char* const kStates[] = {"valid", "pending", "expired", "error"};
    Poco::JSON::Array::Ptr list(new Poco::JSON::Array);
    for (unsigned i = 0; i < count; ++i) {
        Poco::JSON::Object::Ptr record(new Poco::JSON::Object);
        const std::string id = uuidOf(i);
        record->set("id", id);
        record->set("name", "token" + std::to_string(i % 37));
        record->set("uri", "/tokenmanagement/tokens/" + id);
        record->set("oid", "1.3.6.1.4.1." + std::to_string(i % 50));
        record->set("state", kStates[i % 4]);
        // The step scatters the times: i = 12 adds 95028, i = 13 wraps to 2947. 7919 shares no
        // factor with 100000, so up to 100000 records get distinct times.
        record->set("expiry", static_cast<Poco::Int64>(1700000000000LL + (i * 7919) % 100000));
        Poco::JSON::Array::Ptr scopes(new Poco::JSON::Array);
        scopes->add("scope" + std::to_string(i % 5));
        scopes->add("profile");
        record->set("scopes", scopes);
        Poco::JSON::Object::Ptr owner(new Poco::JSON::Object);
        // Ten owners repeat across the list; numbering from 1000 keeps their ids apart from the
        // record ids, whose numbers stay below 1000 here.
        owner->set("id", uuidOf(1000 + i % 10));
        owner->set("name", "user" + std::to_string(i % 10));
        owner->set("uri", "/users/" + uuidOf(1000 + i % 10));
        record->set("owner", owner);
        list->add(record);
    }
    return list;
}

// Records and request are built once outside the timed loop, so only the query is measured; each
// pass starts with an empty output and paging.
void filterSortPage(benchmark::State& state, const std::string& uri) {
    const Poco::JSON::Array::Ptr input = records(static_cast<unsigned>(state.range(0)));
    const RequestBase request(uri);
    for (auto _ : state) {
        Poco::JSON::Array output;
        Poco::SharedPtr<Poco::JSON::Object> paging;
        QueryFilterJSON::filterJSONArrayByQuery(*input, request, output, paging);
        benchmark::DoNotOptimize(output.size());
    }
    // Counts input records, not answered ones, so the rate is comparable across list sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Search, sort by two fields, one page.
void BM_FilterSortPage(benchmark::State& state) {
    // "%25" is the encoded "%" wildcard. States cycle by i % 4, so of 25 records 13 are valid or
    // pending, fewer than offset plus limit.
    filterSortPage(state, "/tokenmanagement/tokens?$q=%25valid%25,pending&$sortby=-expiry,name&$offset=5&$limit=20");
}
BENCHMARK(BM_FilterSortPage)->Arg(25)->Arg(100)->Arg(1000);

// No criteria: default order by id and the default page.
void BM_DefaultOrderAndPage(benchmark::State& state) {
    filterSortPage(state, "/tokenmanagement/tokens");
}
BENCHMARK(BM_DefaultOrderAndPage)->Arg(25)->Arg(100)->Arg(1000);

// Everything at once: attribute search, sort, page, fields and expansion.
void BM_FullQuery(benchmark::State& state) {
    // Equal oids need indexes 50 apart, but the state search drops one of each such pair. The
    // expiry field thus breaks ties only in the 1000-record run, for example between records 0 and
    // 100.
    filterSortPage(state,
                   "/tokenmanagement/tokens?state=valid,pend%25&$sortby=oid,-expiry&$limit=25&"
                   "$fields=oid,state,scopes($offset:0,$limit:1),owner&$expand=0");
}
BENCHMARK(BM_FullQuery)->Arg(25)->Arg(100)->Arg(1000);

void BM_ParseTokenQuery(benchmark::State& state) {
    const std::string uri = "/tokenmanagement/tokens?oid=1.3.6.1.4.1.2011.5&ssoid=8c2d3f7a-user-4711";
    for (auto _ : state) {
        // Constructed inside the loop because parsing the URI is the work being timed.
        const RequestBase request(uri);
        benchmark::DoNotOptimize(request.hasSearchCriteria());
    }
}
BENCHMARK(BM_ParseTokenQuery);

void BM_ParseTokenQueryWithRenderCriteria(benchmark::State& state) {
    const std::string uri =
        "/api/v1/tokenmanagement/tokens?oid=1.3.6.1.4.1.2011.5&ssoid=8c2d3f7a-user-4711&$fields=token,expiry&"
        "$sortby=-expiry&$offset=0&$limit=25";
    for (auto _ : state) {
        const RequestBase request(uri);
        benchmark::DoNotOptimize(request.hasRenderCriteria());
    }
}
BENCHMARK(BM_ParseTokenQueryWithRenderCriteria);

}  // namespace

BENCHMARK_MAIN();
