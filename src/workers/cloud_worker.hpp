#pragma once

// The cloud worker: polls the cloud print service for jobs, prints each new one, puts a failed
// print into the dead letter queue and acknowledges the job; lengthens its wait while the service
// fails; forgets the pairing and ends on a 401 reply. Runs on a worker thread of its own for its
// whole life and blocks it (requests, printing, waits).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workers/app_handle.hpp"
#include "workers/app_state.hpp"

namespace vakri {

inline constexpr const char* CLOUD_USER_AGENT = "VakriCloudPrint/1.0";
inline constexpr const char* CLOUD_ACCEPT_ENCODING = "gzip, br, deflate";
inline constexpr const char* POLL_PATH = "/device/printer/jobs.php";
inline constexpr const char* ACK_PATH = "/device/printer/ack.php";
inline constexpr std::uint64_t POLL_WAIT_FIRST_S = 2;
inline constexpr std::uint64_t POLL_WAIT_AFTER_JOBS_S = 5;
inline constexpr std::uint64_t POLL_WAIT_MAX_S = 60;

// What `start_cloud_now` hands to the worker it spawns.
struct CloudWorkerHandles {
    std::shared_ptr<AppHandle> app;
    // Read once by the start; absent when the row was missing or unreadable. Sent only in the
    // Authorization header, never logged.
    std::optional<std::string> device_token;
    StopRequest stop;
    // The slot holding `stop`, so the 401 path clears `running` only while this loop is the newest.
    std::shared_ptr<StopSlot> slot;
    std::shared_ptr<SharedStore> store;
    RunningFlag running;
};

// The worker's body; returns when its stop request is found set before a poll, after a 401
// reply, or when its HTTP client cannot be built.
void run_cloud_worker(CloudWorkerHandles handles, WorkerEnv env);

// "last_ack_job_id" as a number: an optional "+" and decimal digits that fit in 64 bits; anything
// else reads as 0.
[[nodiscard]] std::uint64_t read_last_ack(std::string_view text);

// The text with each invalid UTF-8 sequence replaced by U+FFFD, for log lines.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The most bytes of a reply body that one log line shows.
inline constexpr std::size_t LOGGED_BODY_BYTES = 4096;

// A reply body as a log line shows it: as `utf8_lossy` when it has at most LOGGED_BODY_BYTES
// bytes, otherwise its first LOGGED_BODY_BYTES bytes, an ellipsis and its whole length
// ("… (1048576 bytes)"), so an error page repeated at every poll cannot fill the disk.
[[nodiscard]] std::string body_for_log(std::string_view body);

} // namespace vakri
