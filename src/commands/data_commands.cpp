// The four commands that read and write the job store. Each holds the store's mutex only around
// its statements; none writes a log line, so a saved device token never reaches the log.

#include <mutex>

#include "commands/commands.hpp"

namespace vakri {

Result<nlohmann::json> get_settings(AppState& state)
{
    std::lock_guard lock(state.store->mutex);
    auto& store = state.store->store;
    auto uuid = TRY(store.get_setting("uuid"));
    auto code = TRY(store.get_setting("code"));
    auto paired = TRY(store.get_setting("paired"));
    // nlohmann::json keeps its members in ascending byte order: "code", "paired", "uuid".
    nlohmann::json settings = nlohmann::json::object();
    settings["code"] = code.value_or("");
    settings["paired"] = paired.value_or("");
    settings["uuid"] = uuid.value_or("");
    return settings;
}

Result<nlohmann::json> save_settings(AppState& state, const std::string& key, const std::string& value)
{
    std::lock_guard lock(state.store->mutex);
    TRY(state.store->store.set_setting(key, value));
    return nlohmann::json(nullptr);
}

namespace {

nlohmann::json queue_stats(std::int64_t count, const RunningFlag& running)
{
    nlohmann::json stats = nlohmann::json::object();
    stats["count"] = static_cast<std::uint64_t>(count < 0 ? 0 : count);
    stats["running"] = running->load();
    return stats;
}

} // namespace

Result<nlohmann::json> get_dlq_stats(AppState& state)
{
    std::lock_guard lock(state.store->mutex);
    auto count = TRY(state.store->store.get_dlq_count());
    return queue_stats(count, state.dlq_running);
}

Result<nlohmann::json> get_error_stats(AppState& state)
{
    std::lock_guard lock(state.store->mutex);
    auto count = TRY(state.store->store.get_error_count());
    return queue_stats(count, state.error_running);
}

} // namespace vakri
