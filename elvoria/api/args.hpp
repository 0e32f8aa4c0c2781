#pragma once
// Positional JSON arguments of an interface call, with the conversions every method
// shares (integers also from numeric strings, trailing defaults).

#include <optional>
#include <stdexcept>
#include <string>

#include "elvoria/util/json.hpp"

namespace elvoria::api {

class Args {
public:
    explicit Args(Json values) : values_(values.is_array() ? std::move(values) : Json::array()) {}

    std::size_t size() const { return values_.size(); }
    bool has(std::size_t i) const { return i < values_.size(); }
    // The raw value; a missing argument without a default is an error.
    const Json& at(std::size_t i) const;
    Json get(std::size_t i, Json fallback) const { return has(i) ? values_[i] : fallback; }

    long long integer(std::size_t i) const;
    long long integer(std::size_t i, long long fallback) const;
    double number(std::size_t i) const;
    bool boolean(std::size_t i) const;
    bool boolean(std::size_t i, bool fallback) const;
    std::string text(std::size_t i) const;
    std::string text(std::size_t i, const std::string& fallback) const;

private:
    Json values_;
};

// Conversions usable on any JSON value (settings, arguments).
std::optional<long long> to_integer(const Json& v);
std::optional<double> to_number(const Json& v);
// Truthiness as the page means it: false, 0, "", null, [] and {} are false.
bool to_boolean(const Json& v);

}  // namespace elvoria::api
