// The agent's entry point: wiring only. The shell services are registered in a fixed order
// (logging first), the configuration is built on its own thread, then the main loop runs.

#include "app/setup_hook.hpp"
#include "commands/command_dispatcher.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    using namespace vakri;
    ShellBuilder builder;
    // The self-update service has no settings of its own: the start-up hook spawns its task.
    builder.logging()
        .single_instance(on_second_instance)
        .window_state()
        .dialogs()
        .autostart();
    builder.setup(setup_hook).commands(command_dispatcher);
    AppConfig config = create_context();
    // Workers and the update task are never joined: they end with the process, without the
    // exit-time clean-up of the libraries they may be using at that moment.
    end_process(builder.run(std::move(config), argc, argv));
}
