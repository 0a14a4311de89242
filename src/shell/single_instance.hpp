#pragma once

// One running instance per user. Who is first is decided by a lock file in a directory only the
// user owns, which the kernel releases when the process ends: nothing another account puts under
// /tmp can let a second instance run, and no set-up lets an instance run without the lock. The
// first instance listens on a Unix socket under /tmp (or, when that path is not ours to use, on a
// socket of the same name in the directory that holds the lock, reached through the directory's
// descriptor so that the length of its path never matters); a second launch connects, hands over
// its arguments and working directory, and ends once the first has answered that it took them.
// Only a socket of this user is ever connected to, and both sides check that the peer runs as the
// same user, so another account can neither drive the agent nor pass for it. No GTK here: the
// callback runs on the listening thread and posts what it needs.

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

struct InstanceClaim;

// "/tmp/{}_si.sock" with each "." and "-" of the identifier replaced by "_".
[[nodiscard]] std::string single_instance_socket_path(std::string_view identifier);

// How a hand-over ended. Only an instance of this user is ever connected to.
enum class HandOver {
    Accepted, // the running instance read the whole launch and took it
    Refused, // it read the launch and refused it (malformed, or over its size limit)
    Unanswered, // connected, but no answer came before the deadline or the instance closed first
    NotReached, // no socket of this user there, nobody listening, its queue full, or another user's
};

// Hands `launch` to the instance listening on `path` and waits for its answer until `deadline`.
// Never blocks past the deadline: the connect does not wait for a full queue, and a stopped or
// hung instance costs the time to the deadline and no more. A link, a file or another account's
// socket at `path` is never connected to.
[[nodiscard]] HandOver hand_over(const std::string& path, const SecondLaunch& launch,
    std::chrono::steady_clock::time_point deadline);

// hand_over() with ten seconds to go; true only when the running instance accepted the launch.
[[nodiscard]] bool notify_running_instance(const std::string& path, const SecondLaunch& launch);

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
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    ~InstanceGuard();

    // The directory that holds the lock, open; and its path as it was reached, for messages.
    [[nodiscard]] int directory() const { return m_directory; }
    [[nodiscard]] const std::filesystem::path& directory_path() const { return m_directory_path; }

    // Keeps the lock until the process ends or replaces itself.
    void hold_until_exit() &&;

private:
    friend InstanceClaim claim_single_instance(const SingleInstancePlaces&, const SecondLaunch&, std::chrono::milliseconds);
    InstanceGuard(int directory, int lock, std::filesystem::path path)
        : m_directory(directory), m_lock(lock), m_directory_path(std::move(path)) { }
    void close_all();
    int m_directory = -1;
    int m_lock = -1;
    std::filesystem::path m_directory_path;
};

struct InstanceClaim {
    enum class Kind {
        First, // `guard` holds the lock
        HandedOver, // a running instance of this user took the launch
        HandOverFailed, // an instance of this user runs but took nothing: end anyway
        HandOverRefused, // the running instance refused the launch: end
        NoLock, // no place could hold the lock: `error` names each file and why; end
    };
    Kind kind;
    std::optional<InstanceGuard> guard;
    std::string error;
};

// Decides whether this launch is the user's first instance; creates the data directory and the
// directory under /tmp (owner-only) when they are missing. While another instance holds the lock,
// hands `launch` over, trying again (and trying for the lock again, for an instance that is
// starting or ending) until `patience` has passed; the whole of it, hand-overs included, ends then.
// A launch that takes the lock still hands over to a live instance of this user at the fixed
// socket path: one started with other places (another data directory, a runtime directory set
// only for it) holds its lock where this launch does not look.
[[nodiscard]] InstanceClaim claim_single_instance(const SingleInstancePlaces& places, const SecondLaunch& launch,
    std::chrono::milliseconds patience);

// The first instance's side: a listening socket and its thread.
class SingleInstanceListener {
public:
    // Binds `path` (replacing a stale socket of this user left by a crashed instance) and starts
    // the listening thread. An error when the path is held by a live instance, by another user or
    // by something that is not a socket; such a path is never removed. The thread serves one peer
    // at a time, for two seconds at most, and answers each hand-over that it has read whole.
    [[nodiscard]] static Result<std::shared_ptr<SingleInstanceListener>> start(std::string path, SecondLaunchCallback callback);

    // The first instance's hand-over socket: the fixed path when it is free or a stale socket of
    // this user, else the socket of the same name in the directory of `guard`, which the listener
    // keeps open for as long as it or a listener made again from it lives.
    [[nodiscard]] static Result<std::shared_ptr<SingleInstanceListener>> start(const SingleInstancePlaces& places,
        const InstanceGuard& guard, SecondLaunchCallback callback);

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

// What a launch that holds its lock does about its hand-over socket.
struct InstanceListening {
    // First: this launch is the agent and listens on `listener`, or cannot (`error`, and it runs
    // on without a hand-over); otherwise, as for a claim, the launch was handed to another agent.
    InstanceClaim::Kind kind;
    std::shared_ptr<SingleInstanceListener> listener;
    std::string error;
};

// Listens at the fixed path, else beside the lock. A live instance of this user that took the
// fixed path after this launch's claim holds its lock elsewhere (another data directory, a runtime
// directory set only for it): the launch is handed to it instead, within `patience`.
[[nodiscard]] InstanceListening listen_as_first(const SingleInstancePlaces& places, const InstanceGuard& guard,
    const SecondLaunch& launch, SecondLaunchCallback callback, std::chrono::milliseconds patience);

// The process's listener, once `run` has made it; a restart calls this before it replaces the
// process, so the new one can take the socket.
void set_process_single_instance(std::shared_ptr<SingleInstanceListener> listener);
void release_single_instance();
// A restart whose exec failed calls this: the released socket is listened on again, so that later
// launches hand over instead of waiting for a socket that nobody serves. Logs when it cannot.
void relisten_single_instance();

} // namespace vakri
