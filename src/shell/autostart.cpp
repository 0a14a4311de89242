/*
 * Turns start at login on and off by writing or removing one small file. enable() builds the text
 * with desktop_entry_for, which escapes the path and the name by separate rules, then makes the
 * directory and hands the text to write_file_atomically. No on/off state is kept in memory:
 * is_enabled() looks at the disk on each call. launch_agent_plist builds the macOS text, which no
 * method of Autostart uses.
 */
#include "shell/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/places.hpp"

namespace vakri {

namespace {

// One argument of Exec: quoted, with the four characters that the quoting rules name escaped, then
// escaped again as a Desktop Entry string (where a backslash is written twice) and with "%"
// doubled so it is never read as a field code.
Result<std::string> exec_argument(std::string_view argument)
{
    // Two passes, and their order matters: the second must also double the backslashes that the
    // first adds. A dollar sign ends up behind two backslashes, and a single backslash in the path
    // ends as four.
    std::string quoted = "\"";
    for (char c : argument) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return Error::formatted("the path {} holds a control character", argument);
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

std::string xml_escaped(std::string_view text)
{
    // One pass over the input, so the ampersands that the entities bring in are not escaped again.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// A Desktop Entry string: no line breaks, backslashes doubled.
std::string entry_string(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace

Result<std::string> desktop_entry_for(std::string_view name, const std::filesystem::path& program)
{
    if (!program.is_absolute())
        return Error::formatted("the program path {} is not absolute", program.string());
    auto exec = TRY(exec_argument(program.string()));
    return fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        entry_string(name), exec);
}

std::string launch_agent_plist(std::string_view label, const std::filesystem::path& program)
{
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n    <string>{}</string>\n  </array>\n"
        "  <key>RunAtLoad</key>\n  <true/>\n"
        "</dict>\n</plist>\n",
        xml_escaped(label), xml_escaped(program.string()));
}

Result<std::filesystem::path> autostart_entry_path(std::string_view name)
{
    auto base = TRY(user_config_base());
    return base / "autostart" / (std::string(name) + ".desktop");
}

Result<std::filesystem::path> running_program()
{
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error)
        return Error::formatted("the running program's path: {}", error.message());
    return path;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode)
{
    auto temporary = path;
    temporary += ".tmp-XXXXXX";
    std::string pattern = temporary.string();
    // mkstemp replaces the X's in the pattern, so from here on it names the real file. That file
    // starts readable by its owner alone, hence the fchmod to the wanted mode.
    int fd = mkstemp(pattern.data());
    if (fd < 0)
        return Error::formatted("create {}: {}", pattern, std::strerror(errno));
    bool written = fchmod(fd, mode) == 0;
    // write may take only a part: if 4 of 10 bytes went out, the next round sends 6 from offset 4.
    // Empty text skips the loop and gives an empty file.
    for (std::size_t done = 0; written && done < text.size();) {
        ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    int saved = errno;
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    written = written && fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(pattern.c_str(), path.c_str()) != 0) {
        saved = written ? errno : saved;
        ::unlink(pattern.c_str());
        return Error::formatted("write {}: {}", path.string(), std::strerror(saved));
    }
    return {};
}

Result<void> Autostart::enable() const
{
    // The text comes first, so a path that cannot be expressed fails before the disk is touched.
    auto text = TRY(desktop_entry_for(m_name, m_program));
    auto directory = m_entry.parent_path();
    TRY(create_owner_only_directories(directory));
    return write_file_atomically(m_entry, text, 0644);
}

Result<void> Autostart::disable() const
{
    // A missing entry counts as done, so disabling twice succeeds.
    if (::unlink(m_entry.c_str()) != 0 && errno != ENOENT)
        return Error::formatted("remove {}: {}", m_entry.string(), std::strerror(errno));
    return {};
}

Result<bool> Autostart::is_enabled() const
{
    std::error_code error;
    // Only existence as a regular file counts. The contents are not read, so keys edited inside
    // the entry do not change the answer.
    bool exists = std::filesystem::is_regular_file(m_entry, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return Error::formatted("look at {}: {}", m_entry.string(), error.message());
    return exists;
}

} // namespace vakri
