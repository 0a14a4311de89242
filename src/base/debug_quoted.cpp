#include "base/debug_quoted.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vakri {

namespace {

// Characters a log reader cannot see or that change how the line around them looks: controls,
// separators other than the blank, invisible format characters, private use and noncharacters.
bool is_printable(char32_t code_point)
{
    if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f))
        return false;
    if (code_point == 0x00a0 || code_point == 0x00ad || code_point == 0x061c || code_point == 0x1680
        || code_point == 0x180e || code_point == 0x202f || code_point == 0x205f || code_point == 0x3000
        || code_point == 0xfeff)
        return false;
    if ((code_point >= 0x2000 && code_point <= 0x200f) || (code_point >= 0x2028 && code_point <= 0x202e)
        || (code_point >= 0x2060 && code_point <= 0x206f) || (code_point >= 0xfff9 && code_point <= 0xfffb))
        return false;
    if ((code_point >= 0xe000 && code_point <= 0xf8ff) || code_point >= 0xf0000)
        return false;
    if ((code_point >= 0xfdd0 && code_point <= 0xfdef) || (code_point & 0xfffe) == 0xfffe)
        return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at the front of `text` and its code point, or 0 when
// the front byte does not start one.
std::size_t decode_utf8(std::string_view text, char32_t& code_point)
{
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    auto continuation = [&](std::size_t index, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return index < text.size() && byte(index) >= low && byte(index) <= high;
    };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf && continuation(1)) {
        code_point = (char32_t(lead & 0x1f) << 6) | (byte(1) & 0x3f);
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        if (continuation(1, low, high) && continuation(2)) {
            code_point = (char32_t(lead & 0x0f) << 12) | (char32_t(byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
            return 3;
        }
        return 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        if (continuation(1, low, high) && continuation(2) && continuation(3)) {
            code_point = (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3f) << 12)
                | (char32_t(byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
            return 4;
        }
    }
    return 0;
}

} // namespace

std::string debug_quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t length = decode_utf8(text, code_point);
        if (length == 0) {
            // A host read back from the database is not guaranteed to be UTF-8; show the raw byte.
            quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        switch (code_point) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\0': quoted += "\\0"; break;
        default:
            if (is_printable(code_point))
                quoted.append(text.substr(0, length));
            else
                quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        }
        text.remove_prefix(length);
    }
    quoted.push_back('"');
    return quoted;
}

} // namespace vakri
