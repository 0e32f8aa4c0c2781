#pragma once
// --backup, --restore, --export-plays and --import-plays: the maintenance actions of
// the settings page for a service without a window. They take no instance slot, so
// they run beside a running copy.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace elvoria::app {

inline constexpr const char* BACKUP_SWITCHES[] = {"--backup", "--restore", "--export-plays",
                                                  "--import-plays"};

// The exit status when one of the switches is given (its summary line on standard
// output, a failure on `error`), nothing otherwise.
std::optional<int> run_backup_switch(const std::vector<std::string>& args,
                                     const std::filesystem::path& data,
                                     const std::filesystem::path& cwd, std::string& out,
                                     std::string& error, const std::function<void()>& set_language);

}  // namespace elvoria::app
