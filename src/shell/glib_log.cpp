/*
 * Installs a GLib log writer that passes messages on to spdlog. write_to_log turns GLib's flags
 * into a level, picks the domain and text out of the fields, and logs through the logger that
 * domain_logger keeps for that domain. Messages can come from several threads, so the shared map
 * of loggers is locked.
 */
#include "shell/glib_log.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <glib.h>

#include "base/log_format.hpp"

namespace vakri {

namespace {

// One logger per domain, made on first use.
spdlog::logger& domain_logger(const std::string& domain)
{
    static std::mutex mutex;
    // Never destroyed: threads of the libraries may log while the process runs its exit.
    static auto* loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>>;
    std::lock_guard lock(mutex);
    // The first lookup of a domain inserts an empty pointer, filled below. Entries are never
    // removed, so the returned reference stays valid after the lock is released.
    auto& logger = (*loggers)[domain];
    if (!logger)
        logger = component_logger(domain);
    return *logger;
}

std::string_view field_text(const GLogField& field)
{
    if (field.value == nullptr)
        return {};
    const auto* text = static_cast<const char*>(field.value);
    // A negative length means zero-terminated text; otherwise the length decides, and no
    // terminator may be there.
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    spdlog::level::level_enum level;
    // The flags can hold extra bits such as the fatal one, so levels are tested by mask, the
    // gravest first.
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
        level = spdlog::level::err;
    else if ((flags & G_LOG_LEVEL_WARNING) != 0)
        level = spdlog::level::warn;
    else if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0)
        level = spdlog::level::info;
    else
        return G_LOG_WRITER_HANDLED;

    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = field_text(fields[i]);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = field_text(fields[i]);
    }
    // A message without a domain comes from code that names none: the program's own.
    auto& logger = domain_logger(domain.empty() ? std::string(LOG_TARGET) : std::string(domain));
    // The text is an argument, not the format, so braces in it are harmless.
    logger.log(level, "{}", message);
    // GLib ends the process after a fatal message, so buffered lines must go out now.
    if ((flags & G_LOG_FLAG_FATAL) != 0)
        flush_log();
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void route_glib_log()
{
    static std::once_flag installed;
    // GLib allows its writer to be set only once per process.
    std::call_once(installed, [] { g_log_set_writer_func(write_to_log, nullptr, nullptr); });
}

} // namespace vakri
