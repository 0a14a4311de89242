#pragma once

// The launching side of the hand-over: a second launch connects to the running instance's socket,
// sends its arguments and working directory as one JSON object, ends its half of the connection
// and waits for one byte of answer. Only a socket of this user is connected to, and only a peer
// of this user is handed anything.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vakri {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

using SecondLaunchCallback = std::function<void(SecondLaunch)>;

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

} // namespace vakri
