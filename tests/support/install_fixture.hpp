#pragma once

// Shared by the install tests: an installed program beside which an update is installed, archives
// of a runnable program, and ways to run a piece of a test without the capabilities that bypass
// permission bits or in a mount namespace of its own.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/umask_scope.hpp"
#include "support/update_fixtures.hpp"
#include "update/update_install.hpp"

namespace vakri::test {

namespace fs = std::filesystem;

// The program that the archives of these tests carry, and what it prints when run.
inline const std::string& new_program()
{
    static const std::string bytes = release_program("new program");
    return bytes;
}

inline void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644))
{
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// Every path under `root`, relative, with a file's content or a link's target.
inline std::set<std::string> snapshot(const fs::path& root)
{
    std::set<std::string> result;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            result.insert(relative + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            result.insert(relative + " = " + read_file(it->path()));
        else
            result.insert(relative + "/");
    }
    return result;
}

// Runs `body` in a child process and returns the child's exit status, -1 when it did not exit.
inline int run_in_child(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process that is bound by permission bits even when the tests run as
// root (the child drops the capabilities that bypass them); returns the child's exit status.
inline int run_without_permission_override(const std::function<int()>& body)
{
    return run_in_child([&] {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[2] {};
        if (syscall(SYS_capget, &header, data) != 0)
            return 90;
        // Out of the permitted set too, or access() would still answer as root. A program the
        // child runs gets them back: as root's, its capabilities come from the bounding set.
        const unsigned bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective &= ~bypass;
        data[0].permitted &= ~bypass;
        if (syscall(SYS_capset, &header, data) != 0)
            return 91;
        return body();
    });
}

// Runs `body` in a child process with a mount namespace of its own, where it may mount file
// systems that nobody else sees; returns the child's exit status, or 77 when the system gives no
// such namespace.
inline int run_in_own_mounts(const std::function<int()>& body)
{
    return run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        return body();
    });
}

// Every entry below `root`, and `root` itself, whose mode lets group or others write or carries a
// set-id or sticky bit, with that mode.
inline std::vector<std::string> writable_by_others(const fs::path& root)
{
    std::vector<std::string> found;
    auto check = [&](const fs::path& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            return;
        if ((info.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX)) != 0)
            found.push_back(fmt::format("{} {:o}", path.string(), info.st_mode & 07777));
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        check(entry.path());
    return found;
}

// A user's directories (each with a file) and a file beside the program, named like an update's
// leftovers or the elevated path's copies: nothing of an update ever made them.
inline const std::vector<std::string> USERS_DIRECTORIES { ".vakri-update-backup", ".vakri-update-Ab12cd",
    "Vakri Printer.old.backup", "Vakri Printer.new.latest", "Vakri Printer.old.2024v2", "Vakri Printer.new.(copy)",
    "Vakri Printer.new.x1Y2z3", "Vakri Printer.old.Ab12cd", "Vakri Printer.new.Ab12cd" };
inline const std::string USERS_FILE = "Vakri Printer.old.tar.gz";

// Makes the user's entries in `dir`; returns their names.
inline std::set<std::string> make_users_entries(const fs::path& dir)
{
    for (const auto& name : USERS_DIRECTORIES) {
        fs::create_directory(dir / name);
        write_file(dir / name / "notes.txt", "the user's " + name);
    }
    write_file(dir / USERS_FILE, "the user's archive");
    std::set<std::string> names(USERS_DIRECTORIES.begin(), USERS_DIRECTORIES.end());
    names.insert(USERS_FILE);
    return names;
}

inline void expect_users_entries(const fs::path& dir)
{
    for (const auto& name : USERS_DIRECTORIES)
        EXPECT_EQ(read_file(dir / name / "notes.txt"), "the user's " + name) << name;
    EXPECT_EQ(read_file(dir / USERS_FILE), "the user's archive");
}

class InstallTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path install = root / "Vakri Printer";
    InstallTarget target { install, install / "vakri-print" };

    void SetUp() override
    {
        fs::create_directory(install);
        write_file(install / "vakri-print", "old program", fs::perms(0755));
        write_file(install / "data.txt", "old data");
    }

    // A bundle that passes every check, before a test adds its own entries.
    static std::vector<TarEntry> good_bundle()
    {
        return {
            { "Vakri Printer/", TarEntry::Kind::Directory, "", 0755 },
            { "Vakri Printer/vakri-print", TarEntry::Kind::File, new_program(), 0755 },
        };
    }
};

// A program of the bundle that says which release it is, and the bundle around it.
inline std::vector<TarEntry> runnable_bundle(const std::string& release)
{
    std::vector<TarEntry> entries { { "Vakri Printer/", TarEntry::Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", TarEntry::Kind::File, release_program(release), 0755 } };
    for (int i = 0; i < 8; ++i)
        entries.push_back({ fmt::format("Vakri Printer/part-{}", i), TarEntry::Kind::File, release + std::string(10000, 'x'), 0644 });
    return entries;
}

// What the installed program prints when it runs.
inline std::string run_installed(const fs::path& program)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("'" + program.string() + "' 2>&1").c_str(), "r"), pclose);
    if (!pipe)
        return "cannot run";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        output += buffer;
    return output;
}

// The names beside `dir`'s entries: what an install leaves next to the program.
inline std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace vakri::test
