/*
 * Looks a call's name up in a fixed table and runs the matching body on a task thread, which then
 * answers through the call's responder. A body takes the state and its arguments through the
 * `take_` helpers, whose errors travel up through TRY and become the text of the rejection. The
 * call is shared between the task and the dispatcher, so that a call whose thread was refused can
 * still be answered.
 */
#include "commands/command_dispatcher.hpp"

#include <array>
#include <cassert>

#include <fmt/format.h>

#include "base/log_format.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"

namespace vakri {

void CommandResponder::resolve(const nlohmann::json& value)
{
    // -1 gives compact text on one line and `false` leaves non-ASCII characters unescaped. The
    // `replace` handler puts U+FFFD where bytes are not UTF-8; the default handler would throw on
    // the task thread.
    answer({ true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) });
}

void CommandResponder::reject(std::string text)
{
    answer({ false, std::move(text) });
}

void CommandResponder::answer(CommandAnswer answer)
{
    assert(m_sink && "a call is answered once");
    if (!m_sink)
        return;
    // The member is emptied before the sink runs, so an answer given from inside the sink already
    // counts as a second one. A moved-from `std::function` is not guaranteed to be empty, hence
    // the explicit null.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(answer));
}

namespace {

Error argument_error(std::string_view command, std::string_view key, std::string_view reason)
{
    return Error::formatted("invalid argument {} of command {}: {}", key, command, reason);
}

std::string_view json_type_name(const nlohmann::json& value)
{
    // Fractions go first because `is_number` holds for them too. The stored type decides, not the
    // value: 9100.0 is "a fraction".
    if (value.is_number_float())
        return "a fraction";
    if (value.is_number())
        return "an integer";
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unknown value";
    }
}

Result<std::shared_ptr<AppState>> take_state(const CommandContext& context, std::string_view command)
{
    if (!context.state)
        return argument_error(command, "state", "the application state is not ready yet");
    return context.state;
}

// The value under `key`, or the argument error that says why there is none.
Result<const nlohmann::json*> take_member(const CommandPayload& payload, std::string_view command, std::string_view key)
{
    // This test must come before the `std::get` below, which would throw on raw bytes.
    if (std::holds_alternative<RawBytes>(payload))
        return argument_error(command, key, "the arguments are raw bytes, not a JSON object");
    const auto& json = std::get<nlohmann::json>(payload);
    if (!json.is_object())
        return argument_error(command, key, fmt::format("the arguments are {}, not a JSON object", json_type_name(json)));
    auto found = json.find(key);
    if (found == json.end())
        return argument_error(command, key, "the key is missing");
    // The pointer leads into `payload`, so it is valid only while the call lives and its arguments
    // stay unchanged.
    return &*found;
}

Result<std::string> take_text(const CommandPayload& payload, std::string_view command, std::string_view key)
{
    const nlohmann::json* value = TRY(take_member(payload, command, key));
    if (!value->is_string())
        return argument_error(command, key, fmt::format("invalid type: {}, expected a string", json_type_name(*value)));
    return value->get<std::string>();
}

Result<std::uint16_t> take_port(const CommandPayload& payload, std::string_view command, std::string_view key)
{
    const nlohmann::json* value = TRY(take_member(payload, command, key));
    // `is_number_integer` also holds for unsigned values, so those are tested first and as 64-bit
    // unsigned: read as signed, a number above the signed range could turn negative. 65535 passes
    // and so does 0; 70000 and -1 fail and are reported below as invalid values, while "9100" in
    // quotes is reported as an invalid type.
    bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 65535
        : value->is_number_integer()            ? value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 65535
                                                : false;
    if (in_range)
        return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return argument_error(command, key, fmt::format("invalid value: {}, expected an integer from 0 to 65535", value->dump()));
    return argument_error(command, key, fmt::format("invalid type: {}, expected an integer from 0 to 65535", json_type_name(*value)));
}

using Body = Result<nlohmann::json> (*)(const CommandCall& call, const CommandContext& context);

// Each entry takes its arguments in the table's order; the first that cannot be taken ends the call
// before anything is locked, read or written.
constexpr std::array<std::pair<std::string_view, Body>, 11> COMMANDS { {
    { "get_settings", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        return get_settings(*state);
    } },
    { "save_settings", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        // With an empty object as payload the error names "key"; "value" is not looked at.
        auto key = TRY(take_text(call.payload, call.name, "key"));
        auto value = TRY(take_text(call.payload, call.name, "value"));
        return save_settings(*state, key, value);
    } },
    { "get_dlq_stats", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        return get_dlq_stats(*state);
    } },
    { "get_error_stats", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        return get_error_stats(*state);
    } },
    { "start_cloud_now", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        // A start has no value to give, so TRY serves only to pass its error on.
        TRY(start_cloud_now(state, context.app));
        return nlohmann::json(nullptr);
    } },
    { "stop_cloud_now", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        // The null answer says that the stop was requested, not that the loop has ended.
        stop_cloud_now(*state);
        return nlohmann::json(nullptr);
    } },
    { "start_dlq_worker", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        TRY(start_dlq_worker(state));
        return nlohmann::json(nullptr);
    } },
    { "stop_dlq_worker", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        stop_dlq_worker(*state);
        return nlohmann::json(nullptr);
    } },
    { "start_error_worker", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        TRY(start_error_worker(state));
        return nlohmann::json(nullptr);
    } },
    { "stop_error_worker", [](const CommandCall& call, const CommandContext& context) -> Result<nlohmann::json> {
        auto state = TRY(take_state(context, call.name));
        stop_error_worker(*state);
        return nlohmann::json(nullptr);
    } },
    { "test_printer_connection", [](const CommandCall& call, const CommandContext&) -> Result<nlohmann::json> {
        // This command takes no state, so it can run before the application state is ready.
        auto host = TRY(take_text(call.payload, call.name, "host"));
        auto port = TRY(take_port(call.payload, call.name, "port"));
        auto outcome = test_printer_connection(host, port);
        if (outcome.is_error())
            return std::move(outcome).error();
        return nlohmann::json(std::move(outcome).value());
    } },
} };

Body find_body(std::string_view name)
{
    for (const auto& [command, body] : COMMANDS) {
        if (command == name)
            return body;
    }
    return nullptr;
}

} // namespace

bool is_command_name(std::string_view name)
{
    return find_body(name) != nullptr;
}

bool command_dispatcher(CommandCall call, CommandContext context)
{
    Body body = find_body(call.name);
    if (body == nullptr)
        return false;
    // `CommandCall` is move-only because of its responder, but a `std::function` needs a copyable
    // callable, so the task captures a shared pointer. The second reference kept here is what
    // allows an answer when the task never starts.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    auto started = spawn_task([body, call = shared, context = std::move(context)]() {
        auto outcome = body(*call, context);
        // Only the outermost message reaches the page. The worker starts flatten their chain into
        // one frame, so their cause still gets through.
        if (outcome.is_error())
            call->responder.reject(outcome.error().message());
        else
            call->responder.resolve(outcome.value());
    });
    // No thread for the call: it is answered here, on the main thread, and the agent goes on.
    if (started.is_error()) {
        // A refused thread means the lambda never ran, so the responder is still unused and this
        // is the call's one answer.
        auto text = fmt::format("the command {} could not start: {}", shared->name, started.error().chain());
        main_log().error("{}", text);
        shared->responder.reject(std::move(text));
    }
    // True even when the thread was refused: the call has had its answer, and a rejection by the
    // caller would be a second one.
    return true;
}

} // namespace vakri
