#pragma once

// How large each piece of an update may be. The signature is checked only once the archive is
// whole, so until then a broken or hostile server decides what arrives; without these bounds it
// could make the agent exhaust memory or disk at every start.

#include <chrono>
#include <cstdint>

namespace vakri {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t { 1 } << 20;
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = std::uint64_t { 256 } << 20;
// The data of the archive's files, summed, as unpacked.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t { 1 } << 30;
inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 100000;
// The archive's download has no time-out, so that a slow line still gets the update; a reply that
// sends nothing for this long is given up, with the memory it held.
inline constexpr std::chrono::milliseconds ARCHIVE_STALL_BOUND = std::chrono::seconds(60);

// The bounds an update is held to: the constants above, smaller in tests.
struct UpdateLimits {
    std::uint64_t manifest_bytes = MAX_MANIFEST_BYTES;
    std::uint64_t archive_bytes = MAX_ARCHIVE_BYTES;
    std::uint64_t unpacked_bytes = MAX_UNPACKED_BYTES;
    std::uint64_t entries = MAX_ARCHIVE_ENTRIES;
    std::chrono::milliseconds archive_stall = ARCHIVE_STALL_BOUND;
};

} // namespace vakri
