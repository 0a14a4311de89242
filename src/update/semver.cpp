/*
 * Splits a semantic version into its parts and orders two of them by precedence. parse_semver cuts
 * pieces off the end of the text: build metadata first, then the pre-release, and what is left
 * must be the three core numbers. compare_precedence relies on what the parser has checked, above
 * all that numeric identifiers carry no leading zeros, so a SemVer filled in by hand must keep the
 * same rules.
 */
#include "update/semver.hpp"

#include <charconv>

#include "base/foreign_text.hpp"

namespace vakri {

namespace {

bool is_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool is_identifier(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The parts are views into `text` and must not outlive its buffer. Empty pieces are kept, so
// "a..b" gives "a", "" and "b", and an empty text gives one empty part; the callers' checks then
// refuse them.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view original)
{
    // A lone "0" passes, "01" does not.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
        return Error::formatted("invalid semantic version {:?}", cut_foreign_text(original));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits get this far, so a failure means overflow: 18446744073709551615 still fits, one
    // more does not.
    if (ec != std::errc() || end != text.data() + text.size())
        return Error::formatted("invalid semantic version {:?}: number out of range", cut_foreign_text(original));
    return value;
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    std::string_view rest = text;

    // Build metadata goes first because it may hold a '-' itself: "1.0.0+a-b" has no pre-release.
    // A second '+' stays in `build`, where is_identifier refuses it.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split_dots(build)) {
            if (!is_identifier(part))
                return Error::formatted("invalid semantic version {:?}: bad build metadata", cut_foreign_text(text));
        }
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }

    // Only the first '-' separates; "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(dash + 1))) {
            // The zero rule is for all-digit identifiers alone: "01" fails, "0a" passes.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0'))
                return Error::formatted("invalid semantic version {:?}: bad pre-release", cut_foreign_text(text));
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }

    auto core = split_dots(rest);
    if (core.size() != 3)
        return Error::formatted("invalid semantic version {:?}", cut_foreign_text(text));
    version.major = TRY(parse_number(core[0], text));
    version.minor = TRY(parse_number(core[1], text));
    version.patch = TRY(parse_number(core[2], text));
    return version;
}

std::strong_ordering compare_precedence(const SemVer& left, const SemVer& right)
{
    if (auto order = left.major <=> right.major; order != 0)
        return order;
    if (auto order = left.minor <=> right.minor; order != 0)
        return order;
    if (auto order = left.patch <=> right.patch; order != 0)
        return order;

    // A release outranks any of its pre-releases.
    if (left.pre_release.empty() != right.pre_release.empty())
        return left.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;

    for (std::size_t i = 0; i < left.pre_release.size() && i < right.pre_release.size(); ++i) {
        const auto& a = left.pre_release[i];
        const auto& b = right.pre_release[i];
        bool a_numeric = is_digits(a);
        bool b_numeric = is_digits(b);
        // Compared as text, numbers of any length work without overflow: "9" is below "10" by
        // size, "10" below "12" by characters.
        if (a_numeric && b_numeric) {
            // No leading zeros, so the longer number is the larger one.
            if (auto order = a.size() <=> b.size(); order != 0)
                return order;
            if (auto order = a <=> b; order != 0)
                return order;
        } else if (a_numeric != b_numeric) {
            return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = a <=> b; order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return left.pre_release.size() <=> right.pre_release.size();
}

} // namespace vakri
