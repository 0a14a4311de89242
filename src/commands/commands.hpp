#pragma once

// The bodies of the eleven commands that the page calls by name. Each runs on its own task thread
// (the dispatcher never runs one on the main thread) and may block it. A failure's text is what
// the page's call is rejected with.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "printing/connection_test.hpp"
#include "workers/app_handle.hpp"
#include "workers/app_state.hpp"

namespace vakri {

// Data commands.
[[nodiscard]] Result<nlohmann::json> get_settings(AppState& state);
[[nodiscard]] Result<nlohmann::json> save_settings(AppState& state, const std::string& key, const std::string& value);
[[nodiscard]] Result<nlohmann::json> get_dlq_stats(AppState& state);
[[nodiscard]] Result<nlohmann::json> get_error_stats(AppState& state);

// Worker control commands; each answers null. A start fails only when the system refuses the
// worker's thread.
[[nodiscard]] Result<void> start_cloud_now(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app);
void stop_cloud_now(AppState& state);
[[nodiscard]] Result<void> start_dlq_worker(const std::shared_ptr<AppState>& state);
void stop_dlq_worker(AppState& state);
[[nodiscard]] Result<void> start_error_worker(const std::shared_ptr<AppState>& state);
void stop_error_worker(AppState& state);

} // namespace vakri
