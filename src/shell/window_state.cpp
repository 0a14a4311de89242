/*
 * Loads and saves one window's geometry and flags as an entry in a JSON object keyed by window
 * label. Both directions read the file through read_json but treat its failure differently:
 * loading passes the error to the caller, while saving starts again from an empty object. Loading
 * checks each field before it returns, so the caller gets a complete state, none or an error.
 */
#include "shell/window_state.hpp"

#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/places.hpp"
#include "shell/autostart.hpp"

namespace vakri {

namespace {

constexpr int MAX_EXTENT = 32767;

Result<nlohmann::json> read_json(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error::formatted("window state {}: cannot be read", path.string());
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    // With exceptions off, a syntax error comes back as a discarded value, which the next test
    // turns into an Error.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return Error::formatted("window state {}: not a JSON object", path.string());
    return json;
}

// All eight keys must be present and valid; the first bad one ends the read, and other keys are
// ignored.
Result<WindowState> read_state(const nlohmann::json& entry, const std::string& where)
{
    if (!entry.is_object())
        return Error::formatted("{}: not an object", where);
    auto number = [&](const char* key, int low, int high) -> Result<int> {
        auto found = entry.find(key);
        if (found == entry.end() || !found->is_number_integer())
            return Error::formatted("{}: \"{}\" must be an integer", where, key);
        // Compared as 64 bits before narrowing: 4294967297 is refused here, whereas a cast to int
        // first would turn it into 1 and pass.
        auto value = found->get<std::int64_t>();
        if (value < low || value > high)
            return Error::formatted("{}: \"{}\" is out of range", where, key);
        return static_cast<int>(value);
    };
    auto flag = [&](const char* key) -> Result<bool> {
        auto found = entry.find(key);
        if (found == entry.end() || !found->is_boolean())
            return Error::formatted("{}: \"{}\" must be true or false", where, key);
        return found->get<bool>();
    };
    WindowState state;
    state.x = TRY(number("x", -MAX_EXTENT, MAX_EXTENT));
    state.y = TRY(number("y", -MAX_EXTENT, MAX_EXTENT));
    state.width = TRY(number("width", 1, MAX_EXTENT));
    state.height = TRY(number("height", 1, MAX_EXTENT));
    state.maximized = TRY(flag("maximized"));
    state.fullscreen = TRY(flag("fullscreen"));
    state.visible = TRY(flag("visible"));
    state.decorated = TRY(flag("decorated"));
    return state;
}

} // namespace

Result<std::filesystem::path> default_window_state_path()
{
    auto base = TRY(user_config_base());
    return base / APP_IDENTIFIER / "window-state.json";
}

Result<std::optional<WindowState>> load_window_state(const std::filesystem::path& path, std::string_view label)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return std::optional<WindowState>();
    auto json = TRY(read_json(path));
    auto entry = json.find(label);
    if (entry == json.end())
        return std::optional<WindowState>();
    auto state = TRY(read_state(*entry, fmt::format("window state {}: window \"{}\"", path.string(), label)));
    return std::optional<WindowState>(state);
}

Result<void> save_window_state(const std::filesystem::path& path, std::string_view label, const WindowState& state)
{
    auto existing = read_json(path);
    nlohmann::json json = existing.has_value() ? std::move(existing).value() : nlohmann::json::object();
    // The library takes a list of pairs that each start with a string as an object; the assignment
    // replaces the label's old entry whole.
    json[std::string(label)] = {
        { "x", state.x }, { "y", state.y }, { "width", state.width }, { "height", state.height },
        { "maximized", state.maximized }, { "fullscreen", state.fullscreen }, { "visible", state.visible },
        { "decorated", state.decorated },
    };
    TRY(create_owner_only_directories(path.parent_path()));
    // With the replace handler, invalid UTF-8 in a label is written as U+FFFD; the default handler
    // would make dump throw.
    return write_file_atomically(path, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

} // namespace vakri
