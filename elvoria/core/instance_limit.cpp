/*
 * Turns a setting of unknown JSON type into a usable instance count: booleans, integers, floats
 * and numeric text are read as an integer, then limited to the permitted range.
 */
#include "elvoria/core/instance_limit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "elvoria/util/text.hpp"

namespace elvoria::core {

namespace {

// Integer text as a person would type it: blanks around, an optional sign, digits.
std::optional<long long> integer_text(const std::string& raw) {
    std::string s = util::trim(raw);
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // A lone sign has no digits; at most 18 digits always fit a long long, so stoll cannot
    // overflow.
    if (i >= s.size() || s.size() - i > 18) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    return std::stoll(s);
}

}  // namespace

int clamp(const Json& value) {
    std::optional<long long> n;
    if (value.is_boolean())
        n = value.get<bool>() ? 1 : 0;
    else if (value.is_number_integer())
        n = value.get<long long>();
    else if (value.is_number_float()) {
        double d = value.get<double>();
        // NaN, infinities and magnitudes from 1e18 up stay unset and give 1; 2.9 is cut to 2.
        if (std::isfinite(d) && std::fabs(d) < 1e18) n = static_cast<long long>(d);
    } else if (value.is_string())
        n = integer_text(value.get<std::string>());
    if (!n) return 1;
    // So -4 gives 1 and "12" gives 5.
    return static_cast<int>(std::max<long long>(1, std::min<long long>(MAX_INSTANCES, *n)));
}

}  // namespace elvoria::core
