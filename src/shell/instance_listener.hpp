#pragma once

// The first instance's side of the hand-over: a listening socket and its thread, which reads one
// launch at a time, answers it and hands it to the callback. No GTK here: the callback runs on the
// listening thread and posts what it needs.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/hand_over.hpp"
#include "shell/instance_places.hpp"

namespace vakri {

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

} // namespace vakri
