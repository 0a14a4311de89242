#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "support/install_fixture.hpp"
#include "support/log_capture.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::expect_users_entries;
using test::InstallTest;
using test::make_users_entries;
using test::names_in;
using test::read_file;
using test::run_without_permission_override;
using test::write_file;

// A staging directory as an update of `install` makes it, holding a tree its owner cannot write.
fs::path marked_leftover(const fs::path& parent, const fs::path& install)
{
    auto staging = make_staging_directory(parent, install);
    if (staging.is_error())
        throw std::runtime_error(staging.error().chain());
    fs::path locked = *staging / "new" / "Vakri Printer" / "locked";
    fs::create_directories(locked / "inner");
    write_file(locked / "inner" / "file", "x", fs::perms(0444));
    fs::permissions(locked / "inner", fs::perms(0500));
    fs::permissions(locked, fs::perms(0555));
    return *staging;
}

TEST_F(InstallTest, CleanUpRemovesOnlyTheMarkedStagingDirectoriesOfThisInstall)
{
    fs::path beside = marked_leftover(root.path(), install);
    fs::path temporary = marked_leftover(fs::temp_directory_path(), install);
    make_users_entries(root.path());
    // Marked, but for another install: that program's own update may be running.
    fs::path others = marked_leftover(root.path(), root / "Other");
    // The staging form, as a link to a marked directory: the link is not a directory of ours.
    test::TempDir elsewhere;
    fs::path linked_target = marked_leftover(elsewhere.path(), install);
    fs::create_directory_symlink(linked_target, root / ".vakri-update-L1nk00");
    // The mark's name as a link to a real mark, and an empty mark.
    fs::path link_mark = root / ".vakri-update-L1nk01";
    fs::create_directory(link_mark);
    fs::create_symlink(beside / "vakri-update-staging", link_mark / "vakri-update-staging");
    fs::path empty_mark = root / ".vakri-update-Empty0";
    fs::create_directory(empty_mark);
    write_file(empty_mark / "vakri-update-staging", "");
    auto before = names_in(root.path());

    test::LogCapture log;
    EXPECT_EQ(clean_up_leftovers(install), std::vector<std::string> {});
    EXPECT_FALSE(fs::exists(temporary));
    auto after = before;
    after.erase(beside.filename().string());
    EXPECT_EQ(names_in(root.path()), after);
    expect_users_entries(root.path());
    EXPECT_TRUE(fs::exists(others / "new" / "Vakri Printer" / "locked" / "inner"));
    EXPECT_TRUE(fs::exists(linked_target / "new" / "Vakri Printer" / "locked" / "inner"));
    EXPECT_TRUE(log.lines().empty());
    fs::remove(link_mark / "vakri-update-staging");
    std::vector<std::string> ignored;
    remove_tree(others, ignored);
    remove_tree(linked_target, ignored);
}

TEST_F(InstallTest, AMarkInAnotherAccountsDirectoryIsNotOurs)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another account";
    // The shared temporary directory, where any account may copy our mark's text into a
    // directory of its own that it lets everyone write.
    test::TempDir shared;
    fs::permissions(shared.path(), fs::perms(01777));
    struct Case {
        const char* name;
        uid_t directory_owner;
        uid_t mark_owner;
        bool removed;
    } cases[] = {
        { "ours, marked by us", 0, 0, true },
        { "another account's, with a copied mark", 65534, 65534, false },
        { "another account's, with our mark", 65534, 0, false },
        { "ours, with another account's mark", 0, 65534, false },
    };
    // Root may remove anything, so only the ownership keeps it away; an ordinary account may
    // remove what lies in a directory that everyone may write. Each runs in a child whose
    // temporary directory is the shared one.
    auto clean_up = [&] {
        setenv("TMPDIR", shared.path().c_str(), 1);
        return clean_up_leftovers(install).empty() ? 0 : 1;
    };
    struct Way {
        const char* name;
        std::function<int()> run;
    } ways[] = {
        { "as root", [&] { return test::run_in_child(clean_up); } },
        { "bound by permission bits", [&] { return run_without_permission_override(clean_up); } },
    };
    for (const auto& way : ways) {
        std::vector<fs::path> made;
        for (const auto& c : cases) {
            auto staging = make_staging_directory(shared.path(), install);
            ASSERT_TRUE(staging.has_value()) << staging.error().chain();
            fs::create_directory(*staging / "theirs");
            write_file(*staging / "theirs" / "file", c.name);
            for (const auto& path : { *staging, *staging / "theirs", *staging / "theirs" / "file" })
                ASSERT_EQ(lchown(path.c_str(), c.directory_owner, c.directory_owner), 0);
            ASSERT_EQ(lchown((*staging / "vakri-update-staging").c_str(), c.mark_owner, c.mark_owner), 0);
            fs::permissions(*staging / "vakri-update-staging", fs::perms(0644));
            fs::permissions(*staging, fs::perms(0777));
            fs::permissions(*staging / "theirs", fs::perms(0777));
            made.push_back(*staging);
        }
        EXPECT_EQ(way.run(), 0) << way.name;
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(fmt::format("{}, {}", cases[i].name, way.name));
            EXPECT_EQ(fs::exists(made[i]), !cases[i].removed);
            if (!cases[i].removed) {
                EXPECT_EQ(read_file(made[i] / "theirs" / "file"), cases[i].name);
            }
        }
        for (const auto& path : made)
            fs::remove_all(path);
    }
}

TEST_F(InstallTest, CleanUpNamesWhatStays)
{
    // A leftover holding another account's read-only directory cannot be removed by this user.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another account";
    auto staging = make_staging_directory(root.path(), install);
    ASSERT_TRUE(staging.has_value()) << staging.error().chain();
    fs::path stuck = *staging / "foreign";
    fs::create_directories(stuck);
    write_file(stuck / "file", "x");
    ASSERT_EQ(chown(stuck.c_str(), 65534, 65534), 0);
    fs::permissions(stuck, fs::perms(0555));
    test::TempDir report_dir;
    fs::path report = report_dir / "report";
    int status = run_without_permission_override([&] {
        auto failures = clean_up_leftovers(install);
        std::ofstream(report) << fmt::format("{}", fmt::join(failures, "\n"));
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(read_file(report).find((stuck / "file").string() + ": Permission denied"), std::string::npos)
        << read_file(report);
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
}

TEST_F(InstallTest, CleanUpNeverFollowsALeftoverThatBecomesALink)
{
    // Another directory with files, and a leftover that a neighbour keeps exchanging with a link
    // to it while the clean-up removes the leftover.
    test::TempDir elsewhere;
    fs::path link = root / "link";
    std::atomic<bool> stop = false;
    std::thread neighbour;
    auto stop_neighbour = [&] {
        stop = true;
        if (neighbour.joinable())
            neighbour.join();
    };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 5; ++i)
            write_file(elsewhere / fmt::format("file-{}", i), "keep");
        auto staging = make_staging_directory(root.path(), install);
        ASSERT_TRUE(staging.has_value()) << staging.error().chain();
        fs::path leftover = *staging;
        write_file(leftover / "part", "x");
        fs::create_directory_symlink(elsewhere.path(), link);
        stop = false;
        neighbour = std::thread([&] {
            while (!stop)
                renameat2(AT_FDCWD, leftover.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
        for (int i = 0; i < 20; ++i)
            (void)clean_up_leftovers(install);
        stop_neighbour();
        std::size_t kept = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(elsewhere.path()))
            ++kept;
        ASSERT_EQ(kept, 5u) << "the clean-up removed files in the directory a link pointed to";
        fs::remove_all(leftover);
        fs::remove_all(link);
    }
}

TEST_F(InstallTest, TheUsersEntriesBesideTheProgramSurviveAnInstall)
{
    auto expected = make_users_entries(root.path());
    expected.insert("Vakri Printer");
    auto installed = install_update(test::make_tar_gz(good_bundle()), target);
    ASSERT_TRUE(installed.has_value()) << installed.error().chain();
    EXPECT_EQ(read_file(install / "vakri-print"), test::new_program());
    expect_users_entries(root.path());
    EXPECT_EQ(names_in(root.path()), expected);
}

} // namespace
} // namespace vakri
