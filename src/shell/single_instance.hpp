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
#include <memory>
#include <optional>
#include <string>

#include "shell/hand_over.hpp"
#include "shell/instance_listener.hpp"
#include "shell/instance_places.hpp"

namespace vakri {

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
