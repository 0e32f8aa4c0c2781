#pragma once
// The interface language: every message is written in French, which is also the key of
// its English translation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvoria::i18n {

// "fr" or "en"; process-wide, replaced as a whole.
extern std::atomic<const char*> LANG;

using Values = std::vector<std::pair<std::string, std::string>>;
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// French text to English text, every entry of the table.
const std::vector<std::pair<std::string_view, std::string_view>>& EN();

// The automatic choice from ELVORIA_LANG and the locale variables (or, on Windows,
// the user's interface language).
std::string windows_language();
std::string automatic_language(bool windows, const EnvReader& env,
                               std::optional<unsigned> windows_langid);

// "fr" and "en" are taken as they are; anything else (null included) means automatic.
std::string set_language(const std::optional<std::string>& setting);
// "fr" or "en", as last set.
std::string language();

// Marks a French text kept aside (a constant, a table) for a later tr(), so that the
// check of the tables finds it.
constexpr const char* french(const char* text) {
    return text;
}

std::string tr(std::string_view fr);
std::string tr(std::string_view fr, const Values& values);

// A number written the current language's way: `plain` as printf writes it ("244.8",
// "12345") gets a decimal comma and spaced thousands in French, thousands commas in English.
std::string number_text(std::string_view plain);
// A size with one decimal, in kilobytes below a megabyte: "244,8 Ko", "244.8 KB".
std::string size_text(std::uint64_t bytes);

}  // namespace elvoria::i18n

namespace elvoria {
using i18n::tr;
}
