// Differential fuzzing of the job list reader. nlohmann::json tokenises the same bytes and an
// independent model of the job rules listens to its events; the reader must accept exactly when
// that model does, produce the same jobs, and otherwise give a positioned error that points into
// the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/job.hpp"

namespace {

using json = nlohmann::json;

constexpr std::string_view NAMES[] = { "id", "alias", "ip", "port", "contentType", "base64", "copies" };

// Builds the jobs from parser events, refusing (by returning false) anything the rules forbid:
// a top-level value that is not an array, an element that is neither an object nor an array, a
// known key seen twice in one object, a value of the wrong kind or range, a required field
// missing, a job array whose length is not seven.
class JobRules final : public nlohmann::json_sax<json> {
public:
    std::vector<vakri::Job> jobs;

    bool null() override { return scalar(Value { Kind::null }); }
    bool boolean(bool) override { return scalar(Value { Kind::other }); }
    bool number_integer(number_integer_t) override { return scalar(Value { Kind::other }); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Value { Kind::unsigned_integer, value }); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value { Kind::other }); }
    bool string(string_t& text) override { return scalar(Value { Kind::text, 0, &text }); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return start_container(Mode::object); }
    bool start_array(std::size_t) override { return start_container(Mode::array); }

    bool key(string_t& key) override
    {
        if (m_skip_depth > 0)
            return true;
        m_field = -1;
        for (int field = 0; field < 7; ++field) {
            if (NAMES[field] == key)
                m_field = field;
        }
        if (m_field < 0)
            return true;
        if ((m_seen & (1u << m_field)) != 0)
            return false;
        m_seen |= 1u << m_field;
        return true;
    }

    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) override
    {
        if (error.id == 406) {
            overflow_end = position;
            overflow_token = token;
        }
        return false;
    }

    // Set when nlohmann stopped at a number too large for a double (its range limit, not a fault of
    // the text): where the number ends and how it was written.
    std::optional<std::size_t> overflow_end;
    std::string overflow_token;

private:
    enum class Kind { null, unsigned_integer, text, other };
    enum class Mode { object, array };
    struct Value {
        Kind kind;
        std::uint64_t number = 0;
        const std::string* text = nullptr;
    };

    bool start_container(Mode mode)
    {
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        if (m_depth == 0) {
            m_depth = 1;
            return mode == Mode::array;
        }
        if (m_depth == 1) {
            m_depth = 2;
            m_mode = mode;
            m_job = vakri::Job {};
            m_seen = 0;
            m_count = 0;
            return true;
        }
        // Inside a job: only the value of an unknown key may be a container.
        if (m_mode == Mode::object && m_field < 0) {
            m_skip_depth = 1;
            return true;
        }
        return false;
    }

    bool end_container()
    {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        if (m_depth == 2) {
            m_depth = 1;
            if (m_mode == Mode::array && m_count != 7)
                return false;
            if (m_mode == Mode::object) {
                for (int field : { 0, 1, 4, 5 }) {
                    if ((m_seen & (1u << field)) == 0)
                        return false;
                }
            }
            jobs.push_back(std::move(m_job));
            return true;
        }
        m_depth = 0;
        return true;
    }

    bool scalar(const Value& value)
    {
        if (m_skip_depth > 0)
            return true;
        if (m_depth < 2)
            return false;
        if (m_mode == Mode::object)
            return m_field < 0 || apply(m_field, value);
        if (m_count >= 7)
            return false;
        return apply(m_count++, value);
    }

    template <typename Number>
    static bool assign_number(std::optional<Number>& target, const Value& value, std::uint64_t maximum)
    {
        if (value.kind == Kind::null) {
            target.reset();
            return true;
        }
        if (value.kind != Kind::unsigned_integer || value.number > maximum)
            return false;
        target = static_cast<Number>(value.number);
        return true;
    }

    bool apply(int field, const Value& value)
    {
        switch (field) {
        case 0:
            if (value.kind != Kind::unsigned_integer)
                return false;
            m_job.id = value.number;
            return true;
        case 2:
            if (value.kind == Kind::null) {
                m_job.ip.reset();
                return true;
            }
            if (value.kind != Kind::text)
                return false;
            m_job.ip = *value.text;
            return true;
        case 3:
            return assign_number(m_job.port, value, 65535);
        case 6:
            return assign_number(m_job.copies, value, 4294967295u);
        default: {
            if (value.kind != Kind::text)
                return false;
            std::string& target = field == 1 ? m_job.alias : field == 4 ? m_job.contentType : m_job.base64;
            target = *value.text;
            return true;
        }
        }
    }

    int m_depth = 0;
    std::size_t m_skip_depth = 0;
    Mode m_mode = Mode::object;
    vakri::Job m_job;
    unsigned m_seen = 0;
    int m_field = -1;
    int m_count = 0;
};

[[noreturn]] void disagree(std::string_view body, const std::string& what)
{
    std::fprintf(stderr, "disagreement: %s\nbody (%zu bytes): %.*s\n", what.c_str(), body.size(),
        static_cast<int>(body.size()), body.data());
    std::abort();
}

// The error must end in " at line L column C" naming a place inside the body or just past it.
void check_position(std::string_view body, const std::string& message)
{
    std::size_t at = message.rfind(" at line ");
    unsigned long line = 0;
    unsigned long column = 0;
    int consumed = 0;
    if (at == std::string::npos
        || std::sscanf(message.c_str() + at, " at line %lu column %lu%n", &line, &column, &consumed) != 2
        || at + static_cast<std::size_t>(consumed) != message.size() || line == 0 || column == 0)
        disagree(body, "malformed error position: " + message);
    std::size_t line_start = 0;
    for (unsigned long current = 1; current < line; ++current) {
        line_start = body.find('\n', line_start);
        if (line_start == std::string_view::npos)
            disagree(body, "error line beyond the body: " + message);
        ++line_start;
    }
    std::size_t line_end = body.find('\n', line_start);
    std::size_t line_length = (line_end == std::string_view::npos ? body.size() : line_end) - line_start;
    if (column > line_length + 1)
        disagree(body, "error column beyond its line: " + message);
}

bool same_job(const vakri::Job& left, const vakri::Job& right)
{
    return left.id == right.id && left.alias == right.alias && left.ip == right.ip && left.port == right.port
        && left.contentType == right.contentType && left.base64 == right.base64 && left.copies == right.copies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto result = vakri::parse_jobs(body);

    // Two leniencies of nlohmann that strict JSON text does not have: it skips a leading byte order
    // mark, and it takes a NUL byte as the end of the input. A NUL can be nowhere in valid text (not
    // between tokens, and not raw inside a string), so a body holding one is refused outright.
    bool has_byte_order_mark = body.substr(0, 3) == "\xef\xbb\xbf";
    bool has_nul = body.find('\0') != std::string_view::npos;
    // nlohmann refuses a number that overflows a double, which strict JSON text allows and the
    // reader skips like any other number. Such a number is replaced by a finite one of the same kind
    // (a number with an exponent), and the model asked again.
    std::string model_body(body);
    JobRules rules;
    bool expected = false;
    for (int round = 0; round < 64; ++round) {
        rules = JobRules {};
        expected = !has_byte_order_mark && !has_nul
            && json::sax_parse(model_body.begin(), model_body.end(), &rules, json::input_format_t::json, true, false);
        if (expected || !rules.overflow_end)
            break;
        std::size_t length = rules.overflow_token.size();
        std::size_t end = *rules.overflow_end;
        if (end < length || model_body.compare(end - length, length, rules.overflow_token) != 0)
            break;
        model_body.replace(end - length, length, "1e0");
    }

    if (result.has_value() != expected) {
        disagree(body, result.has_value() ? "the reader accepted a reply the model refuses"
                                          : "the reader refused a reply the model accepts: " + result.error().chain());
    }
    if (!result.has_value()) {
        check_position(body, result.error().chain());
        return 0;
    }
    if (result->size() != rules.jobs.size())
        disagree(body, "different number of jobs");
    for (std::size_t index = 0; index < rules.jobs.size(); ++index) {
        if (!same_job((*result)[index], rules.jobs[index]))
            disagree(body, "job " + std::to_string(index) + " differs");
    }
    return 0;
}
