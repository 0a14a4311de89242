#pragma once

// A prepared SQLite statement that finalises itself, with binds by position and column reads that
// check what they convert. Private to the store: it keeps <sqlite3.h> out of every header.
// A statement is used by the thread that holds the store's mutex, and only for one operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vakri::sql {

// SQLite's message for the last failed call on the connection.
[[nodiscard]] Error last_error(sqlite3* db);

// Runs a text of several statements in turn: each is prepared, stepped once (a result row is
// ignored) and finalised. The first failure ends the batch; the statements before it stay done.
[[nodiscard]] Result<void> execute_batch(sqlite3* db, std::string_view sql);

class Statement {
public:
    [[nodiscard]] static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as "?1" in the SQL.
    [[nodiscard]] Result<void> bind_text(int parameter, std::string_view text);
    [[nodiscard]] Result<void> bind_optional_text(int parameter, const std::optional<std::string>& text);
    [[nodiscard]] Result<void> bind_integer(int parameter, std::int64_t value);
    // Fails with a conversion error when the value is above the largest SQLite integer.
    [[nodiscard]] Result<void> bind_unsigned(int parameter, std::uint64_t value);
    [[nodiscard]] Result<void> bind_optional_integer(int parameter, std::optional<std::int64_t> value);
    [[nodiscard]] Result<void> bind_null(int parameter);

    // True when a row is ready to read, false when the statement has finished.
    [[nodiscard]] Result<bool> step();
    // Steps a statement that returns no rows.
    [[nodiscard]] Result<void> run();

    // Columns are numbered from 0. Each read fails with a conversion error naming the column's
    // index when the stored value does not fit; nothing is coerced.
    [[nodiscard]] Result<std::int64_t> read_integer(int column) const;
    [[nodiscard]] Result<std::uint64_t> read_unsigned(int column) const;
    [[nodiscard]] Result<std::uint32_t> read_u32(int column) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> read_optional_u32(int column) const;
    // Keeps the low 16 bits of any integer, without a range test.
    [[nodiscard]] Result<std::optional<std::uint16_t>> read_optional_low16(int column) const;
    [[nodiscard]] Result<std::string> read_text(int column) const;
    [[nodiscard]] Result<std::optional<std::string>> read_optional_text(int column) const;

private:
    friend Result<void> execute_batch(sqlite3* db, std::string_view sql);

    Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) { }

    [[nodiscard]] bool is_null(int column) const;
    [[nodiscard]] Error conversion_error(int column, std::string_view what) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

} // namespace vakri::sql
