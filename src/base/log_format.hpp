#pragma once

// The log line format and the logging service: every line of the process passes through here.
// Lines are "[date][time][target][LEVEL][label/thread] message", written whole to standard output
// and then to the log file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "base/result.hpp"

namespace vakri {

inline constexpr const char* LOG_TARGET = "vakri_print";
inline constexpr const char* LOG_TARGET_PRINTING = "vakri_print::printing";
inline constexpr std::uintmax_t LOG_FILE_SIZE_LIMIT = 40000;

struct LogRecord {
    spdlog::level::level_enum level;
    std::string_view target;
    // When the record was made; its local date and time fill the first two fields.
    std::chrono::system_clock::time_point time;
};

// Appends one line for `record` (without the line feed) to `out`. Reads the calling thread's
// `WORKER_LABEL` and name, so it must run on the thread that logs. Control bytes of the target and
// the message are written as escapes (append_without_controls), so a line never holds a line break.
void log_line_format(std::string& out, std::string_view message, const LogRecord& record);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(spdlog::level::level_enum level);

// $XDG_STATE_HOME/com.vakri.cloud.print/logs, or ~/.local/state/... when the variable is unset.
[[nodiscard]] Result<std::filesystem::path> default_log_dir();

struct LogOptions {
    std::filesystem::path directory;
    // A launch that only hands over to the running instance must leave that instance's file alone.
    bool apply_size_rule = true;
    bool to_stdout = true;
};

// Sets up the two targets: standard output, then "<dir>/Vakri Printer.log" (created with its
// directory; deleted first when it is larger than 40000 bytes). The file is owner-only (0600) in an
// owner-only directory (0700), both narrowed when they exist wider, and is never opened through a
// link; its descriptor closes on exec. Call once, before other threads log.
[[nodiscard]] Result<void> setup_logging(const LogOptions& options);

// Replaces the targets; each gets the line formatter. Used by setup_logging and by tests.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// Writes what the file target holds to disk.
void flush_log();

// A fatal stop's line: once the targets have been set up, logs `message` at error level, flushes,
// and drops the targets, so no thread can write a line behind it. Before then it writes nothing
// (standard output alone is no place a user looks).
void log_last_line(std::string_view message);

// The loggers of the program's own lines (threshold info). Valid for the whole process; before
// setup_logging they write to standard output.
spdlog::logger& main_log();
spdlog::logger& printing_log();

// A logger for a component with a target of its own, sharing the same targets.
std::shared_ptr<spdlog::logger> component_logger(std::string target);

} // namespace vakri
