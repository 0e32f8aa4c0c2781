#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace elvoria::app {

// The diagnostic lines whose services exist, in their documented order.
std::vector<std::string> diagnostic_lines(const std::filesystem::path& data_folder);

// Writes diagnostic.txt in the data folder and returns its path; only a failure to
// write the file itself is an error.
std::filesystem::path check(const std::filesystem::path& data_folder);

}  // namespace elvoria::app
