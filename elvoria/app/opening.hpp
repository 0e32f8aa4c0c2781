#pragma once
// Files named on the command line: a desktop's "open with" starts the program with
// them, or hands them to the copy that already runs.

#include <filesystem>
#include <string>
#include <vector>

namespace elvoria::app {

// The arguments that name existing regular files, made absolute against `cwd`
// (the handing-over copy and the running one need not share a folder).
std::vector<std::filesystem::path> file_arguments(const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd);

// Leaves `files` for the running copy in the data folder, before knocking on it.
void hand_over(const std::filesystem::path& data, const std::vector<std::filesystem::path>& files);
// What other copies left, oldest first; taken files are forgotten.
std::vector<std::filesystem::path> take_handed_over(const std::filesystem::path& data);

}  // namespace elvoria::app
