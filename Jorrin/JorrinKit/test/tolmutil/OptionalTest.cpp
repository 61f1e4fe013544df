/*
 * Covers the library's Optional: it is filled from a pointer, holds its own copy of the value, and
 * throws a runtime_error when read while empty. A null pointer gives an empty one, and each way of
 * reading names itself in the error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolmutil/Optional.h"

using tolmutil::Optional;

namespace {
// Returns the text of a std::runtime_error, or an empty string if the call throws nothing. Other
// exception types pass through and fail the test.
std::string failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(OptionalTest, EmptyOptionalRefusesEveryReadWithItsOwnText)
{
    Optional<std::string> empty;
    const Optional<std::string> fromNull(nullptr);
    EXPECT_FALSE(empty.isSet());
    EXPECT_FALSE(fromNull.isSet());
    EXPECT_EQ(failureOf([&] { empty.getValue(); }), "getValue called on uninitialized Optional");
    EXPECT_EQ(failureOf([&] { *empty; }), "operator* called on uninitialized Optional");
    EXPECT_EQ(failureOf([&] { empty->size(); }), "operator-> called on uninitialized Optional");
    EXPECT_EQ(failureOf([&] { fromNull->size(); }), "operator-> called on uninitialized Optional");
}

TEST(OptionalTest, SetEmptyValueIsSet)
{
    const std::string nothing;
    // Whether a value is set depends on the pointer and not on the content, so an empty string
    // counts as a value.
    Optional<std::string> value(&nothing);
    EXPECT_TRUE(value.isSet());
    EXPECT_EQ(value.getValue(), "");
    EXPECT_FALSE(value == Optional<std::string>());
}

TEST(OptionalTest, CopiesOwnTheirValue)
{
    const std::string text = "source";
    Optional<std::string> source(&text);
    Optional<std::string> copy(source);
    copy.setValue("changed");
    EXPECT_EQ(source.getValue(), "source");
    *copy = "through operator*";
    copy->append("!");
    EXPECT_EQ(copy.getValue(), "through operator*!");

    Optional<std::string> assigned;
    assigned = source;
    source.reset();
    EXPECT_EQ(assigned.getValue(), "source");
    Optional<std::string>& same = assigned;
    // Assigning an object to itself must keep its value, not clear it before copying.
    assigned = same;
    EXPECT_EQ(assigned.getValue(), "source");
    assigned = Optional<std::string>();
    EXPECT_FALSE(assigned.isSet());
}

TEST(OptionalTest, EqualityComparesPresenceThenValues)
{
    const long one = 1;
    const long two = 2;
    struct Case {
        Optional<long> left;
        Optional<long> right;
        bool equal;
    };
    // Two empty ones are equal, and an empty one differs from a set one in either order.
    const std::vector<Case> cases = {
        {Optional<long>(), Optional<long>(), true},
        {Optional<long>(&one), Optional<long>(), false},
        {Optional<long>(), Optional<long>(&one), false},
        {Optional<long>(&one), Optional<long>(&one), true},
        {Optional<long>(&one), Optional<long>(&two), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_TRUE(c.left == c.left);
    }
}
