#pragma once

// Checks minisign signatures with libsodium: the key id, the Ed25519 signature over the data (the
// prehashed "ED" form over BLAKE2b-512 of the data, or the legacy "Ed" form over the data itself)
// and the global signature that binds the trusted comment to it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// `configured` is the standard base64 of a minisign public-key file (the untrusted comment line,
// then the key line), with or without the file's final line feed.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

// `signature_base64` is the standard base64 of a minisign signature file. Succeeds only when the
// signature was made over `data` by `key` and its trusted comment is intact.
[[nodiscard]] Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
    std::string_view data);

// The key id as minisign prints it in the key file's comment: upper-case hex of the little-endian
// 64-bit number, without leading zeros.
[[nodiscard]] std::string format_key_id(const std::array<std::uint8_t, 8>& key_id);

} // namespace vakri
