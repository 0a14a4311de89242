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
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/foreign_text.hpp"
#include "base/log_format.hpp"
#include "base/unique_fd.hpp"
#include "update/self_update.hpp"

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

// The staging directory holds the unpacked archive under UNPACKED; the exchange puts the old
// program where the bundle was. Only the two renames of a file system without the exchange put it
// under PREVIOUS; the two never collide whatever the archive's top-level name is.
constexpr const char* UNPACKED = "new";
constexpr const char* PREVIOUS = "previous";

spdlog::logger& service_log()
{
    static auto logger = component_logger(SELF_UPDATE_LOG_TARGET);
    return *logger;
}

// libarchive's own text ("Write failed") does not say why; the system's error does.
Error archive_failure(archive* handle, std::string_view what)
{
    const char* text = archive_error_string(handle);
    std::string message = text != nullptr ? text : "unknown libarchive error";
    int error = archive_errno(handle);
    if (error > 0 && message.find(std::strerror(error)) == std::string::npos)
        message = fmt::format("{}: {}", message, std::strerror(error));
    return Error::formatted("{}: {}", what, message);
}

Error system_failure(std::string_view what, int error)
{
    return Error::formatted("{}: {}", what, std::strerror(error));
}

// An archive's names are the archive's choice: quoted, and cut when long.
std::string quoted_name(std::string_view name)
{
    return fmt::format("{:?}", cut_foreign_text(name));
}

// An archive member's path made relative and clean: no absolute path, no "..". The archive's own
// root ("." or "./", as tar writes it when packing a directory) comes back empty.
Result<fs::path> member_path(const char* raw)
{
    if (raw == nullptr || *raw == '\0')
        return Error::from("the update archive holds an entry without a name");
    fs::path path(raw);
    if (path.is_absolute())
        return Error::formatted("the update archive entry {} has an absolute path", quoted_name(raw));
    fs::path clean;
    for (const auto& part : path) {
        if (part == "..")
            return Error::formatted("the update archive entry {} leaves the archive", quoted_name(raw));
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

Result<void> copy_entry_data(archive* reader, archive* writer, std::uint64_t& budget, std::uint64_t limit,
    const fs::path& file)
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
            return archive_failure(writer, fmt::format("write {}", file.string()));
    }
}

// The bits an installed entry keeps: no write for group or others, no set-id or sticky bit.
constexpr mode_t OWNER_ONLY_WRITE = 0755;

// Writes the archive, already inspected, under `destination`.
Result<void> extract(std::string_view bytes, const fs::path& destination, const UpdateLimits& limits,
    const std::function<void(InstallStep)>& at_step)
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

        // Whatever umask the packer had: a program that others may rewrite is theirs to run as the
        // user. Set-user-id and similar bits have no place in an update either.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & OWNER_ONLY_WRITE);
        fs::path file = destination / path;
        archive_entry_set_pathname(entry, file.c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {}", file.string()));
        if (archive_entry_filetype(entry) == AE_IFREG)
            TRY(copy_entry_data(reader.get(), writer.get(), budget, limits.unpacked_bytes, file));
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
            return archive_failure(writer.get(), fmt::format("unpack {}", file.string()));
        if (at_step)
            at_step(InstallStep::Unpacking);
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
// directory so that the swap itself is a pair of renames on one file system. What a killed run
// left beside this install is root's too, so the script removes it first.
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
for leftover in "$install".new.?????? "$install".old.??????; do
    if [ -e "$leftover" ] || [ -L "$leftover" ]; then
        rm -rf -- "$leftover" || echo "could not remove $leftover" >&2
    fi
done
new=$(mktemp -d "$install.new.XXXXXX")
cp -R -- "$bundle/." "$new/"
chmod 0755 -- "$new"
sync -f -- "$new"
old=$(mktemp -d "$install.old.XXXXXX")
mv -T -- "$install" "$old/previous"
if ! mv -T -- "$new" "$install"; then
    mv -T -- "$old/previous" "$install"
    exit 1
fi
new=
touch -- "$install" || true
rm -rf -- "$old" || echo "could not remove $old" >&2
)";

fs::path normalized(const fs::path& path)
{
    fs::path result = fs::absolute(path).lexically_normal();
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

Result<std::vector<std::string>> entry_names(int dir_fd, const fs::path& path)
{
    int listing = ::dup(dir_fd);
    if (listing < 0)
        return system_failure(fmt::format("read {}", path.string()), errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int error = errno;
        ::close(listing);
        return system_failure(fmt::format("read {}", path.string()), error);
    }
    // The duplicate shares the position of `dir_fd`: a directory read before is read from its start.
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return system_failure(fmt::format("read {}", path.string()), error);
    return names;
}

// A directory being walked. The walks below keep only the deepest one open and climb back through
// "..", so that an archive's depth costs no descriptors: one held per level ran out at about a
// thousand levels, which unpack without them.
struct WalkLevel {
    fs::path path;
    // The directory's name in the one above, and that one's identity, checked on the way back up.
    std::string name;
    dev_t parent_device = 0;
    ino_t parent_inode = 0;
    mode_t final_mode = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t failures_before = 0;
};

// The directory above `level`, as long as it is still the one the walk came from.
Result<UniqueFd> open_parent(int fd, const WalkLevel& level)
{
    UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (parent.get() < 0 || ::fstat(parent.get(), &info) != 0)
        return system_failure(fmt::format("open the directory above {}", level.path.string()), errno);
    if (info.st_dev != level.parent_device || info.st_ino != level.parent_inode)
        return Error::formatted("{} was moved while the update walked it", level.path.string());
    return parent;
}

// Gives every entry below the directory `root` its installed mode and flushes it to disk, a
// directory after everything below it, so that a crash after the swap cannot leave empty files in
// the program. Links stay as they are: the flush of their directory keeps them.
Result<void> settle(const fs::path& root)
{
    // An entry that the archive made unreadable to its owner is opened up for the flush.
    auto open_up = [](int dir_fd, const char* name, const struct stat& info, const fs::path& path) -> Result<mode_t> {
        mode_t final_mode = info.st_mode & OWNER_ONLY_WRITE;
        mode_t open_mode = final_mode | S_IRUSR | (S_ISDIR(info.st_mode) ? S_IXUSR : 0);
        if ((info.st_mode & 07777) != open_mode && ::fchmodat(dir_fd, name, open_mode, 0) != 0)
            return system_failure(fmt::format("set the mode of {}", path.string()), errno);
        return final_mode;
    };
    auto finish = [](int fd, mode_t final_mode, const fs::path& path) -> Result<void> {
        if (::fchmod(fd, final_mode) != 0)
            return system_failure(fmt::format("set the mode of {}", path.string()), errno);
        if (::fsync(fd) != 0)
            return system_failure(fmt::format("flush {} to disk", path.string()), errno);
        return {};
    };

    UniqueFd top(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (top.get() < 0 || ::fstat(top.get(), &info) != 0)
        return system_failure(fmt::format("open {}", root.parent_path().string()), errno);
    std::string root_name = root.filename().string();
    std::vector<WalkLevel> stack;
    // `current` is the directory of stack.back(), or `top` before the walk enters the root.
    UniqueFd current;
    auto enter = [&](int dir_fd, const std::string& name, const fs::path& path) -> Result<bool> {
        struct stat entry {};
        if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return system_failure(fmt::format("inspect {}", path.string()), errno);
        if (S_ISLNK(entry.st_mode))
            return false;
        mode_t final_mode = TRY(open_up(dir_fd, name.c_str(), entry, path));
        bool directory = S_ISDIR(entry.st_mode);
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
        if (fd.get() < 0)
            return system_failure(fmt::format("open {}", path.string()), errno);
        if (!directory) {
            TRY(finish(fd.get(), final_mode, path));
            return false;
        }
        struct stat parent {};
        if (::fstat(dir_fd, &parent) != 0)
            return system_failure(fmt::format("inspect the directory above {}", path.string()), errno);
        stack.push_back({ path, name, parent.st_dev, parent.st_ino, final_mode, TRY(entry_names(fd.get(), path)) });
        current = std::move(fd);
        return true;
    };

    if (!TRY(enter(top.get(), root_name, root)))
        return {};
    while (!stack.empty()) {
        WalkLevel& level = stack.back();
        if (level.next < level.names.size()) {
            std::string name = level.names[level.next++];
            fs::path path = level.path / name;
            TRY(enter(current.get(), name, path));
            continue;
        }
        // Up first: the directory's final mode may not let the walk pass through it.
        UniqueFd parent = stack.size() > 1 ? TRY(open_parent(current.get(), level)) : UniqueFd {};
        TRY(finish(current.get(), level.final_mode, level.path));
        current = std::move(parent);
        stack.pop_back();
    }
    return {};
}

Result<void> sync_directory(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return system_failure(fmt::format("open {}", path.string()), errno);
    if (::fsync(fd.get()) != 0)
        return system_failure(fmt::format("flush {} to disk", path.string()), errno);
    return {};
}

// Removes `path` and everything below it. A directory that its archive or the old program made
// read-only is opened to its owner first. Each path that stays is added to `failures` with the
// system's reason; its directories stay with it. Every step goes through the directory the walk
// holds and never follows a link: a leftover that becomes a link while it is removed must not
// lead the removal into another directory.
void remove_tree(const fs::path& path, std::vector<std::string>& failures)
{
    auto failed = [&](const fs::path& at, int error) {
        failures.push_back(fmt::format("{}: {}", at.string(), std::strerror(error)));
    };
    UniqueFd top(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        if (errno != ENOENT)
            failed(path.parent_path(), errno);
        return;
    }
    std::vector<WalkLevel> stack;
    UniqueFd current;
    // Removes a file or a link at once; opens a directory and puts it on the stack.
    auto enter = [&](int dir_fd, const std::string& name, const fs::path& at) {
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed(at, errno);
            return;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                failed(at, errno);
            return;
        }
        // A failure here shows as the opening's, the listing's or the removal's.
        if ((info.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmodat(dir_fd, name.c_str(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat parent {};
        if (fd.get() < 0 || ::fstat(dir_fd, &parent) != 0) {
            failed(at, errno);
            return;
        }
        auto names = entry_names(fd.get(), at);
        if (names.is_error()) {
            failures.push_back(names.error().chain());
            return;
        }
        stack.push_back({ at, name, parent.st_dev, parent.st_ino, 0, std::move(names).value(), 0, failures.size() });
        current = std::move(fd);
    };

    enter(top.get(), path.filename().string(), path);
    while (!stack.empty()) {
        WalkLevel& level = stack.back();
        if (level.next < level.names.size()) {
            std::string name = level.names[level.next++];
            enter(current.get(), name, level.path / name);
            continue;
        }
        UniqueFd parent;
        if (stack.size() > 1) {
            auto above = open_parent(current.get(), level);
            if (above.is_error()) {
                // Whatever lies above now is not what the walk listed: nothing more is removed.
                failures.push_back(above.error().chain());
                return;
            }
            parent = std::move(above).value();
        }
        int parent_fd = stack.size() > 1 ? parent.get() : top.get();
        if (failures.size() == level.failures_before && ::unlinkat(parent_fd, level.name.c_str(), AT_REMOVEDIR) != 0
            && errno != ENOENT)
            failed(level.path, errno);
        current = std::move(parent);
        stack.pop_back();
    }
}

// A name that mkdtemp or mktemp made from `prefix` and six X's.
bool is_temporary_name(std::string_view name, std::string_view prefix)
{
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

constexpr std::string_view STAGING_PREFIX = ".vakri-update-";

// What attempts leave beside the install directory: staging directories, and the elevated swap's
// copies of this install (`kinds` picks ".new." and ".old.").
std::vector<fs::path> leftovers_beside(const fs::path& install, bool staging, std::initializer_list<std::string_view> kinds,
    std::vector<std::string>& failures)
{
    std::vector<fs::path> found;
    std::string name = install.filename().string();
    std::error_code error;
    for (auto it = fs::directory_iterator(install.parent_path(), error); !error && it != fs::directory_iterator();
        it.increment(error)) {
        std::string entry = it->path().filename().string();
        bool leftover = staging && is_temporary_name(entry, STAGING_PREFIX);
        for (auto kind : kinds)
            leftover = leftover || is_temporary_name(entry, name + std::string(kind));
        if (leftover)
            found.push_back(it->path());
    }
    if (error)
        failures.push_back(fmt::format("{}: {}", install.parent_path().string(), error.message()));
    return found;
}

} // namespace

StagedBundle::~StagedBundle()
{
    remove();
}

std::vector<std::string> StagedBundle::remove()
{
    std::vector<std::string> failures;
    if (m_staging.empty())
        return failures;
    remove_tree(m_staging, failures);
    if (!failures.empty())
        service_log().warn("could not remove {}", fmt::join(failures, "; "));
    m_staging.clear();
    return failures;
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : m_staging(std::exchange(other.m_staging, {}))
    , m_bundle(std::exchange(other.m_bundle, {}))
{
}

namespace {

Result<StagedBundle> unpack_inspected(std::string_view archive, const ArchiveTree& tree, const fs::path& parent,
    const UpdateLimits& limits, const std::function<void(InstallStep)>& at_step)
{
    std::error_code error;
    // A real path, so that no symbolic link lies above the entries that libarchive writes.
    fs::path real_parent = fs::canonical(parent, error);
    if (error)
        return Error::formatted("resolve {}: {}", parent.string(), error.message());
    std::string pattern = (real_parent / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return system_failure(fmt::format("create a staging directory in {}", real_parent.string()), errno);
    StagedBundle staged { fs::path(pattern) };

    fs::path destination = staged.staging() / UNPACKED;
    if (mkdir(destination.c_str(), 0700) != 0)
        return system_failure(fmt::format("create {}", destination.string()), errno);

    TRY(extract(archive, destination, limits, at_step).context("unpack the update"));
    fs::path bundle = destination / tree.top;
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        return Error::formatted("unpack the update: the archive's top-level entry {} is not a directory",
            quoted_name(tree.top.string()));
    TRY(settle(destination).context("unpack the update"));
    TRY(sync_directory(staged.staging()).context("unpack the update"));
    staged.set_bundle(std::move(bundle));
    return staged;
}

// Today's swap, for a file system without an atomic exchange: between the two renames the
// install path is empty.
Result<void> swap_by_renames(StagedBundle& staged, const fs::path& install)
{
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
    return {};
}

void announce(const std::function<void(InstallStep)>& at_step, InstallStep step)
{
    if (at_step)
        at_step(step);
}

} // namespace

Result<StagedBundle> unpack_update(std::string_view archive, const fs::path& parent, const UpdateLimits& limits)
{
    ArchiveTree tree = TRY(inspect_archive(archive, limits).context("unpack the update"));
    return unpack_inspected(archive, tree, parent, limits, {});
}

Result<bool> needs_elevation(const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    for (const auto& path : { install.parent_path(), install }) {
        if (access(path.c_str(), W_OK) == 0)
            continue;
        // Only missing rights can be granted; a read-only file system refuses an administrator too.
        if (errno == EACCES || errno == EPERM)
            return true;
        return system_failure(fmt::format("the program cannot be replaced in {}", path.string()), errno);
    }
    return false;
}

std::vector<std::string> clean_up_leftovers(const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    std::vector<std::string> failures;
    for (const auto& leftover : leftovers_beside(install, true, { ".new.", ".old." }, failures))
        remove_tree(leftover, failures);
    if (!failures.empty())
        service_log().warn("could not remove what an earlier update left beside the program: {}",
            fmt::join(failures, "; "));
    return failures;
}

Result<void> swap_install(StagedBundle& staged, const fs::path& install_dir,
    const std::function<void(InstallStep)>& at_step)
{
    fs::path install = normalized(install_dir);
    announce(at_step, InstallStep::BeforeSwap);
    // One step: at every instant the install path holds a whole program, the old or the new one.
    if (renameat2(AT_FDCWD, staged.bundle().c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        // Only a file system without the exchange gets the renames; other refusals would refuse them too.
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
            return system_failure(fmt::format("exchange {} with the update in {}", install.string(),
                                      staged.bundle().string()),
                error);
        service_log().warn("the file system of {} refuses an atomic exchange ({}); the program is replaced with two "
                           "renames",
            install.string(), std::strerror(error));
        TRY(swap_by_renames(staged, install)
                .context(fmt::format("replace {} with two renames, since its file system refuses an atomic exchange",
                    install.string())));
    }
    announce(at_step, InstallStep::AfterSwap);
    // The exchange itself reaches the disk with the directory that holds the install.
    if (auto synced = sync_directory(install.parent_path()); synced.is_error())
        service_log().warn("{}", synced.error().chain());
    // Refreshes the directory's time, as a bundle's is after an update; a failure changes nothing.
    utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    announce(at_step, InstallStep::BeforeCleanUp);
    // The old program now lies in the staging directory; removing it is logged when it fails.
    (void)staged.remove();
    return {};
}

Result<void> swap_install_elevated(const StagedBundle& staged, const fs::path& install_dir,
    const std::string& elevation_program)
{
    fs::path install = normalized(install_dir);
    TRY(run_program({ elevation_program, "/bin/sh", "-c", ELEVATED_SWAP_SCRIPT, "sh", staged.bundle().string(),
                          install.string() })
            .context(fmt::format("replace {} with administrator rights", install.string())));
    // The script leaves the old copy when it cannot remove it; the administrator learns where.
    std::vector<std::string> failures;
    for (const auto& kept : leftovers_beside(install, false, { ".old." }, failures))
        failures.push_back(kept.string());
    if (!failures.empty())
        service_log().warn("could not remove {}", fmt::join(failures, "; "));
    return {};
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
            "the running program's directory {} is not its own bundle {}; only a directory of that name is replaced",
            install.string(), quoted_name(tree.top.string()));
    // An update without the program would leave nothing to restart into.
    auto new_program = tree.nodes.find(tree.top / program);
    if (new_program == tree.nodes.end() || new_program->second.kind == ArchiveTree::Kind::Directory)
        return Error::formatted("the update holds no executable {}", program.string());

    // Unpacked beside the installed directory, the swap is a rename; without the right to write
    // there, the bundle waits in the temporary directory for the elevated copy.
    bool elevate = TRY(needs_elevation(install));
    fs::path parent = elevate ? fs::temp_directory_path() : install.parent_path();
    StagedBundle staged = TRY(unpack_inspected(archive, tree, parent, limits, target.at_step));

    fs::path unpacked_program = staged.bundle() / program;
    std::error_code error;
    if (!fs::is_regular_file(unpacked_program, error) || access(unpacked_program.c_str(), X_OK) != 0)
        return Error::formatted("the update holds no executable {}", program.string());

    if (elevate)
        return swap_install_elevated(staged, install, target.elevation_program);
    return swap_install(staged, install, target.at_step);
}

Result<fs::path> running_executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return Error::formatted("resolve the running program from /proc/self/exe: {}", error.message());
    return path;
}

Result<void> restart_into(const fs::path& executable, const std::function<void()>& before_exec,
    const std::function<void()>& after_failed_exec)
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
    int error = errno;
    if (after_failed_exec)
        after_failed_exec();
    return system_failure(fmt::format("restart into {}", path), error);
}

} // namespace vakri
