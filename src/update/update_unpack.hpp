#pragma once

// Unpacking a verified update archive: its headers are read and checked as a whole first, then
// its files are written into a marked staging directory. Nothing here checks signatures: callers
// pass only archives that have been verified. Everything blocks.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/update_limits.hpp"
#include "update/update_support.hpp"

namespace vakri {

// A directory of unpacked files that is removed with its contents when the object ends, unless
// the install consumed it.
class StagedBundle {
public:
    explicit StagedBundle(std::filesystem::path staging) : m_staging(std::move(staging)) { }
    ~StagedBundle();
    // Removes the staging directory now; logs, and returns, each path that could not be removed.
    std::vector<std::string> remove();
    StagedBundle(StagedBundle&& other) noexcept;
    StagedBundle& operator=(StagedBundle&&) = delete;
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;

    // The temporary directory that holds the bundle (and, after a swap, the old program).
    [[nodiscard]] const std::filesystem::path& staging() const { return m_staging; }
    // The new program's directory: the archive's one top-level directory, unpacked.
    [[nodiscard]] const std::filesystem::path& bundle() const { return m_bundle; }
    void set_bundle(std::filesystem::path bundle) { m_bundle = std::move(bundle); }

private:
    std::filesystem::path m_staging;
    std::filesystem::path m_bundle;
};

// The archive's tree as it will lie on disk once unpacked, read from its headers alone.
struct ArchiveTree {
    enum class Kind { Directory, File, Symlink };
    struct Node {
        Kind kind = Kind::Directory;
        // A symbolic link's target, as written.
        std::string target;
    };
    // The one top-level directory: the bundle's name.
    std::filesystem::path top;
    std::map<std::filesystem::path, Node> nodes;
};

// Reads every header of a gzip-compressed tar archive held in memory, without writing anything.
// The archive must hold exactly one top-level directory (a leading "./" is the same tree), and
// only directories, regular files, hard links to regular files of the archive, and symbolic links
// that, followed through the archive's own links, end inside that directory; nothing is written
// through a link or a file, no name comes twice but a directory's, and `limits` bound the entries
// and the file data.
[[nodiscard]] Result<ArchiveTree> inspect_archive(std::string_view archive, const UpdateLimits& limits);

// Unpacks an inspected archive into a new staging directory under `parent`, marked for
// `install_dir`, gives its files their installed modes and flushes them to disk.
[[nodiscard]] Result<StagedBundle> unpack_inspected(std::string_view archive, const ArchiveTree& tree,
    const std::filesystem::path& parent, const std::filesystem::path& install_dir, const UpdateLimits& limits,
    const std::function<void(InstallStep)>& at_step);

// Both of the above in one call.
[[nodiscard]] Result<StagedBundle> unpack_update(std::string_view archive, const std::filesystem::path& parent,
    const std::filesystem::path& install_dir, const UpdateLimits& limits = {});

} // namespace vakri
