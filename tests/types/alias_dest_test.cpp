#include <gtest/gtest.h>

#include "types/job.hpp"

namespace vakri {
namespace {

TEST(AliasDest, DebugFormNamesTheVariantAndQuotesItsTexts)
{
    struct Case {
        AliasDest dest;
        std::string expected;
    };
    const Case cases[] = {
        { Raw9100 { "printer-1", 9100 }, R"(Raw9100 { host: "printer-1", port: 9100 })" },
        { Raw9100 { "", 0 }, R"(Raw9100 { host: "", port: 0 })" },
        { Raw9100 { "say \"hi\"", 65535 }, R"(Raw9100 { host: "say \"hi\"", port: 65535 })" },
        { Queue { "front" }, R"(Queue { name: "front" })" },
        { Queue { "back\\office" }, R"(Queue { name: "back\\office" })" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(debug_form(test.dest), test.expected);
}

TEST(AliasDest, QuotedTextEscapesWhatALogReaderCouldNotSee)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        { "", R"("")" },
        { "plain host.local:9100", R"("plain host.local:9100")" },
        { "\"\\", R"("\"\\")" },
        { "a\nb\rc\td", R"("a\nb\rc\td")" },
        { std::string("nul\0end", 7), R"("nul\0end")" },
        // Other controls, C0 and C1 alike, are shown by code point in lowercase hexadecimal.
        { "\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")" },
        { "\x01\x1f", R"("\u{1}\u{1f}")" },
        { "\xc2\x85", R"("\u{85}")" },
        // Printable text outside ASCII stays as it is.
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"" },
        // Invisible characters: no-break space, zero-width space, line separator, byte order mark.
        { "\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u{a0}|\u{200b}|\u{2028}|\u{feff}")" },
        // Bytes that are not UTF-8 (an overlong, a surrogate, a cut sequence) are shown one by one.
        { "\xc0\xaf", R"("\xc0\xaf")" },
        { "\xed\xa0\x80", R"("\xed\xa0\x80")" },
        { "a\xe2\x82", R"("a\xe2\x82")" },
        { "\xff", R"("\xff")" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(debug_quoted(test.text), test.expected) << "text of " << test.text.size() << " bytes";
}

} // namespace
} // namespace vakri
