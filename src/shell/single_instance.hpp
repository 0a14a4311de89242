#pragma once

// One running instance per user. The first instance listens on a Unix socket under /tmp; a second
// launch connects, hands over its arguments and working directory, and ends. Both sides check
// that the peer runs as the same user, so another account can neither drive the agent nor pass
// for it. No GTK here: the callback runs on the listening thread and posts what it needs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace vakri {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

using SecondLaunchCallback = std::function<void(SecondLaunch)>;

// "/tmp/{}_si.sock" with each "." and "-" of the identifier replaced by "_".
[[nodiscard]] std::string single_instance_socket_path(std::string_view identifier);

// Hands `launch` to the instance listening on `path`. True only when an instance of this user
// took it; false (go on as a normal instance) when none listens, the listener belongs to another
// user, or the hand-over failed.
[[nodiscard]] bool notify_running_instance(const std::string& path, const SecondLaunch& launch);

// The first instance's side: a listening socket and its thread.
class SingleInstanceListener {
public:
    // Binds `path` (replacing a stale socket of this user left by a crashed instance) and starts
    // the listening thread. An error when the path is held by a live instance, by another user or
    // by something that is not a socket; such a path is never removed.
    [[nodiscard]] static Result<std::shared_ptr<SingleInstanceListener>> start(std::string path, SecondLaunchCallback callback);

    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    // Stops listening, closes the socket and removes its path; waits for a callback in progress,
    // and none runs after it. Idempotent; callable from any thread but the callback's.
    void release();

    struct Shared;

private:
    explicit SingleInstanceListener(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { }
    std::shared_ptr<Shared> m_shared;
};

// The process's listener, once `run` has made it; a restart calls this before it replaces the
// process, so the new one can take the socket.
void set_process_single_instance(std::shared_ptr<SingleInstanceListener> listener);
void release_single_instance();

} // namespace vakri
