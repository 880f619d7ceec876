#pragma once
// Operations a user reaches return a value or a complete English sentence that
// says what went wrong; nothing is thrown across module boundaries for them.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvalune {

struct Error {
    std::string text;
};

// A value of T, or an error text.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

// Success, or an error text.
class Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error.text)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

}  // namespace corvalune
