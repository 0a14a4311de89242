#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace vakri {

namespace {

constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SIGNATURE_BYTES = 2 + KEY_ID_BYTES + crypto_sign_BYTES;
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

Result<void> ensure_sodium()
{
    // sodium_init is thread-safe and cheap after the first call.
    if (sodium_init() < 0)
        return Error::from("libsodium could not be initialised");
    return {};
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what)
{
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return Error::formatted("{} is not valid base64", what);
    bytes.resize(length);
    return bytes;
}

// Splits at line feeds, dropping a carriage return before each and a final empty line.
std::vector<std::string_view> split_lines(std::string_view text)
{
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

bool verify_ed25519(const std::uint8_t* signature, const std::uint8_t* message, std::size_t length,
    const MinisignPublicKey& key)
{
    return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

} // namespace

std::string format_key_id(const std::array<std::uint8_t, 8>& key_id)
{
    std::uint64_t number = 0;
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
    if (bytes.size() != PUBLIC_KEY_BYTES || bytes[0] != 'E' || bytes[1] != 'd')
        return Error::from("the update public key is not an Ed25519 minisign key");

    MinisignPublicKey key;
    std::copy_n(bytes.begin() + 2, KEY_ID_BYTES, key.key_id.begin());
    std::copy_n(bytes.begin() + 2 + KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data)
{
    TRY(ensure_sodium());
    auto file = TRY(decode_base64(trim(signature_base64), "the signature"));
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return Error::from("the signature is not a minisign signature file");

    auto signature = TRY(decode_base64(trim(lines[1]), "the signature line"));
    if (signature.size() != SIGNATURE_BYTES || signature[0] != 'E' || (signature[1] != 'd' && signature[1] != 'D'))
        return Error::from("the signature uses an unsupported minisign algorithm");
    bool prehashed = signature[1] == 'D';

    std::array<std::uint8_t, KEY_ID_BYTES> signer {};
    std::copy_n(signature.begin() + 2, KEY_ID_BYTES, signer.begin());
    if (signer != key.key_id)
        return Error::formatted("the signature was made with key {}, not with the trusted key {}",
            format_key_id(signer), format_key_id(key.key_id));

    const std::uint8_t* ed25519 = signature.data() + 2 + KEY_ID_BYTES;
    bool valid = false;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
            data.size(), nullptr, 0);
        valid = verify_ed25519(ed25519, digest.data(), digest.size(), key);
    } else {
        valid = verify_ed25519(ed25519, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), key);
    }
    if (!valid)
        return Error::from("the signature does not match the update archive");

    // The global signature covers the file signature followed by the trusted comment's text.
    auto global = TRY(decode_base64(trim(lines[3]), "the global signature"));
    if (global.size() != crypto_sign_BYTES)
        return Error::from("the global signature has the wrong length");
    std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
    std::vector<std::uint8_t> covered(ed25519, ed25519 + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (!verify_ed25519(global.data(), covered.data(), covered.size(), key))
        return Error::from("the trusted comment of the signature has been altered");
    return {};
}

} // namespace vakri
