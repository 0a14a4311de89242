// The reader of a poll reply. It walks the body once and writes straight into the jobs; values under
// keys it does not know are checked for well-formedness and dropped. A job list is mostly long
// base64 strings, so string scanning takes eight bytes at a time until something needs a closer look.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/job.hpp"

namespace vakri {

namespace {

static_assert(std::endian::native == std::endian::little, "the string scanner reads words little-endian");

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Sets the high bit of every byte of `word` that a plain run of string text cannot hold: a quote,
// a backslash, a control character, or any byte of a multi-byte UTF-8 sequence (those need
// validating). A byte minus one (or minus 0x20) has its high bit set only when the byte is zero (or
// below 0x20) or has the high bit itself, and the last case is caught by `| word` anyway. Only the
// lowest set byte is exact; a borrow out of it may set bytes above it.
inline std::uint64_t stop_bytes(std::uint64_t word)
{
    std::uint64_t quote = word ^ (EVERY_BYTE * '"');
    std::uint64_t backslash = word ^ (EVERY_BYTE * '\\');
    return ((quote - EVERY_BYTE) | (backslash - EVERY_BYTE) | (word - EVERY_BYTE * 0x20) | word) & HIGH_BITS;
}

inline std::uint64_t load_word(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

inline bool is_stop_byte(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80;
}

// The first byte in [at, end) that ends a plain run of string text, or `end`.
inline const char* find_stop_byte(const char* at, const char* end)
{
    while (end - at >= 32) {
        std::uint64_t first = stop_bytes(load_word(at));
        std::uint64_t second = stop_bytes(load_word(at + 8));
        std::uint64_t third = stop_bytes(load_word(at + 16));
        std::uint64_t fourth = stop_bytes(load_word(at + 24));
        if ((first | second | third | fourth) != 0) {
            if (first != 0)
                return at + std::countr_zero(first) / 8;
            if (second != 0)
                return at + 8 + std::countr_zero(second) / 8;
            if (third != 0)
                return at + 16 + std::countr_zero(third) / 8;
            return at + 24 + std::countr_zero(fourth) / 8;
        }
        at += 32;
    }
    while (end - at >= 8) {
        if (std::uint64_t stops = stop_bytes(load_word(at)); stops != 0)
            return at + std::countr_zero(stops) / 8;
        at += 8;
    }
    while (at < end && !is_stop_byte(*at))
        ++at;
    return at;
}

inline bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    }
}

// Field numbers are declaration order, which is also the order of a job given as an array.
enum Field : unsigned { ID, ALIAS, IP, PORT, CONTENT_TYPE, BASE64, COPIES, FIELD_COUNT };

constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES {
    "id", "alias", "ip", "port", "contentType", "base64", "copies"
};

constexpr std::array<Field, 4> REQUIRED_FIELDS { ID, ALIAS, CONTENT_TYPE, BASE64 };

int field_of(std::string_view key)
{
    for (unsigned field = 0; field < FIELD_COUNT; ++field) {
        if (FIELD_NAMES[field] == key)
            return static_cast<int>(field);
    }
    return -1;
}

struct NumberText {
    std::string_view text;
    bool negative = false;
    bool integral = true;
};

// Digits of a non-negative integer, or nothing when it does not fit 64 bits (the reader then takes
// it as a floating-point number, as any JSON reader with 64-bit integers would).
std::optional<std::uint64_t> unsigned_value(std::string_view digits)
{
    std::uint64_t value = 0;
    for (char digit : digits) {
        auto next = static_cast<std::uint64_t>(digit - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10)
            return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

std::string describe_number(const NumberText& number)
{
    if (number.integral && (number.negative || unsigned_value(number.text)))
        return fmt::format("integer `{}`", number.text);
    return fmt::format("floating point `{}`", number.text);
}

class JobListReader {
public:
    explicit JobListReader(std::string_view body)
        : m_begin(body.data())
        , m_cursor(body.data())
        , m_end(body.data() + body.size())
    {
    }

    Result<std::vector<Job>> read()
    {
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing a value");
        if (*m_cursor != '[')
            return invalid_type("a sequence");
        ++m_cursor;
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing a list");

        std::vector<Job> jobs;
        if (*m_cursor != ']') {
            for (;;) {
                if (*m_cursor == '{') {
                    TRY(read_job_object(jobs.emplace_back()));
                } else if (*m_cursor == '[') {
                    TRY(read_job_array(jobs.emplace_back()));
                } else {
                    return invalid_type("struct Job");
                }
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing a list");
                if (*m_cursor == ']')
                    break;
                if (*m_cursor != ',')
                    return fault("expected `,` or `]`");
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing a list");
                if (*m_cursor == ']')
                    return fault("trailing comma");
            }
        }
        ++m_cursor;
        skip_whitespace();
        if (!at_end())
            return fault("trailing characters");
        return jobs;
    }

private:
    bool at_end() const { return m_cursor == m_end; }

    void skip_whitespace()
    {
        while (m_cursor != m_end && is_whitespace(*m_cursor))
            ++m_cursor;
    }

    // Where a fault is placed: a syntax fault at the first byte that cannot continue the text, or
    // just past the last byte when the body ends early; a value of the wrong kind or range at its
    // first byte; a repeated field at its key; a missing field or a short job array at the bracket
    // that closes the job; a bad escape at its backslash; bad UTF-8 at the first byte of the
    // sequence. Lines and columns count from 1, and a column counts bytes, so it does not depend on
    // how a viewer would draw the line.
    Error fault_at(const char* where, std::string_view message) const
    {
        std::size_t line = 1;
        const char* line_start = m_begin;
        for (const char* at = m_begin; at != where; ++at) {
            if (*at == '\n') {
                ++line;
                line_start = at + 1;
            }
        }
        return Error::formatted("{} at line {} column {}", message, line, where - line_start + 1);
    }

    Error fault(std::string_view message) const { return fault_at(m_cursor, message); }

    // The error for a value of the wrong kind at the cursor. Scalars are read to name them (a
    // malformed one reports its own fault instead); containers are named from their first byte.
    Error invalid_type(std::string_view expected)
    {
        const char* start = m_cursor;
        Result<std::string> found = describe_value();
        if (found.is_error())
            return std::move(found).error();
        return fault_at(start, fmt::format("invalid type: {}, expected {}", *found, expected));
    }

    Result<std::string> describe_value()
    {
        switch (*m_cursor) {
        case '{':
            return std::string("map");
        case '[':
            return std::string("sequence");
        case '"': {
            std::string text;
            TRY(read_string(&text));
            return "string " + debug_quoted(text);
        }
        case 't':
            TRY(read_literal("true"));
            return std::string("boolean `true`");
        case 'f':
            TRY(read_literal("false"));
            return std::string("boolean `false`");
        case 'n':
            TRY(read_literal("null"));
            return std::string("null");
        default:
            if (*m_cursor == '-' || is_digit(*m_cursor))
                return describe_number(TRY(read_number()));
            return fault("expected value");
        }
    }

    Result<void> read_job_object(Job& job)
    {
        ++m_cursor;
        unsigned seen = 0;
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing an object");
        while (*m_cursor != '}') {
            if (*m_cursor != '"')
                return fault("key must be a string");
            const char* key_start = m_cursor;
            TRY(read_string(&m_key));
            int field = field_of(m_key);
            if (field >= 0) {
                // Checked before the value, so a repeated field fails even where its value would.
                unsigned bit = 1u << field;
                if ((seen & bit) != 0)
                    return fault_at(key_start, fmt::format("duplicate field `{}`", FIELD_NAMES[field]));
                seen |= bit;
            }
            TRY(read_colon());
            if (field >= 0)
                TRY(read_field(static_cast<Field>(field), job));
            else
                TRY(skip_value());
            skip_whitespace();
            if (at_end())
                return fault_at(m_end, "EOF while parsing an object");
            if (*m_cursor == ',') {
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing an object");
                if (*m_cursor == '}')
                    return fault("trailing comma");
            } else if (*m_cursor != '}') {
                return fault("expected `,` or `}`");
            }
        }
        for (Field field : REQUIRED_FIELDS) {
            if ((seen & (1u << field)) == 0)
                return fault(fmt::format("missing field `{}`", FIELD_NAMES[field]));
        }
        ++m_cursor;
        return {};
    }

    Result<void> read_job_array(Job& job)
    {
        ++m_cursor;
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing a list");
        unsigned count = 0;
        while (*m_cursor != ']') {
            TRY(read_field(static_cast<Field>(count), job));
            ++count;
            skip_whitespace();
            if (at_end())
                return fault_at(m_end, "EOF while parsing a list");
            if (*m_cursor == ']')
                break;
            if (count < FIELD_COUNT && *m_cursor != ',')
                return fault("expected `,` or `]`");
            if (*m_cursor == ',') {
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing a list");
                if (*m_cursor == ']')
                    return fault("trailing comma");
            }
            if (count == FIELD_COUNT)
                return fault("trailing characters");
        }
        if (count < FIELD_COUNT)
            return fault(fmt::format("invalid length {}, expected struct Job with 7 elements", count));
        ++m_cursor;
        return {};
    }

    // After a key: the colon, and the cursor left on the first byte of the value.
    Result<void> read_colon()
    {
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing an object");
        if (*m_cursor != ':')
            return fault("expected `:`");
        ++m_cursor;
        skip_whitespace();
        if (at_end())
            return fault_at(m_end, "EOF while parsing an object");
        return {};
    }

    Result<void> read_field(Field field, Job& job)
    {
        switch (field) {
        case ID:
            job.id = TRY(read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
            return {};
        case ALIAS:
            return read_text(job.alias);
        case IP:
            if (*m_cursor == 'n') {
                job.ip.reset();
                return read_literal("null");
            }
            return read_text(job.ip.emplace());
        case PORT:
            if (*m_cursor == 'n') {
                job.port.reset();
                return read_literal("null");
            }
            job.port = static_cast<std::uint16_t>(TRY(read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16")));
            return {};
        case CONTENT_TYPE:
            return read_text(job.contentType);
        case BASE64:
            return read_text(job.base64);
        case COPIES:
            if (*m_cursor == 'n') {
                job.copies.reset();
                return read_literal("null");
            }
            job.copies = static_cast<std::uint32_t>(TRY(read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32")));
            return {};
        case FIELD_COUNT:
            break;
        }
        return fault("expected value");
    }

    Result<void> read_text(std::string& out)
    {
        if (*m_cursor != '"')
            return invalid_type("a string");
        return read_string(&out);
    }

    Result<std::uint64_t> read_unsigned(std::uint64_t maximum, std::string_view type_name)
    {
        const char* start = m_cursor;
        if (*m_cursor != '-' && !is_digit(*m_cursor))
            return invalid_type(type_name);
        NumberText number = TRY(read_number());
        std::optional<std::uint64_t> value;
        if (number.integral && !number.negative)
            value = unsigned_value(number.text);
        if (!number.integral || (!number.negative && !value))
            return fault_at(start, fmt::format("invalid type: {}, expected {}", describe_number(number), type_name));
        if (number.negative || *value > maximum)
            return fault_at(start, fmt::format("invalid value: {}, expected {}", describe_number(number), type_name));
        return *value;
    }

    Result<NumberText> read_number()
    {
        const char* start = m_cursor;
        NumberText number;
        number.negative = *m_cursor == '-';
        if (number.negative)
            ++m_cursor;
        auto read_digits = [this]() -> Result<void> {
            if (at_end())
                return fault_at(m_end, "EOF while parsing a value");
            if (!is_digit(*m_cursor))
                return fault("invalid number");
            while (m_cursor != m_end && is_digit(*m_cursor))
                ++m_cursor;
            return {};
        };
        if (!at_end() && *m_cursor == '0') {
            ++m_cursor;
            if (!at_end() && is_digit(*m_cursor))
                return fault("invalid number");
        } else {
            TRY(read_digits());
        }
        if (!at_end() && *m_cursor == '.') {
            number.integral = false;
            ++m_cursor;
            TRY(read_digits());
        }
        if (!at_end() && (*m_cursor == 'e' || *m_cursor == 'E')) {
            number.integral = false;
            ++m_cursor;
            if (!at_end() && (*m_cursor == '+' || *m_cursor == '-'))
                ++m_cursor;
            TRY(read_digits());
        }
        number.text = std::string_view(start, static_cast<std::size_t>(m_cursor - start));
        return number;
    }

    Result<void> read_literal(std::string_view word)
    {
        for (char expected : word) {
            if (at_end())
                return fault_at(m_end, "EOF while parsing a value");
            if (*m_cursor != expected)
                return fault("expected ident");
            ++m_cursor;
        }
        return {};
    }

    // Reads the string whose opening quote is at the cursor; its decoded text replaces `out` when
    // one is given.
    Result<void> read_string(std::string* out)
    {
        const char* run = ++m_cursor;
        const char* at = find_stop_byte(run, m_end);
        if (at != m_end && *at == '"') {
            if (out != nullptr)
                out->assign(run, at);
            m_cursor = at + 1;
            return {};
        }
        if (out != nullptr)
            out->clear();
        for (;;) {
            if (at == m_end)
                return fault_at(m_end, "EOF while parsing a string");
            auto byte = static_cast<unsigned char>(*at);
            if (byte == '"') {
                if (out != nullptr)
                    out->append(run, at);
                m_cursor = at + 1;
                return {};
            }
            if (byte == '\\') {
                if (out != nullptr)
                    out->append(run, at);
                at = TRY(read_escape(at, out));
                run = at;
            } else if (byte < 0x20) {
                return fault_at(at, "control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                at = TRY(skip_utf8_sequence(at));
            }
            at = find_stop_byte(at, m_end);
        }
    }

    // Checks the multi-byte UTF-8 sequence that starts at `lead` (overlong forms, surrogates and
    // code points above U+10FFFF are refused) and returns the byte after it.
    Result<const char*> skip_utf8_sequence(const char* lead)
    {
        auto byte = static_cast<unsigned char>(*lead);
        std::size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xbf;
        if (byte >= 0xc2 && byte <= 0xdf) {
            length = 2;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            length = 3;
            if (byte == 0xe0)
                second_low = 0xa0;
            if (byte == 0xed)
                second_high = 0x9f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            length = 4;
            if (byte == 0xf0)
                second_low = 0x90;
            if (byte == 0xf4)
                second_high = 0x8f;
        } else {
            return fault_at(lead, "invalid UTF-8 in string");
        }
        for (std::size_t index = 1; index < length; ++index) {
            if (lead + index == m_end)
                return fault_at(m_end, "EOF while parsing a string");
            auto next = static_cast<unsigned char>(lead[index]);
            unsigned char low = index == 1 ? second_low : 0x80;
            unsigned char high = index == 1 ? second_high : 0xbf;
            if (next < low || next > high)
                return fault_at(lead, "invalid UTF-8 in string");
        }
        return lead + length;
    }

    // The four hex digits after the `\u` at `escape`. A fault inside an escape is reported at its
    // backslash.
    Result<char32_t> read_hex_escape(const char* escape)
    {
        char32_t value = 0;
        for (const char* at = escape + 2; at != escape + 6; ++at) {
            if (at == m_end)
                return fault_at(m_end, "EOF while parsing a string");
            int digit = hex_value(*at);
            if (digit < 0)
                return fault_at(escape, "invalid escape");
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        return value;
    }

    // Resolves the escape at `backslash` into `out` (when given) and returns the byte after it.
    Result<const char*> read_escape(const char* backslash, std::string* out)
    {
        const char* at = backslash + 1;
        if (at == m_end)
            return fault_at(m_end, "EOF while parsing a string");
        char resolved = 0;
        switch (*at) {
        case '"': resolved = '"'; break;
        case '\\': resolved = '\\'; break;
        case '/': resolved = '/'; break;
        case 'b': resolved = '\b'; break;
        case 'f': resolved = '\f'; break;
        case 'n': resolved = '\n'; break;
        case 'r': resolved = '\r'; break;
        case 't': resolved = '\t'; break;
        case 'u': {
            char32_t code_point = TRY(read_hex_escape(backslash));
            at = backslash + 6;
            if (code_point >= 0xdc00 && code_point <= 0xdfff)
                return fault_at(backslash, "lone trailing surrogate in hex escape");
            if (code_point >= 0xd800 && code_point <= 0xdbff) {
                for (std::size_t index = 0; index < 2; ++index) {
                    if (at + index == m_end)
                        return fault_at(m_end, "EOF while parsing a string");
                    if (at[index] != "\\u"[index])
                        return fault_at(backslash, "lone leading surrogate in hex escape");
                }
                char32_t trailing = TRY(read_hex_escape(at));
                if (trailing < 0xdc00 || trailing > 0xdfff)
                    return fault_at(backslash, "lone leading surrogate in hex escape");
                code_point = 0x10000 + ((code_point - 0xd800) << 10) + (trailing - 0xdc00);
                at += 6;
            }
            if (out != nullptr)
                append_utf8(*out, code_point);
            return at;
        }
        default:
            return fault_at(backslash, "invalid escape");
        }
        if (out != nullptr)
            out->push_back(resolved);
        return at + 1;
    }

    // Skips one value of any shape. Nesting is tracked on a heap stack of closing brackets rather
    // than by recursion, so no depth of input can exhaust the call stack.
    Result<void> skip_value()
    {
        m_closers.clear();
        for (;;) {
            switch (*m_cursor) {
            case '{':
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing an object");
                if (*m_cursor == '}') {
                    ++m_cursor;
                    break;
                }
                m_closers.push_back('}');
                TRY(skip_key_and_colon());
                continue;
            case '[':
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, "EOF while parsing a list");
                if (*m_cursor == ']') {
                    ++m_cursor;
                    break;
                }
                m_closers.push_back(']');
                continue;
            case '"':
                TRY(read_string(nullptr));
                break;
            case 't':
                TRY(read_literal("true"));
                break;
            case 'f':
                TRY(read_literal("false"));
                break;
            case 'n':
                TRY(read_literal("null"));
                break;
            default:
                if (*m_cursor != '-' && !is_digit(*m_cursor))
                    return fault("expected value");
                TRY(read_number());
            }

            // A value has ended: close every container that ends here, then move to the next value.
            for (;;) {
                if (m_closers.empty())
                    return {};
                char closer = m_closers.back();
                std::string_view eof_message = closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, eof_message);
                if (*m_cursor == closer) {
                    ++m_cursor;
                    m_closers.pop_back();
                    continue;
                }
                if (*m_cursor != ',')
                    return fault(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
                ++m_cursor;
                skip_whitespace();
                if (at_end())
                    return fault_at(m_end, eof_message);
                if (*m_cursor == closer)
                    return fault("trailing comma");
                if (closer == '}')
                    TRY(skip_key_and_colon());
                break;
            }
        }
    }

    Result<void> skip_key_and_colon()
    {
        if (*m_cursor != '"')
            return fault("key must be a string");
        TRY(read_string(nullptr));
        return read_colon();
    }

    const char* m_begin;
    const char* m_cursor;
    const char* m_end;
    std::string m_key;
    std::string m_closers;
};

} // namespace

Result<std::vector<Job>> parse_jobs(std::string_view body)
{
    return JobListReader(body).read();
}

} // namespace vakri
