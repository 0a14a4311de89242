#include "base/log_format.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/runtime.hpp"

namespace vakri {

namespace {

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        std::string line;
        log_line_format(line,
            std::string_view(msg.payload.data(), msg.payload.size()),
            LogRecord { msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.time });
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Every logger holds this one sink; it hands each record to the current targets in order. Its
// mutex keeps a line whole on every target and lets tests swap targets while threads log.
class DispatchSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void set_targets(std::vector<spdlog::sink_ptr> targets, bool set_up = true)
    {
        std::lock_guard lock(mutex_);
        for (auto& target : targets)
            target->set_formatter(std::make_unique<LineFormatter>());
        m_targets = std::move(targets);
        m_set_up = set_up;
    }

    // Under the same lock as every other line, so nothing lands between the line and the end.
    void log_last(const spdlog::details::log_msg& msg)
    {
        std::lock_guard lock(mutex_);
        if (!m_set_up)
            return;
        sink_it_(msg);
        flush_();
        m_targets.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        for (auto& target : m_targets)
            target->log(msg);
    }

    void flush_() override
    {
        for (auto& target : m_targets)
            target->flush();
    }

private:
    std::vector<spdlog::sink_ptr> m_targets;
    bool m_set_up = false;
};

struct Loggers {
    std::shared_ptr<DispatchSink> sink = std::make_shared<DispatchSink>();
    std::shared_ptr<spdlog::logger> main = make(LOG_TARGET);
    std::shared_ptr<spdlog::logger> printing = make(LOG_TARGET_PRINTING);

    Loggers() { sink->set_targets({ std::make_shared<spdlog::sinks::stdout_sink_st>() }, false); }

    std::shared_ptr<spdlog::logger> make(std::string target)
    {
        auto logger = std::make_shared<spdlog::logger>(std::move(target), sink);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        return logger;
    }
};

Loggers& loggers()
{
    // Never destroyed: detached worker threads may still log while the process runs its exit.
    static Loggers* instance = new Loggers;
    return *instance;
}

} // namespace

std::string_view level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
    }
}

void log_line_format(std::string& out, std::string_view message, const LogRecord& record)
{
    const char* label = WORKER_LABEL != nullptr ? WORKER_LABEL : "main";
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local {};
    localtime_r(&seconds, &local);
    char date[16];
    char time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    fmt::format_to(std::back_inserter(out), "[{}][{}][{}][{}][{}/{}] {}", date, time, record.target,
        level_name(record.level), label, current_thread_name(), message);
}

Result<std::filesystem::path> default_log_dir()
{
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        return Error::from("no per-user log directory: HOME is not set");
    }
    return base / "com.vakri.cloud.print" / "logs";
}

Result<void> setup_logging(const LogOptions& options)
{
    std::error_code error;
    std::filesystem::create_directories(options.directory, error);
    if (error)
        return Error::formatted("create log directory {}: {}", options.directory.string(), error.message());

    auto file = options.directory / "Vakri Printer.log";
    if (options.apply_size_rule) {
        auto size = std::filesystem::file_size(file, error);
        if (!error && size > LOG_FILE_SIZE_LIMIT) {
            std::filesystem::remove(file, error);
            if (error)
                return Error::formatted("remove oversized log file {}: {}", file.string(), error.message());
        }
    }

    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_st>());
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_st>(file.string(), false));
    } catch (const spdlog::spdlog_ex& ex) {
        return Error::formatted("open log file {}: {}", file.string(), ex.what());
    }
    set_log_sinks(std::move(sinks));
    return {};
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks)
{
    loggers().sink->set_targets(std::move(sinks));
}

void flush_log()
{
    loggers().sink->flush();
}

void log_last_line(std::string_view message)
{
    loggers().sink->log_last(spdlog::details::log_msg(LOG_TARGET, spdlog::level::err, message));
}

spdlog::logger& main_log()
{
    return *loggers().main;
}

spdlog::logger& printing_log()
{
    return *loggers().printing;
}

std::shared_ptr<spdlog::logger> component_logger(std::string target)
{
    return loggers().make(std::move(target));
}

} // namespace vakri
