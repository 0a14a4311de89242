#pragma once

// The error value of the whole program: a chain of messages, outermost first. A failure is
// returned, never thrown, across module boundaries; `main` is where a fatal one becomes an exit.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vakri {

class Error {
public:
    static Error from(std::string message)
    {
        Error error;
        error.m_frames.push_back(std::move(message));
        return error;
    }

    template <typename... Args>
    static Error formatted(fmt::format_string<Args...> format, Args&&... args)
    {
        return from(fmt::format(format, std::forward<Args>(args)...));
    }

    // Wraps the error in an outer frame, which becomes its message.
    [[nodiscard]] Error context(std::string outer) &&
    {
        m_frames.insert(m_frames.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message: what a command answers and a queue row stores.
    [[nodiscard]] const std::string& message() const { return m_frames.front(); }

    // Every frame, outermost first, joined by ": ".
    [[nodiscard]] std::string chain() const { return fmt::format("{}", fmt::join(m_frames, ": ")); }

    [[nodiscard]] const std::vector<std::string>& frames() const { return m_frames; }

private:
    Error() = default;
    std::vector<std::string> m_frames;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) { }
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) { }

    [[nodiscard]] bool has_value() const { return m_value.index() == 0; }
    [[nodiscard]] bool is_error() const { return m_value.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(m_value); }
    const T& value() const& { assert(has_value()); return std::get<0>(m_value); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { assert(is_error()); return std::get<1>(m_value); }
    Error&& error() && { assert(is_error()); return std::get<1>(std::move(m_value)); }

    [[nodiscard]] Result context(std::string outer) &&
    {
        if (has_value())
            return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> m_value;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) { }

    [[nodiscard]] bool has_value() const { return !m_error.has_value(); }
    [[nodiscard]] bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    const Error& error() const& { assert(is_error()); return *m_error; }
    Error&& error() && { assert(is_error()); return std::move(*m_error); }

    [[nodiscard]] Result context(std::string outer) &&
    {
        if (has_value())
            return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::optional<Error> m_error;
};

} // namespace vakri

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise yields
// the value. (A GNU statement expression, which g++ and clang both have.)
#define TRY(expression)                                    \
    ({                                                     \
        auto _vakri_try_result = (expression);             \
        if (_vakri_try_result.is_error())                  \
            return std::move(_vakri_try_result).error();   \
        std::move(_vakri_try_result).value();              \
    })
