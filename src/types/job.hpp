#pragma once

// One print job as the cloud print service sends it, and where its bytes go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug_quoted.hpp"
#include "base/result.hpp"

namespace vakri {

struct Job {
    std::uint64_t id = 0;
    std::string alias;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::string contentType;
    std::string base64;
    std::optional<std::uint32_t> copies;
};

// Reads a poll reply: a JSON array of jobs, in reply order. The first fault fails the whole reply
// with "<message> at line L column C"; no partial list is ever returned.
[[nodiscard]] Result<std::vector<Job>> parse_jobs(std::string_view body);

struct Raw9100 {
    std::string host;
    std::uint16_t port = 9100;
};

struct Queue {
    std::string name;
};

using AliasDest = std::variant<Raw9100, Queue>;

// `Raw9100 { host: "printer-1", port: 9100 }` or `Queue { name: "front" }`, for log lines.
[[nodiscard]] std::string debug_form(const AliasDest& dest);

} // namespace vakri
