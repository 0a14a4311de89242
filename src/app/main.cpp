// The agent's entry point: wiring only. The shell services are registered in a fixed order
// (logging first), the configuration is built on its own thread, then the main loop runs.

#include "app/setup_hook.hpp"
#include "main/command_dispatcher.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    using namespace vakri;
    ShellBuilder builder;
    builder.logging()
        // The self-update service takes its place here, once it exists.
        .single_instance(on_second_instance)
        .window_state()
        .dialogs()
        .autostart();
    builder.setup(setup_hook).commands(command_dispatcher);
    AppConfig config = create_context();
    return builder.run(std::move(config), argc, argv);
}
