#pragma once
#include <filesystem>

namespace elvoria::util {

std::filesystem::path executable_path();
std::filesystem::path executable_dir();
// `web` beside the executable, or share/elvoria/web of an installed copy.
std::filesystem::path default_web_dir();
// `tools` beside the executable.
std::filesystem::path default_tools_dir();

}  // namespace elvoria::util
