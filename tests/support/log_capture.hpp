#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace vakri::test {

// Collects every formatted log line (without its line feed) while it is alive, in place of the
// normal targets. Thread-safe: workers log from their own threads.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const;
    // Only the message part of each line (what follows the five bracketed fields and one space).
    [[nodiscard]] std::vector<std::string> messages() const;
    [[nodiscard]] bool contains(const std::string& text) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

} // namespace vakri::test
