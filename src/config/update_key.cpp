/*
 * Reads a minisign public key through two layers of base64: the configured text decodes to a
 * two-line file, and its second line decodes to the algorithm mark, the key id and the Ed25519
 * key. parse_minisign_public_key initialises libsodium first, then chains decode_base64, trim and
 * split_lines, and the first failing step ends it with an error.
 */
#include "config/update_key.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

namespace vakri {

namespace minisign_text {

Result<void> ensure_sodium()
{
    // sodium_init is thread-safe and cheap after the first call.
    if (sodium_init() < 0)
        return Error::from("libsodium could not be initialised");
    return {};
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what)
{
    // Four characters give three bytes and the extra three cover an incomplete group, so the
    // buffer cannot be too small: 10 characters get 9 bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium may succeed on a valid prefix and only report where it
    // stopped, hence the comparison with the end of the text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return Error::formatted("{} is not valid base64", what);
    bytes.resize(length);
    return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    // The lines are views into `text` and must not outlive it.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace minisign_text

namespace {

using namespace minisign_text;

// 2 + 8 + 32 = 42 bytes.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;

} // namespace

std::string format_key_id(const std::array<std::uint8_t, 8>& key_id)
{
    std::uint64_t number = 0;
    // Going from last to first leaves the first byte lowest: 01 02 followed by zeros gives 0x201,
    // printed as "201".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
        number = (number << 8) | *it;
    return fmt::format("{:X}", number);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured)
{
    TRY(ensure_sodium());
    auto file = TRY(decode_base64(trim(configured), "the update public key"));
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    auto lines = split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return Error::from("the update public key is not a minisign public-key file");

    auto bytes = TRY(decode_base64(trim(lines[1]), "the update public key's key line"));
    // The size is tested first, so reading the first two bytes stays in range.
    if (bytes.size() != PUBLIC_KEY_BYTES || bytes[0] != 'E' || bytes[1] != 'd')
        return Error::from("the update public key is not an Ed25519 minisign key");

    MinisignPublicKey key;
    std::copy_n(bytes.begin() + 2, KEY_ID_BYTES, key.key_id.begin());
    std::copy_n(bytes.begin() + 2 + KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

} // namespace vakri
