/*
 * Swaps the program's log sinks for one that keeps each formatted line in memory, and puts a plain
 * stdout sink in place when the capture ends. Logging threads fill the list while tests read
 * copies of it.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_format.hpp"

namespace vakri::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() 
    {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }

protected:
    // spdlog's base_sink calls this with `mutex_` already held, so locking it here would deadlock;
    // `lines()` and `clear()` are called from outside and take it themselves.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t buffer;
        formatter_->format(msg, buffer);
        std::string line(buffer.data(), buffer.size());
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        m_lines.push_back(std::move(line));
    }
    void flush_() override { }

private:
    std::vector<std::string> m_lines;
};

LogCapture::LogCapture()
    : m_sink(std::make_shared<Sink>())
{
    set_log_sinks({ m_sink });
}

LogCapture::~LogCapture()
{
    // The sinks in use before the capture are not remembered, so they do not come back.
    set_log_sinks({ std::make_shared<spdlog::sinks::stdout_sink_st>() });
}

std::vector<std::string> LogCapture::lines() const
{
    return m_sink->lines();
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> result;
    for (const auto& line : m_sink->lines()) {
        // Cuts at the first "] ": "[a][b] hi" gives "hi". A line without it is kept whole.
        auto end_of_fields = line.find("] ");
        result.push_back(end_of_fields == std::string::npos ? line : line.substr(end_of_fields + 2));
    }
    return result;
}

bool LogCapture::contains(const std::string& text) const
{
    for (const auto& line : m_sink->lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    m_sink->clear();
}

} // namespace vakri::test
