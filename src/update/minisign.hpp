#pragma once

// Checks minisign signatures with libsodium: the key id, the Ed25519 signature over the data (the
// prehashed "ED" form over BLAKE2b-512 of the data, or the legacy "Ed" form over the data itself)
// and the global signature that binds the trusted comment to it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/update_key.hpp"

namespace vakri {

// The 64 bytes of the Ed25519 signature in a minisign signature file: what names the signed data,
// whatever the file's comments say.
using Ed25519Signature = std::array<std::uint8_t, 64>;
[[nodiscard]] Result<Ed25519Signature> minisign_signature_bytes(std::string_view signature_base64);

// `signature_base64` is the standard base64 of a minisign signature file. Succeeds only when the
// signature was made over `data` by `key` and its trusted comment is intact.
[[nodiscard]] Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
    std::string_view data);

} // namespace vakri
