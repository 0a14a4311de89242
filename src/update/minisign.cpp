/*
 * Decodes a base64 minisign signature file and decides whether it matches a key and a block of
 * data. Both public functions go through one reader that unwraps the outer base64, splits the text
 * into lines and decodes the signature line, so they accept the same layout. Verification then
 * checks the key id, the signature over the data and last the global signature, and the first
 * mismatch ends it with its own error.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace vakri {

namespace {

using namespace minisign_text;

// The decoded signature line holds two algorithm letters, the key id and the Ed25519 signature, in
// that order; the offsets 2 and 2 + KEY_ID_BYTES used below follow from this.
constexpr std::size_t SIGNATURE_BYTES = 2 + KEY_ID_BYTES + crypto_sign_BYTES;
static_assert(crypto_sign_BYTES == std::tuple_size_v<Ed25519Signature>);
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// The signature is a bare pointer from which libsodium reads crypto_sign_BYTES bytes, so callers
// must have checked the length first. libsodium returns 0 for a valid signature.
bool verify_ed25519(const std::uint8_t* signature, const std::uint8_t* message, std::size_t length,
    const MinisignPublicKey& key)
{
    return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

// A signature file's lines, and its signature line decoded and checked for the algorithm.
struct SignatureFile {
    // The views in `lines` point into this buffer. Moving the struct keeps them valid because a
    // moved vector hands over its storage; a copy's views would still point into the source's
    // buffer.
    std::vector<std::uint8_t> file;
    std::vector<std::string_view> lines;
    std::vector<std::uint8_t> signature;
};

Result<SignatureFile> read_signature_file(std::string_view signature_base64)
{
    SignatureFile parsed;
    parsed.file = TRY(decode_base64(trim(signature_base64), "the signature"));
    std::string_view text(reinterpret_cast<const char*>(parsed.file.data()), parsed.file.size());
    parsed.lines = split_lines(text);
    const auto& lines = parsed.lines;
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return Error::from("the signature is not a minisign signature file");

    parsed.signature = TRY(decode_base64(trim(lines[1]), "the signature line"));
    const auto& signature = parsed.signature;
    // The exact size is tested first, so the two letters can be indexed and every later slice of
    // the signature stays in bounds.
    if (signature.size() != SIGNATURE_BYTES || signature[0] != 'E' || (signature[1] != 'd' && signature[1] != 'D'))
        return Error::from("the signature uses an unsupported minisign algorithm");
    return parsed;
}

} // namespace

Result<Ed25519Signature> minisign_signature_bytes(std::string_view signature_base64)
{
    auto parsed = TRY(read_signature_file(signature_base64));
    Ed25519Signature bytes {};
    // Only the layout has been checked at this point; that the signature belongs to some data is
    // established by verify_minisign alone.
    std::copy_n(parsed.signature.begin() + 2 + KEY_ID_BYTES, bytes.size(), bytes.begin());
    return bytes;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data)
{
    TRY(ensure_sodium());
    auto parsed = TRY(read_signature_file(signature_base64));
    const auto& lines = parsed.lines;
    const auto& signature = parsed.signature;
    bool prehashed = signature[1] == 'D';

    std::array<std::uint8_t, KEY_ID_BYTES> signer {};
    std::copy_n(signature.begin() + 2, KEY_ID_BYTES, signer.begin());
    // The key id is a plain label that selects a clearer error for a wrong key; the proof is the
    // Ed25519 check below.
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
    // `ed25519` still points into `parsed.signature`, so the signature is copied to a new buffer
    // where the comment, without its prefix, can follow it contiguously.
    std::vector<std::uint8_t> covered(ed25519, ed25519 + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (!verify_ed25519(global.data(), covered.data(), covered.size(), key))
        return Error::from("the trusted comment of the signature has been altered");
    return {};
}

} // namespace vakri
