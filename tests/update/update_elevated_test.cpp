#include <fstream>

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/install_fixture.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::InstallTest;
using test::names_in;
using test::new_program;
using test::read_file;
using test::run_in_own_mounts;
using test::run_without_permission_override;
using test::snapshot;
using test::TarEntry;
using test::write_file;
using Kind = TarEntry::Kind;

// An install beside which this user may not write, so that the update takes the elevated path.
// The tests run as root: the install runs in a child without the capabilities that bypass
// permission bits, under a parent that is read-only to its owner, and /usr/bin/env stands in for
// pkexec: the script it runs gets root's full rights back, as under pkexec.
class ElevatedInstallTest : public InstallTest {
protected:
    test::TempDir outside;
    // The temporary directory of the install, where its staging directory goes.
    fs::path staging_parent = outside / "tmp";
    fs::path report = outside / "report";

    void SetUp() override
    {
        InstallTest::SetUp();
        fs::create_directory(staging_parent);
        target.elevation_program = "/usr/bin/env";
        // Others may pass through, to run the installed program.
        fs::permissions(root.path(), fs::perms(0555));
    }
    void TearDown() override { fs::permissions(root.path(), fs::perms(0755)); }

    // Installs `archive` with `mask` as the umask; returns the error chain, or "installed".
    std::string install_elevated(const std::string& archive, mode_t mask = 022)
    {
        int status = run_without_permission_override([&] {
            umask(mask);
            setenv("TMPDIR", staging_parent.c_str(), 1);
            auto installed = install_update(archive, target);
            std::ofstream(report) << (installed.has_value() ? "installed" : installed.error().chain());
            return 0;
        });
        return status == 0 ? read_file(report) : fmt::format("the install's child ended with {}", status);
    }
};

// What `program` prints when another account runs it, and how it ended.
std::string run_as_another_account(const fs::path& program)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        execl(program.c_str(), program.c_str(), nullptr);
        perror("exec");
        _exit(91);
    }
    close(pipe_fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += fmt::format("[status {}]", status);
    return output;
}

TEST_F(InstallTest, ElevatedSwapPassesPathsAsArguments)
{
    // A directory name that would run a command if it were ever pasted into the script text.
    fs::path odd = root / "Vakri $(touch pwned) 'x' Printer";
    fs::create_directory(odd);
    write_file(odd / "vakri-print", "old program", fs::perms(0755));
    auto staged = unpack_update(test::make_tar_gz(good_bundle()), root.path(), install);
    ASSERT_TRUE(staged.has_value()) << staged.error().chain();

    // /usr/bin/env runs its arguments as pkexec would, without the password prompt.
    auto swapped = swap_install_elevated(*staged, odd, "/usr/bin/env");
    ASSERT_TRUE(swapped.has_value()) << swapped.error().chain();
    EXPECT_EQ(snapshot(odd), (std::set<std::string> { "vakri-print = " + new_program() }));
    EXPECT_EQ(fs::status(odd).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
    // Only the installed directory, the untouched one and the staging directory remain.
    EXPECT_EQ(names_in(root.path()), (std::set<std::string> { "Vakri Printer", odd.filename().string(),
                                         staged->staging().filename().string() }));
}

TEST_F(InstallTest, RefusedElevationLeavesTheProgramInPlace)
{
    auto staged = unpack_update(test::make_tar_gz(good_bundle()), root.path(), install);
    ASSERT_TRUE(staged.has_value());
    // pkexec ends with 126 when the user dismisses the prompt; `false` stands in for it.
    auto swapped = swap_install_elevated(*staged, install, "false");
    ASSERT_FALSE(swapped.has_value());
    EXPECT_NE(swapped.error().chain().find("administrator rights"), std::string::npos) << swapped.error().chain();
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
}

TEST_F(InstallTest, FailedElevatedSwapLeavesNothingBeside)
{
    auto staged = unpack_update(test::make_tar_gz(good_bundle()), root.path(), install);
    ASSERT_TRUE(staged.has_value());
    // The installed directory vanished meanwhile: moving it aside fails after both temporary
    // directories beside it were made.
    auto swapped = swap_install_elevated(*staged, root / "missing", "/usr/bin/env");
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(names_in(root.path()),
        (std::set<std::string> { "Vakri Printer", staged->staging().filename().string() }));
}

TEST_F(InstallTest, ElevatedSwapRefusesCopiesThatExistAlready)
{
    // Something already lies at the exact name the script would make, a link to a directory with
    // files: the script neither follows nor removes it, and the program stays.
    for (const char* copy : { "new", "old" }) {
        SCOPED_TRACE(copy);
        auto staged = unpack_update(test::make_tar_gz(good_bundle()), root.path(), install);
        ASSERT_TRUE(staged.has_value()) << staged.error().chain();
        std::string staging = staged->staging().filename().string();
        fs::path taken = fmt::format("{}.{}.{}", install.string(), copy, staging.substr(staging.rfind('-') + 1));
        test::TempDir elsewhere;
        write_file(elsewhere / "keep", "keep");
        fs::create_directory_symlink(elsewhere.path(), taken);

        EXPECT_FALSE(swap_install_elevated(*staged, install, "/usr/bin/env").has_value());
        EXPECT_EQ(snapshot(elsewhere.path()), std::set<std::string> { "keep = keep" });
        EXPECT_EQ(fs::read_symlink(taken), elsewhere.path());
        EXPECT_EQ(read_file(install / "vakri-print"), "old program");
        EXPECT_EQ(names_in(root.path()),
            (std::set<std::string> { "Vakri Printer", taken.filename().string(), staging }));
        fs::remove(taken);
    }
}

TEST_F(ElevatedInstallTest, ModesAreRootsAndOpenToAllWhateverTheUmask)
{
    std::string archive = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", Kind::File, new_program(), 0755 },
        { "Vakri Printer/lib/", Kind::Directory, "", 0700 },
        { "Vakri Printer/lib/private.dat", Kind::File, "p", 0600 },
        { "Vakri Printer/lib/tool", Kind::File, "t", 0700 },
        { "Vakri Printer/implied/deep/file", Kind::File, "f", 0640 },
    });
    // 022 is the umask the elevated path was first seen to work with.
    for (mode_t mask : { 077, 027, 022 }) {
        SCOPED_TRACE(fmt::format("umask {:03o}", mask));
        ASSERT_EQ(install_elevated(archive, mask), "installed");
        std::vector<std::string> wrong;
        auto check = [&](const fs::path& path) {
            struct stat info {};
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            mode_t expected = S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0 ? 0755 : 0644;
            if ((info.st_mode & 07777) != expected || info.st_uid != 0)
                wrong.push_back(fmt::format("{} {:o} uid {}", path.string(), info.st_mode & 07777, info.st_uid));
        };
        check(install);
        for (const auto& entry : fs::recursive_directory_iterator(install))
            check(entry.path());
        EXPECT_EQ(wrong, std::vector<std::string> {});
        EXPECT_EQ(fs::status(install / "lib/tool").permissions(), fs::perms(0755));
        EXPECT_EQ(run_as_another_account(install / "vakri-print"), "new program\n");
        EXPECT_EQ(read_file(install / "implied/deep/file"), "f");
        EXPECT_EQ(names_in(staging_parent), std::set<std::string> {});
    }
}

TEST_F(ElevatedInstallTest, ANoexecTemporaryDirectoryStillInstalls)
{
    int status = run_in_own_mounts([&] {
        if (mount("none", staging_parent.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=8m") != 0)
            return 77;
        std::string outcome = install_elevated(test::make_tar_gz(good_bundle()));
        std::ofstream(outside / "outcome") << outcome;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no mount namespace to make a noexec file system in";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(outside / "outcome"), "installed");
    EXPECT_EQ(run_as_another_account(install / "vakri-print"), "new program\n");
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
}

TEST_F(ElevatedInstallTest, ATemporaryDirectoryThatIsGoneFailsOnlyTheElevatedUpdate)
{
    // TMPDIR names a directory that no longer exists: the elevated path, which unpacks there,
    // fails with its line; the direct one never looks there.
    fs::remove(staging_parent);
    std::string outcome = install_elevated(test::make_tar_gz(good_bundle()));
    EXPECT_NE(outcome.find("find the temporary directory to unpack the update in: "), std::string::npos) << outcome;
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });

    fs::permissions(root.path(), fs::perms(0755));
    EXPECT_EQ(install_elevated(test::make_tar_gz(good_bundle())), "installed");
    EXPECT_EQ(read_file(install / "vakri-print"), new_program());
}

TEST_F(ElevatedInstallTest, TheUsersEntriesBesideTheProgramStayAndNothingIsLeft)
{
    test::make_users_entries(root.path());
    auto before = names_in(root.path());

    // A refused prompt, then an install.
    target.elevation_program = "false";
    EXPECT_NE(install_elevated(test::make_tar_gz(good_bundle())).find("administrator rights"), std::string::npos);
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
    EXPECT_EQ(names_in(staging_parent), std::set<std::string> {});
    target.elevation_program = "/usr/bin/env";
    ASSERT_EQ(install_elevated(test::make_tar_gz(good_bundle())), "installed");
    EXPECT_EQ(read_file(install / "vakri-print"), new_program());

    EXPECT_EQ(names_in(root.path()), before);
    test::expect_users_entries(root.path());
    EXPECT_EQ(names_in(staging_parent), std::set<std::string> {});
}

TEST_F(ElevatedInstallTest, AMarkedStagingDirectoryOfAnEarlierRunGoesAtTheNextAttempt)
{
    auto staging = make_staging_directory(staging_parent, install);
    ASSERT_TRUE(staging.has_value()) << staging.error().chain();
    write_file(*staging / "half", "half");
    int status = run_without_permission_override([&] {
        setenv("TMPDIR", staging_parent.c_str(), 1);
        return clean_up_leftovers(install).empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(staging_parent), std::set<std::string> {});
}

} // namespace
} // namespace vakri
