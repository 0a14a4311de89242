#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "base/log_format.hpp"

#include "printing/base64.hpp"
#include "printing/escpos.hpp"
#include "printing/printer_output.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_printer.hpp"

namespace vakri {
namespace {

// A receipt-like document of 768 KiB (1 MiB of base64): mostly ASCII, with Turkish letters,
// a euro sign and line breaks, as real jobs have.
std::string document_base64()
{
    static const std::string encoded = [] {
        std::string text;
        const std::string line = "Çiğ köfte x2          45,00 €  İŞLEM 0042 ödendi\n";
        while (text.size() < 768 * 1024)
            text += line;
        text.resize(768 * 1024);
        static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i + 3 <= text.size(); i += 3) {
            unsigned group = static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8
                | static_cast<unsigned char>(text[i + 2]);
            out += { digits[group >> 18], digits[group >> 12 & 63], digits[group >> 6 & 63], digits[group & 63] };
        }
        return out;
    }();
    return encoded;
}

void BM_Base64DecodeOnly(benchmark::State& state)
{
    auto text = document_base64();
    for (auto _ : state) {
        auto decoded = decode_base64(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeOnly);

// Decode, lossy UTF-8, transliteration and framing: what print_raw_escpos does before sending.
void BM_BuildEscposStream(benchmark::State& state)
{
    auto text = document_base64();
    for (auto _ : state) {
        auto stream = build_escpos_stream(text);
        benchmark::DoNotOptimize(stream);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildEscposStream);

// One copy of a short receipt to a printer on loopback, with the 100 ms pause taken out.
void BM_SendOneCopyOverLoopback(benchmark::State& state)
{
    // The log lines are built but not written, so the terminal does not set the pace.
    set_log_sinks({ std::make_shared<spdlog::sinks::null_sink_mt>() });
    test::FakePrinter printer;
    test::FakeClock clock;
    AliasDest dest = Raw9100 { test::FakePrinter::HOST, printer.port() };
    auto stream = build_escpos_stream("w4dpxJ8ga8O2ZnRlIMSwxZ4KVG90YWwgICA0NSwwMCDigqwK").value();
    std::size_t sent = 0;
    for (auto _ : state) {
        auto result = send_bytes(dest, stream, 1, clock);
        if (!result.has_value()) {
            state.SkipWithError(result.error().chain().c_str());
            break;
        }
        ++sent;
    }
    if (!printer.wait_for_finished(sent))
        state.SkipWithError("the fake printer did not see every copy");
}
BENCHMARK(BM_SendOneCopyOverLoopback)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vakri
