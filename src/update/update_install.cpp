#include "update/update_install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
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

#include "base/log_format.hpp"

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

// An archive member's path made relative and clean: no absolute path, no "..". The archive's own
// root ("." or "./", as tar writes it when packing a directory) comes back empty.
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
    return clean;
}

// The archive's tree as it will lie on disk once unpacked, read from its headers alone.
struct ArchiveTree {
    enum class Kind { Directory, File, Symlink };
    struct Node {
        Kind kind = Kind::Directory;
        // A symbolic link's target, as written.
        std::string target;
    };
    // The one top-level directory: the bundle's name.
    fs::path top;
    std::map<fs::path, Node> nodes;
};

// At most this many links are followed to resolve one link, as the kernel's limit.
constexpr int MAX_LINK_HOPS = 40;

// Follows `link` as the kernel will once the bundle is installed, over the archive's own entries:
// each ".." leaves a directory that the archive made, and a name that the archive does not hold is
// judged by where it would be. Leaving the bundle at any step, even to come back, is refused: the
// bundle's surroundings are not the archive's to know.
Result<void> check_link_stays_inside(const ArchiveTree& tree, const fs::path& link)
{
    auto outside = [&] {
        return Error::formatted("the update archive link {:?} points outside the update", link.string());
    };
    std::vector<fs::path> current(link.begin(), link.end());
    current.pop_back();
    std::deque<fs::path> pending;
    auto follow = [&](const std::string& target) -> bool {
        fs::path path(target);
        if (target.empty() || path.is_absolute())
            return false;
        pending.insert(pending.begin(), path.begin(), path.end());
        return true;
    };
    if (!follow(tree.nodes.at(link).target))
        return outside();
    int hops = 1;
    while (!pending.empty()) {
        fs::path part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (current.size() <= 1)
                return outside();
            current.pop_back();
            continue;
        }
        current.push_back(part);
        fs::path at;
        for (const auto& name : current)
            at /= name;
        auto node = tree.nodes.find(at);
        if (node == tree.nodes.end() || node->second.kind != ArchiveTree::Kind::Symlink)
            continue;
        if (++hops > MAX_LINK_HOPS)
            return Error::formatted("the update archive link {:?} does not resolve: too many links", link.string());
        current.pop_back();
        if (!follow(node->second.target))
            return outside();
    }
    return {};
}

Result<ReadArchive> open_archive(std::string_view bytes)
{
    ReadArchive reader(archive_read_new());
    if (!reader)
        return Error::from("libarchive could not allocate an archive");
    // A warning here means gzip would go to an external program.
    if (archive_read_support_filter_gzip(reader.get()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "read gzip data");
    if (archive_read_support_format_tar(reader.get()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "read tar archives");
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) < ARCHIVE_OK)
        return archive_failure(reader.get(), "open the update archive");
    return reader;
}

// The next entry's header; none at the end of the archive.
Result<archive_entry*> next_entry(ReadArchive& reader)
{
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
        return nullptr;
    if (status < ARCHIVE_OK)
        return archive_failure(reader.get(), "read the update archive");
    return entry;
}

// Reads every header, without writing anything, and checks the archive as a whole: one top-level
// directory; only directories, regular files, hard links to regular files of the archive and
// symbolic links that stay inside the bundle; nothing written through a link or a file; no name
// twice but a directory's; and the bounds on entries and on file data.
Result<ArchiveTree> inspect_archive(std::string_view bytes, const UpdateLimits& limits)
{
    ReadArchive reader = TRY(open_archive(bytes));
    ArchiveTree tree;
    std::uint64_t entries = 0;
    std::uint64_t file_bytes = 0;
    for (;;) {
        archive_entry* entry = TRY(next_entry(reader));
        if (entry == nullptr)
            break;
        if (++entries > limits.entries)
            return Error::formatted("the update archive holds more than the limit of {} entries", limits.entries);

        const char* raw = archive_entry_pathname(entry);
        fs::path path = TRY(member_path(raw));
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (path.empty()) {
            if (type == AE_IFDIR && hardlink == nullptr)
                continue;
            return Error::formatted("the update archive entry {:?} names no file", raw);
        }
        fs::path first = *path.begin();
        if (tree.top.empty())
            tree.top = first;
        else if (first != tree.top)
            return Error::formatted("the update archive holds more than one top-level entry: {:?} and {:?}",
                tree.top.string(), first.string());

        ArchiveTree::Node node;
        if (hardlink != nullptr) {
            fs::path target = TRY(member_path(hardlink));
            auto linked = tree.nodes.find(target);
            if (linked == tree.nodes.end() || linked->second.kind != ArchiveTree::Kind::File)
                return Error::formatted("the update archive link {:?} does not name a file of the update: {:?}",
                    path.string(), hardlink);
            node.kind = ArchiveTree::Kind::File;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '\0')
                return Error::formatted("the update archive link {:?} has no target", path.string());
            node.kind = ArchiveTree::Kind::Symlink;
            node.target = target;
        } else if (type == AE_IFREG) {
            node.kind = ArchiveTree::Kind::File;
        } else if (type != AE_IFDIR) {
            return Error::formatted("the update archive entry {:?} is not a file, directory or link", path.string());
        }
        if (path == tree.top && node.kind != ArchiveTree::Kind::Directory)
            return Error::formatted("the update archive's top-level entry {:?} is not a directory", path.string());

        fs::path above;
        for (auto part = path.begin(); std::next(part) != path.end(); ++part) {
            above /= *part;
            auto [existing, added] = tree.nodes.try_emplace(above);
            if (!added && existing->second.kind != ArchiveTree::Kind::Directory)
                return Error::formatted("the update archive entry {:?} lies below the link or file {:?}", path.string(),
                    above.string());
        }
        auto [existing, added] = tree.nodes.try_emplace(path, node);
        if (!added
            && (existing->second.kind != ArchiveTree::Kind::Directory || node.kind != ArchiveTree::Kind::Directory))
            return Error::formatted("the update archive holds {:?} twice", path.string());

        if (type != AE_IFDIR && type != AE_IFLNK) {
            auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (size > limits.unpacked_bytes - file_bytes)
                return Error::formatted("the update archive unpacks to more than the limit of {} bytes of file data",
                    limits.unpacked_bytes);
            file_bytes += size;
        }
    }
    if (tree.top.empty())
        return Error::from("the update archive is empty");
    for (const auto& [path, node] : tree.nodes) {
        if (node.kind == ArchiveTree::Kind::Symlink)
            TRY(check_link_stays_inside(tree, path));
    }
    return tree;
}

Result<void> copy_entry_data(archive* reader, archive* writer, std::uint64_t& budget, std::uint64_t limit)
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
        if (size > budget)
            return Error::formatted("the update archive unpacks to more than the limit of {} bytes of file data", limit);
        budget -= size;
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            return archive_failure(writer, "write the update");
    }
}

// Writes the archive, already inspected, under `destination`.
Result<void> extract(std::string_view bytes, const fs::path& destination, const UpdateLimits& limits)
{
    ReadArchive reader = TRY(open_archive(bytes));
    WriteArchive writer(archive_write_disk_new());
    if (!writer)
        return Error::from("libarchive could not allocate an archive");
    // Entries get absolute paths under `destination` (the process's working directory is shared by
    // every thread, so no chdir). The inspection has refused absolute and ".." names and writing
    // through links; libarchive refuses them once more. No owners, ACLs or flags.
    if (archive_write_disk_set_options(writer.get(),
            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                | ARCHIVE_EXTRACT_SECURE_SYMLINKS)
        < ARCHIVE_OK)
        return archive_failure(writer.get(), "set the unpacking options");

    std::uint64_t budget = limits.unpacked_bytes;
    for (;;) {
        archive_entry* entry = TRY(next_entry(reader));
        if (entry == nullptr)
            break;

        fs::path path = TRY(member_path(archive_entry_pathname(entry)));
        if (path.empty())
            continue;
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr)
            archive_entry_set_hardlink(entry, (destination / TRY(member_path(hardlink))).c_str());

        // Set-user-id and similar bits have no place in an update.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (destination / path).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {:?}", path.string()));
        if (archive_entry_filetype(entry) == AE_IFREG)
            TRY(copy_entry_data(reader.get(), writer.get(), budget, limits.unpacked_bytes));
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {:?}", path.string()));
    }
    // Closing applies the deferred directory permissions and times.
    if (archive_write_close(writer.get()) < ARCHIVE_OK)
        return archive_failure(writer.get(), "finish unpacking the update");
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

namespace {

Result<StagedBundle> unpack_inspected(std::string_view archive, const ArchiveTree& tree, const fs::path& parent,
    const UpdateLimits& limits)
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

    TRY(extract(archive, destination, limits).context("unpack the update"));
    fs::path bundle = destination / tree.top;
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        return Error::formatted("unpack the update: the archive's top-level entry {:?} is not a directory",
            tree.top.string());
    staged.set_bundle(std::move(bundle));
    return staged;
}

} // namespace

Result<StagedBundle> unpack_update(std::string_view archive, const fs::path& parent, const UpdateLimits& limits)
{
    ArchiveTree tree = TRY(inspect_archive(archive, limits).context("unpack the update"));
    return unpack_inspected(archive, tree, parent, limits);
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

Result<void> install_update(std::string_view archive, const InstallTarget& target, const UpdateLimits& limits)
{
    fs::path install = normalized(target.install_dir);
    fs::path program = target.executable.lexically_relative(install);
    if (program.empty() || *program.begin() == "..")
        return Error::formatted("the running program {} is not inside the install directory {}",
            target.executable.string(), install.string());

    // The directory is replaced as a whole, so it must be the program's own bundle and not, say,
    // ~/.local/bin with other programs beside it.
    ArchiveTree tree = TRY(inspect_archive(archive, limits).context("unpack the update"));
    if (install.filename() != tree.top)
        return Error::formatted(
            "the running program's directory {} is not its own bundle {:?}; only a directory of that name is replaced",
            install.string(), tree.top.string());
    // An update without the program would leave nothing to restart into.
    auto new_program = tree.nodes.find(tree.top / program);
    if (new_program == tree.nodes.end() || new_program->second.kind == ArchiveTree::Kind::Directory)
        return Error::formatted("the update holds no executable {}", program.string());

    // Unpacked beside the installed directory, the swap is a rename; without the right to write
    // there, the bundle waits in the temporary directory for the elevated copy.
    bool elevate = needs_elevation(install);
    fs::path parent = elevate ? fs::temp_directory_path() : install.parent_path();
    StagedBundle staged = TRY(unpack_inspected(archive, tree, parent, limits));

    fs::path unpacked_program = staged.bundle() / program;
    std::error_code error;
    if (!fs::is_regular_file(unpacked_program, error) || access(unpacked_program.c_str(), X_OK) != 0)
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
