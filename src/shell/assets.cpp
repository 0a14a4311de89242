/*
 * Serves the page files embedded in the program by the asset packer. A lookup finds the path in a
 * sorted table, unpacks its brotli stream into a new string on each call and pairs it with a MIME
 * type taken from the path's extension. The script hashes and the window icon are handed out as
 * they were generated. Nothing is cached or changed here, so calls need no order.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace vakri {

std::string_view mime_type_for(std::string_view path)
{
    struct Type { std::string_view extension; std::string_view mime; };
    static constexpr Type TYPES[] = {
        { ".html", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".json", "application/json" }, { ".png", "image/png" },
        { ".svg", "image/svg+xml" }, { ".ico", "image/x-icon" }, { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" }, { ".gif", "image/gif" }, { ".webp", "image/webp" },
        { ".woff", "font/woff" }, { ".woff2", "font/woff2" }, { ".txt", "text/plain" },
        { ".map", "application/json" }, { ".wasm", "application/wasm" },
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and
    // the slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& type : TYPES) {
        if (type.extension == extension)
            return type.mime;
    }
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stream)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return Error::from("brotli decoder: out of memory");
    std::string out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Append before looking at the result, since the call that ends the stream can also
        // deliver bytes. With 16000 of 16384 left free, 384 are taken.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0)
                return Error::from("brotli stream: bytes after the end of the stream");
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return Error::formatted("brotli stream: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        // The whole stream was given at the start, so a wish for more input means it is cut short.
        // The one result left is a full buffer; the loop then goes on from next_in with an empty
        // one.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return Error::from("brotli stream: truncated");
    }
}

// No value means the path is not in the table; an error inside the value means it is there but its
// stream did not unpack.
std::optional<Result<ServedAsset>> load_asset(std::string_view path, std::span<const embedded::EmbeddedAsset> assets)
{
    // The binary search relies on the packer's sorting by path. It yields the first path not less
    // than the wanted one, hence the equality test below. Case matters here, unlike in the
    // extension match.
    auto found = std::lower_bound(assets.begin(), assets.end(), path,
        [](const embedded::EmbeddedAsset& asset, std::string_view wanted) { return std::string_view(asset.path) < wanted; });
    if (found == assets.end() || std::string_view(found->path) != path)
        return std::nullopt;
    auto bytes = brotli_decompress({ found->data, found->size });
    if (bytes.is_error())
        return Result<ServedAsset>(std::move(bytes).error().context(fmt::format("asset {}", path)));
    return Result<ServedAsset>(ServedAsset { std::string(mime_type_for(path)), std::move(bytes).value() });
}

std::vector<std::string_view> script_hashes()
{
    // Without scripts the packer writes a single nullptr entry and a count of 0, so the range is
    // empty and the null is never turned into a view.
    return { embedded::SCRIPT_HASHES, embedded::SCRIPT_HASHES + embedded::SCRIPT_HASH_COUNT };
}

WindowIcon default_window_icon()
{
    return { { embedded::WINDOW_ICON_RGBA, embedded::WINDOW_ICON_SIZE }, embedded::WINDOW_ICON_WIDTH,
        embedded::WINDOW_ICON_HEIGHT };
}

} // namespace vakri
