#pragma once
// --pair, --add-folder, --remove-folder and --folders: what a headless service's owner
// does from a terminal. A running instance takes them through the port and key it
// published; with none running, the folder switches edit config.json themselves.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::app {

inline constexpr const char* SERVICE_SWITCHES[] = {"--pair", "--add-folder", "--remove-folder",
                                                   "--folders"};

// The exit status when one of the switches is given (what it prints on `out`, a
// failure on `error`), nothing otherwise.
std::optional<int> run_service_switch(const std::vector<std::string>& args,
                                      const std::filesystem::path& data,
                                      const std::filesystem::path& cwd, std::string& out,
                                      std::string& error);

// Why `folder` cannot be a music folder (missing, not a folder), or nothing.
std::optional<std::string> folder_refusal(const std::filesystem::path& folder);

// What a running instance does for these switches; each may throw, its text then
// goes back to the asker.
struct ServiceLinks {
    std::function<Json()> pair;
    std::function<Json(const std::string&)> add_folder;
    std::function<Json(const std::string&)> remove_folder;
    std::function<Json()> folders;
    // {"addresses": [...], "port": n} of the remote access, or an empty object.
    std::function<Json()> where;
};

// The JSON answer to one command from a later start.
std::string answer_service_command(const std::string& name, const std::string& body,
                                   const ServiceLinks& links);

// "  http://address:port" a line.
std::string address_lines(const Json& where);

}  // namespace elvoria::app
