// The per-user directories that the agent makes for itself.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/places.hpp"
#include "support/temp_dir.hpp"
#include "support/umask_scope.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(OwnerOnlyDirectories, EachDirectoryMadeIsOwnerOnlyWhateverTheUmask)
{
    // 0222 and 0100 take bits off 0700 itself; 000 and 022 leave others bits that mkdir's mode already drops.
    for (mode_t mask : { 0000, 0022, 0077, 0222, 0100 }) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        test::TempDir home;
        fs::path wanted = home / ".config/autostart";
        {
            test::UmaskScope scope(mask);
            ASSERT_TRUE(create_owner_only_directories(wanted).has_value());
        }
        EXPECT_EQ(mode_of(home / ".config"), 0700u);
        EXPECT_EQ(mode_of(wanted), 0700u);
    }
}

// A umask that takes the owner's own read bit leaves a directory that its owner cannot open for
// reading. Root reads it anyway, so the directories are made by another account, in a forked
// child that makes them in the directory this test made.
TEST(OwnerOnlyDirectories, AUmaskThatTakesTheOwnersReadBitStillGivesOwnerOnlyDirectories)
{
    constexpr uid_t NOBODY = 65534;
    GTEST_FLAG_SET(death_test_style, "fast");
    // 0277 keeps the read bit and shows the nearest umask that never needed more.
    for (mode_t mask : { 0777, 0477, 0400, 0277 }) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        test::TempDir root;
        fs::path home = root / "home";
        fs::create_directory(home);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
            ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
        }
        fs::path wanted = home / ".local/state/com.vakri.cloud.print/logs";
        EXPECT_EXIT(
            {
                if (::geteuid() == 0 && (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
                    std::_Exit(2);
                ::umask(mask);
                auto made = create_owner_only_directories(wanted);
                std::fprintf(stderr, "%s\n", made.is_error() ? made.error().chain().c_str() : "made");
                std::_Exit(made.has_value() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "made");
        for (const char* part : { ".local", ".local/state", ".local/state/com.vakri.cloud.print", ".local/state/com.vakri.cloud.print/logs" })
            EXPECT_EQ(mode_of(home / part), 0700u) << part;
    }
}

TEST(OwnerOnlyDirectories, ExistingDirectoriesKeepTheirModes)
{
    test::TempDir home;
    fs::create_directories(home / ".local");
    ::chmod((home / ".local").c_str(), 0755);
    fs::create_directories(home / "open");
    ::chmod((home / "open").c_str(), 0777);
    test::UmaskScope scope(0);

    ASSERT_TRUE(create_owner_only_directories(home / ".local/share/com.vakri.cloud.print").has_value());
    EXPECT_EQ(mode_of(home / ".local"), 0755u);
    EXPECT_EQ(mode_of(home / ".local/share"), 0700u);
    EXPECT_EQ(mode_of(home / ".local/share/com.vakri.cloud.print"), 0700u);

    // The whole path there already: nothing is changed, not even the last part.
    ASSERT_TRUE(create_owner_only_directories(home / "open").has_value());
    EXPECT_EQ(mode_of(home / "open"), 0777u);
}

TEST(OwnerOnlyDirectories, HomeSpelledWithSlashesOrThroughALinkIsFollowed)
{
    test::TempDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    for (const std::string& base : { (root / "real/").string(), root.path().string() + "//real", (root / "link").string() }) {
        SCOPED_TRACE(base);
        fs::remove_all(root / "real/.config");
        ASSERT_TRUE(create_owner_only_directories(fs::path(base) / ".config" / "com.vakri.cloud.print").has_value());
        EXPECT_EQ(mode_of(root / "real/.config/com.vakri.cloud.print"), 0700u);
        EXPECT_TRUE(fs::is_symlink(root / "link"));
    }
}

TEST(OwnerOnlyDirectories, AFileInTheWayIsAnErrorThatNamesItAndNothingBelowIsMade)
{
    test::TempDir home;
    std::ofstream(home / ".config") << "not a directory";

    auto made = create_owner_only_directories(home / ".config/autostart");
    ASSERT_TRUE(made.is_error());
    EXPECT_NE(made.error().message().find((home / ".config").string()), std::string::npos) << made.error().message();
    EXPECT_TRUE(fs::is_regular_file(home / ".config"));
    std::ifstream kept(home / ".config");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a directory");
}

} // namespace
} // namespace vakri
