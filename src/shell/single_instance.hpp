#pragma once

// One running instance per user. Who is first is decided by a lock file in a directory only the
// user owns, which the kernel releases when the process ends: nothing another account puts under
// /tmp can let a second instance run. The first instance listens on a Unix socket under /tmp (or,
// when that path is not ours to use, on a socket of the same name in the user's own directory); a
// second launch connects, hands over its arguments and working directory, and ends. Only a socket
// of this user is ever connected to, and both sides check that the peer runs as the same user, so
// another account can neither drive the agent nor pass for it. No GTK here: the callback runs on
// the listening thread and posts what it needs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vakri {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

using SecondLaunchCallback = std::function<void(SecondLaunch)>;

// "/tmp/{}_si.sock" with each "." and "-" of the identifier replaced by "_".
[[nodiscard]] std::string single_instance_socket_path(std::string_view identifier);

// Hands `launch` to the instance listening on `path`. True only when an instance of this user
// took it; false when the path is not a socket of this user (a link, a file, another account's
// socket: never connected to), none listens, the listener belongs to another user, or the
// hand-over failed.
[[nodiscard]] bool notify_running_instance(const std::string& path, const SecondLaunch& launch);

// Where one user's instances meet: the fixed socket path and the user's own directory, which
// holds the lock file and, when the fixed path is another account's, the socket of the same name.
struct SingleInstancePlaces {
    std::string fixed_socket;
    std::filesystem::path own_dir;

    [[nodiscard]] std::string own_socket() const;
    [[nodiscard]] std::filesystem::path lock_file() const;
};

// The lock that makes an instance the user's first. Held while the object lives; the descriptor
// closes on exec, so a restart into a new version lets go of it as it replaces the process.
class InstanceGuard {
public:
    // Takes the lock without waiting. Nothing when a live process holds it; an error when the
    // file cannot be opened or is not a regular file of this user.
    [[nodiscard]] static Result<std::optional<InstanceGuard>> try_take(const std::filesystem::path& path);

    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    ~InstanceGuard();

    // Keeps the lock until the process ends or replaces itself.
    void hold_until_exit() &&;

private:
    explicit InstanceGuard(int fd) : m_fd(fd) { }
    int m_fd = -1;
};

struct InstanceClaim {
    enum class Kind {
        First, // `guard` holds the lock
        HandedOver, // a running instance of this user took the launch
        HandOverFailed, // an instance of this user runs but took nothing: end anyway
        NoGuard, // the user's own directory is unusable: `error` says why
    };
    Kind kind;
    std::optional<InstanceGuard> guard;
    std::string error;
};

// Decides whether this launch is the user's first instance; creates the own directory (owner-only)
// when it is missing. While another instance holds the lock, hands `launch` over, trying again
// (and trying for the lock again, for an instance that is ending) until `patience` has passed.
[[nodiscard]] InstanceClaim claim_single_instance(const SingleInstancePlaces& places, const SecondLaunch& launch,
    std::chrono::milliseconds patience);

// The first instance's side: a listening socket and its thread.
class SingleInstanceListener {
public:
    // Binds `path` (replacing a stale socket of this user left by a crashed instance) and starts
    // the listening thread. An error when the path is held by a live instance, by another user or
    // by something that is not a socket; such a path is never removed.
    [[nodiscard]] static Result<std::shared_ptr<SingleInstanceListener>> start(std::string path, SecondLaunchCallback callback);

    // The first instance's hand-over socket: the fixed path when it is free or a stale socket of
    // this user, else the socket of the same name in the user's own directory.
    [[nodiscard]] static Result<std::shared_ptr<SingleInstanceListener>> start(const SingleInstancePlaces& places,
        SecondLaunchCallback callback);

    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    // Stops listening, closes the socket and removes its path; waits for a callback in progress,
    // and none runs after it. Idempotent; callable from any thread but the callback's.
    void release();

    // A new listener on this one's path with its callback, once this one has been released.
    [[nodiscard]] Result<std::shared_ptr<SingleInstanceListener>> listen_again() const;

    struct Shared;

private:
    explicit SingleInstanceListener(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { }
    std::shared_ptr<Shared> m_shared;
};

// The process's listener, once `run` has made it; a restart calls this before it replaces the
// process, so the new one can take the socket.
void set_process_single_instance(std::shared_ptr<SingleInstanceListener> listener);
void release_single_instance();
// A restart whose exec failed calls this: the released socket is listened on again, so that later
// launches hand over instead of waiting for a socket that nobody serves. Logs when it cannot.
void relisten_single_instance();

} // namespace vakri
