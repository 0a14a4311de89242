/*
 * Carries out one update pass in the background: check for a release, install it, restart into it.
 * production_update_env gathers the compiled-in settings and the restart action into an UpdateEnv.
 * spawn_update_task moves that into a task, where update_task runs update and logs a failure, as
 * no caller is left to receive it.
 */
#include "main/update_task.hpp"

#include <cstdint>

#include "main/log_format.hpp"
#include "main/runtime.hpp"
#include "main/update_settings.hpp"

namespace vakri {

UpdateEnv production_update_env(std::filesystem::path executable, std::function<void()> before_restart)
{
    UpdateEnv env;
    env.updater.endpoint = std::string(compiled_update_endpoint());
    env.updater.public_key = std::string(compiled_update_public_key());
    env.updater.current_version = VAKRI_VERSION;
    env.updater.target = platform_target();
    env.updater.install.install_dir = executable.parent_path();
    env.updater.install.executable = executable;
    // The path is moved from here, so the install settings above must take their copies first.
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
    // No release counts as success: nothing is downloaded and there is no restart.
    if (!release)
        return {};

    // Callbacks run on this thread, one after another.
    std::uint64_t downloaded = 0;
    TRY(updater.download_and_install(
        *release,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            // The length is that of one piece: pieces of 1000 and 500 log 1000, then 1500.
            downloaded += length;
            main_log().info("downloaded {} from {}", downloaded,
                total ? fmt::format("Some({})", *total) : std::string("None"));
        },
        [] { main_log().info("download finished"); }));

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
