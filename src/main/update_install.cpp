#include "main/update_install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/log_format.hpp"

extern char** environ;

namespace vakri {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

// The staging directory holds the unpacked archive under UNPACKED and, after a swap, the old
// program under PREVIOUS; the two never collide whatever the archive's top-level name is.
constexpr const char* UNPACKED = "new";
constexpr const char* PREVIOUS = "previous";

Error archive_failure(archive* handle, std::string_view what)
{
    const char* text = archive_error_string(handle);
    return Error::formatted("{}: {}", what, text != nullptr ? text : "unknown libarchive error");
}

Error system_failure(std::string_view what, int error)
{
    return Error::formatted("{}: {}", what, std::strerror(error));
}

// An archive member's path made relative and clean: no absolute path, no "..", no empty name.
Result<fs::path> member_path(const char* raw)
{
    if (raw == nullptr || *raw == '\0')
        return Error::from("the update archive holds an entry without a name");
    fs::path path(raw);
    if (path.is_absolute())
        return Error::formatted("the update archive entry {:?} has an absolute path", raw);
    fs::path clean;
    for (const auto& part : path) {
        if (part == "..")
            return Error::formatted("the update archive entry {:?} leaves the archive", raw);
        if (part.empty() || part == ".")
            continue;
        clean /= part;
    }
    if (clean.empty())
        return Error::formatted("the update archive entry {:?} names no file", raw);
    return clean;
}

bool is_within(const fs::path& inner, const fs::path& root)
{
    auto [root_end, inner_end] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
    return root_end == root.end();
}

// A symbolic link's target, seen from the link's own directory, must stay inside the bundle.
Result<void> check_symlink_target(const fs::path& entry, const char* target, const fs::path& top)
{
    if (target == nullptr || *target == '\0')
        return Error::formatted("the update archive link {:?} has no target", entry.string());
    fs::path resolved = (entry.parent_path() / target).lexically_normal();
    if (fs::path(target).is_absolute() || !is_within(resolved, top))
        return Error::formatted("the update archive link {:?} points outside the update: {:?}", entry.string(), target);
    return {};
}

// Links that each stay inside can still leave through one another (a link to "." followed by
// ".."), so once the tree is complete every link is resolved for real.
Result<void> check_links_resolve_inside(const fs::path& bundle)
{
    std::error_code error;
    fs::path root = fs::canonical(bundle, error);
    if (error)
        return Error::formatted("resolve {}: {}", bundle.string(), error.message());
    for (auto it = fs::recursive_directory_iterator(bundle, error); !error && it != fs::recursive_directory_iterator();
        it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        fs::path resolved = fs::weakly_canonical(it->path(), error);
        if (error || !is_within(resolved, root))
            return Error::formatted("the update archive link {:?} points outside the update",
                it->path().lexically_relative(bundle.parent_path()).string());
    }
    if (error)
        return Error::formatted("walk {}: {}", bundle.string(), error.message());
    return {};
}

Result<void> copy_entry_data(archive* reader, archive* writer)
{
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return {};
        if (status < ARCHIVE_OK)
            return archive_failure(reader, "read the update archive");
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            return archive_failure(writer, "write the update");
    }
}

Result<void> extract(std::string_view bytes, const fs::path& destination, fs::path& top)
{
    ReadArchive reader(archive_read_new());
    WriteArchive writer(archive_write_disk_new());
    if (!reader || !writer)
        return Error::from("libarchive could not allocate an archive");
    // A warning here means gzip would go to an external program, or an option was not taken.
    if (archive_read_support_filter_gzip(reader.get()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "read gzip data");
    if (archive_read_support_format_tar(reader.get()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "read tar archives");
    // Entries get absolute paths under `destination` (the process's working directory is shared by
    // every thread, so no chdir): member_path has already refused absolute and ".." names, and
    // libarchive still refuses ".." and writing through symbolic links. No owners, ACLs or flags.
    if (archive_write_disk_set_options(writer.get(),
            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                | ARCHIVE_EXTRACT_SECURE_SYMLINKS)
        < ARCHIVE_OK)
        return archive_failure(writer.get(), "set the unpacking options");

    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "open the update archive");

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_OK)
            return archive_failure(reader.get(), "read the update archive");

        fs::path path = TRY(member_path(archive_entry_pathname(entry)));
        fs::path first = *path.begin();
        if (top.empty())
            top = first;
        else if (first != top)
            return Error::formatted("the update archive holds more than one top-level entry: {:?} and {:?}",
                top.string(), first.string());
        bool at_top = path == top;

        auto type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            fs::path target = TRY(member_path(hardlink));
            if (!is_within(target, top) || target == top)
                return Error::formatted("the update archive link {:?} points outside the update", path.string());
            archive_entry_set_hardlink(entry, (destination / target).c_str());
        } else if (type == AE_IFLNK) {
            TRY(check_symlink_target(path, archive_entry_symlink(entry), top));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Error::formatted("the update archive entry {:?} is not a file, directory or link", path.string());
        }
        if (at_top && type != AE_IFDIR)
            return Error::formatted("the update archive's top-level entry {:?} is not a directory", path.string());

        // Set-user-id and similar bits have no place in an update.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (destination / path).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {:?}", path.string()));
        if (type == AE_IFREG)
            TRY(copy_entry_data(reader.get(), writer.get()));
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {:?}", path.string()));
    }
    // Closing applies the deferred directory permissions and times.
    if (archive_write_close(writer.get()) < ARCHIVE_OK)
        return archive_failure(writer.get(), "finish unpacking the update");
    if (top.empty())
        return Error::from("the update archive is empty");
    return {};
}

// Runs `argv` without a shell and waits for it; descriptors above standard error stay behind.
Result<void> run_program(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    int error = posix_spawnp(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return system_failure(fmt::format("run {}", argv[0]), error);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return system_failure(fmt::format("wait for {}", argv[0]), errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return Error::formatted("{} exited with status {}", argv[0], WEXITSTATUS(status));
    return Error::formatted("{} was ended by signal {}", argv[0], WTERMSIG(status));
}

// The elevated swap. The script is fixed text; the paths reach it only as "$1" and "$2". The copy
// makes the new files root's, like the directory they go into, and lands beside the installed
// directory so that the swap itself is a pair of renames on one file system.
constexpr const char* ELEVATED_SWAP_SCRIPT = R"(set -eu
bundle=$1
install=$2
new=
old=
cleanup() {
    if [ -n "$new" ]; then rm -rf -- "$new"; fi
    # Empty unless the old program could not be put back; then it stays for the administrator.
    if [ -n "$old" ]; then rmdir -- "$old" 2>/dev/null || true; fi
}
trap cleanup EXIT
new=$(mktemp -d "$install.new.XXXXXX")
cp -R -- "$bundle/." "$new/"
chmod --reference="$bundle" -- "$new"
old=$(mktemp -d "$install.old.XXXXXX")
mv -T -- "$install" "$old/previous"
if ! mv -T -- "$new" "$install"; then
    mv -T -- "$old/previous" "$install"
    exit 1
fi
new=
touch -- "$install" || true
rm -rf -- "$old"
)";

fs::path normalized(const fs::path& path)
{
    fs::path result = fs::absolute(path).lexically_normal();
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

// Gives the owner full rights on `root` and every directory below it, each before it is read.
void permit_removal(const fs::path& root)
{
    std::error_code error;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
        it.increment(error)) {
        if (it->symlink_status(error).type() == fs::file_type::directory)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        if (error) {
            // An entry that cannot be opened up is skipped; its siblings still can be.
            error.clear();
            it.disable_recursion_pending();
        }
    }
}

} // namespace

StagedBundle::~StagedBundle()
{
    if (m_staging.empty())
        return;
    std::error_code error;
    fs::remove_all(m_staging, error);
    if (!error)
        return;
    // A read-only directory of the archive or of the old program keeps its entries: open every
    // directory to its owner (links are not followed) and try once more.
    permit_removal(m_staging);
    fs::remove_all(m_staging, error);
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : m_staging(std::exchange(other.m_staging, {}))
    , m_bundle(std::exchange(other.m_bundle, {}))
{
}

Result<StagedBundle> unpack_update(std::string_view archive, const fs::path& parent)
{
    std::error_code error;
    // A real path, so that no symbolic link lies above the entries that libarchive writes.
    fs::path real_parent = fs::canonical(parent, error);
    if (error)
        return Error::formatted("resolve {}: {}", parent.string(), error.message());
    std::string pattern = (real_parent / ".vakri-update-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return system_failure(fmt::format("create a staging directory in {}", real_parent.string()), errno);
    StagedBundle staged { fs::path(pattern) };

    fs::path destination = staged.staging() / UNPACKED;
    if (mkdir(destination.c_str(), 0700) != 0)
        return system_failure(fmt::format("create {}", destination.string()), errno);

    fs::path top;
    TRY(extract(archive, destination, top).context("unpack the update"));
    fs::path bundle = destination / top;
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        return Error::formatted("unpack the update: the archive's top-level entry {:?} is not a directory", top.string());
    TRY(check_links_resolve_inside(bundle).context("unpack the update"));
    staged.set_bundle(std::move(bundle));
    return staged;
}

bool needs_elevation(const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    return access(install.parent_path().c_str(), W_OK) != 0 || access(install.c_str(), W_OK) != 0;
}

Result<void> swap_install(StagedBundle& staged, const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    fs::path previous = staged.staging() / PREVIOUS;
    if (rename(install.c_str(), previous.c_str()) != 0)
        return system_failure(fmt::format("move the installed program {} aside", install.string()), errno);
    if (rename(staged.bundle().c_str(), install.c_str()) != 0) {
        int error = errno;
        if (rename(previous.c_str(), install.c_str()) != 0)
            return system_failure(fmt::format("put the update in place of {} (the old program is left in {})",
                                      install.string(), previous.string()),
                error);
        return system_failure(fmt::format("put the update in place of {}", install.string()), error);
    }
    // Refreshes the directory's time, as a bundle's is after an update; a failure changes nothing.
    utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    return {};
}

Result<void> swap_install_elevated(const StagedBundle& staged, const fs::path& install_dir,
    const std::string& elevation_program)
{
    fs::path install = normalized(install_dir);
    return run_program({ elevation_program, "/bin/sh", "-c", ELEVATED_SWAP_SCRIPT, "sh", staged.bundle().string(),
                           install.string() })
        .context(fmt::format("replace {} with administrator rights", install.string()));
}

Result<void> install_update(std::string_view archive, const InstallTarget& target)
{
    fs::path install = normalized(target.install_dir);
    fs::path program = target.executable.lexically_relative(install);
    if (program.empty() || *program.begin() == "..")
        return Error::formatted("the running program {} is not inside the install directory {}",
            target.executable.string(), install.string());

    // Unpacked beside the installed directory, the swap is a rename; without the right to write
    // there, the bundle waits in the temporary directory for the elevated copy.
    bool elevate = needs_elevation(install);
    fs::path parent = elevate ? fs::temp_directory_path() : install.parent_path();
    StagedBundle staged = TRY(unpack_update(archive, parent));

    // An update without the program would leave nothing to restart into.
    fs::path new_program = staged.bundle() / program;
    std::error_code error;
    if (!fs::is_regular_file(new_program, error) || access(new_program.c_str(), X_OK) != 0)
        return Error::formatted("the update holds no executable {}", program.string());

    if (elevate)
        return swap_install_elevated(staged, install, target.elevation_program);
    return swap_install(staged, install);
}

Result<fs::path> running_executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return Error::formatted("resolve the running program: {}", error.message());
    return path;
}

Result<void> restart_into(const fs::path& executable, const std::function<void()>& before_exec)
{
    flush_log();
    if (before_exec)
        before_exec();

    // Nothing of this process but the standard streams may reach the new one.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        std::error_code error;
        std::vector<int> open;
        for (const auto& fd_entry : fs::directory_iterator("/proc/self/fd", error))
            open.push_back(std::atoi(fd_entry.path().filename().c_str()));
        for (int fd : open) {
            if (fd > 2) {
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0)
                    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }

    std::string path = executable.string();
    char* argv[] = { path.data(), nullptr };
    execv(path.c_str(), argv);
    return system_failure(fmt::format("restart into {}", path), errno);
}

} // namespace vakri
