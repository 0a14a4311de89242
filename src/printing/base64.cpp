/*
 * Decodes strict base64 through a 256-entry lookup table built at compile time. decode_base64
 * first settles texts whose length is not a multiple of 4, then turns each group of four digits
 * into three bytes, and treats the last group apart because padding may stand there. One mask
 * tests several characters at once; find_bad_character works out the exact offset after a test has
 * failed.
 */
#include "printing/base64.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vakri {

namespace {

// Digits are 0 to 63, so both markers have the top two bits set and no digit does: masking the OR
// of several values with 0xC0 finds either marker.
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(INVALID);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    table['='] = PAD;
    return table;
}

constexpr auto TABLE = make_table();

std::uint8_t sextet(std::string_view text, std::size_t index)
{
    return TABLE[static_cast<unsigned char>(text[index])];
}

// Names the first character in [from, to) that is not a plain base64 digit, if any.
std::optional<Error> find_bad_character(std::string_view text, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        auto value = sextet(text, i);
        if (value == PAD)
            return Error::formatted("invalid padding at offset {}", i);
        if (value == INVALID)
            return Error::formatted("invalid character 0x{:02X} at offset {}", static_cast<unsigned char>(text[i]), i);
    }
    return std::nullopt;
}

// Only called where a group is known to hold such a character.
Error bad_character(std::string_view text, std::size_t from, std::size_t to)
{
    // The dereference needs a hit in the range, so a caller must first have seen the 0xC0 mask
    // catch one of these characters.
    return *find_bad_character(text, from, to);
}

} // namespace

Result<std::string> decode_base64(std::string_view text)
{
    std::size_t size = text.size();
    std::size_t whole = size / 4 * 4;
    if (whole != size) {
        // A stray character (a line break, say) tells more than the length, so it comes first.
        for (std::size_t i = 0; i < size; ++i) {
            // Padding is passed over here, so "QQ=" ends in the length error below.
            if (sextet(text, i) == INVALID)
                return *find_bad_character(text, i, i + 1);
        }
        return Error::formatted("invalid length {}: not padded with \"=\" to a multiple of 4", size);
    }
    if (size == 0)
        return std::string();

    std::string out;
    // An upper bound, trimmed at the end: 8 characters make room for 6 bytes, of which a final
    // "==" leaves 4.
    out.resize(size / 4 * 3);
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;

    // Every group but the last is four digits; the last may end in "=" or "==".
    std::size_t last = size - 4;
    for (std::size_t i = 0; i < last; i += 4) {
        std::uint32_t a = sextet(text, i);
        std::uint32_t b = sextet(text, i + 1);
        std::uint32_t c = sextet(text, i + 2);
        std::uint32_t d = sextet(text, i + 3);
        if (((a | b | c | d) & 0xC0) != 0)
            return bad_character(text, i, i + 4);
        // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, giving 0x4D616E, the bytes of
        // "Man".
        std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
        target[written] = static_cast<unsigned char>(group >> 16);
        target[written + 1] = static_cast<unsigned char>(group >> 8);
        target[written + 2] = static_cast<unsigned char>(group);
        written += 3;
    }

    std::uint32_t a = sextet(text, last);
    std::uint32_t b = sextet(text, last + 1);
    std::uint32_t c = sextet(text, last + 2);
    std::uint32_t d = sextet(text, last + 3);
    // Padding cannot stand in the first two places: "A===" fails at offset 1.
    if (((a | b) & 0xC0) != 0)
        return bad_character(text, last, last + 2);
    if (c == PAD && d == PAD) {
        // One byte takes 8 of the 12 bits, so the low 4 of b must be zero: "QQ==" is "A", while
        // "QR==" would give the same byte and is refused.
        if ((b & 0x0F) != 0)
            return Error::formatted("non-zero trailing bits at offset {}", last + 1);
        target[written++] = static_cast<unsigned char>(a << 2 | b >> 4);
    } else if (c != PAD && d == PAD) {
        if ((c & 0xC0) != 0)
            return bad_character(text, last + 2, last + 3);
        // Two bytes take 16 of the 18 bits, so the low 2 of c must be zero: "QUI=" is "AB".
        if ((c & 0x03) != 0)
            return Error::formatted("non-zero trailing bits at offset {}", last + 2);
        target[written++] = static_cast<unsigned char>(a << 2 | b >> 4);
        target[written++] = static_cast<unsigned char>(b << 4 | c >> 2);
    } else {
        // A "=" followed by a digit lands here too: "QQ=A" fails at offset 2.
        if (((c | d) & 0xC0) != 0)
            return bad_character(text, last + 2, last + 4);
        std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
        target[written++] = static_cast<unsigned char>(group >> 16);
        target[written++] = static_cast<unsigned char>(group >> 8);
        target[written++] = static_cast<unsigned char>(group);
    }
    out.resize(written);
    return out;
}

} // namespace vakri
