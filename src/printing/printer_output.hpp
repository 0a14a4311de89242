#pragma once

// Printer output: a job's base64 document becomes one ESC/POS byte stream that goes to a network
// printer over raw TCP or to a system print queue through `lp`. Everything here blocks the calling
// thread (resolution, connect, write, pauses, the child process).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "types/job.hpp"

namespace vakri {

// How long `lp` may run before it is ended, and how long it gets to end after SIGTERM before
// SIGKILL. A spooler that hangs must not hold the worker that called it for good.
inline constexpr std::chrono::milliseconds LP_TIME_LIMIT { 60000 };
inline constexpr std::chrono::milliseconds LP_TERM_GRACE { 5000 };

// The waits of printer output. Production uses the defaults; tests shorten them. The write
// time-out bounds each write and also the wait for the printer's acknowledgement of the last
// bytes: an attempt fails once that many milliseconds pass without progress.
struct PrintTimings {
    std::chrono::milliseconds connect_timeout { 5000 };
    std::chrono::milliseconds write_timeout { 10000 };
    std::chrono::milliseconds pause_after_write { 100 };
    std::chrono::milliseconds pause_between_attempts { 1000 };
    std::chrono::milliseconds lp_time_limit = LP_TIME_LIMIT;
    std::chrono::milliseconds lp_term_grace = LP_TERM_GRACE;
};

// Decodes, transliterates and frames `base64`, then delivers it `copies` times (0 means once).
// The error's outermost message is what the queue tables store as `last_error`.
[[nodiscard]] Result<void> print_raw_escpos(const AliasDest& dest, std::string_view base64, std::uint32_t copies,
    Clock& clock = real_clock(), const PrintTimings& timings = {});

// Delivers one prepared byte stream `copies` times.
[[nodiscard]] Result<void> send_bytes(const AliasDest& dest, std::string_view bytes, std::uint32_t copies,
    Clock& clock = real_clock(), const PrintTimings& timings = {});

} // namespace vakri
