/*
 * Sends messages through GLib's logging calls and checks what reaches the log file: the level each
 * is given, the domain it stands under, and that the debug message leaves no line. Logging is set
 * up in a temporary directory before GLib's messages are routed to it, and flushed before the file
 * is read back and matched line by line.
 */
#include <regex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_format.hpp"
#include "shell/glib_log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is dropped, so an unfinished line shows up as a missing one.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(GLibLog, LibraryMessagesReachTheLogFileInTheLineFormatUnderTheirDomain)
{
    test::TempDir dir;
    ASSERT_TRUE(setup_logging({ dir.path(), true, false }).has_value());
    route_glib_log();
    // A second installation would be a fatal error of GLib's.
    route_glib_log();

    g_log("Gtk", G_LOG_LEVEL_WARNING, "a %s warning", "gtk");
    g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "a critical");
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("GLib", G_LOG_LEVEL_INFO, "an info");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug message");
    g_log_structured("Gdk", G_LOG_LEVEL_WARNING, "CODE_FILE", "x.c", "MESSAGE", "structured %d", 7);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
    flush_log();
    auto lines = lines_of(test::read_file(dir / "Vakri Printer.log"));
    // Replaces the sinks while the temporary directory still exists, so later messages do not go
    // to a file in it.
    set_log_sinks({ std::make_shared<spdlog::sinks::stdout_sink_st>() });

    const std::vector<std::string> expected = {
        R"(\[Gtk\]\[WARN\]\[[^\]]+\] a gtk warning)",
        R"(\[GLib-GIO\]\[ERROR\]\[[^\]]+\] a critical)",
        R"(\[WebKit\]\[INFO\]\[[^\]]+\] a message)",
        R"(\[GLib\]\[INFO\]\[[^\]]+\] an info)",
        R"(\[Gdk\]\[WARN\]\[[^\]]+\] structured 7)",
        R"(\[vakri_print\]\[WARN\]\[[^\]]+\] no domain)",
    };
    // Stops here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), expected.size()) << test::read_file(dir / "Vakri Printer.log");
    const std::string date_and_time = R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])";
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(date_and_time + expected[i] + "$"))) << lines[i];
}

} // namespace
} // namespace vakri
