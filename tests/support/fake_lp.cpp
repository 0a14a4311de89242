/*
 * Builds a shell script that runs in place of `lp` and reads back what it left on disk. The
 * constructor makes the directories, install() writes the script, use() makes it the `lp` that
 * PATH finds, and calls() and temporary_files() then look at the directory entries.
 */
#include "support/fake_lp.hpp"

#include <fstream>

namespace vakri::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name)
{
    if (const char* old = std::getenv(name))
        m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        setenv(m_name, m_old->c_str(), 1);
    else
        unsetenv(m_name);
}

FakeLp::FakeLp()
{
    for (const char* sub : { "bin", "tmp", "calls" })
        std::filesystem::create_directories(dir / sub);
}

void FakeLp::install(const std::string& after_recording)
{
    auto script = dir / "bin" / "lp";
    // A run's number is the count of entries already there, so the first run writes calls/0.
    // Recording precedes the test's own lines, so a run that kills itself still leaves its record.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "calls='" << (dir / "calls").string() << "'\n"
                          << "n=$(ls \"$calls\" | wc -l)\n"
                          << "mkdir \"$calls/$n\"\n"
                          << "echo $$ > \"$calls/$n/pid\"\n"
                          << "printf '%s\\n' \"$@\" > \"$calls/$n/args\"\n"
                          << "stat -c %a \"$3\" > \"$calls/$n/mode\"\n"
                          << "cp \"$3\" \"$calls/$n/file\"\n"
                          << after_recording << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

void FakeLp::use(std::optional<std::string> rest_of_path)
{
    std::string rest = rest_of_path ? *rest_of_path : std::string(std::getenv("PATH"));
    // An empty rest adds no colon, because an empty PATH entry means the current directory.
    m_path.emplace("PATH", (dir / "bin").string() + (rest.empty() ? "" : ":" + rest));
    m_tmpdir.emplace("TMPDIR", (dir / "tmp").string());
}

std::size_t FakeLp::calls() const
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "calls"))
        ++count;
    return count;
}

std::vector<std::filesystem::path> FakeLp::temporary_files() const
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp"))
        files.push_back(entry.path());
    return files;
}

} // namespace vakri::test
