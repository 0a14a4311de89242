#include "update/update_task.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/foreign_text.hpp"
#include "base/log_format.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "config/update_settings.hpp"

namespace vakri {

namespace {

// What the last installation put in place: its version and the Ed25519 signature of its archive.
// Written as the version's line and, since the signature joined it, the signature's hex line.
struct InstalledRecord {
    std::string version_text;
    SemVer version;
    std::optional<Ed25519Signature> signature;
};

std::optional<Ed25519Signature> parse_signature_hex(std::string_view hex)
{
    Ed25519Signature bytes {};
    if (hex.size() != bytes.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + 2 * i + 2)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

// Nothing when no record exists or it is unreadable, which only costs the guard against
// reinstalling. The version came from a manifest, so the manifest's bound bounds the record too.
std::optional<InstalledRecord> installed_record(const std::filesystem::path& file, std::uint64_t manifest_bound)
{
    if (file.empty())
        return std::nullopt;
    const std::uint64_t bound = manifest_bound + 1 + 2 * std::tuple_size_v<Ed25519Signature> + 1;
    // Only a regular file within the bound is read: no buffer of the bound's size at each start.
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error || size > bound)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > bound || !text.ends_with('\n'))
        return std::nullopt;
    text.pop_back();

    InstalledRecord record;
    std::string_view rest = text;
    auto line_end = rest.find('\n');
    record.version_text = std::string(rest.substr(0, line_end));
    auto version = parse_semver(record.version_text);
    if (version.is_error())
        return std::nullopt;
    record.version = std::move(version).value();
    if (line_end != std::string_view::npos) {
        record.signature = parse_signature_hex(rest.substr(line_end + 1));
        if (!record.signature)
            return std::nullopt;
    }
    return record;
}

Result<void> record_installed(const std::filesystem::path& file, const std::string& version,
    const std::optional<Ed25519Signature>& signature)
{
    if (file.empty())
        return {};
    // Start-up made the data directory; should it be gone, it comes back owner-only. A failure
    // shows in the open below.
    (void)create_owner_only_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Error::formatted("record the installed version in {}: {}", file.string(), std::strerror(errno));
    std::string text = version + "\n";
    if (signature) {
        for (std::uint8_t byte : *signature)
            text += fmt::format("{:02x}", byte);
        text += "\n";
    }
    bool written = ::fchmod(fd, 0600) == 0
        && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        return Error::formatted("record the installed version in {}: {}", file.string(), std::strerror(error));
    return {};
}

// The signature does not bind the version: an archive whose program is older than its manifest
// says would otherwise be installed, and restarted into, at every start, and so would the same
// archive offered under one version after another. While the running program is older than the
// record, only a newer release with another archive is installed.
Result<void> check_not_installed_before(const UpdateEnv& env, const ReleaseUpdate& release)
{
    auto record = installed_record(env.installed_version_file, env.updater.limits.manifest_bytes);
    if (!record)
        return {};
    auto running = parse_semver(env.updater.current_version);
    auto offered = parse_semver(release.version);
    if (running.is_error() || offered.is_error()
        || compare_precedence(*running, record->version) != std::strong_ordering::less)
        return {};
    if (compare_precedence(*offered, record->version) != std::strong_ordering::greater)
        return Error::formatted("version {} was installed before, but the running program is still version {}; "
                                "version {} is not newer and is not installed",
            cut_foreign_text(record->version_text), env.updater.current_version, cut_foreign_text(release.version));
    auto signature = minisign_signature_bytes(release.signature);
    if (record->signature && signature.has_value() && *signature == *record->signature)
        return Error::formatted("the archive of version {} was installed before as version {}, but the running "
                                "program is still version {}; it is not installed again",
            cut_foreign_text(release.version), cut_foreign_text(record->version_text), env.updater.current_version);
    return {};
}

} // namespace

UpdateEnv production_update_env(std::filesystem::path executable, std::function<void()> before_restart,
    std::function<void()> after_failed_restart)
{
    UpdateEnv env;
    env.updater.endpoint = std::string(compiled_update_endpoint());
    env.updater.public_key = std::string(compiled_update_public_key());
    env.updater.current_version = VAKRI_VERSION;
    env.updater.target = platform_target();
    env.updater.install.install_dir = executable.parent_path();
    env.updater.install.executable = executable;
    if (auto data = default_data_dir(); data.has_value())
        env.installed_version_file = *data / "update-installed-version";
    env.restart = [executable = std::move(executable), before_restart = std::move(before_restart),
                      after_failed_restart = std::move(after_failed_restart)] {
        return restart_into(executable, before_restart, after_failed_restart);
    };
    return env;
}

Result<void> update(const UpdateEnv& env)
{
    main_log().info("checking for updates...");
    auto updater = TRY(Updater::create(env.updater));
    // A killed attempt's leftovers go first, whether or not a release is waiting; what stays is
    // logged there and does not stop the attempt.
    (void)clean_up_leftovers(env.updater.install.install_dir);
    auto release = TRY(updater.check());
    if (!release)
        return {};
    TRY(check_not_installed_before(env, *release));

    // Callbacks run on this thread, one after another.
    std::uint64_t downloaded = 0;
    TRY(updater.download_and_install(
        *release,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            downloaded += length;
            main_log().info("downloaded {} from {}", downloaded,
                total ? fmt::format("Some({})", *total) : std::string("None"));
        },
        [] { main_log().info("download finished"); }));
    // Without the record the restarted program could loop; it then runs only from the next start.
    auto signature = minisign_signature_bytes(release->signature);
    TRY(record_installed(env.installed_version_file, release->version,
        signature.has_value() ? std::optional(*signature) : std::nullopt));

    main_log().info("update installed");
    return env.restart();
}

void update_task(const UpdateEnv& env)
{
    if (auto result = update(env); result.is_error())
        main_log().error("updater failed: {}", result.error().chain());
}

void spawn_update_task(UpdateEnv env)
{
    auto started = spawn_task([env = std::move(env)] { update_task(env); });
    if (started.is_error())
        main_log().error("updater failed: {}", std::move(started).error().context("the update task could not start").chain());
}

} // namespace vakri
