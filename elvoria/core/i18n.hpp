#pragma once
// The interface language: every message is written in French, which is also the key of
// its English translation.

#include <atomic>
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

std::string tr(std::string_view fr);
std::string tr(std::string_view fr, const Values& values);

}  // namespace elvoria::i18n

namespace elvoria {
using i18n::tr;
}
