// The job list reader beside two general JSON parsers on the same poll reply: 10,000 jobs, each
// carrying a 1 KiB base64 document, as a busy print service might send after an outage.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifdef VAKRI_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "types/job.hpp"

namespace {

constexpr std::size_t JOB_COUNT = 10000;
// A multiple of four, so the text needs no '=' padding; it decodes to 768 bytes.
constexpr std::size_t DOCUMENT_BASE64_LENGTH = 1024;

// Advances the caller's generator, so successive jobs carry different documents.
std::string base64_document(std::mt19937_64& random)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(DOCUMENT_BASE64_LENGTH, 'A');
    // The remainder stays within 0 to 63, so the array's terminating NUL at index 64 is never
    // picked.
    for (char& c : text)
        c = ALPHABET[random() % 64];
    return text;
}

// Built on the first call and then shared by reference; each benchmark calls it before its loop,
// which keeps the building out of the measured time.
const std::string& poll_reply()
{
    static const std::string body = [] {
        // A fixed seed gives the same bytes in every run, so timings can be compared.
        std::mt19937_64 random(20240601);
        std::string text = "[";
        for (std::size_t index = 0; index < JOB_COUNT; ++index) {
            if (index != 0)
                text += ",\n";
            text += fmt::format(R"({{"id":{},"alias":"kitchen-{}","ip":"192.168.1.{}","port":9100,)"
                                R"("contentType":"application/vnd.escpos","base64":"{}","copies":{}}})",
                1000000 + index, index % 7, index % 250 + 1, base64_document(random), index % 3);
        }
        text += "]";
        return text;
    }();
    return body;
}

void parse_jobs_reader(benchmark::State& state)
{
    const std::string& body = poll_reply();
    for (auto _ : state) {
        auto jobs = vakri::parse_jobs(body);
        // The size check keeps a reader that drops jobs from passing as a fast one.
        if (!jobs.has_value() || jobs->size() != JOB_COUNT) {
            state.SkipWithError("the reply did not read");
            break;
        }
        benchmark::DoNotOptimize(jobs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(parse_jobs_reader)->Name("parse_jobs")->Unit(benchmark::kMillisecond);

void nlohmann_document(benchmark::State& state)
{
    const std::string& body = poll_reply();
    for (auto _ : state) {
        // Declared inside the loop, so freeing the whole tree is timed along with the parse.
        auto document = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(nlohmann_document)->Name("nlohmann_json_parse")->Unit(benchmark::kMillisecond);

#ifdef VAKRI_HAVE_SIMDJSON
void simdjson_document(benchmark::State& state)
{
    const std::string& body = poll_reply();
    // simdjson may read past the end of its input, so the body is copied once, untimed, into a
    // buffer with spare room.
    simdjson::padded_string padded(body);
    // Kept across iterations so its buffers are reused; `document` points into them and holds only
    // until the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element document;
        if (parser.parse(padded).get(document) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson did not read the reply");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(simdjson_document)->Name("simdjson_dom_parse")->Unit(benchmark::kMillisecond);
#endif

} // namespace
