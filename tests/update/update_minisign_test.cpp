/*
 * Exercises the minisign reader against signatures and keys made by test key pairs in a temporary
 * directory. The fixture signs a small archive, and the tests take the resulting files apart line
 * by line, change one piece and put them back into base64. A damaged input therefore differs from
 * a good one in the single part that its case is about. Rejections are checked by a fragment of
 * the error chain, so a case cannot pass by failing for another reason, except for bad keys, where
 * any error will do.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"
#include "update/minisign.hpp"

namespace vakri {
namespace {

using test::base64_decode;
using test::base64_encode;

// Replaces line `index` (0-based) of the signature file inside its base64 form.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line)
{
    std::string file = base64_decode(signature);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text closed by a line feed becomes a line, so a tail after the last feed is dropped.
    // The rebuilt file gives each line its feed back.
    for (std::size_t feed; (feed = file.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(file.substr(start, feed - start));
    // Throws when the signature has no such line, so a mistaken index cannot pass as a damaged
    // signature.
    lines.at(index) = line;
    std::string rebuilt;
    for (const auto& each : lines)
        rebuilt += each + "\n";
    return base64_encode(rebuilt);
}

std::string line_of(const std::string& signature, std::size_t index)
{
    std::string file = base64_decode(signature);
    std::size_t start = 0;
    // Steps over one feed per line; index 0 skips the loop and starts at the beginning. The caller
    // must ask for a line that exists.
    for (std::size_t i = 0; i < index; ++i)
        start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

class MinisignTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::MinisignKeys keys { dir / "vendor" };
    // The explicit length keeps the zero byte: 14 characters, the zero, then 12 more make 27.
    // Without it the string would end after "release bytes ".
    const std::string archive = std::string("release bytes \0 with a zero", 27);

    // Returns an empty key after a failed parse, because EXPECT lets the test run on and
    // dereferencing the failed result would be undefined.
    MinisignPublicKey key(bool final_line_feed = true)
    {
        auto parsed = parse_minisign_public_key(keys.public_key(final_line_feed));
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().chain());
        return parsed ? *parsed : MinisignPublicKey {};
    }
};

TEST_F(MinisignTest, ConfiguredKeyReadsTheSameWithOrWithoutFinalLineFeed)
{
    EXPECT_NE(keys.public_key(true), keys.public_key(false));
    auto with = key(true);
    auto without = key(false);
    EXPECT_EQ(with.key, without.key);
    EXPECT_EQ(with.key_id, without.key_id);
    // minisign writes the key id without leading zeros, so only a 16-digit id gives the usual
    // 152 characters, with or without the final line feed.
    if (format_key_id(with.key_id).size() == 16) {
        // Base64 writes four characters for up to three bytes, so 152 characters are 38 groups and
        // cover 112 to 114 bytes. One feed more can stay within the last group.
        EXPECT_EQ(keys.public_key(true).size(), 152u);
        EXPECT_EQ(keys.public_key(false).size(), 152u);
    }
    // The id printed in the key file's comment is the one read from the key line.
    EXPECT_NE(base64_decode(keys.public_key()).find(format_key_id(with.key_id)), std::string::npos);
}

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures)
{
    // Debian's minisign makes the prehashed "ED" form by default; -l makes the legacy "Ed" form.
    auto prehashed = keys.sign(archive);
    auto legacy = keys.sign(archive, true);
    ASSERT_EQ(base64_decode(line_of(prehashed, 1)).substr(0, 2), "ED");
    ASSERT_EQ(base64_decode(line_of(legacy, 1)).substr(0, 2), "Ed");
    for (const auto& signature : { prehashed, legacy }) {
        auto verified = verify_minisign(key(), signature, archive);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a success.
        EXPECT_TRUE(verified.has_value()) << verified.error().chain();
        auto with_key_without_feed = verify_minisign(key(false), signature, archive);
        EXPECT_TRUE(with_key_without_feed.has_value());
    }
}

TEST_F(MinisignTest, RejectsForgeriesAndDamage)
{
    test::MinisignKeys other(dir / "other");
    auto good = keys.sign(archive);
    std::string tampered_archive = archive;
    // Flips the lowest bit of the fourth byte, turning 'e' (0x65) into 'd' (0x64). The length
    // stays the same, so only the content can give it away.
    tampered_archive[3] ^= 0x01;
    auto comment = line_of(good, 2);

    // A null `expected` marks the one change that must still verify: the untrusted comment is
    // covered by no signature. The "unknown algorithm" case swaps just the first two decoded bytes
    // and keeps the key id and signature after them.
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* expected;
    } cases[] = {
        { "another key", other.sign(archive), archive, "not with the trusted key" },
        { "tampered archive", good, tampered_archive, "does not match the update archive" },
        { "tampered legacy archive", keys.sign(archive, true), tampered_archive, "does not match the update archive" },
        { "truncated archive", good, archive.substr(0, archive.size() - 1), "does not match the update archive" },
        { "altered trusted comment", with_line(good, 2, comment + "x"), archive, "trusted comment" },
        { "trusted comment of another signature", with_line(good, 3, line_of(keys.sign("other"), 3)), archive,
            "trusted comment" },
        { "untrusted comment may change", with_line(good, 0, "untrusted comment: anything"), archive, nullptr },
        { "not base64", "not base64 at all!", archive, "not valid base64" },
        { "not a signature file", base64_encode("hello\n"), archive, "not a minisign signature file" },
        { "short signature line", with_line(good, 1, base64_encode("EDabc")), archive, "unsupported minisign algorithm" },
        { "unknown algorithm", with_line(good, 1, base64_encode("XX" + base64_decode(line_of(good, 1)).substr(2))),
            archive, "unsupported minisign algorithm" },
        { "bad global signature", with_line(good, 3, base64_encode("short")), archive, "wrong length" },
    };
    for (const auto& c : cases) {
        auto verified = verify_minisign(key(), c.signature, c.data);
        if (c.expected == nullptr) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().chain();
            continue;
        }
        // ASSERT rather than EXPECT, since the next check reads error(), which exists only on a
        // failed result.
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_NE(verified.error().chain().find(c.expected), std::string::npos)
            << c.name << ": " << verified.error().chain();
    }
}

TEST_F(MinisignTest, RejectsKeysThatAreNotMinisignPublicKeys)
{
    // What follows the first feed is the key line. It is valid base64 by itself, yet it must be
    // refused: the configured key is the base64 of the whole two-line file.
    std::string key_file = base64_decode(keys.public_key());
    std::string key_line = key_file.substr(key_file.find('\n') + 1);
    key_line.pop_back();
    // The cases fail at successive depths. "Ed12345678" has room for the algorithm and the
    // eight-byte key id but no key, and "XY" keeps the full length and changes only the algorithm.
    struct Case {
        const char* name;
        std::string configured;
    } cases[] = {
        { "empty", "" },
        { "not base64", "RWQ*" },
        { "the bare key line", key_line },
        { "one line only", base64_encode("untrusted comment: x\n") },
        { "short key", base64_encode("untrusted comment: x\n" + base64_encode("Ed12345678") + "\n") },
        { "another algorithm", base64_encode("untrusted comment: x\n" + base64_encode("XY" + base64_decode(key_line).substr(2)) + "\n") },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_minisign_public_key(c.configured).has_value()) << c.name;
}

} // namespace
} // namespace vakri
