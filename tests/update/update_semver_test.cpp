/*
 * Checks semantic version parsing and ordering with small tables of text. The ordering table lists
 * versions from lowest to highest and compares neighbours in both directions.
 */
#include <gtest/gtest.h>

#include "update/semver.hpp"

namespace vakri {
namespace {

// Reports a parse failure with its text and hands back a default version, so the caller's
// comparison still runs.
SemVer parsed(std::string_view text)
{
    auto version = parse_semver(text);
    EXPECT_TRUE(version.has_value()) << text << ": " << (version ? "" : version.error().chain());
    return version ? *version : SemVer {};
}

TEST(SemVer, ParsesEveryPart)
{
    auto version = parsed("1.20.300-rc.1+build.7");
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 20u);
    EXPECT_EQ(version.patch, 300u);
    EXPECT_EQ(version.pre_release, (std::vector<std::string> { "rc", "1" }));
    EXPECT_EQ(version.build, "build.7");
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning)
{
    // Each version is lower than the next one.
    const char* ascending[] = {
        "0.9.99", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.9-rc.1", "1.0.9", "1.0.10", "1.1.0", "1.10.0", "2.0.0",
    };
    // Stops one short of the end because each step also reads the next entry: 15 versions give 14
    // pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_EQ(compare_precedence(parsed(ascending[i]), parsed(ascending[i + 1])), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_precedence(parsed(ascending[i + 1]), parsed(ascending[i])), std::strong_ordering::greater)
            << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SemVer, BuildMetadataDoesNotCount)
{
    EXPECT_EQ(compare_precedence(parsed("1.0.9+linux"), parsed("1.0.9")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(parsed("1.0.9-rc.1+a"), parsed("1.0.9-rc.1+b")), std::strong_ordering::equal);
}

TEST(SemVer, RejectsWhatIsNotSemantic)
{
    // Besides missing or extra parts, the list covers leading zeros ("01.0.0", and "01" as a
    // numeric pre-release part), empty identifiers, stray spaces and a 20-digit major number that
    // exceeds 64 bits.
    const char* invalid[] = {
        "", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
        "1.0.0-rc..1", "1.0.0+", "1.0.0+a_b", "1.a.0", "-1.0.0", "1.0.0-rc!", "99999999999999999999.0.0",
    };
    for (const char* text : invalid) {
        auto version = parse_semver(text);
        // The quotes make an empty text or a stray space visible in the failure message.
        ASSERT_FALSE(version.has_value()) << '"' << text << '"';
        EXPECT_NE(version.error().message().find("invalid semantic version"), std::string::npos)
            << version.error().message();
    }
}

} // namespace
} // namespace vakri
