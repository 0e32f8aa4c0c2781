#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace elvoria::app {

// The diagnostic's Amiga trial: the library's first Amiga track converted by a
// throw-away renderer. Nothing when UADE is unusable or there is no library yet.
std::optional<std::string> uade_trial_line(const std::filesystem::path& data_folder);

}  // namespace elvoria::app
