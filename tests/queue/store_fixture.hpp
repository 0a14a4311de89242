#pragma once

// A temporary directory with an opened Store on "agent.db" in it, and a second, plain SQLite
// connection on the same file for planting rows the Store would never write and for reading back
// exactly what is stored.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "queue/store.hpp"
#include "support/temp_dir.hpp"

namespace vakri::test {

// Each cell as SQLite's text form; NULL reads as "NULL".
using Rows = std::vector<std::vector<std::string>>;

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("raw open: ") + sqlite3_errmsg(m_db));
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close_v2(m_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error("raw exec: " + text + " in " + sql);
        }
    }

    Rows query(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(m_db) + " in " + sql);
        Rows rows;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("raw step: ") + sqlite3_errmsg(m_db) + " in " + sql);
        return rows;
    }

    std::string scalar(const std::string& sql)
    {
        Rows rows = query(sql);
        if (rows.size() != 1 || rows[0].size() != 1)
            throw std::runtime_error("raw scalar: not exactly one value from " + sql);
        return rows[0][0];
    }

    std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(m_db); }

private:
    sqlite3* m_db = nullptr;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open()
    {
        auto opened = Store::open_at(m_db_path.string());
        ASSERT_TRUE(opened.has_value()) << opened.error().chain();
        m_store.emplace(std::move(opened).value());
    }

    // Closes and opens the file again, as the next start of the agent would.
    void reopen()
    {
        m_store.reset();
        open();
    }

    Store& store() { return *m_store; }
    RawDb& raw()
    {
        if (!m_raw)
            m_raw.emplace(m_db_path);
        return *m_raw;
    }
    const std::filesystem::path& db_path() const { return m_db_path; }

    TempDir m_dir;
    std::filesystem::path m_db_path = m_dir / "agent.db";
    std::optional<Store> m_store;
    std::optional<RawDb> m_raw;
};

} // namespace vakri::test
