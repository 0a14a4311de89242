#include "app/setup_hook.hpp"

#include <sys/stat.h>

#include "base/log_format.hpp"
#include "base/places.hpp"
#include "shell/build_settings.hpp"
#include "shell/single_instance.hpp"
#include "update/update_install.hpp"
#include "update/update_task.hpp"
#include "workers/app_state.hpp"

namespace vakri {

void setup_hook(Shell& shell)
{
    // The update task runs beside the rest of start-up; before it restarts into a new version it
    // gives up the single-instance socket, so the new process can take it, and takes it up again
    // when that exec fails. Without the program's
    // path the task still runs: the updater refuses to start and the task logs that as its failure.
    auto executable = running_executable_path();
    spawn_update_task(production_update_env(executable.has_value() ? *executable : std::filesystem::path {},
        release_single_instance, relisten_single_instance));

    auto directory = default_data_dir();
    if (directory.is_error())
        fatal_stop("app data dir");

    // Failures here are ignored: an unusable directory shows up as "db open" below. A file
    // standing in the directory's place is left alone.
    std::error_code ignored;
    (void)create_owner_only_directories(*directory);
    if (std::filesystem::is_directory(*directory, ignored))
        ::chmod(directory->c_str(), 0700);

    auto path = (*directory / "agent.db").string();
    main_log().info("DB path: {}", path);
    auto store = Store::open_at(path);
    if (store.is_error())
        fatal_stop("db open: " + store.error().chain());

    auto state = std::make_shared<AppState>();
    state->store = std::make_shared<SharedStore>(std::move(store).value());
    state->env.service_url = VAKRI_SERVICE_URL_TEXT;
    state->env.ca_file = VAKRI_TEST_CA_FILE_TEXT;
    shell.manage(std::move(state));
}

void on_second_instance(Shell& shell, SecondLaunch)
{
    shell.focus_window("main");
}

} // namespace vakri
