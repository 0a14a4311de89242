/*
 * Installs bundles through install_update into a temporary root and then runs or inspects what is
 * there. One test offers programs whose ELF headers or length make them unusable on this machine
 * and checks that the earlier program still runs. The other installs a bundle of read-only
 * directories twice, under ordinary permission rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/install_fixture.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::InstallTest;
using test::names_in;
using test::read_file;
using test::run_installed;
using test::run_without_permission_override;
using test::runnable_bundle;
using test::TarEntry;
using test::writable_by_others;
using Kind = TarEntry::Kind;

// The runnable bundle of `release` with another program in place of its own.
std::string bundle_with_program(const std::string& release, std::string program)
{
    auto entries = runnable_bundle(release);
    // Relies on runnable_bundle placing the program second; the other entries stay as they are.
    entries[1].data = std::move(program);
    return test::make_tar_gz(entries);
}

TEST_F(InstallTest, AProgramThatCannotRunHereIsNotSwappedIn)
{
    // An installed "old" release is needed first, so that each refusal below can show that it was
    // left in place.
    ASSERT_TRUE(install_update(test::make_tar_gz(runnable_bundle("old")), target).has_value());
    const std::string program = test::release_program("new");
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string copy = program;
        // Overwrites as many bytes as it inserts, so the offsets of later header fields do not
        // move.
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    // In the ELF header, byte 4 holds the class, byte 5 the byte order and bytes 18 and 19 the
    // machine. The machine value has an explicit length because its second byte is zero. A 64-bit
    // header takes 64 bytes and a program header 56, so a cut at 100 falls inside a table that
    // starts at 64.
    struct Case {
        const char* name;
        std::string program;
        const char* expected;
    } cases[] = {
        // e_machine, little-endian: 183 is aarch64.
        { "an aarch64 program", patched(18, std::string("\xb7\x00", 2)), "it is built for aarch64" },
        { "a program cut in half", program.substr(0, program.size() / 2), "loadable segments end past" },
        { "a program cut within its program headers", program.substr(0, 100), "program headers end past" },
        { "a 32-bit program", patched(4, "\x01"), "it is a 32-bit program" },
        { "a big-endian program", patched(5, "\x02"), "byte order" },
        { "a script", "#!/bin/sh\necho new\n", "it is not an ELF program" },
        { "an empty file", "", "it is not an ELF program" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_update(bundle_with_program("new", c.program), target);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().chain().find("the update's vakri-print cannot run on this machine: "),
            std::string::npos)
            << installed.error().chain();
        EXPECT_NE(installed.error().chain().find(c.expected), std::string::npos) << installed.error().chain();
        EXPECT_EQ(run_installed(install / "vakri-print"), "old\n");
        // The bundle is the only name left in the root, so a refused update leaves no staging
        // directory behind.
        EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
    }

    // Bytes past the last segment are nobody's business: such a program installs and runs.
    auto installed = install_update(bundle_with_program("new", program + std::string(4096, '\0') + "\nnew\n"), target);
    ASSERT_TRUE(installed.has_value()) << installed.error().chain();
    EXPECT_EQ(run_installed(install / "vakri-print"), "new\n");
}

TEST_F(InstallTest, DirectoriesThatTheArchiveMadeReadOnlyInstallForTheirOwner)
{
    std::string archive = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0555 },
        { "Vakri Printer/vakri-print", Kind::File, test::release_program("new"), 0555 },
        { "Vakri Printer/lib/", Kind::Directory, "", 0555 },
        { "Vakri Printer/lib/data", Kind::File, "d", 0444 },
    });
    // Bound by permission bits, as an ordinary owner is; twice, so the second swap moves a
    // bundle installed from such an archive aside.
    int status = run_without_permission_override([&] {
        for (int round = 0; round < 2; ++round) {
            // The status names the round that failed: 1 for the first install, 2 for the second, 0
            // for neither.
            if (!install_update(archive, target).has_value())
                return 1 + round;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_installed(install / "vakri-print"), "new\n");
    EXPECT_EQ(read_file(install / "lib/data"), "d");
    // Directories gain the owner's write bit, 0555 becoming 0755, since without it the owner could
    // not remove or replace their contents. The file keeps its 0444.
    EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(install / "lib").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(install / "lib/data").permissions(), fs::perms(0444));
    EXPECT_EQ(writable_by_others(install), std::vector<std::string> {});
    EXPECT_EQ(names_in(root.path()), std::set<std::string> { "Vakri Printer" });
}

} // namespace
} // namespace vakri
