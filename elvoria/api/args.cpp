/*
 * Turns loosely typed JSON arguments into C++ values. The free converters answer nullopt for a
 * value they cannot use, and Args adds the position: it fetches through at(), converts, and throws
 * std::invalid_argument naming the one-based position when the value is missing or unusable.
 * to_boolean has an answer for whatever it gets, so a boolean argument fails only by being absent.
 */
#include "elvoria/api/args.hpp"

#include <cmath>
#include <cstdlib>

#include "elvoria/core/i18n.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {

std::optional<long long> to_integer(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound lies below 2^63, about 9.22e18, because casting a double outside the range of
        // long long is undefined. Within it the fraction is cut toward zero: 3.9 gives 3.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        std::string s = util::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an older error would
        // be mistaken for one here.
        errno = 0;
        long long n = std::strtoll(s.c_str(), &end, 10);
        // The whole trimmed text has to be an integer: "42" passes, while "42px" and "3.5" leave
        // end on a character.
        if (errno != 0 || *end != '\0') return std::nullopt;
        return n;
    }
    return std::nullopt;
}

std::optional<double> to_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string s = util::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        return util::parse_double(s);
    }
    return std::nullopt;
}

bool to_boolean(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

const Json& Args::at(std::size_t i) const {
    if (!has(i))
        throw std::invalid_argument(tr("argument {n} manquant", {{"n", std::to_string(i + 1)}}));
    return values_[i];
}

long long Args::integer(std::size_t i) const {
    auto n = to_integer(at(i));
    if (!n)
        throw std::invalid_argument(
            tr("argument {n} : entier attendu", {{"n", std::to_string(i + 1)}}));
    return *n;
}

long long Args::integer(std::size_t i, long long fallback) const {
    // Null counts as missing here, unlike in the boolean and text overloads, where it gives false
    // and "" instead of the fallback.
    return has(i) && !values_[i].is_null() ? integer(i) : fallback;
}

double Args::number(std::size_t i) const {
    auto n = to_number(at(i));
    if (!n)
        throw std::invalid_argument(
            tr("argument {n} : nombre attendu", {{"n", std::to_string(i + 1)}}));
    return *n;
}

bool Args::boolean(std::size_t i) const {
    return to_boolean(at(i));
}
bool Args::boolean(std::size_t i, bool fallback) const {
    return has(i) ? to_boolean(values_[i]) : fallback;
}

std::string Args::text(std::size_t i) const {
    const Json& v = at(i);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string Args::text(std::size_t i, const std::string& fallback) const {
    return has(i) ? text(i) : fallback;
}

}  // namespace elvoria::api
