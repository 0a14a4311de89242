#include "base/foreign_text.hpp"

namespace vakri {

std::string cut_foreign_text(std::string_view text)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;
        if (characters == FOREIGN_TEXT_LIMIT)
            return std::string(text.substr(0, at)) + "\u2026";
        ++characters;
    }
    return std::string(text);
}

namespace {

bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Where the first control byte of `text` is, or its size. Every log line is searched: whole
// blocks are looked at without an early exit, which the compiler turns into vector compares.
std::size_t first_control(std::string_view text)
{
    constexpr std::size_t BLOCK = 32;
    std::size_t at = 0;
    for (; at + BLOCK <= text.size(); at += BLOCK) {
        unsigned found = 0;
        for (std::size_t i = 0; i < BLOCK; ++i) {
            auto byte = static_cast<unsigned char>(text[at + i]);
            found |= static_cast<unsigned>(byte < 0x20) | static_cast<unsigned>(byte == 0x7F);
        }
        if (found != 0)
            break;
    }
    while (at < text.size() && !is_control(text[at]))
        ++at;
    return at;
}

} // namespace

void append_without_controls(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    while (!text.empty()) {
        std::size_t plain = first_control(text);
        out.append(text.substr(0, plain));
        if (plain == text.size())
            return;
        char c = text[plain];
        text.remove_prefix(plain + 1);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
}

} // namespace vakri
