// The cloud worker's own cost per job: one poll reply of 1,000 jobs, each printed to a loopback
// printer with the pauses at zero and acknowledged to the loopback service over the kept
// connection. Log lines go to a file, as in production.

#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>

#include "base/log_format.hpp"
#include "support/fake_printer.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_fixture.hpp"
#include "workers/cloud_worker.hpp"
#include "workers/worker_control.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t JOBS_PER_POLL = 1000;

void BM_CloudWorkerPollOf1000Jobs(benchmark::State& state)
{
    vakri::test::TempDir logs;
    vakri::set_log_sinks({ std::make_shared<spdlog::sinks::basic_file_sink_mt>((logs / "bench.log").string()) });
    vakri::test::StoreFile store;
    vakri::test::FakeService service;
    vakri::test::FakePrinter printer;

    nlohmann::json jobs = nlohmann::json::array();
    for (std::size_t id = JOBS_PER_POLL; id >= 1; --id)
        jobs.push_back({ { "id", id }, { "alias", "front" }, { "ip", "127.0.0.1" }, { "port", printer.port() },
            { "contentType", "text/plain" }, { "base64", "U2lwYXJpxZ8gIzEyMzQKMSB4IMOHYXkgICAgIDEwLDAwCg==" } });
    // Content types the fake server does not compress: its own encoding work is not the agent's.
    service.set_default("GET", vakri::POLL_PATH, vakri::test::reply(200, jobs.dump(), "application/vnd.vakri.jobs"));
    service.set_default("POST", vakri::ACK_PATH, vakri::test::reply(200, "ok", "application/vnd.vakri.ack"));

    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard lock(store.shared->mutex);
            (void)store.shared->store.set_setting("last_ack_job_id", "0");
        }
        vakri::test::HookClock clock;
        auto slot = std::make_shared<vakri::StopSlot>();
        auto running = std::make_shared<std::atomic<bool>>(false);
        auto stop = *vakri::claim_worker_start(*slot, *running);
        clock.set_hook([stop](std::chrono::milliseconds duration) {
            if (duration >= 1s)
                stop->store(true);
        });
        vakri::WorkerEnv env;
        env.service_url = service.base_url();
        env.ca_file = vakri::test::FakeService::ca_file();
        env.clock = &clock;
        env.print_timings = vakri::PrintTimings { 1000ms, 1000ms, 0ms, 0ms };
        state.ResumeTiming();

        vakri::run_cloud_worker(vakri::CloudWorkerHandles { nullptr, "bench-token", stop, slot, store.shared, running }, env);
    }
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(JOBS_PER_POLL),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * JOBS_PER_POLL));
    vakri::set_log_sinks({});
}

BENCHMARK(BM_CloudWorkerPollOf1000Jobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
