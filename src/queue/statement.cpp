/*
 * Wraps one compiled SQLite statement so that it is finalised on every way out and SQLite's result
 * codes become Result values. The order of use is prepare, bind each parameter, step, then read
 * columns while the statement still stands on its row; the next step makes that row's values
 * unavailable. Binds and steps report failures through the connection's message, while the column
 * reads build their own text with index and column name. Batches take a separate path, which walks
 * through the text and gives each compiled piece to a Statement for its single step.
 */
#include "queue/statement.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <sqlite3.h>

namespace vakri::sql {

namespace {

// Gives the words that follow "found" in a conversion error, such as "expected an integer, found
// text". The default branch serves SQLITE_NULL.
const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "an integer";
    case SQLITE_FLOAT:
        return "a real number";
    case SQLITE_TEXT:
        return "text";
    case SQLITE_BLOB:
        return "a blob";
    default:
        return "NULL";
    }
}

} // namespace

// The connection keeps just the outcome of its latest call, so this must run before anything else
// uses the connection.
Error last_error(sqlite3* db)
{
    return Error::from(sqlite3_errmsg(db));
}

// Compiles the first statement of the text. The tail pointer is not requested, so further
// statements would be ignored; execute_batch handles those.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a NUL.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr);
    if (rc != SQLITE_OK) {
        // After a failed prepare the handle is null and finalising it does nothing, so the message
        // read next is still the one from the prepare.
        sqlite3_finalize(statement);
        return last_error(db);
    }
    // SQLite reports success with a null handle for text holding just whitespace or comments.
    // Refusing it here keeps later binds and steps from meeting a null statement.
    if (statement == nullptr)
        return Error::from("empty SQL statement");
    return Statement(db, statement);
}

// The source is left with null handles, so its destructor finalises nothing and the statement has
// one owner.
Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Without this test a self-assignment would finalise the handle and then keep it.
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_db = std::exchange(other.m_db, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

Result<void> Statement::bind_text(int parameter, std::string_view text)
{
    // SQLite binds a null pointer as NULL, and an empty view may have one: an empty text is "".
    const char* bytes = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view may end
    // before the statement is stepped.
    if (sqlite3_bind_text64(m_statement, parameter, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return last_error(m_db);
    return {};
}

Result<void> Statement::bind_optional_text(int parameter, const std::optional<std::string>& text)
{
    if (!text)
        return bind_null(parameter);
    return bind_text(parameter, *text);
}

Result<void> Statement::bind_integer(int parameter, std::int64_t value)
{
    if (sqlite3_bind_int64(m_statement, parameter, value) != SQLITE_OK)
        return last_error(m_db);
    return {};
}

Result<void> Statement::bind_unsigned(int parameter, std::uint64_t value)
{
    // The largest value accepted is 9223372036854775807. One more would turn negative in the cast
    // below and be stored as a different number.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Error::formatted("conversion error at parameter {}: {} does not fit an SQLite integer", parameter, value);
    return bind_integer(parameter, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind_optional_integer(int parameter, std::optional<std::int64_t> value)
{
    if (!value)
        return bind_null(parameter);
    return bind_integer(parameter, *value);
}

Result<void> Statement::bind_null(int parameter)
{
    if (sqlite3_bind_null(m_statement, parameter) != SQLITE_OK)
        return last_error(m_db);
    return {};
}

Result<bool> Statement::step()
{
    switch (sqlite3_step(m_statement)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        return last_error(m_db);
    }
}

// Executes with a single step, which is enough for an INSERT, UPDATE or DELETE without a RETURNING
// clause. Whether a row came back is not passed on.
Result<void> Statement::run()
{
    TRY(step());
    return {};
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

// Combines the index with the result column's name, for example "conversion error at column index
// 3 (copies): ...". SQLite may return a null name when memory runs out, hence the "?".
Error Statement::conversion_error(int column, std::string_view what) const
{
    const char* name = sqlite3_column_name(m_statement, column);
    return Error::formatted("conversion error at column index {} ({}): {}", column, name ? name : "?", what);
}

Result<std::int64_t> Statement::read_integer(int column) const
{
    // The type is tested first because sqlite3_column_int64 converts silently: the text "12abc"
    // would read as 12, and NULL as 0.
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_INTEGER)
        return conversion_error(column, fmt::format("expected an integer, found {}", storage_class_name(type)));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

Result<std::uint64_t> Statement::read_unsigned(int column) const
{
    std::int64_t value = TRY(read_integer(column));
    if (value < 0)
        return conversion_error(column, fmt::format("{} does not fit an unsigned 64-bit integer", value));
    return static_cast<std::uint64_t>(value);
}

Result<std::uint32_t> Statement::read_u32(int column) const
{
    std::int64_t value = TRY(read_integer(column));
    // The test is made on the 64-bit value, before narrowing: 4294967295 passes, while 4294967296
    // would otherwise become 0.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return conversion_error(column, fmt::format("{} does not fit an unsigned 32-bit integer", value));
    return static_cast<std::uint32_t>(value);
}

Result<std::optional<std::uint32_t>> Statement::read_optional_u32(int column) const
{
    if (is_null(column))
        return std::optional<std::uint32_t> {};
    return std::optional<std::uint32_t> { TRY(read_u32(column)) };
}

Result<std::optional<std::uint16_t>> Statement::read_optional_low16(int column) const
{
    if (is_null(column))
        return std::optional<std::uint16_t> {};
    std::int64_t value = TRY(read_integer(column));
    // Going through unsigned makes the mask well defined for negative values too: 65537 gives 1,
    // and -1 gives 65535. A column that holds text or a real number still fails in read_integer.
    return std::optional<std::uint16_t> { static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu) };
}

Result<std::string> Statement::read_text(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_TEXT)
        return conversion_error(column, fmt::format("expected text, found {}", storage_class_name(type)));
    // The text is fetched before its size, the order SQLite recommends, so that the size counts
    // the bytes of the UTF-8 form just returned. Both the pointer and the view belong to the
    // statement, which is why the result is a copy.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    std::string_view text(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0);
    // SQLite does not verify the encoding of text it stores, so a row can hold malformed bytes.
    if (!is_valid_utf8(text))
        return conversion_error(column, "text is not valid UTF-8");
    return std::string(text);
}

Result<std::optional<std::string>> Statement::read_optional_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string> {};
    return std::optional<std::string> { TRY(read_text(column)) };
}

Result<void> execute_batch(sqlite3* db, std::string_view sql)
{
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db, next, static_cast<int>(end - next), 0, &raw, &tail) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return last_error(db);
        }
        // The tail points just past the compiled statement, so the next pass starts there.
        next = tail;
        // Whitespace or a comment after the last statement prepares to nothing.
        if (raw == nullptr)
            break;
        Statement statement(db, raw);
        TRY(statement.step());
    }
    return {};
}

// Walks one sequence at a time: the lead byte sets the length and the range of the second byte.
// For E2 82 AC the length is 3, 82 and AC both lie in 80 to BF, and i moves on by 3. Empty input
// is valid.
bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before its missing bytes would be
        // read.
        if (bytes.size() - i < length)
            return false;
        // The narrowed range applies to the second byte alone. ED A0 80 encodes a surrogate and
        // fails because A0 is above 9F.
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto continuation = static_cast<unsigned char>(bytes[i + k]);
            if (continuation < 0x80 || continuation > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace vakri::sql
