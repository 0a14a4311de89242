#pragma once

// The compiled-in application configuration in typed form. The texts come from config/ and the
// build settings; `build_app_config` turns them into values once, at start-up, and a malformed
// value fails there, never later.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vakri {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
};

[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

// An absolute address split into the parts that name its origin.
struct Url {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0; // 0 when the address gives none
    std::string path;
    [[nodiscard]] std::string origin() const;
};

[[nodiscard]] Result<Url> parse_url(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool inspector = false;
    bool zoom_shortcuts = false;
};

// Who may call what: only pages of the listed origins in the listed windows call anything; the
// agent's own commands are always allowed to them; of the shell's services only `services`.
struct PermissionConfig {
    std::vector<std::string> windows;
    std::vector<std::string> services;
};

struct UpdateConfig {
    std::vector<Url> endpoints;
    // Base64 of a two-line minisign public-key file (usually 152 characters), or empty when none
    // was given (the update task then installs nothing).
    std::string public_key;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::string author;
    WindowConfig window;
    // Where the window's page comes from: the embedded assets under `asset_origin`, or in
    // development builds the development server.
    Url asset_origin;
    bool use_dev_server = false;
    Url dev_url;
    // The bundle's icons, relative to the configuration's directory. The first PNG is also the
    // window's icon, decoded and compiled in when the program is built.
    std::vector<std::string> icons;
    PermissionConfig permissions;
    UpdateConfig update;

    // The origins whose pages may use the bridge.
    [[nodiscard]] std::vector<std::string> page_origins() const;
    // The address the window loads.
    [[nodiscard]] std::string start_url() const;
};

// The raw texts that make the configuration.
struct ConfigSources {
    std::string_view app_json;
    std::string_view permissions_json;
    std::string_view update_endpoint;
    std::string_view update_public_key;
    bool use_dev_server = false;
};

[[nodiscard]] Result<AppConfig> build_app_config(const ConfigSources& sources);

} // namespace vakri
