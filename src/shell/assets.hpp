#pragma once

// The embedded page, as the web view asks for it: an exact path gives the file's plain bytes and
// its MIME type. Decompression happens per request, so only the compressed set stays in memory.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/embedded.hpp"

namespace vakri {

struct ServedAsset {
    std::string mime_type;
    std::string bytes;
};

// Looks `path` up by exact match ("/index.html"). None for a path outside the set; an error when
// the stored stream is damaged.
[[nodiscard]] std::optional<Result<ServedAsset>> load_asset(std::string_view path,
    std::span<const embedded::EmbeddedAsset> assets = { embedded::ASSETS, embedded::ASSET_COUNT });

// Scripts must be "text/javascript": WebKit refuses a module script of any other type.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

[[nodiscard]] Result<std::string> brotli_decompress(std::span<const unsigned char> stream);

[[nodiscard]] std::vector<std::string_view> script_hashes();

// The window's icon as compiled in: 8-bit RGBA pixels, rows top to bottom, not premultiplied.
struct WindowIcon {
    std::span<const unsigned char> rgba;
    int width = 0;
    int height = 0;
};
[[nodiscard]] WindowIcon default_window_icon();

} // namespace vakri
