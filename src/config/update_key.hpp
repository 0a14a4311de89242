#pragma once

// The update public key as minisign writes it, read into the key the updater checks signatures
// with. It lives with the configuration, which refuses a key the updater could not use when it is
// built; the signature check (update/minisign.hpp) shares the pieces of minisign's text files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vakri {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// `configured` is the standard base64 of a minisign public-key file (the untrusted comment line,
// then the key line), with or without the file's final line feed.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

// The key id as minisign prints it in the key file's comment: upper-case hex of the little-endian
// 64-bit number, without leading zeros.
[[nodiscard]] std::string format_key_id(const std::array<std::uint8_t, 8>& key_id);

namespace minisign_text {

constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

[[nodiscard]] Result<void> ensure_sodium();
// Standard base64 with nothing after it; `what` names the text in the error.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what);
// Splits at line feeds, dropping a carriage return before each and a final empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// Without the spaces and tabs around it.
[[nodiscard]] std::string_view trim(std::string_view text);

} // namespace minisign_text

} // namespace vakri
