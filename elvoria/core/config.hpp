#pragma once
// The settings store: config.json in the data folder, merged over DEFAULTS and
// rewritten whole and atomically on every change.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "elvoria/util/json.hpp"

namespace elvoria {

using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// The process environment (unset and empty both read as nothing).
std::optional<std::string> getenv_nonempty(const std::string& name);

// The base folder that holds the data folder, for either system family.
std::filesystem::path data_base_folder(bool windows, const EnvReader& env = getenv_nonempty);

// The data folder, created (and moved from its former name) on every call.
// Throws std::runtime_error when it cannot be created.
std::filesystem::path data_dir();
std::filesystem::path data_dir_in(const std::filesystem::path& base);

// Every known setting with its default, in the documented order.
const Json& DEFAULTS();

// Minutes between rescans of folders that cannot be watched; 0 is never, a day at most.
inline constexpr int DEFAULT_RESCAN_MINUTES = 10;
inline constexpr int MAX_RESCAN_MINUTES = 1440;
// A stored or offered `rescan_minutes` value as the program uses it: rounded, clamped
// to 0..MAX_RESCAN_MINUTES, the default for anything that is not a number.
int rescan_minutes_setting(const Json& value);

class Config {
public:
    explicit Config(std::optional<std::filesystem::path> path = std::nullopt);

    // The current value, the default for a known key, null for an unknown one.
    Json get(const std::string& key) const;
    Json all() const;
    // Stores and rewrites the file before returning; a write failure propagates and
    // the new value stays in memory.
    void set(const std::string& key, Json value);

    const std::filesystem::path& path() const { return path_; }

    // Typed readers used by the small reader functions handed to services.
    int get_int(const std::string& key, int fallback) const;
    bool get_bool(const std::string& key, bool fallback) const;
    std::string get_string(const std::string& key, const std::string& fallback) const;

private:
    void load();
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    Json values_;
};

}  // namespace elvoria
