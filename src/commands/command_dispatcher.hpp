#pragma once

// The command handler of the page: matches a call's name against the eleven commands and runs the
// call as a task of its own. Runs on the main thread and never waits there; everything after the
// name match (taking the arguments, the body, the answer) happens on the call's task thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "workers/app_handle.hpp"
#include "workers/app_state.hpp"

namespace vakri {

// The answer to one call: the JSON text of the success value, or the error text.
struct CommandAnswer {
    bool ok = false;
    std::string text;
};

// Answers one call of the page exactly once. Move-only; a second answer is a programming error
// and is dropped. Callable from any thread: the sink is what carries the answer to the page.
class CommandResponder {
public:
    using Sink = std::function<void(CommandAnswer)>;

    explicit CommandResponder(Sink sink) : m_sink(std::move(sink)) { }
    CommandResponder(CommandResponder&&) noexcept = default;
    CommandResponder& operator=(CommandResponder&&) noexcept = default;
    CommandResponder(const CommandResponder&) = delete;
    CommandResponder& operator=(const CommandResponder&) = delete;

    // Serialises the value as JSON; text that is not UTF-8 is replaced, never thrown on.
    void resolve(const nlohmann::json& value);
    void reject(std::string text);

private:
    void answer(CommandAnswer answer);
    Sink m_sink;
};

// What the page sent as the call's arguments: one JSON value (an object of named arguments in a
// well-formed call) or bytes that are not JSON at all.
using RawBytes = std::vector<std::uint8_t>;
using CommandPayload = std::variant<nlohmann::json, RawBytes>;

struct CommandCall {
    std::string name;
    CommandPayload payload;
    CommandResponder responder;
};

// Taken from the shell, never from the payload. `state` is null until the start-up hook has
// handed the application state over.
struct CommandContext {
    std::shared_ptr<AppState> state;
    std::shared_ptr<AppHandle> app;
};

// True when `name` is one of the eleven commands, compared byte for byte.
[[nodiscard]] bool is_command_name(std::string_view name);

// For one of the eleven names: moves the call into a new detached task and returns true at once.
// For any other name: drops the call unanswered and returns false; the caller then rejects the
// page's call with a text that names the command.
bool command_dispatcher(CommandCall call, CommandContext context);

} // namespace vakri
