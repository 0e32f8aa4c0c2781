#pragma once
// The debug log: silent until switched on, then debug.log (rotated at 2 MiB, one
// previous copy) plus the last 200 lines in memory, with secrets masked.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::debuglog {

inline constexpr std::size_t MAX_BYTES = 2097152;
inline constexpr std::size_t MEMORY = 200;
// Longest message kept, in bytes; outside values of any length end up in messages.
inline constexpr std::size_t MAX_MESSAGE = 4096;

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    bool is_enabled_for(Level level) const {
        return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
    }

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        if (is_enabled_for(Level::debug))
            write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        if (is_enabled_for(Level::info))
            write(Level::info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        if (is_enabled_for(Level::warning))
            write(Level::warning, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        if (is_enabled_for(Level::error))
            write(Level::error, fmt::format(f, std::forward<Args>(args)...));
    }

    // Masks, formats and hands the line to every attached output.
    void write(Level level, std::string_view message);
    void set_threshold(int threshold) { threshold_.store(threshold); }

  private:
    std::string name_;
    // With no output attached nothing may pass, so a call costs this one test.
    std::atomic<int> threshold_{1 << 30};
};

// The shared logger named "elvoria".
extern Logger log;

// Remembers `path` and switches the log on or off. Switching on may throw when the
// folder or the file cannot be made.
void configure(const std::filesystem::path& path, bool enabled);
bool enabled();
// The last n lines (n limited to 1..200): memory first, else the end of debug.log.
std::vector<std::string> tail(int n = 20);
// debug.log.1 then debug.log, for export; empty when no path was ever configured.
std::string read_all();
std::string scrub(std::string_view text);

// The formatted line without its newline (exposed for tests).
std::string format_line(Level level, std::string_view logger, std::string_view message);

}  // namespace elvoria::debuglog
