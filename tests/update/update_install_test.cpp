/*
 * Drives the update installer end to end: each install test packs a tar.gz in memory, hands it to
 * the installer with the fixture's target, and compares what then lies on disk with what lay there
 * before. Refused archives must leave the fixture's root unchanged, and accepted ones must replace
 * the whole install directory with nothing left beside it. Tests that need a dying process, tight
 * limits, own mounts or lost privileges run the install in a child and pass the outcome back
 * through its exit status or a report file. The Restart tests cover the exec into the new program.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/install_fixture.hpp"
#include "support/update_fixtures.hpp"
#include "update/update_install.hpp"
#include "update/update_program_check.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarEntry;
using Kind = TarEntry::Kind;
using test::InstallTest;
using test::names_in;
using test::new_program;
using test::run_in_own_mounts;
using test::run_installed;
using test::run_without_permission_override;
using test::runnable_bundle;
using test::snapshot;
using test::UmaskScope;
using test::writable_by_others;
using test::write_file;

TEST_F(InstallTest, ReplacesTheInstallDirectoryWithTheArchivesBundle)
{
    // The extra entries cover the kinds a release may hold: a directory, a file, links within one
    // directory and across two, a hard link, and a name that starts with "./". No header names
    // "share/", so the unpacker has to make it for "share/up".
    auto entries = good_bundle();
    entries.push_back({ "Vakri Printer/lib/", Kind::Directory, "", 0755 });
    entries.push_back({ "Vakri Printer/lib/libx.so.1", Kind::File, "library", 0644 });
    entries.push_back({ "Vakri Printer/lib/libx.so", Kind::Symlink, "libx.so.1" });
    entries.push_back({ "Vakri Printer/share/up", Kind::Symlink, "../lib/libx.so.1" });
    entries.push_back({ "Vakri Printer/again", Kind::Hardlink, "Vakri Printer/lib/libx.so.1" });
    // The set-user-ID bit is asked for here and must be gone after the install: 04755 comes out as
    // 0755, which the permission check below reads back.
    entries.push_back({ "./Vakri Printer/setuid-helper", Kind::File, "helper", 04755 });

    auto installed = install_update(test::make_tar_gz(entries), target);
    ASSERT_TRUE(installed.has_value()) << installed.error().chain();

    // The comparison is exact, so the old install's data.txt must be gone: the directory is
    // replaced as a whole, not merged with the new bundle.
    EXPECT_EQ(snapshot(install), (std::set<std::string> {
        "vakri-print = " + new_program(), "lib/", "lib/libx.so.1 = library", "lib/libx.so -> libx.so.1",
        "share/", "share/up -> ../lib/libx.so.1", "again = library", "setuid-helper = helper" }));
    EXPECT_EQ(access((install / "vakri-print").c_str(), X_OK), 0);
    EXPECT_EQ(fs::status(install / "setuid-helper").permissions(), fs::perms(0755));
    // The snapshot shows equal contents for both names, which two copies would give as well. Equal
    // inode numbers tell that the hard link stayed a link.
    struct stat first {}, second {};
    stat((install / "again").c_str(), &first);
    stat((install / "lib/libx.so.1").c_str(), &second);
    EXPECT_EQ(first.st_ino, second.st_ino);
    // Neither the staging directory nor the old program stays behind.
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
}

TEST_F(InstallTest, BadArchivesInstallNothing)
{
    // The extra entries go after a bundle that installs by itself, so a refusal can only come from
    // what the case added.
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = good_bundle();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return test::make_tar_gz(entries);
    };
    std::string good = with({});
    // Bytes that do not compress, so that cutting the archive cuts into a file.
    std::string noise;
    // The multiplication wraps at 32 bits, and each byte is bits 16 to 23 of x: the seed 12345
    // gives 0, the next value 3554416254 gives 220. The fixed seed makes the same bytes, and so
    // the same cut, in every run.
    for (unsigned i = 0, x = 12345; i < 65536; ++i, x = x * 1103515245 + 12345)
        noise.push_back(static_cast<char>(x >> 16));
    std::string large = with({ { "Vakri Printer/large", Kind::File, noise } });
    // Some cases are harmless entry by entry. With "here" pointing to ".", the target "here/.."
    // looks like the bundle itself when reduced as text, but followed on disk it is the bundle's
    // parent. The chain "up", "up2", "up3" climbs one directory further with each link, and the
    // last "data" entry would then write into whatever file the hard link had reached.
    struct Case {
        const char* name;
        std::string archive;
        // A part of the error chain that belongs to this reason, so that a case refused for some
        // other reason fails the test.
        const char* expected;
    } cases[] = {
        { "traversal entry", with({ { "../escaped", Kind::File, "x" } }), "leaves the archive" },
        { "traversal inside the bundle", with({ { "Vakri Printer/../../escaped", Kind::File, "x" } }), "leaves the archive" },
        { "absolute entry", with({ { (root / "escaped").string(), Kind::File, "x" } }), "absolute path" },
        { "link out of the bundle", with({ { "Vakri Printer/etc", Kind::Symlink, "../../../etc" } }), "points outside" },
        { "absolute link", with({ { "Vakri Printer/passwd", Kind::Symlink, "/etc/passwd" } }), "points outside" },
        { "links that escape together",
            with({ { "Vakri Printer/here", Kind::Symlink, "." }, { "Vakri Printer/up", Kind::Symlink, "here/.." } }),
            "points outside" },
        { "write through a link",
            with({ { "Vakri Printer/lib", Kind::Symlink, "." }, { "Vakri Printer/lib/x", Kind::File, "x" } }),
            "unpack" },
        { "hard link through links that escape together",
            with({ { "Vakri Printer/here", Kind::Symlink, "." }, { "Vakri Printer/up", Kind::Symlink, "here/.." },
                { "Vakri Printer/up2", Kind::Symlink, "up/.." }, { "Vakri Printer/up3", Kind::Symlink, "up2/.." },
                { "Vakri Printer/data", Kind::Hardlink, "Vakri Printer/up3/app/data.txt" },
                { "Vakri Printer/data", Kind::File, "overwritten" } }),
            "unpack" },
        { "hard link out of the archive", with({ { "Vakri Printer/shadow", Kind::Hardlink, "/etc/shadow" } }),
            "absolute path" },
        { "hard link to the outside", with({ { "Vakri Printer/shadow", Kind::Hardlink, "../etc/shadow" } }),
            "leaves the archive" },
        { "device or pipe", with({ { "Vakri Printer/pipe", Kind::Fifo, "" } }), "not a file, directory or link" },
        { "two top-level entries", with({ { "second", Kind::File, "x" } }), "more than one top-level entry" },
        { "a file at the top", test::make_tar_gz({ { "vakri-print", Kind::File, "x", 0755 } }), "not a directory" },
        { "no program to restart into",
            test::make_tar_gz({ { "Vakri Printer/", Kind::Directory, "", 0755 },
                { "Vakri Printer/other", Kind::File, "x", 0755 } }),
            "holds no executable vakri-print" },
        { "program not executable",
            test::make_tar_gz({ { "Vakri Printer/", Kind::Directory, "", 0755 },
                { "Vakri Printer/vakri-print", Kind::File, "x", 0644 } }),
            "holds no executable vakri-print" },
        { "empty archive", test::make_tar_gz({}), "empty" },
        { "not an archive", "this is not gzip data", "update archive" },
        { "truncated archive", large.substr(0, large.size() / 2), "update archive" },
    };

    // Taken once for all cases: every refusal has to restore exactly this state, so the next case
    // starts from it again.
    auto before = snapshot(root.path());
    for (const auto& c : cases) {
        auto installed = install_update(c.archive, target);
        ASSERT_FALSE(installed.has_value()) << c.name;
        EXPECT_NE(installed.error().chain().find(c.expected), std::string::npos)
            << c.name << ": " << installed.error().chain();
        // Covers the old program and a staging directory left behind, as both would lie below the
        // root.
        EXPECT_EQ(snapshot(root.path()), before) << c.name;
        // The snapshot sees only what is below the root. An entry that climbed one directory
        // higher would escape it, so that place is looked at by itself.
        EXPECT_FALSE(fs::exists(root.path().parent_path() / "escaped")) << c.name;
    }
    // The good archive still installs after all that.
    EXPECT_TRUE(install_update(good, target).has_value());
}

TEST_F(InstallTest, OnlyTheProgramsOwnBundleIsReplaced)
{
    // A program installed straight into a shared directory (~/.local/bin, /usr/local/bin) or into a
    // directory named otherwise than its bundle: the directory holds other programs too.
    for (const char* name : { "bin", "app" }) {
        // Neither name equals the archive's top directory, "Vakri Printer", and that mismatch is
        // what must stop the install, although the directory does hold a vakri-print.
        SCOPED_TRACE(name);
        fs::path shared = root / name;
        fs::create_directory(shared);
        write_file(shared / "vakri-print", "old program", fs::perms(0755));
        write_file(shared / "other", "another program", fs::perms(0755));
        // Taken anew in each round, because the round has just added a directory: in the second
        // one the root holds "bin" as well as "app".
        auto before = snapshot(root.path());

        // The archive is a good one and the program does lie in the given directory, so only the
        // directory's name can cause the refusal.
        auto installed = install_update(test::make_tar_gz(good_bundle()), { shared, shared / "vakri-print" });
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().chain().find(shared.string()), std::string::npos) << installed.error().chain();
        EXPECT_NE(installed.error().chain().find("not its own bundle \"Vakri Printer\""), std::string::npos)
            << installed.error().chain();
        // Nothing unpacked beside it, nothing moved or deleted.
        EXPECT_EQ(snapshot(root.path()), before);
    }
}

TEST_F(InstallTest, LinksAreJudgedWhereTheyWillLive)
{
    // The installed directory's neighbour, where the links below would lead once installed.
    write_file(root / "neighbour", "not part of the update");
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = good_bundle();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return test::make_tar_gz(entries);
    };
    // A link's place decides. "here/../neighbour" leads to the bundle's parent: the staging
    // directory while unpacking, where no "neighbour" exists, but the root once installed, where
    // one does. "../../vakri-print" stays inside when read from "a/b", yet from the bundle's top,
    // where the hard link would put it, it climbs two directories out.
    struct Case {
        const char* name;
        std::string archive;
        const char* expected;
    } cases[] = {
        // Missing while staged, so nothing on disk showed where it leads.
        { "out through a link to the bundle",
            with({ { "Vakri Printer/here", Kind::Symlink, "." },
                { "Vakri Printer/sib", Kind::Symlink, "here/../neighbour" } }),
            "link \"Vakri Printer/sib\" points outside" },
        // Inside only as long as the bundle carries that name beside it.
        { "out and back in by the bundle's name",
            with({ { "Vakri Printer/self", Kind::Symlink, "../Vakri Printer/vakri-print" } }),
            "link \"Vakri Printer/self\" points outside" },
        // A hard link to a symbolic link is the symbolic link, moved: here to a place above the top.
        { "hard link to a deep relative link",
            with({ { "Vakri Printer/a/b/deep", Kind::Symlink, "../../vakri-print" },
                { "Vakri Printer/moved", Kind::Hardlink, "Vakri Printer/a/b/deep" } }),
            "does not name a file of the update" },
        { "hard link to a directory",
            with({ { "Vakri Printer/lib/", Kind::Directory, "", 0755 },
                { "Vakri Printer/dir", Kind::Hardlink, "Vakri Printer/lib" } }),
            "does not name a file of the update" },
        { "hard link to a later entry",
            with({ { "Vakri Printer/early", Kind::Hardlink, "Vakri Printer/late" },
                { "Vakri Printer/late", Kind::File, "x" } }),
            "does not name a file of the update" },
        { "missing target judged by its place",
            with({ { "Vakri Printer/gone", Kind::Symlink, "missing/../../neighbour" } }), "points outside" },
        { "links in a loop",
            with({ { "Vakri Printer/a", Kind::Symlink, "b" }, { "Vakri Printer/b", Kind::Symlink, "a" } }),
            "does not resolve" },
        { "a name given twice",
            with({ { "Vakri Printer/x", Kind::File, "x" }, { "Vakri Printer/x", Kind::Symlink, "../../neighbour" } }),
            "twice" },
    };
    // Taken after "neighbour" was written, so the comparison also shows that no case changed that
    // file.
    auto before = snapshot(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_update(c.archive, target);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().chain().find(c.expected), std::string::npos) << installed.error().chain();
        EXPECT_EQ(snapshot(root.path()), before);
    }

    // Links that end inside, through other links or at names the archive does not hold, install.
    auto installed = install_update(with({ { "Vakri Printer/lib/", Kind::Directory, "", 0755 },
                                        { "Vakri Printer/lib/libx.so.1", Kind::File, "library" },
                                        { "Vakri Printer/current", Kind::Symlink, "lib" },
                                        { "Vakri Printer/share/up", Kind::Symlink, "../current/libx.so.1" },
                                        { "Vakri Printer/share/back", Kind::Symlink, "../current/../vakri-print" },
                                        { "Vakri Printer/here", Kind::Symlink, "." },
                                        { "Vakri Printer/cache", Kind::Symlink, "here/var/cache" } }),
        target);
    ASSERT_TRUE(installed.has_value()) << installed.error().chain();
    // Reading follows the whole chain: "share/up" goes to "../current/libx.so.1", "current" is a
    // link to "lib", and the file there holds "library".
    EXPECT_EQ(read_file(install / "share/up"), "library");
    // "current/.." has to be resolved through the link: "current" is "lib", whose parent is the
    // bundle, so the path ends at the bundle's own vakri-print.
    EXPECT_EQ(read_file(install / "share/back"), new_program());
    // The target does not exist, so only the link's text can be checked. It must be the archive's
    // text, not a resolved or rewritten path.
    EXPECT_EQ(fs::read_symlink(install / "cache"), "here/var/cache");
}

TEST_F(InstallTest, ArchivePackedFromItsDirectoryInstalls)
{
    // What `tar -C dir -czf update.tar.gz .` writes.
    auto installed = install_update(test::make_tar_gz({
                                        { "./", Kind::Directory, "", 0755 },
                                        { "./Vakri Printer/", Kind::Directory, "", 0755 },
                                        { "./Vakri Printer/vakri-print", Kind::File, new_program(), 0755 },
                                        { "./Vakri Printer/lib", Kind::Symlink, "." },
                                        { "./Vakri Printer/again", Kind::Hardlink, "./Vakri Printer/vakri-print" },
                                    }),
        target);
    ASSERT_TRUE(installed.has_value()) << installed.error().chain();
    // The "./" entry did not count as a second top-level entry, and the "./" in the hard link's
    // target was matched to the name of the file unpacked before it.
    EXPECT_EQ(snapshot(install),
        (std::set<std::string> { "vakri-print = " + new_program(), "lib -> .", "again = " + new_program() }));

    // The archive's root may only be a directory.
    auto file_root = install_update(
        test::make_tar_gz({ { ".", Kind::File, "" }, { "./Vakri Printer/vakri-print", Kind::File, "x", 0755 } }), target);
    // The second archive does hold an executable program under the right directory, so the refusal
    // comes from its "." entry being a file.
    ASSERT_FALSE(file_root.has_value());
    EXPECT_NE(file_root.error().chain().find("names no file"), std::string::npos) << file_root.error().chain();
}

TEST_F(InstallTest, UnpackingIsBounded)
{
    // Files of 300 and 400 bytes and the program, in four entries.
    const std::uint64_t program = new_program().size();
    // The program goes last, so the installer has already unpacked other entries when the limit of
    // three entries is passed by the fourth.
    std::vector<TarEntry> entries { good_bundle().front(), { "Vakri Printer/a", Kind::File, std::string(300, 'a') },
        { "Vakri Printer/b", Kind::File, std::string(400, 'b') }, good_bundle().back() };
    std::string archive = test::make_tar_gz(entries);
    struct Case {
        const char* name;
        // The fields are, in order, the manifest's bytes, the archive's bytes, the unpacked bytes
        // and the number of entries. Each case tightens one of the last two and leaves the others
        // at their normal values.
        UpdateLimits limits;
        std::string expected;
    } cases[] = {
        { "file data in all", { MAX_MANIFEST_BYTES, MAX_ARCHIVE_BYTES, program + 699, MAX_ARCHIVE_ENTRIES },
            fmt::format("unpacks to more than the limit of {} bytes of file data", program + 699) },
        { "one file alone", { MAX_MANIFEST_BYTES, MAX_ARCHIVE_BYTES, 399, MAX_ARCHIVE_ENTRIES },
            "limit of 399 bytes of file data" },
        { "entries", { MAX_MANIFEST_BYTES, MAX_ARCHIVE_BYTES, MAX_UNPACKED_BYTES, 3 },
            "holds more than the limit of 3 entries" },
    };
    auto before = snapshot(root.path());
    // program + 699 is one byte short of the need. With 399, "a" fits with its 300 bytes, and "b"
    // with 400 is too large even by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_update(archive, target, c.limits);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().chain().find(c.expected), std::string::npos) << installed.error().chain();
        EXPECT_EQ(snapshot(root.path()), before);
    }
    // Both limits include their own value: exactly program + 700 bytes in exactly 4 entries must
    // install. Together with the cases above, this catches a comparison that is off by one.
    auto at_bounds = install_update(archive, target, { MAX_MANIFEST_BYTES, MAX_ARCHIVE_BYTES, program + 700, 4 });
    ASSERT_TRUE(at_bounds.has_value()) << at_bounds.error().chain();
    EXPECT_EQ(read_file(install / "b"), std::string(400, 'b'));
}

TEST_F(InstallTest, ReadOnlyDirectoriesLeaveNothingBehind)
{
    // Directories that their archive or the old program made read-only must not keep the
    // temporary directory (with the old program in it) beside the installed one.
    auto bundle = [](bool with_program) {
        // Removing an entry needs write permission on the directory that holds it. "file" cannot
        // go while "inner" is 0500, nor "inner" while "locked" is 0555, so a clean-up has to open
        // each directory before it empties it. Unpacking has the same problem if it sets the modes
        // before the files are written.
        std::vector<TarEntry> entries { { "Vakri Printer/", Kind::Directory, "", 0755 }, { "Vakri Printer/locked/", Kind::Directory, "", 0555 },
            { "Vakri Printer/locked/inner/", Kind::Directory, "", 0500 }, { "Vakri Printer/locked/inner/file", Kind::File, "x", 0444 } };
        // Without the program the archive is refused for holding nothing to restart into, which
        // leaves a staging directory with the read-only directories to remove.
        if (with_program)
            entries.push_back({ "Vakri Printer/vakri-print", Kind::File, new_program(), 0755 });
        return test::make_tar_gz(entries);
    };
    // Root would pass over the permission bits and the test would prove nothing, so the installs
    // run in a child without that right. The child's return value tells which step failed: 1 for a
    // bad archive that installed, 2 for a good one that did not.
    int status = run_without_permission_override([&] {
        if (install_update(bundle(false), target).has_value())
            return 1;
        // The second update moves aside, and must remove, an install holding read-only directories.
        for (int round = 0; round < 2; ++round) {
            // The first round replaces the fixture's plain install. The second replaces the first
            // round's result, which is the one with the read-only directories.
            if (!install_update(bundle(true), target).has_value())
                return 2;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
    EXPECT_EQ(read_file(install / "vakri-print"), new_program());
}

TEST_F(InstallTest, FailedSwapPutsTheOldProgramBack)
{
    // Unpacking and swapping are called one by one here, because the bundle has to vanish between
    // the two.
    auto staged = unpack_update(test::make_tar_gz(good_bundle()), root.path(), install);
    ASSERT_TRUE(staged.has_value()) << staged.error().chain();
    // The bundle vanished: the old program has been moved aside when the second rename fails.
    fs::remove_all(staged->bundle());
    auto swapped = swap_install(*staged, install);
    ASSERT_FALSE(swapped.has_value());
    // Both files must be back, as the old directory returns as a whole. This is also the full
    // content of the fixture's install before any update.
    EXPECT_EQ(snapshot(install), (std::set<std::string> { "vakri-print = old program", "data.txt = old data" }));
}

TEST_F(InstallTest, ProgramOutsideTheInstallDirectoryIsRefused)
{
    // The directory and the archive are good; only the program's path lies outside the directory,
    // so that pairing is the one reason for the refusal.
    InstallTarget elsewhere { install, root / "other" / "vakri-print" };
    auto installed = install_update(test::make_tar_gz(good_bundle()), elsewhere);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
}

TEST_F(InstallTest, NoInstalledEntryIsWritableByOthersWhateverTheArchiveSays)
{
    // The modes ask for what an install must not grant: writing by group or others, the sticky bit
    // and the set-ID bits. The last case gives no header for two directories, so the archive
    // states no mode for them at all.
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
    } cases[] = {
        { "file 0666", { { "Vakri Printer/data.txt", Kind::File, "d", 0666 } } },
        { "file 0777", { { "Vakri Printer/tool", Kind::File, "t", 0777 } } },
        { "directory 0775", { { "Vakri Printer/lib/", Kind::Directory, "", 0775 }, { "Vakri Printer/lib/a", Kind::File, "a", 0644 } } },
        { "top directory 0777", { { "Vakri Printer/", Kind::Directory, "", 0777 } } },
        { "directory 1777", { { "Vakri Printer/shared/", Kind::Directory, "", 01777 } } },
        { "set-id program", { { "Vakri Printer/helper", Kind::File, "h", 06775 } } },
        // No header of its own: libarchive makes it from the umask alone.
        { "directory only implied", { { "Vakri Printer/implied/deep/file", Kind::File, "f", 0644 } } },
    };
    // Nothing in the process narrows what the archive asks for.
    UmaskScope open_umask(0);
    // Each case goes through both ways of swapping, which set the final modes by different code:
    // the direct install and the elevated script. Every round installs over the result of the one
    // before.
    for (bool elevated : { false, true }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, elevated ? "elevated" : "direct"));
            std::vector<TarEntry> entries;
            // The case that brings its own header for the top directory gets no second one, so its
            // 0777 is the only mode the archive states for that directory.
            if (c.extra.front().path != "Vakri Printer/")
                entries.push_back({ "Vakri Printer/", Kind::Directory, "", 0755 });
            entries.insert(entries.end(), c.extra.begin(), c.extra.end());
            entries.push_back({ "Vakri Printer/vakri-print", Kind::File, new_program(), 0777 });
            std::string archive = test::make_tar_gz(entries);
            if (elevated) {
                // Unpacks into the temporary directory and not beside the install, as the elevated
                // path does because the user may not write there.
                auto staged = unpack_update(archive, fs::temp_directory_path(), install);
                ASSERT_TRUE(staged.has_value()) << staged.error().chain();
                // /usr/bin/env stands in for pkexec: it runs the script as this user, root here.
                auto swapped = swap_install_elevated(*staged, install, "/usr/bin/env");
                ASSERT_TRUE(swapped.has_value()) << swapped.error().chain();
                struct stat info {};
                ASSERT_EQ(stat(install.c_str(), &info), 0);
                // The mask 07777 drops the file type and keeps the permission, set-ID and sticky
                // bits, so a leftover special bit fails the check too.
                EXPECT_EQ(info.st_mode & 07777, 0755u);
                EXPECT_EQ(info.st_uid, getuid());
            } else {
                auto installed = install_update(archive, target);
                ASSERT_TRUE(installed.has_value()) << installed.error().chain();
            }
            // Compared with an empty list, not just counted, so that a failure prints the
            // offending paths.
            EXPECT_EQ(writable_by_others(install), std::vector<std::string> {});
            // The program stays a program.
            EXPECT_EQ(fs::status(install / "vakri-print").permissions(), fs::perms(0755));
        }
    }
}

TEST_F(InstallTest, AnInstallEndedAtAnyStepLeavesAProgramThatRuns)
{
    auto old_bundle = runnable_bundle("old");
    auto new_bundle = runnable_bundle("new");
    // The unpacked tree of each release, as the install directory must hold one of them whole.
    auto tree_of = [&](const std::vector<TarEntry>& entries) {
        // The scratch directory is removed when the lambda returns, so the tree is handed out as a
        // snapshot and not as a path.
        test::TempDir scratch;
        fs::create_directory(scratch / "Vakri Printer");
        auto staged = unpack_update(test::make_tar_gz(entries), scratch.path(), scratch / "Vakri Printer");
        // If unpacking fails, the set is empty. An installed tree holds at least its program, so
        // the comparison further down then fails and does not pass by accident.
        return staged.has_value() ? snapshot(staged->bundle()) : std::set<std::string> {};
    };
    const auto old_tree = tree_of(old_bundle);
    const auto new_tree = tree_of(new_bundle);
    const std::string new_archive = test::make_tar_gz(new_bundle);

    struct Case {
        const char* name;
        InstallStep step;
        // Which time the step is reached: unpacking is reached once per entry.
        int occurrence;
        // What the installed program prints after the kill. It also selects which of the two trees
        // must be in place: up to the swap the old one, from then on the new one.
        const char* expected;
    } cases[] = {
        { "during unpack", InstallStep::Unpacking, 3, "old\n" },
        { "right before the swap", InstallStep::BeforeSwap, 1, "old\n" },
        { "right after the swap", InstallStep::AfterSwap, 1, "new\n" },
        { "before the clean-up", InstallStep::BeforeCleanUp, 1, "new\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before ended with the new release installed, so each case starts over from an
        // empty directory and the old release.
        fs::remove_all(install);
        fs::create_directory(install);
        ASSERT_TRUE(install_update(test::make_tar_gz(old_bundle), target).has_value());

        // The install runs in a child because SIGKILL ends the process at once: no destructor or
        // handler runs, so whatever was on disk at that step stays there.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallTarget ending = target;
            int reached = 0;
            ending.at_step = [&](InstallStep step) {
                // The count goes up only when the step matches. With Unpacking and 3, the first
                // two entries pass and the third ends the process.
                if (step == c.step && ++reached == c.occurrence)
                    raise(SIGKILL);
            };
            (void)install_update(new_archive, ending);
            // Reached only if the hook did not fire. The child then exits normally, and the
            // parent's check for SIGKILL reports that the case tested nothing.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install did not reach its step";

        EXPECT_EQ(run_installed(install / "vakri-print"), c.expected);
        // Running the program proves only that one file is whole. The tree comparison shows that
        // the directory is entirely one release and not a mix of both.
        EXPECT_EQ(snapshot(install), std::string(c.expected) == "old\n" ? old_tree : new_tree);

        // The next attempt removes what the killed one left, and installs.
        EXPECT_EQ(clean_up_leftovers(install), std::vector<std::string> {});
        // After the clean-up only the install directory may remain, so the killed run's staging
        // directory, or the old program moved aside, must be gone.
        EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
        ASSERT_TRUE(install_update(new_archive, target).has_value());
        EXPECT_EQ(run_installed(install / "vakri-print"), "new\n");
    }
}

TEST_F(InstallTest, ADeepArchiveInstallsAndGoesWithinTheDescriptorLimit)
{
    // Each level of the bundle is a directory of its own, more levels than the process may open
    // descriptors.
    std::vector<TarEntry> entries = good_bundle();
    // The path grows to 14 + 400 * 2 = 814 characters, 818 with "file". Only the file has a
    // header, so the unpacker makes all 400 directories itself.
    std::string deep = "Vakri Printer/";
    for (int level = 0; level < 400; ++level)
        deep += "d/";
    entries.push_back({ deep + "file", Kind::File, "deep", 0644 });
    std::string archive = test::make_tar_gz(entries);
    test::TempDir outside;
    fs::path report = outside / "report";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With 256 descriptors, code that keeps one open per level fails before it gets to level
        // 400. The limit is set in the child so that the test process keeps its own.
        rlimit limit { 256, 256 };
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(90);
        // Installed twice: the second install removes the first deep tree with the old program.
        std::string outcome;
        // The loop stops at the first failure, so an empty outcome afterwards means that both
        // installs went through.
        for (int attempt = 0; attempt < 2 && outcome.empty(); ++attempt) {
            auto installed = install_update(archive, target);
            if (installed.is_error())
                outcome = installed.error().chain();
        }
        // A failed check in the child would not reach the parent's test result, so the outcome is
        // written to a file that lies outside the directory being installed into.
        std::ofstream(report) << (outcome.empty() ? "installed" : outcome);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(report), "installed");
    // Strips the bundle's own name, the first 14 characters, because the install directory already
    // stands for it.
    EXPECT_EQ(read_file(install / deep.substr(std::string("Vakri Printer/").size()) / "file"), "deep");
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
}

TEST_F(InstallTest, AFileSystemThatRefusesWritesFailsWithItsErrorAndNoElevation)
{
    // The cases mount over the root, so the marker and the report lie in another directory. They
    // could not be written to a read-only root, and on a tmpfs they would vanish with the child's
    // mounts.
    test::TempDir outside;
    fs::path marker = outside / "elevation-ran";
    fs::path report = outside / "report";
    // Stands in for pkexec and says whether it was asked.
    fs::path stand_in = outside / "pkexec";
    write_file(stand_in, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n", fs::perms(0755));
    InstallTarget with_stand_in = target;
    with_stand_in.elevation_program = stand_in.string();

    struct Case {
        const char* name;
        // Runs in the child's own mounts and returns false when mounting is not possible. The
        // read-only case needs two calls, because Linux ignores the read-only flag on the call
        // that makes a bind mount and takes it only on a remount.
        std::function<bool()> prepare;
        std::string archive;
        std::vector<std::string> expected_texts;
    } cases[] = {
        { "read-only parent",
            [&] { return mount(root.path().c_str(), root.path().c_str(), nullptr, MS_BIND, nullptr) == 0
                      && mount(nullptr, root.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0; },
            test::make_tar_gz(good_bundle()), { root.path().string(), "Read-only file system" } },
        { "full disk",
            [&] {
                // A small file system of its own, holding a copy of the install.
                if (mount("none", root.path().c_str(), "tmpfs", 0, "size=64k") != 0)
                    return false;
                // The new file system starts empty and hides the fixture's install, so a small one
                // is made in it. Its 64 KiB are 65536 bytes, far too few for the 200000 bytes of
                // "big".
                fs::create_directory(install);
                write_file(install / "vakri-print", "old program", fs::perms(0755));
                return true;
            },
            test::make_tar_gz({ { "Vakri Printer/", Kind::Directory, "", 0755 },
                { "Vakri Printer/vakri-print", Kind::File, new_program(), 0755 },
                { "Vakri Printer/big", Kind::File, std::string(200000, 'b'), 0644 } }),
            { "Vakri Printer/big", "No space left on device" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker from an earlier case would look like a request for elevation in this one.
        fs::remove(marker);
        int status = run_in_own_mounts([&] {
            if (!c.prepare())
                return 77;
            auto installed = install_update(c.archive, with_stand_in);
            std::ofstream(report) << (installed.has_value() ? "installed" : installed.error().chain());
            // The program has to be read here, in the child, since the parent does not see the
            // mounts and would look at the untouched install below them.
            return read_file(install / "vakri-print") == "old program" ? 0 : 1;
        });
        // The value 77 means that the mounts could not be made, which says nothing about the
        // installer, so the whole test is skipped and not failed.
        if (status == 77)
            GTEST_SKIP() << "no mount namespace to make a read-only or full file system in";
        EXPECT_EQ(status, 0) << "the installed program changed";
        std::string error = read_file(report);
        // The error must name the place that refused the write and carry the system's own reason,
        // so both texts are looked for.
        for (const auto& text : c.expected_texts)
            EXPECT_NE(error.find(text), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(marker)) << "an administrator was asked for";
    }
}

TEST(Restart, RunsTheHookAndLeavesNoDescriptorOpen)
{
    test::TempDir dir;
    fs::path program = dir / "new-program";
    fs::path report = dir / "report";
    fs::path hook_ran = dir / "hook-ran";
    // The exec'd program reports which of the descriptors it was handed are open.
    write_file(program,
        "#!/bin/sh\n"
        "for fd in 0 1 2 7 42; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done > \"$REPORT\"\n"
        "exit 0\n",
        fs::perms(0755));
    // Set before the fork, so the child inherits it and the script finds the report's path after
    // the exec.
    setenv("REPORT", report.c_str(), 1);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Two descriptors a careless exec would hand on: one plain, one a socket-like leftover.
        int plain = open("/dev/null", O_RDONLY);
        // A descriptor made by dup2 does not have the close-on-exec flag, so 7 and 42 would stay
        // open across a plain exec. They are closed in the new program only if restart_into sees
        // to it.
        dup2(plain, 7);
        dup2(plain, 42);
        // The hook leaves a file as its trace, because a variable set in the child would be lost
        // with the exec.
        auto result = restart_into(program, [&] { std::ofstream(hook_ran) << "yes"; });
        (void)result;
        // A successful exec does not return, so this line runs only after a failed one. The status
        // 99 sets that apart from the script's own 0.
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(hook_ran), "yes");
    // The script prints each open descriptor with a space after it, hence the one at the end. The
    // three standard ones must stay open for the new program, while 7 and 42 must not show up.
    EXPECT_EQ(read_file(report), "0 1 2 ");
}

TEST(Restart, FailedExecIsReported)
{
    bool hook_ran = false;
    bool after_ran = false;
    // No child is needed, as the exec of a path that does not exist returns to the caller. The
    // third argument may be left out, as in the test above; here it must have run by the time the
    // error comes back, just like the hook.
    auto result = restart_into("/nonexistent/vakri-print", [&] { hook_ran = true; }, [&] { after_ran = true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(hook_ran);
    EXPECT_TRUE(after_ran);
    EXPECT_NE(result.error().chain().find("/nonexistent/vakri-print"), std::string::npos);
}

TEST(Restart, RunningExecutableIsThisTestProgram)
{
    auto path = running_executable_path();
    ASSERT_TRUE(path.has_value());
    // Ties the test to the name of the test binary: if the build gives it another name, this line
    // has to follow.
    EXPECT_EQ(path->filename(), "vakri_tests");
}

} // namespace
} // namespace vakri
