#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/file.h>

#include <fmt/format.h>

#include "base/log_format.hpp"
#include "shell/instance_socket.hpp"

namespace vakri {

namespace {

constexpr std::string_view REFUSED_LINE = "the running agent refused the hand-over; this launch ends";
constexpr std::string_view UNANSWERED_LINE = "another instance of the agent is running and took no hand-over; this launch ends";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

std::mutex s_process_mutex;
std::shared_ptr<SingleInstanceListener> s_process_listener;

} // namespace

InstanceClaim claim_single_instance(const SingleInstancePlaces& places, const SecondLaunch& launch,
    std::chrono::milliseconds patience)
{
    auto deadline = SteadyClock::now() + patience;
    auto found = find_lock_place(places);
    if (found.is_error())
        return { InstanceClaim::Kind::NoLock, std::nullopt,
            "single instance: no place can hold the lock, so the agent does not start: " + found.error().chain() };
    auto place = std::move(found).value();
    auto directory = std::make_shared<UniqueFd>(std::move(place.directory));
    // The socket, when the fixed path was not the first instance's to use, is beside its lock.
    SocketPlace beside_lock { directory, places.socket_name(), (place.directory_path / places.socket_name()).string() };
    for (;;) {
        HandOver handed;
        if (place.taken) {
            // The lock is ours, but it is only the first in this launch's places: an instance
            // started with another environment (the runtime directory set, another data
            // directory, a link that has since changed) holds its lock elsewhere. Its socket at
            // the fixed path still tells, and it takes the launch.
            handed = hand_over(places.fixed_socket, launch, deadline);
            if (handed == HandOver::NotReached) {
                beside_lock.directory.reset();
                return { InstanceClaim::Kind::First, InstanceGuard(UniqueFd(directory->release()), std::move(place.lock), place.directory_path), {} };
            }
        } else {
            handed = hand_over_at(beside_lock, launch, deadline);
            if (handed == HandOver::NotReached)
                handed = hand_over(places.fixed_socket, launch, deadline);
        }
        if (handed == HandOver::Accepted)
            return { InstanceClaim::Kind::HandedOver, std::nullopt, {} };
        if (handed == HandOver::Refused)
            return { InstanceClaim::Kind::HandOverRefused, std::nullopt, std::string(REFUSED_LINE) };
        // The instance that holds the lock may not listen yet, may be ending, or may be stopped.
        auto now = SteadyClock::now();
        if (now >= deadline)
            return { InstanceClaim::Kind::HandOverFailed, std::nullopt, std::string(UNANSWERED_LINE) };
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(RETRY_PAUSE, deadline - now));
        if (place.taken)
            continue;
        int locked;
        while ((locked = ::flock(place.lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
        if (locked != 0 && errno != EWOULDBLOCK)
            return { InstanceClaim::Kind::NoLock, std::nullopt, fmt::format("single instance: lock {}: {}", place.lock_path.string(), std::strerror(errno)) };
        place.taken = locked == 0;
    }
}

InstanceListening listen_as_first(const SingleInstancePlaces& places, const InstanceGuard& guard,
    const SecondLaunch& launch, SecondLaunchCallback callback, std::chrono::milliseconds patience)
{
    auto fixed = SingleInstanceListener::start(places.fixed_socket, callback);
    if (fixed.has_value())
        return { InstanceClaim::Kind::First, std::move(fixed).value(), {} };
    // Two launches whose locks lie in different places both pass their claims; the one that
    // listens at the fixed path first is the agent.
    switch (hand_over(places.fixed_socket, launch, SteadyClock::now() + patience)) {
    case HandOver::Accepted:
        return { InstanceClaim::Kind::HandedOver, nullptr, {} };
    case HandOver::Refused:
        return { InstanceClaim::Kind::HandOverRefused, nullptr, std::string(REFUSED_LINE) };
    case HandOver::Unanswered:
        return { InstanceClaim::Kind::HandOverFailed, nullptr, std::string(UNANSWERED_LINE) };
    case HandOver::NotReached:
        break;
    }
    auto beside = SingleInstanceListener::start(places, guard, std::move(callback));
    if (beside.is_error())
        return { InstanceClaim::Kind::First, nullptr, beside.error().chain() };
    return { InstanceClaim::Kind::First, std::move(beside).value(), {} };
}

void set_process_single_instance(std::shared_ptr<SingleInstanceListener> listener)
{
    std::lock_guard lock(s_process_mutex);
    s_process_listener = std::move(listener);
}

void release_single_instance()
{
    std::lock_guard lock(s_process_mutex);
    if (s_process_listener)
        s_process_listener->release();
}

void relisten_single_instance()
{
    std::lock_guard lock(s_process_mutex);
    if (!s_process_listener)
        return;
    auto again = s_process_listener->listen_again();
    if (again.is_error()) {
        main_log().warn("single instance: a second launch cannot hand over: {}", again.error().chain());
        return;
    }
    s_process_listener = std::move(again).value();
}

} // namespace vakri
