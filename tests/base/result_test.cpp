/*
 * Checks how errors travel through Result. Two small parsers return a number or an error, one
 * calling the other through TRY, and the tests read back the outermost message and the chain that
 * joins the context frames.
 */
#include <gtest/gtest.h>

#include "base/result.hpp"

namespace vakri {
namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return Error::formatted("not a digit: {}", c);
    return c - '0';
}

Result<int> sum_of_digits(char a, char b)
{
    int first = TRY(parse_digit(a));
    // Only this call adds a context frame, so a bad second character reads "second digit: not a
    // digit: y", while a bad first one keeps its bare message.
    int second = TRY(std::move(parse_digit(b)).context("second digit"));
    return first + second;
}

TEST(Error, MessageIsOutermostAndChainJoinsFramesOutermostFirst)
{
    auto error = Error::from("Connection refused (os error 111)").context("connect").context("send_bytes");
    EXPECT_EQ(error.message(), "send_bytes");
    EXPECT_EQ(error.chain(), "send_bytes: connect: Connection refused (os error 111)");

    EXPECT_EQ(Error::from("alone").chain(), "alone");
}

TEST(Result, TryPropagatesTheFirstErrorWithItsContext)
{
    EXPECT_EQ(sum_of_digits('3', '4').value(), 7);

    auto first_bad = sum_of_digits('x', '4');
    ASSERT_TRUE(first_bad.is_error());
    EXPECT_EQ(first_bad.error().chain(), "not a digit: x");

    auto second_bad = sum_of_digits('1', 'y');
    ASSERT_TRUE(second_bad.is_error());
    EXPECT_EQ(second_bad.error().message(), "second digit");
    EXPECT_EQ(second_bad.error().chain(), "second digit: not a digit: y");
}

} // namespace
} // namespace vakri
