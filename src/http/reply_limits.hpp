#pragma once

// How large a reply of the cloud print service may be. The workers read each reply whole into
// memory and write parts of it into the log; without a bound a broken service, a captive portal or
// a proxy's error page decides how much memory and disk the agent uses at every poll. The update's
// own bounds are in update/update_limits.hpp.

#include <chrono>
#include <cstdint>

namespace vakri {

// The most bytes of one reply body, counted after content decoding.
inline constexpr std::uint64_t MAX_SERVICE_REPLY_BYTES = std::uint64_t { 64 } << 20;

// A reply whose body is not wanted (the acknowledgement's) still has it read and dropped when it
// is at most this large and has come whole within SKIPPED_BODY_WAIT after the headers: the
// connection then stays open for the next request. A larger or slower body ends the request at
// that point and the connection with it.
inline constexpr std::uint64_t MAX_SKIPPED_BODY_BYTES = std::uint64_t { 64 } << 10;
inline constexpr std::chrono::milliseconds SKIPPED_BODY_WAIT { 200 };

} // namespace vakri
