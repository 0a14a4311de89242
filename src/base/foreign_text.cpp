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

void append_without_controls(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
}

} // namespace vakri
