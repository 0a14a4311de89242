#include <chrono>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "base/log_format.hpp"

namespace {

// Every line the agent logs goes through the line format; most hold no control byte, and an
// unreadable reply can put a whole document of several kilobytes on one line.
void run_log_line_format(benchmark::State& state, const std::string& message)
{
    vakri::LogRecord record { spdlog::level::info, vakri::LOG_TARGET, std::chrono::system_clock::now() };
    std::string line;
    for (auto _ : state) {
        line.clear();
        vakri::log_line_format(line, message, record);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}

void BM_LogLineShort(benchmark::State& state)
{
    run_log_line_format(state, "printed job 4f1c9a2e-7b3d-4c55-9e61-0a8d2b7f3c14 to 192.168.1.50:9100 (312 bytes)");
}
BENCHMARK(BM_LogLineShort);

// An unreadable reply of about 4 KiB, its records ended by `ending`.
std::string reply_body(std::string_view ending)
{
    std::string body = "unreadable reply: ";
    while (body.size() < 4096)
        (body += "{\"id\":\"4f1c9a2e\",\"ip\":\"192.168.1.50\",\"port\":9100,\"data\":\"G0AbYQEbRQFWYWtyaQ==\"},") += ending;
    return body;
}

void BM_LogLineLongBody(benchmark::State& state)
{
    run_log_line_format(state, reply_body(""));
}
BENCHMARK(BM_LogLineLongBody);

void BM_LogLineLongBodyWithBreaks(benchmark::State& state)
{
    run_log_line_format(state, reply_body("\r\n"));
}
BENCHMARK(BM_LogLineLongBodyWithBreaks);

} // namespace
