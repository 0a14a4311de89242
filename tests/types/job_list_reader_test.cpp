/*
 * Pins down which replies parse_jobs accepts, what jobs it makes of them, and the exact message,
 * line and column it gives for those it refuses. Accepted jobs are compared as lines of text made
 * by to_text, while read_error turns an outcome into a string, so the checks are largely tables of
 * body and expected text. Two tests build their bodies by code instead, to move a byte across many
 * offsets and to nest very deeply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/job.hpp"

namespace vakri {
namespace {

// The smallest job that reads: the four required fields and nothing else.
constexpr std::string_view MINIMAL_JOB = R"({"id":7,"alias":"a","contentType":"c","base64":"b"})";

// Replaces every "JOB" in `pattern` with the minimal job, so a table row stays one readable line.
std::string with_jobs(std::string_view pattern)
{
    std::string body;
    // A match moves on by three characters, anything else by one. Near the end substr gives fewer
    // than three, which cannot equal JOB, so no length check is needed. The minimal job has 51
    // characters, so in "[JOB,]" the comma lands at column 53 and the closing bracket at 54, the
    // column the trailing-comma row expects.
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.substr(at, 3) == "JOB") {
            body += MINIMAL_JOB;
            at += 3;
        } else {
            body += pattern[at++];
        }
    }
    return body;
}

// Brackets around a present text keep it apart from absence: an empty string gives "[]", a missing
// one "absent", and a string that itself reads absent gives "[absent]".
std::string optional_text(const std::optional<std::string>& text)
{
    return text ? "[" + *text + "]" : "absent";
}

// One template serves port and copies, whose ranges differ. A present zero gives "0" and not
// "absent", so a reader that confused the two would fail the comparison.
template <typename Number>
std::string optional_number(const std::optional<Number>& number)
{
    return number ? std::to_string(*number) : "absent";
}

// Every field of a job in one line, so a mismatch shows which field and how.
std::string to_text(const Job& job)
{
    // The fields stand in the order of a job's array form, id first and copies last. The expected
    // lines in the tables repeat this format letter for letter, so a change here means changing
    // them as well.
    return fmt::format("id={} alias=[{}] ip={} port={} contentType=[{}] base64=[{}] copies={}", job.id,
        job.alias, optional_text(job.ip), optional_number(job.port), job.contentType, job.base64,
        optional_number(job.copies));
}

std::vector<std::string> to_texts(const std::vector<Job>& jobs)
{
    std::vector<std::string> texts;
    for (const Job& job : jobs)
        texts.push_back(to_text(job));
    return texts;
}

// Gives the error chain of a refused body. An accepted body gives a sentence such as "accepted 1
// jobs", which equals none of the expected messages, so the caller's comparison fails and shows
// what happened.
std::string read_error(std::string_view body)
{
    auto result = parse_jobs(body);
    if (result.has_value())
        return fmt::format("accepted {} jobs", result->size());
    return result.error().chain();
}

// What to_text gives for MINIMAL_JOB once parsed. The two belong together: a new value in the JSON
// text needs the same value here, and a text of another length also moves the columns of the rows
// built with with_jobs.
const std::string MINIMAL_TEXT = "id=7 alias=[a] ip=absent port=absent contentType=[c] base64=[b] copies=absent";

TEST(ParseJobs, ReadsWellFormedRepliesInOrder)
{
    struct Case {
        std::string body;
        std::vector<std::string> expected;
    };
    // The numeric rows sit at the edges: 18446744073709551615 is the largest id, 65535 the largest
    // port and 4294967295 the largest copies. The array form gives id, alias, ip, port,
    // contentType, base64 and copies by position, so [7,"a",null,null,"c","b",2] becomes a job
    // with no ip, no port and two copies. The row with ids 9 and 8 shows that the order of the
    // reply is kept and that both forms may be mixed.
    const Case cases[] = {
        { "[]", {} },
        { " \t\r\n[ \n ] \n", {} },
        { with_jobs("[JOB]"), { MINIMAL_TEXT } },
        { with_jobs("[ JOB , JOB ]"), { MINIMAL_TEXT, MINIMAL_TEXT } },
        { R"([{"id":18446744073709551615,"alias":"front","ip":"","port":0,"contentType":"raw","base64":"QQ==","copies":0}])",
            { "id=18446744073709551615 alias=[front] ip=[] port=0 contentType=[raw] base64=[QQ==] copies=0" } },
        { R"([{"id":0,"alias":"","ip":"10.0.0.9","port":65535,"contentType":"","base64":"","copies":4294967295}])",
            { "id=0 alias=[] ip=[10.0.0.9] port=65535 contentType=[] base64=[] copies=4294967295" } },
        // Null and absence are the same for the optional fields.
        { R"([{"ip":null,"port":null,"copies":null,"id":7,"alias":"a","contentType":"c","base64":"b"}])", { MINIMAL_TEXT } },
        // Members outside the seven are read for form and dropped, however deep; keys are
        // case-sensitive; an unknown key may repeat.
        { R"([{"id":7,"extra":{"a":[[[{"b":[1,-2.5e-3,true,false,null,"s",{}]}]]],"c":[]},"alias":"a","contentType":"c","base64":"b"}])",
            { MINIMAL_TEXT } },
        { R"([{"ID":"not the id","Alias":9,"id":7,"alias":"a","contentType":"c","base64":"b"}])", { MINIMAL_TEXT } },
        { R"([{"x":1,"x":[2],"x":{"id":1,"id":2},"id":7,"alias":"a","contentType":"c","base64":"b"}])", { MINIMAL_TEXT } },
        // An escaped key is compared after its escapes are resolved.
        { R"([{"\u0069p":"h","id":7,"alias":"a","contentType":"c","base64":"b"}])",
            { "id=7 alias=[a] ip=[h] port=absent contentType=[c] base64=[b] copies=absent" } },
        // The array form, in declaration order.
        { R"([[7,"a",null,null,"c","b",2]])", { "id=7 alias=[a] ip=absent port=absent contentType=[c] base64=[b] copies=2" } },
        { R"([[9,"a","h",9101,"c","b",null], {"id":8,"alias":"a","contentType":"c","base64":"b"}])",
            { "id=9 alias=[a] ip=[h] port=9101 contentType=[c] base64=[b] copies=absent",
                "id=8 alias=[a] ip=absent port=absent contentType=[c] base64=[b] copies=absent" } },
        { "[\n\t{ \"id\" : 7 ,\r\n \"alias\" :\"a\", \"contentType\"\n:\n\"c\" , \"base64\":\"b\" }\n]", { MINIMAL_TEXT } },
    };
    for (const Case& test : cases) {
        auto result = parse_jobs(test.body);
        // ASSERT and not EXPECT, because the next line dereferences the result, which holds jobs
        // only on success. The streamed message is evaluated only when the check fails, so error()
        // is not called on a good result.
        ASSERT_TRUE(result.has_value()) << test.body << "\n" << result.error().chain();
        EXPECT_EQ(to_texts(*result), test.expected) << test.body;
    }
}

// Puts each text into the base64 field, which parse_jobs hands over without decoding the base64
// itself, so the result shows the work of the string reader alone.
TEST(ParseJobs, ResolvesEscapesAndKeepsUtf8Text)
{
    struct Case {
        std::string json_text;
        std::string decoded;
    };
    const Case cases[] = {
        { R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t" },
        { R"(\u0041\u00e9\u20AC\ud83d\ude00)", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" },
        { R"(nul\u0000byte)", std::string("nul\0byte", 8) },
        { R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf" },
        // Raw UTF-8 at the edges of each sequence length.
        { "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
            "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf" },
        // Every ASCII byte a string may hold raw, including those next to the ones that stop a run.
        { "\x7f !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~",
            "\x7f !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~" },
    };
    for (const Case& test : cases) {
        std::string body = R"([{"id":1,"alias":"a","contentType":"c","base64":")" + test.json_text + "\"}]";
        auto result = parse_jobs(body);
        ASSERT_TRUE(result.has_value()) << body << "\n" << result.error().chain();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ(result->front().base64, test.decoded) << body;
    }
}

// The string scanner takes several bytes at a time; a byte that ends a plain run must be found at
// every offset within and across those blocks, and a fault reported at its own column.
TEST(ParseJobs, FindsEveryKindOfStringByteAtEveryOffset)
{
    // The prefix ends with the opening quote of the base64 text. It is 49 bytes long, so the text
    // starts at column 50 and a fault at offset 10 has to be reported at column 60.
    const std::string prefix = R"([{"id":1,"alias":"a","contentType":"c","base64":")";
    const std::size_t text_column = prefix.size() + 1;
    // The tail shrinks from 80 bytes to 1 as the offset grows from 0 to 79, so the tested bytes
    // have at least one plain byte behind them. Different letters before and after make a lost or
    // misplaced byte visible.
    for (std::size_t offset = 0; offset < 80; ++offset) {
        std::string before(offset, 'Q');
        std::string after(80 - offset, 'w');
        auto body_with = [&](std::string_view middle) { return prefix + before + std::string(middle) + after + "\"}]"; };
        auto decoded = [&](std::string_view body) -> std::string {
            auto result = parse_jobs(body);
            if (result.is_error())
                return result.error().chain();
            return result->front().base64;
        };
        SCOPED_TRACE(fmt::format("offset {}", offset));

        // Here the closing quote itself is the byte to find, right after the plain run; offset 0
        // makes it an empty string.
        EXPECT_EQ(decoded(prefix + before + "\"}]"), before);
        EXPECT_EQ(decoded(body_with(R"(\n)")), before + "\n" + after);
        // An escaped quote must not end the string, so the tail has to follow it.
        EXPECT_EQ(decoded(body_with(R"(\")")), before + "\"" + after);
        EXPECT_EQ(decoded(body_with("\xc3\xa9")), before + "\xc3\xa9" + after);
        EXPECT_EQ(decoded(body_with("\xf0\x9f\x98\x80")), before + "\xf0\x9f\x98\x80" + after);

        // One column serves the five faults below because each is reported at its first byte: the
        // control byte, the start of the bad UTF-8 sequence or the backslash of the escape.
        std::string column = fmt::format(" at line 1 column {}", text_column + offset);
        EXPECT_EQ(read_error(body_with("\x1f")), "control character (\\u0000-\\u001F) found while parsing a string" + column);
        // The zero byte goes in as a string of length 1, since a literal "\0" turned into a
        // string_view would be measured as empty.
        EXPECT_EQ(read_error(body_with(std::string(1, '\0'))), "control character (\\u0000-\\u001F) found while parsing a string" + column);
        EXPECT_EQ(read_error(body_with("\x80")), "invalid UTF-8 in string" + column);
        EXPECT_EQ(read_error(body_with("\xed\xa0\x80")), "invalid UTF-8 in string" + column);
        EXPECT_EQ(read_error(body_with(R"(\q)")), "invalid escape" + column);
    }
}

// Reading stops at the first fault, so the rows can be short: {"port":65536} is refused at the
// number and never gets as far as the closing brace, where the missing id would be reported.
TEST(ParseJobs, RejectsMalformedRepliesWithMessageAndPosition)
{
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        // The reply as a whole.
        { "", "EOF while parsing a value at line 1 column 1" },
        { " \n ", "EOF while parsing a value at line 2 column 2" },
        { R"({"id":7})", "invalid type: map, expected a sequence at line 1 column 1" },
        { R"("jobs")", R"(invalid type: string "jobs", expected a sequence at line 1 column 1)" },
        { " 7", "invalid type: integer `7`, expected a sequence at line 1 column 2" },
        { "null", "invalid type: null, expected a sequence at line 1 column 1" },
        { "[]x", "trailing characters at line 1 column 3" },
        { "[] []", "trailing characters at line 1 column 4" },
        { "[]\x0b", "trailing characters at line 1 column 3" },
        { "\xef\xbb\xbf[]", "expected value at line 1 column 1" },
        { "\f[]", "expected value at line 1 column 1" },
        { "[", "EOF while parsing a list at line 1 column 2" },
        { "[\n", "EOF while parsing a list at line 2 column 1" },
        { with_jobs("[ JOB"), "EOF while parsing a list at line 1 column 54" },
        { with_jobs("[JOB,]"), "trailing comma at line 1 column 54" },
        { with_jobs("[JOB JOB]"), "expected `,` or `]` at line 1 column 54" },
        // One bad job anywhere fails the whole reply.
        { with_jobs("[JOB,JOB,7]"), "invalid type: integer `7`, expected struct Job at line 1 column 106" },
        { R"(["x"])", R"(invalid type: string "x", expected struct Job at line 1 column 2)" },
        { "[null]", "invalid type: null, expected struct Job at line 1 column 2" },

        // Required fields, looked at in declaration order at the closing brace.
        { "[{}]", "missing field `id` at line 1 column 3" },
        { R"([{"alias":"a","contentType":"c","base64":"b"}])", "missing field `id` at line 1 column 45" },
        { R"([{"id":7,"contentType":"c","base64":"b"}])", "missing field `alias` at line 1 column 40" },
        { R"([{"alias":"a","contentType":"c"}])", "missing field `id` at line 1 column 32" },
        { R"([{"id":7,"alias":"a","contentType":"c"}])", "missing field `base64` at line 1 column 39" },

        // A repeated field fails at its key, before its value or even its colon is looked at.
        { R"([{"id":7,"id":8}])", "duplicate field `id` at line 1 column 10" },
        { R"([{"id":7,"id":"x"}])", "duplicate field `id` at line 1 column 10" },
        { R"([{"id":7,"id" 8}])", "duplicate field `id` at line 1 column 10" },
        { R"([{"id":7,"\u0069d":8}])", "duplicate field `id` at line 1 column 10" },
        { R"([{"ip":null,"ip":"h"}])", "duplicate field `ip` at line 1 column 13" },
        { R"([{"copies":null,"copies":null}])", "duplicate field `copies` at line 1 column 17" },

        // Field values of the wrong kind or out of range, reported at the value.
        { R"([{"id":"7"}])", R"(invalid type: string "7", expected u64 at line 1 column 8)" },
        { R"([{"id":7.0}])", "invalid type: floating point `7.0`, expected u64 at line 1 column 8" },
        { R"([{"id":1e3}])", "invalid type: floating point `1e3`, expected u64 at line 1 column 8" },
        { R"([{"id":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 8" },
        { R"([{"id":-0}])", "invalid value: integer `-0`, expected u64 at line 1 column 8" },
        { R"([{"id":18446744073709551616}])", "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 8" },
        { R"([{"id":true}])", "invalid type: boolean `true`, expected u64 at line 1 column 8" },
        { R"([{"id":null}])", "invalid type: null, expected u64 at line 1 column 8" },
        { R"([{"id":[7]}])", "invalid type: sequence, expected u64 at line 1 column 8" },
        { R"([{"id":{}}])", "invalid type: map, expected u64 at line 1 column 8" },
        { R"([{"port":65536}])", "invalid value: integer `65536`, expected u16 at line 1 column 10" },
        { R"([{"port":-1}])", "invalid value: integer `-1`, expected u16 at line 1 column 10" },
        { R"([{"port":1.5}])", "invalid type: floating point `1.5`, expected u16 at line 1 column 10" },
        { R"([{"port":"9100"}])", R"(invalid type: string "9100", expected u16 at line 1 column 10)" },
        { R"([{"copies":4294967296}])", "invalid value: integer `4294967296`, expected u32 at line 1 column 12" },
        { R"([{"copies":false}])", "invalid type: boolean `false`, expected u32 at line 1 column 12" },
        { R"([{"alias":null}])", "invalid type: null, expected a string at line 1 column 11" },
        { R"([{"contentType":5}])", "invalid type: integer `5`, expected a string at line 1 column 17" },
        { R"([{"base64":["QQ=="]}])", "invalid type: sequence, expected a string at line 1 column 12" },
        { R"([{"ip":9100}])", "invalid type: integer `9100`, expected a string at line 1 column 8" },
        { R"([{"id":"a\tb"}])", R"(invalid type: string "a\tb", expected u64 at line 1 column 8)" },

        // The array form of a job.
        { R"([[7,"a"]])", "invalid length 2, expected struct Job with 7 elements at line 1 column 8" },
        { "[[]]", "invalid length 0, expected struct Job with 7 elements at line 1 column 3" },
        { R"([[7,"a",null,null,"c","b",2,8]])", "trailing characters at line 1 column 29" },
        { R"([[7,"a",null,null,"c","b",2 8]])", "trailing characters at line 1 column 29" },
        { R"([[7,"a",null,null,"c","b",2,]])", "trailing comma at line 1 column 29" },
        { R"([[7 "a"]])", "expected `,` or `]` at line 1 column 5" },
        { R"([[7,"a",null,null,"c","b",-2]])", "invalid value: integer `-2`, expected u32 at line 1 column 27" },
        { R"([["7","a",null,null,"c","b",2]])", R"(invalid type: string "7", expected u64 at line 1 column 3)" },

        // Syntax, in the fields and in skipped values alike.
        { R"([{"id" 7}])", "expected `:` at line 1 column 8" },
        { R"([{"id":7 "alias":"a"}])", "expected `,` or `}` at line 1 column 10" },
        { R"([{id:7}])", "key must be a string at line 1 column 3" },
        { R"([{"id":}])", "expected value at line 1 column 8" },
        { R"([{"id":01}])", "invalid number at line 1 column 9" },
        { R"([{"id":1.}])", "invalid number at line 1 column 10" },
        { R"([{"id":-}])", "invalid number at line 1 column 9" },
        { R"([{"id":1e+}])", "invalid number at line 1 column 11" },
        { R"([{"id":7,}])", "trailing comma at line 1 column 10" },
        { R"([{"x":tru}])", "expected ident at line 1 column 10" },
        { R"([{"x":[1,]}])", "trailing comma at line 1 column 10" },
        { R"([{"x":{"a" 1}}])", "expected `:` at line 1 column 12" },
        { R"([{"x":{"a":1,}}])", "trailing comma at line 1 column 14" },
        { R"([{"x":{1:2}}])", "key must be a string at line 1 column 8" },
        { R"([{"x":[1 2]}])", "expected `,` or `]` at line 1 column 10" },
        { R"([{"x":{"a":1 "b":2}}])", "expected `,` or `}` at line 1 column 14" },
        { R"([{"x":+1}])", "expected value at line 1 column 7" },
        { R"([{"x":.5}])", "expected value at line 1 column 7" },
        { R"([{"x":NaN}])", "expected value at line 1 column 7" },

        // The end of the body, reported just past its last byte.
        { "[{", "EOF while parsing an object at line 1 column 3" },
        { R"([{"id")", "EOF while parsing an object at line 1 column 7" },
        { R"([{"id":)", "EOF while parsing an object at line 1 column 8" },
        { R"([{"id":7)", "EOF while parsing an object at line 1 column 9" },
        { R"([{"id":7,)", "EOF while parsing an object at line 1 column 10" },
        { R"([{"id":"ab)", "EOF while parsing a string at line 1 column 11" },
        { R"([{"id":tr)", "EOF while parsing a value at line 1 column 10" },
        { R"([{"id":1e)", "EOF while parsing a value at line 1 column 10" },
        { R"([{"x":[1,)", "EOF while parsing a list at line 1 column 10" },
        { R"([{"x":{"a":)", "EOF while parsing an object at line 1 column 12" },
        { "[[7,", "EOF while parsing a list at line 1 column 5" },

        // Strings: a fault inside an escape is reported at its backslash.
        { "[{\"alias\":\"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13" },
        { R"([{"alias":"\x"}])", "invalid escape at line 1 column 12" },
        { R"([{"alias":"\u12G4"}])", "invalid escape at line 1 column 12" },
        { R"([{"alias":"\ud800"}])", "lone leading surrogate in hex escape at line 1 column 12" },
        { R"([{"alias":"\ud800\u0041"}])", "lone leading surrogate in hex escape at line 1 column 12" },
        { R"([{"alias":"\ud800\ud800"}])", "lone leading surrogate in hex escape at line 1 column 12" },
        { R"([{"alias":"\udc00"}])", "lone trailing surrogate in hex escape at line 1 column 12" },
        { R"([{"alias":"\u12)", "EOF while parsing a string at line 1 column 16" },
        { "[{\"alias\":\"\xc3", "EOF while parsing a string at line 1 column 13" },
        { "[{\"k\xff\":1}]", "invalid UTF-8 in string at line 1 column 5" },
        { "[{\"x\":\"\xc0\xaf\"}]", "invalid UTF-8 in string at line 1 column 8" },
        { "[{\"x\":\"\xe0\x9f\xbf\"}]", "invalid UTF-8 in string at line 1 column 8" },
        { "[{\"x\":\"\xf0\x8f\xbf\xbf\"}]", "invalid UTF-8 in string at line 1 column 8" },
        { "[{\"x\":\"\xf4\x90\x80\x80\"}]", "invalid UTF-8 in string at line 1 column 8" },
        { "[{\"x\":\"\xf5\x80\x80\x80\"}]", "invalid UTF-8 in string at line 1 column 8" },
        { "[{\"x\":\"\xe2\x82\"}]", "invalid UTF-8 in string at line 1 column 8" },

        // Lines are counted by line feeds; a column counts bytes, a carriage return and each byte
        // of a multi-byte character included.
        { "[\n  {\"id\": 7,\n   \"alias\": 5}]", "invalid type: integer `5`, expected a string at line 3 column 13" },
        { "[{\r\"id\":\"x\"}]", R"(invalid type: string "x", expected u64 at line 1 column 9)" },
        { "[{\"\xc3\xa9\":1,\"id\":\"x\"}]", R"(invalid type: string "x", expected u64 at line 1 column 15)" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(read_error(test.body), test.expected) << test.body;
}

// Nesting under an unknown key is tracked without recursion, so a hostile depth cannot exhaust
// the stack, and its brackets still have to match.
TEST(ParseJobs, SkipsDeeplyNestedUnknownValues)
{
    // The depth must be even because the closing brackets come in two halves: 100000 at once and
    // 100000 from the loop match the 200000 opening ones.
    const std::size_t depth = 200000;
    std::string nested = std::string(depth, '[') + std::string(depth / 2, ']');
    for (std::size_t level = 0; level < depth / 2; ++level)
        nested += "]";
    // The required fields come after the nested value, so they are found only if reading goes on
    // at the right place once the last bracket has closed.
    std::string body = R"([{"deep":)" + nested + R"(,"id":7,"alias":"a","contentType":"c","base64":"b"}])";
    auto result = parse_jobs(body);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(to_texts(*result), std::vector<std::string> { MINIMAL_TEXT });

    // The text before the brackets is 9 bytes long, so they fill columns 10 to 200009, the 1
    // stands at 200010 and the brace at 200011, which is 11 + depth. The brace does not match the
    // innermost open bracket and is reported before the early end of the body.
    std::string mismatched = R"([{"deep":)" + std::string(depth, '[') + "1}";
    EXPECT_EQ(read_error(mismatched), fmt::format("expected `,` or `]` at line 1 column {}", 11 + depth));
}

} // namespace
} // namespace vakri
