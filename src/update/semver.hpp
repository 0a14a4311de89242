#pragma once

// Semantic versions (semver.org 2.0.0): what the release manifest and the running build carry.
// The comparison is semver's precedence: build metadata is ignored and a pre-release sorts before
// its release.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vakri {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> pre_release;
    // After "+"; kept for display, never compared.
    std::string build;
};

// Strict: three numbers without leading zeros, optional pre-release and build parts, nothing else
// (no "v" prefix, no surrounding space).
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& left, const SemVer& right);

} // namespace vakri
