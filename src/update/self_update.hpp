#pragma once

// The self-update service: fetch the release manifest, compare versions, download the archive,
// verify its minisign signature and install it. The update task drives it (update_task.hpp).
//
// Everything blocks the calling thread; the update task runs it on a thread of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/update_install.hpp"
#include "update/update_limits.hpp"

namespace vakri {

// The service's own log target; its lines sit beside the update task's.
inline constexpr const char* SELF_UPDATE_LOG_TARGET = "vakri_print::self_update";

struct UpdaterConfig {
    // The release manifest's address (https).
    std::string endpoint;
    // The standard base64 of the minisign public-key file that archives must be signed with.
    std::string public_key;
    // The running build's semantic version.
    std::string current_version;
    // The manifest's platform key of this build, "{os}-{arch}".
    std::string target;
    // A certificate trusted beside the system roots (tests); empty for the system roots only.
    std::string ca_file;
    InstallTarget install;
    UpdateLimits limits;
};

// "{os}-{arch}" of this build: "linux-x86_64" here, "darwin-x86_64" on macOS.
[[nodiscard]] std::string platform_target();

// What the manifest offers for this platform, once it is known to be newer.
struct ReleaseUpdate {
    std::string version;
    std::string download_url;
    // The standard base64 of the archive's minisign signature file.
    std::string signature;
};

// The fields of a release manifest that the service reads; "notes" and "pub_date" are not used.
struct ReleaseManifest {
    std::string version_text;
    SemVer version;
    // The "platforms" object: one entry per "{os}-{arch}" key.
    nlohmann::json platforms;
};

// Reads a manifest: a JSON object with a semantic "version" and a "platforms" object.
[[nodiscard]] Result<ReleaseManifest> parse_release_manifest(std::string_view body);

// The entry of `target` in the manifest's platforms, with its "url" and "signature".
[[nodiscard]] Result<ReleaseUpdate> release_for(const ReleaseManifest& manifest, const std::string& target);

class Updater {
public:
    // Fails when the configuration cannot be used: no https endpoint, an unreadable public key, a
    // running version that is not semantic, no platform, no running program.
    [[nodiscard]] static Result<Updater> create(UpdaterConfig config);

    // Nothing when the endpoint answers 204 or offers a version that is not newer.
    [[nodiscard]] Result<std::optional<ReleaseUpdate>> check();

    // Downloads the archive, calling `on_chunk` with each piece's length and the announced total
    // and `on_finish` once the body is complete; then verifies the signature and installs. A
    // failure at any step installs nothing.
    [[nodiscard]] Result<void> download_and_install(const ReleaseUpdate& update,
        const std::function<void(std::size_t length, std::optional<std::uint64_t> total)>& on_chunk,
        const std::function<void()>& on_finish);

private:
    Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current)
        : m_config(std::move(config)), m_key(key), m_current(std::move(current)) { }

    UpdaterConfig m_config;
    MinisignPublicKey m_key;
    SemVer m_current;
};

} // namespace vakri
