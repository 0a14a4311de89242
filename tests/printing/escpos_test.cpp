/*
 * Checks the steps that turn a base64 document into the bytes for a receipt printer: strict
 * decoding, rewriting the text, and framing it with printer commands. The decoder and the text
 * step are each tested alone with exact outputs or error messages, then build_escpos_stream is
 * tested over the whole path. The local encoder feeds the decoder's round trips and the stream
 * cases, so those tables can hold plain documents. The tests share no state and can run in any
 * order.
 */
#include <string>

#include <gtest/gtest.h>

#include "printing/base64.hpp"
#include "printing/escpos.hpp"

namespace vakri {
namespace {

using namespace std::string_literals;

// A plain encoder, written independently of the decoder, as the reference for round trips.
std::string encode(std::string_view bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Takes whole groups of three and leaves i at the first of the 0 to 2 bytes that remain.
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: 0xC3 would otherwise widen to a negative number
        // and set bits outside its own eight.
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        // Splits 24 bits into four digits of six. "Hel" is 0x48656C, which gives 18, 6, 21, 44 and
        // so "SGVs". The first digit needs no mask because group is below 2^24.
        out += { digits[group >> 18], digits[group >> 12 & 63], digits[group >> 6 & 63], digits[group & 63] };
    }
    // One byte fills the first digit and two bits of the second, whose other four bits stay zero:
    // "H" gives "SA==". With two bytes left, the third digit ends in two zero bits: "lo" gives
    // "bG8=".
    if (bytes.size() - i == 1) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        out += { digits[group >> 18], digits[group >> 12 & 63], '=', '=' };
    } else if (bytes.size() - i == 2) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += { digits[group >> 18], digits[group >> 12 & 63], digits[group >> 6 & 63], '=' };
    }
    return out;
}

TEST(Base64, DecodesCanonicalTextOfEveryLength)
{
    std::string bytes;
    // Lengths 0 to 299 meet each of the three possible remainders 100 times. The appended bytes
    // start 11, 48, 85; as 37 is odd, they pass through all 256 values before repeating.
    for (int length = 0; length < 300; ++length) {
        auto decoded = decode_base64(encode(bytes));
        ASSERT_TRUE(decoded.has_value()) << "length " << length << ": " << decoded.error().chain();
        ASSERT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<char>(length * 37 + 11));
    }
}

TEST(Base64, RejectsEveryNonCanonicalForm)
{
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // The messages also fix the order of the checks. A bad character is reported before a bad
    // length, as in "SGVsbG8=\n" with its 9 characters, and a bad length before misplaced padding,
    // as in "SGVsbA===". In "SR==" the R is 17, binary 010001, whose low four bits belong to no
    // byte and are not zero.
    const Case cases[] = {
        { "line break inside", "SGVs\nbG8=", "invalid character 0x0A at offset 4" },
        { "line break at the end", "SGVsbG8=\n", "invalid character 0x0A at offset 8" },
        { "CR LF line ending", "SGVsbG8=\r\n", "invalid character 0x0D at offset 8" },
        { "blank", "SGVs bG8=", "invalid character 0x20 at offset 4" },
        { "URL-safe digit", "SGV-bG8=", "invalid character 0x2D at offset 3" },
        { "missing padding", "SGVsbG8", "invalid length 7: not padded with \"=\" to a multiple of 4" },
        { "missing both padding characters", "SGVsbA", "invalid length 6: not padded with \"=\" to a multiple of 4" },
        { "too much padding", "SGVsbA===", "invalid length 9: not padded with \"=\" to a multiple of 4" },
        { "padding in the middle", "SG==bG8=", "invalid padding at offset 2" },
        { "three padding characters", "S===", "invalid padding at offset 1" },
        { "padding then a digit", "SG=v", "invalid padding at offset 2" },
        { "only padding", "====", "invalid padding at offset 0" },
        { "non-zero bits before ==", "SR==", "non-zero trailing bits at offset 1" },
        { "non-zero bits before =", "SGVsbG9=", "non-zero trailing bits at offset 6" },
        { "NUL byte", "SGVs\0bG8="s, "invalid character 0x00 at offset 4" },
        { "byte above ASCII", "SGVs\xC3\xA7", "invalid character 0xC3 at offset 4" },
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64(c.text);
        ASSERT_TRUE(decoded.is_error()) << c.name;
        EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    }
}

// Of all final groups "XY==" and "XYZ=", exactly those with zero trailing bits are accepted.
TEST(Base64, AcceptsOnlyZeroTrailingBitsInTheLastGroup)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int accepted_one = 0;
    int accepted_two = 0;
    for (int x = 0; x < 64; ++x) {
        for (int y = 0; y < 64; ++y) {
            std::string one { digits[x], digits[y], '=', '=' };
            bool ok = decode_base64(one).has_value();
            // With two padding characters, only the top two bits of y carry data. That leaves y =
            // 0, 16, 32 or 48, so 64 * 4 = 256 texts pass.
            ASSERT_EQ(ok, (y & 0x0F) == 0) << one;
            accepted_one += ok;
            for (int z = 0; z < 64; ++z) {
                std::string two { digits[x], digits[y], digits[z], '=' };
                bool ok_two = decode_base64(two).has_value();
                // With one padding character, the top four bits of z carry data, so every fourth z
                // passes: 64 * 64 * 16 = 65536.
                ASSERT_EQ(ok_two, (z & 0x03) == 0) << two;
                accepted_two += ok_two;
            }
        }
    }
    // One accepted text per byte value, and per pair of byte values.
    EXPECT_EQ(accepted_one, 256);
    EXPECT_EQ(accepted_two, 65536);
}

TEST(PrinterText, InvalidUtf8BecomesOneReplacementPerSequence)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A sequence that starts well but is cut short gives one replacement, as E2 82 does. Where the
    // second byte can't follow the lead, each byte gets its own, so the surrogate ED A0 80 gives
    // three. Literals are split after \xFF because a hex escape would swallow the digits that
    // follow.
    const Case cases[] = {
        { "plain ASCII", "receipt 42\n", "receipt 42\n" },
        { "lone continuation byte", "a\x80z", "a" + fffd + "z" },
        { "two continuation bytes", "\x80\xBF", fffd + fffd },
        { "invalid lead bytes", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd },
        { "overlong two-byte form", "\xC0\xAF", fffd + fffd },
        { "three-byte sequence cut short", "\xE2\x82z", fffd + "z" },
        { "four-byte sequence cut short at the end", "ok\xF0\x9F\x98", "ok" + fffd },
        { "surrogate", "\xED\xA0\x80", fffd + fffd + fffd },
        { "overlong three-byte form", "\xE0\x80\x80", fffd + fffd + fffd },
        { "above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd },
        { "valid four-byte character kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "lead byte at the very end", "abc\xC3", "abc" + fffd },
        { "invalid byte inside a long ASCII run", "0123456789\xFF" "0123456789", "0123456789" + fffd + "0123456789" },
    };
    for (const auto& c : cases) {
        // Long text is read eight bytes at a time: the result must not depend on where a
        // sequence falls in such a word, nor on what the output already holds.
        for (std::size_t before = 0; before <= 9; ++before) {
            // Together with the 0 to 9 bytes before, each case runs in 50 surroundings, including
            // ones where it starts in one eight-byte word and ends in the next.
            for (std::size_t after : { 0, 1, 7, 8, 9 }) {
                std::string out = "kept";
                append_printer_text(out, std::string(before, 'x') + c.bytes + std::string(after, 'y'));
                EXPECT_EQ(out, "kept" + std::string(before, 'x') + c.text + std::string(after, 'y'))
                    << c.name << ", " << before << " bytes before, " << after << " after";
            }
        }
    }
}

TEST(PrinterText, AllInvalidInputGrowsToThreeBytesPerByte)
{
    std::string out;
    // The output can be longer than the input: each bad byte becomes the three bytes of U+FFFD, so
    // 1000 bytes become 3000.
    append_printer_text(out, std::string(1000, '\xFF'));
    ASSERT_EQ(out.size(), 3000u);
    for (std::size_t i = 0; i < out.size(); i += 3)
        ASSERT_EQ(out.substr(i, 3), "\xEF\xBF\xBD");
}

TEST(PrinterText, TransliteratesTheTwelveLettersAndKeepsEveryOtherCharacter)
{
    std::string out;
    append_printer_text(out, "ÇÖÜçöüĞğİıŞş");
    EXPECT_EQ(out, "COUcouGgIiSs");
    out.clear();
    append_printer_text(out, "Fiş no: 0042 — Çiğ köfte, İŞKEMBE ÇORBASI, ayran\n");
    EXPECT_EQ(out, "Fis no: 0042 — Cig kofte, ISKEMBE CORBASI, ayran\n");

    // Neighbours of the table's letters and other scripts pass as their UTF-8 bytes.
    out.clear();
    append_printer_text(out, "ÈéÄäŠšĠġ€ž日本");
    EXPECT_EQ(out, "ÈéÄäŠšĠġ€ž日本");
}

TEST(EscposStream, FramesTheText)
{
    struct Case {
        const char* name;
        std::string document;
        std::string stream;
    };
    // ESC d 6 feeds six lines and GS V 0 cuts the paper. The s suffix keeps the final NUL, which a
    // plain C string literal would lose.
    const std::string tail = "\x1B\x64\x06\x1D\x56\x00"s;
    // An LF is added unless the document already ends in one, so the last line is printed before
    // the feed; an empty document and a lone final CR both get it. "\x1B\x40" stands apart from
    // "Cig" because C is a hex digit and would join the escape.
    const Case cases[] = {
        { "empty document", "", "\x1B\x40\n" + tail },
        { "text without final LF", "Hi", "\x1B\x40Hi\n" + tail },
        { "text with final LF", "Hi\n", "\x1B\x40Hi\n" + tail },
        { "text with final CR LF", "Hi\r\n", "\x1B\x40Hi\r\n" + tail },
        { "final CR alone gets an LF", "Hi\r", "\x1B\x40Hi\r\n" + tail },
        { "Turkish letters", "Çiğ köfte İŞ", "\x1B\x40" "Cig kofte IS\n" + tail },
        { "euro sign", "€", "\x1B\x40\xE2\x82\xAC\n" + tail },
        { "invalid UTF-8", "\xFF", "\x1B\x40\xEF\xBF\xBD\n" + tail },
        { "NUL bytes pass", "a\0b"s, "\x1B\x40" "a\0b\n"s + tail },
    };
    for (const auto& c : cases) {
        auto stream = build_escpos_stream(encode(c.document));
        ASSERT_TRUE(stream.has_value()) << c.name;
        EXPECT_EQ(*stream, c.stream) << c.name;
    }
    // Empty base64 text is a valid empty document: 2 bytes of reset, 1 LF and 6 bytes of tail.
    EXPECT_EQ(build_escpos_stream("")->size(), 9u);
}

TEST(EscposStream, ABadDocumentFailsWithBase64DecodeOverTheDecodersMessage)
{
    auto stream = build_escpos_stream("SGVs\nbG8=");
    ASSERT_TRUE(stream.is_error());
    // message() gives the outermost context alone, while chain() joins it to the cause with a
    // colon, so the offset can be seen only in the chain.
    EXPECT_EQ(stream.error().message(), "base64 decode");
    EXPECT_EQ(stream.error().chain(), "base64 decode: invalid character 0x0A at offset 4");
}

} // namespace
} // namespace vakri
