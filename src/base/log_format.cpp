#include "base/log_format.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/foreign_text.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"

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

// The log file, on a descriptor that we opened ourselves: owner-only, never reached through a link,
// and closed on exec, so no child process (the web view's, a print command, an elevation) holds it.
// The dispatch sink's lock keeps each line whole; a line is one write.
class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit LogFileSink(UniqueFd fd) : m_fd(std::move(fd)) { }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t written = ::write(m_fd.get(), data, left);
            if (written < 0 && errno == EINTR)
                continue;
            // A full or failing disk loses the line, not the program.
            if (written <= 0)
                return;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    // Every line is written through at once: nothing is held back to flush.
    void flush_() override { }

private:
    UniqueFd m_fd;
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
    // The target and the message may hold text from outside (a library's domain, a host from the
    // page, a reply's body): their control bytes are escaped, so every line of the log is one of ours.
    fmt::format_to(std::back_inserter(out), "[{}][{}][", date, time);
    append_without_controls(out, record.target);
    fmt::format_to(std::back_inserter(out), "][{}][{}/{}] ", level_name(record.level), label, current_thread_name());
    append_without_controls(out, message);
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

namespace {

std::string errno_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

} // namespace

Result<void> setup_logging(const LogOptions& options)
{
    if (auto made = create_owner_only_directories(options.directory); made.is_error())
        return std::move(made).error().context(fmt::format("create log directory {}", options.directory.string()));
    // Everything below goes through this descriptor, so it all acts on the directory looked at.
    UniqueFd directory(::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return Error::formatted("open log directory {}: {}", options.directory.string(), errno_text(errno));
    // The log holds printer addresses and, after an unreadable reply, whole print documents:
    // a directory that an earlier version left open to everyone is narrowed. One that is not
    // ours cannot be, and is used as it is.
    struct stat info {};
    if (::fstat(directory.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700)
        ::fchmod(directory.get(), 0700);

    const char* name = "Vakri Printer.log";
    auto file = options.directory / name;
    if (options.apply_size_rule) {
        struct stat existing {};
        if (::fstatat(directory.get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)
            && static_cast<std::uintmax_t>(existing.st_size) > LOG_FILE_SIZE_LIMIT) {
            if (::unlinkat(directory.get(), name, 0) != 0)
                return Error::formatted("remove oversized log file {}: {}", file.string(), errno_text(errno));
        }
    }

    // Not through a link, and not waiting on a pipe someone put in the file's place.
    UniqueFd fd(::openat(directory.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (fd.get() < 0)
        return Error::formatted("open log file {}: {}", file.string(), errno_text(errno));
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return Error::formatted("open log file {}: not a regular file of this user", file.string());
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return Error::formatted("make log file {} owner-only: {}", file.string(), errno_text(errno));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_st>());
    sinks.push_back(std::make_shared<LogFileSink>(std::move(fd)));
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
