#pragma once

// Where a user's instances meet, and the lock that makes one of them the first: the lock file is
// taken in a directory only this user can write to, and the kernel releases it when the process
// ends, so nothing another account puts under /tmp can let a second instance run.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "shell/hand_over.hpp"

namespace vakri {

struct InstanceClaim;

// Where one user's instances meet. The lock is taken in the first of these directories that can
// hold it: the data directory, followed through links as long as it resolves to a directory of
// this user that nobody else can write to (one of ours that is wider is narrowed to owner-only,
// as start-up does anyway); else the runtime directory when it is a directory of this user that
// nobody else can write to; else a directory of this user's own under /tmp, made owner-only and
// never one that somebody else made first. An empty path is a place that does not exist. The
// socket is the fixed path when that is free or a stale socket of this user, else a socket of
// the same name in the directory that holds the lock.
struct SingleInstancePlaces {
    std::string fixed_socket;
    std::filesystem::path own_dir;
    std::filesystem::path runtime_dir {};
    std::filesystem::path private_dir {};

    // The socket's name, in whichever directory holds it.
    [[nodiscard]] std::string socket_name() const;
    // "single-instance.lock" in the data directory; in the other two, where other programs' files
    // may lie beside it, a name after the socket's.
    [[nodiscard]] std::filesystem::path lock_file() const;
    [[nodiscard]] std::string shared_lock_name() const;
};

// The places of this process: the identifier's fixed socket, `own_dir` (empty when the user has
// no data directory), $XDG_RUNTIME_DIR when it is set to an absolute path, and /tmp/vakri-print-<uid>.
[[nodiscard]] SingleInstancePlaces single_instance_places(std::string_view identifier, std::filesystem::path own_dir);

// The lock that makes an instance the user's first, and the directory it was taken in. Held while
// the object lives; both descriptors close on exec, so a restart into a new version lets go of
// the lock as it replaces the process.
class InstanceGuard {
public:
    InstanceGuard(InstanceGuard&& other) noexcept = default;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept = default;

    // The directory that holds the lock, open; and its path as it was reached, for messages.
    [[nodiscard]] int directory() const { return m_directory.get(); }
    [[nodiscard]] const std::filesystem::path& directory_path() const { return m_directory_path; }

    // Keeps the lock until the process ends or replaces itself.
    void hold_until_exit() &&;

private:
    friend InstanceClaim claim_single_instance(const SingleInstancePlaces&, const SecondLaunch&, std::chrono::milliseconds);
    InstanceGuard(UniqueFd directory, UniqueFd lock, std::filesystem::path path)
        : m_directory(std::move(directory)), m_lock(std::move(lock)), m_directory_path(std::move(path)) { }
    UniqueFd m_directory;
    UniqueFd m_lock;
    std::filesystem::path m_directory_path;
};

// A place that can hold the lock: its directory and lock file, open; `taken` when this process
// holds the lock, else another instance does.
struct LockPlace {
    UniqueFd directory;
    UniqueFd lock;
    std::filesystem::path directory_path;
    std::filesystem::path lock_path;
    bool taken = false;
};

// The first of `places` that can hold the lock, each tried once; makes the data directory and the
// directory under /tmp (owner-only) when they are missing. An error naming each place and why not.
[[nodiscard]] Result<LockPlace> find_lock_place(const SingleInstancePlaces& places);

} // namespace vakri
