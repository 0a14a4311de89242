#pragma once

// Writes bytes as a brotli stream (RFC 7932) of uncompressed meta-blocks, for assets that do not
// compress (images): the stream stays a valid brotli stream that any decoder reads, at the cost
// of a few header bytes. No GTK here: the asset packer uses it at build time.

#include <cstdint>
#include <span>
#include <vector>

namespace vakri {

// Largest length of one meta-block; an input up to this size becomes exactly one uncompressed block.
inline constexpr std::size_t BROTLI_STORED_BLOCK_MAX = std::size_t { 1 } << 24;

[[nodiscard]] std::vector<std::uint8_t> brotli_stored(std::span<const std::uint8_t> data);

} // namespace vakri
