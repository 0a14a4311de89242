#include "update/update_task.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_format.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "config/update_settings.hpp"

namespace vakri {

namespace {

// The version that the last installation put in place; empty when none is recorded or the record
// is unreadable, which only costs the guard against reinstalling it.
std::string installed_version(const std::filesystem::path& file)
{
    if (file.empty())
        return {};
    std::ifstream in(file, std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.ends_with('\n'))
        text.pop_back();
    return parse_semver(text).has_value() ? text : std::string {};
}

Result<void> record_installed_version(const std::filesystem::path& file, const std::string& version)
{
    if (file.empty())
        return {};
    ::mkdir(file.parent_path().c_str(), 0700);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Error::formatted("record the installed version in {}: {}", file.string(), std::strerror(errno));
    std::string text = version + "\n";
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

} // namespace

UpdateEnv production_update_env(std::filesystem::path executable, std::function<void()> before_restart)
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
    env.restart = [executable = std::move(executable), before_restart = std::move(before_restart)] {
        return restart_into(executable, before_restart);
    };
    return env;
}

Result<void> update(const UpdateEnv& env)
{
    main_log().info("checking for updates...");
    auto updater = TRY(Updater::create(env.updater));
    auto release = TRY(updater.check());
    if (!release)
        return {};
    // The signature does not bind the version: an archive whose program is older than the manifest
    // says would otherwise be installed, and restarted into, at every start.
    if (installed_version(env.installed_version_file) == release->version)
        return Error::formatted("version {} was installed before, but the running program is still version {}; "
                                "it is not installed again",
            release->version, env.updater.current_version);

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
    TRY(record_installed_version(env.installed_version_file, release->version));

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
    spawn_task([env = std::move(env)] { update_task(env); });
}

} // namespace vakri
