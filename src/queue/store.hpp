#pragma once

// The job store: the one SQLite connection of the process, with the settings table, the dead
// letter queue and the error queue. Every operation prepares its statements anew, binds by position,
// runs without a transaction and logs nothing. Callers hold the store's mutex (SharedStore) around
// each operation; the connection itself has no mutex.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sqlite3;

namespace vakri {

inline constexpr std::uint32_t DLQ_MAX_RETRIES = 5;
inline constexpr std::uint32_t ERROR_MAX_CYCLES = 3;
inline constexpr std::uint64_t QUEUE_BATCH_LIMIT = 10;

struct DeadLetterJob {
    std::int64_t id = 0;
    std::uint64_t job_id = 0;
    std::string base64;
    std::uint32_t copies = 1;
    std::string dest_type;
    std::optional<std::string> dest_host;
    std::optional<std::uint16_t> dest_port;
    std::optional<std::string> dest_queue;
    std::uint32_t retry_count = 0;
    std::string last_error;
    std::string created_at;
    std::optional<std::string> last_retry_at;
};

struct ErrorQueueJob {
    std::int64_t id = 0;
    std::uint64_t job_id = 0;
    std::string base64;
    std::uint32_t copies = 1;
    std::string dest_type;
    std::optional<std::string> dest_host;
    std::optional<std::uint16_t> dest_port;
    std::optional<std::string> dest_queue;
    std::uint32_t cycle_count = 0;
    std::uint32_t total_retries = 0;
    std::string last_error;
    std::string created_at;
    std::optional<std::string> last_moved_at;
};

// What `move_dlq_to_error` found in the error queue for the job.
struct DlqMoveOutcome {
    // True when a new error row was inserted; false when the job already had one.
    bool inserted = false;
    // The highest `cycle_count` among the job's existing error rows, when it had any.
    std::optional<std::uint32_t> existing_cycle_count;
};

class Store {
public:
    // Makes the file owner-only (creating it empty when missing), opens it, runs the schema batch
    // and the de-duplication batch.
    [[nodiscard]] static Result<Store> open_at(const std::string& path);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Settings.
    [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key);
    [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value);

    // Queue fetches and counts.
    [[nodiscard]] Result<std::vector<DeadLetterJob>> get_dlq_jobs(std::uint32_t max_retries, std::uint64_t limit);
    [[nodiscard]] Result<std::int64_t> get_dlq_count();
    [[nodiscard]] Result<std::vector<ErrorQueueJob>> get_error_jobs(std::uint32_t max_cycles, std::uint64_t limit);
    [[nodiscard]] Result<std::int64_t> get_error_count();

    // Moves between the tables (three statements each, no transaction).
    [[nodiscard]] Result<DlqMoveOutcome> move_dlq_to_error(const DeadLetterJob& job);
    // False, with nothing changed, when the error row is gone or its cycle_count is no longer the
    // one fetched.
    [[nodiscard]] Result<bool> move_error_to_dlq(const ErrorQueueJob& job);

    // Single statements run by the workers.
    [[nodiscard]] Result<void> add_to_dlq(std::uint64_t job_id, std::string_view base64, std::uint32_t copies,
        std::string_view host, std::uint16_t port, std::string_view error);
    // As add_to_dlq, unless the job already has a dead-letter row: true when a row was inserted.
    [[nodiscard]] Result<bool> add_to_dlq_unless_present(std::uint64_t job_id, std::string_view base64,
        std::uint32_t copies, std::string_view host, std::uint16_t port, std::string_view error);
    [[nodiscard]] Result<void> delete_dlq_job(std::int64_t id);
    [[nodiscard]] Result<void> record_dlq_failure(std::int64_t id, std::string_view error);
    [[nodiscard]] Result<std::uint64_t> cleanup_dlq(std::uint32_t max_retries, std::uint32_t days);
    [[nodiscard]] Result<void> delete_error_job(std::int64_t id);
    // Removes every error row of a job; run after a successful retry so a printed job never returns.
    [[nodiscard]] Result<void> delete_error_jobs_of(std::uint64_t job_id);
    [[nodiscard]] Result<std::uint64_t> cleanup_error_queue(std::uint32_t max_cycles, std::uint32_t days);

private:
    explicit Store(sqlite3* db) : m_db(db) { }
    sqlite3* m_db = nullptr;
};

// The Store behind the process's one mutex: the only lock held around work.
struct SharedStore {
    explicit SharedStore(Store opened) : store(std::move(opened)) { }
    std::mutex mutex;
    Store store;
};

} // namespace vakri
