/*
 * Turns the bytes of an update archive into a staged directory tree, reading them twice. The first
 * pass, inspect_archive, writes nothing: it builds a tree of the entries' paths and refuses the
 * archive on a bad name, link, type, count or size. The second pass, extract, writes the entries
 * below a fresh staging directory and relies on those checks, so both passes must get the same
 * bytes. A StagedBundle owns the staging directory from its creation on and removes it when
 * destroyed, which also cleans up after a failure halfway.
 */
#include "update/update_unpack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "update/update_leftovers.hpp"
#include "update/update_modes.hpp"

namespace vakri {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
// Freeing also closes an archive that is still open, but the status is dropped here. That suits
// the error paths; on success extract closes the writer itself to see a failure.
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

// The staging directory holds the unpacked archive under UNPACKED; the exchange puts the old
// program where the bundle was.
constexpr const char* UNPACKED = "new";

// libarchive's own text ("Write failed") does not say why; the system's error does.
Error archive_failure(archive* handle, std::string_view what)
{
    const char* text = archive_error_string(handle);
    std::string message = text != nullptr ? text : "unknown libarchive error";
    int error = archive_errno(handle);
    // Only a positive number is a system error; libarchive also uses -1 for errors without one.
    // With ENOSPC, "Write failed" becomes "Write failed: No space left on device", while a message
    // that already holds the system's text is left alone.
    if (error > 0 && message.find(std::strerror(error)) == std::string::npos)
        message = fmt::format("{}: {}", message, std::strerror(error));
    return Error::formatted("{}: {}", what, message);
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
    // Rebuilding the path part by part gives each member one spelling: "./app//bin/" and "app/bin"
    // both become "app/bin". The tree is keyed by these paths, so its checks for duplicates and
    // parents depend on it.
    for (const auto& part : path) {
        if (part == "..")
            return Error::formatted("the update archive entry {} leaves the archive", quoted_name(raw));
        if (part.empty() || part == ".")
            continue;
        clean /= part;
    }
    return clean;
}

// At most this many links are followed to resolve one link, as the kernel's limit.
constexpr int MAX_LINK_HOPS = 40;

// Follows `link` as the kernel will once the bundle is installed, over the archive's own entries:
// each ".." leaves a directory that the archive made, and a name that the archive does not hold is
// judged by where it would be. Leaving the bundle at any step, even to come back, is refused: the
// bundle's surroundings are not the archive's to know.
Result<void> check_link_stays_inside(const ArchiveTree& tree, const fs::path& link)
{
    auto outside = [&] {
        return Error::formatted("the update archive link {} points outside the update", quoted_name(link.string()));
    };
    // `current` is the directory reached so far, as components from the bundle's top; `pending`
    // holds the components still to be walked. The link's own name is dropped, because its target
    // is relative to the directory that holds it.
    std::vector<fs::path> current(link.begin(), link.end());
    current.pop_back();
    std::deque<fs::path> pending;
    auto follow = [&](const std::string& target) -> bool {
        fs::path path(target);
        if (target.empty() || path.is_absolute())
            return false;
        // The target goes in front of what is left, as its components are walked before the rest
        // of the path that led through the link.
        pending.insert(pending.begin(), path.begin(), path.end());
        return true;
    };
    if (!follow(tree.nodes.at(link).target))
        return outside();
    // The link being checked counts as the first hop, so a chain of 40 links passes and the 41st
    // is refused. The bound also ends a cycle such as a -> b -> a, which would otherwise loop
    // forever.
    int hops = 1;
    while (!pending.empty()) {
        fs::path part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // The first component is the bundle's top directory and must stay. For a link
            // app/lib/a with the target "../../x", `current` starts as app, lib; the first ".."
            // leaves app, and the second is refused.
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
            return Error::formatted("the update archive link {} does not resolve: too many links",
                quoted_name(link.string()));
        // The link's name gives way to its target, which is resolved from the directory holding
        // the link.
        current.pop_back();
        if (!follow(node->second.target))
            return outside();
    }
    return {};
}

// Opens a reader over `bytes` with gzip as the only compression and tar as the only format
// registered. libarchive reads from the buffer without copying it, so `bytes` must outlive the
// reader.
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
    // The end has to be tested first: ARCHIVE_EOF is greater than ARCHIVE_OK and would pass the
    // next test as a success. Warnings are below ARCHIVE_OK and so count as failures.
    if (status == ARCHIVE_EOF)
        return nullptr;
    if (status < ARCHIVE_OK)
        return archive_failure(reader.get(), "read the update archive");
    return entry;
}

// Copies one file's data block by block, taking each block's size off `budget`. The caller passes
// the same budget for all entries, so it bounds the whole archive by the bytes really unpacked,
// while the inspection adds up the sizes that the headers declare. `limit` only serves the error
// text.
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
        // Compared before subtracting, since an unsigned budget would wrap round to a huge one. A
        // block that uses up the budget exactly is still written.
        if (size > budget)
            return Error::formatted("the update archive unpacks to more than the limit of {} bytes of file data", limit);
        budget -= size;
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            return archive_failure(writer, fmt::format("write {}", file.string()));
    }
}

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
        // The archive's own root is skipped, so its mode and time are not applied to
        // `destination`, which the caller made with mode 0700.
        if (path.empty())
            continue;
        // A hard link names its target by the path inside the archive. As the entries are written
        // under absolute paths, the target needs the same prefix, or it would be looked up from
        // the working directory.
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

} // namespace

// Reads the headers one by one and records each path's kind in the tree. Hard links are checked on
// the way, as their target must already have been unpacked when they are written. Symbolic links
// wait until the whole tree is known, as they may name entries that come later.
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
        // Counted before the entry is looked at, so root entries and repeated directories use up
        // the limit too.
        if (++entries > limits.entries)
            return Error::formatted("the update archive holds more than the limit of {} entries", limits.entries);

        const char* raw = archive_entry_pathname(entry);
        fs::path path = TRY(member_path(raw));
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // An empty path is the archive's root, which is acceptable only as a plain directory; a
        // file or link there would have no name to be unpacked under.
        if (path.empty()) {
            if (type == AE_IFDIR && hardlink == nullptr)
                continue;
            return Error::formatted("the update archive entry {} names no file", quoted_name(raw));
        }
        fs::path first = *path.begin();
        if (tree.top.empty())
            tree.top = first;
        else if (first != tree.top)
            return Error::formatted("the update archive holds more than one top-level entry: {} and {}",
                quoted_name(tree.top.string()), quoted_name(first.string()));

        ArchiveTree::Node node;
        if (hardlink != nullptr) {
            fs::path target = TRY(member_path(hardlink));
            auto linked = tree.nodes.find(target);
            if (linked == tree.nodes.end() || linked->second.kind != ArchiveTree::Kind::File)
                return Error::formatted("the update archive link {} does not name a file of the update: {}",
                    quoted_name(path.string()), quoted_name(hardlink));
            // Recorded as a file, so that a later hard link may name this one in turn, and no
            // entry may lie below it.
            node.kind = ArchiveTree::Kind::File;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '\0')
                return Error::formatted("the update archive link {} has no target", quoted_name(path.string()));
            node.kind = ArchiveTree::Kind::Symlink;
            node.target = target;
        } else if (type == AE_IFREG) {
            node.kind = ArchiveTree::Kind::File;
        } else if (type != AE_IFDIR) {
            return Error::formatted("the update archive entry {} is not a file, directory or link",
                quoted_name(path.string()));
        }
        if (path == tree.top && node.kind != ArchiveTree::Kind::Directory)
            return Error::formatted("the update archive's top-level entry {} is not a directory",
                quoted_name(path.string()));

        fs::path above;
        // Archives may leave out parent directories, so the missing ones are added: app/bin/tool
        // brings in app and app/bin. A parent already recorded as a file or link is refused, which
        // keeps an entry from being written through a link.
        for (auto part = path.begin(); std::next(part) != path.end(); ++part) {
            above /= *part;
            auto [existing, added] = tree.nodes.try_emplace(above);
            if (!added && existing->second.kind != ArchiveTree::Kind::Directory)
                return Error::formatted("the update archive entry {} lies below the link or file {}",
                    quoted_name(path.string()), quoted_name(above.string()));
        }
        // Only a directory may come twice, including one that was first added as a parent. If
        // app/lib/x has put app/lib in the tree, a later link called app/lib is refused here.
        auto [existing, added] = tree.nodes.try_emplace(path, node);
        if (!added
            && (existing->second.kind != ArchiveTree::Kind::Directory || node.kind != ArchiveTree::Kind::Directory))
            return Error::formatted("the update archive holds {} twice", quoted_name(path.string()));

        if (type != AE_IFDIR && type != AE_IFLNK) {
            // A negative size would become huge in the cast to unsigned, so it counts as zero.
            auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            // `file_bytes` never exceeds the limit, so the subtraction cannot wrap, whereas adding
            // `size` first could overflow. With a limit of 100 and 90 counted, a file of 20
            // exceeds the remaining 10 and is refused.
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

// The list of failures is dropped here; remove() has already logged them.
StagedBundle::~StagedBundle()
{
    remove();
}

// Removes the staging directory once and forgets its path, even when something could not be
// removed. A later call, the destructor's included, therefore does nothing and returns an empty
// list. An object that was moved from holds an empty path too and takes the same exit.
std::vector<std::string> StagedBundle::remove()
{
    std::vector<std::string> failures;
    if (m_staging.empty())
        return failures;
    remove_tree(m_staging, failures);
    if (!failures.empty())
        update_service_log().warn("could not remove {}", fmt::join(failures, "; "));
    m_staging.clear();
    return failures;
}

// A moved-from path has no specified value, so both are explicitly emptied. Otherwise the old
// object's destructor could delete the directory that the new one now owns.
StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : m_staging(std::exchange(other.m_staging, {}))
    , m_bundle(std::exchange(other.m_bundle, {}))
{
}

// Unpacks an archive that inspect_archive has accepted; `tree` must come from these same bytes and
// gives the name of the bundle's directory. The bundle's path is set last, once all is written and
// flushed.
Result<StagedBundle> unpack_inspected(std::string_view archive, const ArchiveTree& tree, const fs::path& parent,
    const fs::path& install_dir, const UpdateLimits& limits, const std::function<void(InstallStep)>& at_step)
{
    std::error_code error;
    // A real path, so that no symbolic link lies above the entries that libarchive writes.
    fs::path real_parent = fs::canonical(parent, error);
    if (error)
        return Error::formatted("resolve {}: {}", parent.string(), error.message());
    // From here on `staged` owns the directory, so each early return below removes it with
    // whatever was unpacked.
    StagedBundle staged { TRY(make_staging_directory(real_parent, install_dir)) };

    fs::path destination = staged.staging() / UNPACKED;
    if (mkdir(destination.c_str(), 0700) != 0)
        return system_failure(fmt::format("create {}", destination.string()), errno);

    TRY(extract(archive, destination, limits, at_step).context("unpack the update"));
    fs::path bundle = destination / tree.top;
    // symlink_status does not follow links, so a link to a directory fails this test, as does a
    // missing entry.
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        return Error::formatted("unpack the update: the archive's top-level entry {} is not a directory",
            quoted_name(tree.top.string()));
    TRY(settle(destination).context("unpack the update"));
    // Flushes the entry that names the unpacked directory within the staging directory.
    TRY(sync_directory(staged.staging()).context("unpack the update"));
    staged.set_bundle(std::move(bundle));
    return staged;
}

Result<StagedBundle> unpack_update(std::string_view archive, const fs::path& parent, const fs::path& install_dir,
    const UpdateLimits& limits)
{
    // The inspection comes before any directory is made, so a refused archive leaves nothing on
    // disk.
    ArchiveTree tree = TRY(inspect_archive(archive, limits).context("unpack the update"));
    return unpack_inspected(archive, tree, parent, install_dir, limits, {});
}

} // namespace vakri
