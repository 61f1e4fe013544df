#ifndef SARVIND_FRONT_TEST_PROPERTYTESTSUPPORT_H
#define SARVIND_FRONT_TEST_PROPERTYTESTSUPPORT_H

// What the front's property tests share: a draw whose count of cases is the
// property's own, from the count RC_PARAMS asks for. A property whose cases
// are cheap draws more than the suite asks (its rare scenes need them), one
// whose cases are costly fewer (where fewer, weighted to its rare scenes,
// find the same faults); a longer run asks for more, and each draws more.

#include <rapidcheck.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

namespace sarvind_test {

// At least `least` cases, as many as asked when that is more.
struct AtLeast {
    int least;
    int operator()(int asked) const { return std::max(asked, least); }
};

// A `part`-th of the cases asked, at least `least`.
struct PartOf {
    int part;
    int least;
    int operator()(int asked) const { return std::max(asked / part, least); }
};

// As rc::check, drawing casesFor(asked) cases where RC_PARAMS asks for
// `asked` (max_success); the seed, the size and a counter-example to replay
// (keyed by `id`, as the failure prints it) still come from RC_PARAMS. The
// result goes to stderr; true when every case held.
template <typename CasesFor, typename Testable>
bool CheckCases(const std::string& id, const CasesFor& casesFor, Testable&& testable) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    const int asked = params.maxSuccess;
    params.maxSuccess = casesFor(asked);
    rc::detail::TestMetadata metadata;
    metadata.id = id;
    metadata.description = id;
    std::cerr << "\n- " << id << " (" << params.maxSuccess << " cases, " << asked << " asked)" << std::endl;
    const rc::detail::TestResult result =
        rc::detail::checkTestable(std::forward<Testable>(testable), metadata, params);
    rc::detail::printResultMessage(result, std::cerr);
    std::cerr << std::endl;
    return result.template is<rc::detail::SuccessResult>();
}

}  // namespace sarvind_test

#endif
