#include "elvoria/core/debuglog.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <regex>
#include <system_error>

#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::debuglog {
namespace fs = std::filesystem;

Logger log("elvoria");

namespace {

// Ring of the last formatted lines; kept when the log goes off.
struct Memory {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::atomic<std::size_t> count{0};
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        while (lines.size() > MEMORY) lines.pop_front();
        count.store(lines.size());
    }
    std::vector<std::string> last(std::size_t n) {
        std::lock_guard lock(mutex);
        std::size_t from = lines.size() > n ? lines.size() - n : 0;
        return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
    }
};

class RotatingFile {
public:
    explicit RotatingFile(const fs::path& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "ab");
        if (!file_) {
            std::error_code ec(errno, std::generic_category());
            throw std::runtime_error("Impossible d'ouvrir " + util::display_path(path) + " : " +
                                     ec.message());
        }
        size_ = static_cast<std::size_t>(std::ftell(file_));
    }
    ~RotatingFile() {
        if (file_) std::fclose(file_);
    }
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::string data = line + "\n";
        if (size_ > 0 && size_ + data.size() >= MAX_BYTES) rotate();
        if (!file_) return;
        // A failed write must never disturb the caller.
        if (std::fwrite(data.data(), 1, data.size(), file_) == data.size()) size_ += data.size();
        std::fflush(file_);
    }
    void flush() {
        std::lock_guard lock(mutex_);
        if (file_) std::fflush(file_);
    }

private:
    void rotate() {
        std::fclose(file_);
        file_ = nullptr;
        fs::path old = path_;
        old += ".1";
        std::error_code ec;
        fs::rename(path_, old, ec);
        file_ = std::fopen(path_.c_str(), ec ? "ab" : "wb");
        size_ = file_ ? static_cast<std::size_t>(std::ftell(file_)) : 0;
    }
    fs::path path_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

std::mutex configure_mutex;
Memory memory;
std::atomic<bool> on{false};
// Written under configure_mutex; readers hold output_mutex.
std::mutex output_mutex;
std::shared_ptr<RotatingFile> file_output;
std::optional<fs::path> configured_path;
std::mutex path_mutex;

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string read_text(const fs::path& path) {
    auto data = util::read_file(path);
    return data ? util::to_valid_utf8(*data) : std::string();
}

}  // namespace

std::string scrub(std::string_view text) {
    static const std::regex media("/(m|live)/[A-Za-z0-9_\\-]{8,}/");
    static const std::regex bearer("(Bearer\\s+)\\S+", std::regex::icase);
    static const std::regex token("(token[\"'=:\\s]+)[A-Za-z0-9_\\-]{8,}", std::regex::icase);
    std::string out = std::regex_replace(std::string(text), media, "/$1/***/");
    out = std::regex_replace(out, bearer, "$1***");
    return std::regex_replace(out, token, "$1***");
}

std::string format_line(Level level, std::string_view logger, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{} {:<7} {} : {}", stamp, level_name(level), logger, message);
}

void Logger::write(Level level, std::string_view message) {
    std::string line = format_line(level, name_, scrub(util::to_valid_utf8(message)));
    std::shared_ptr<RotatingFile> out;
    {
        std::lock_guard lock(output_mutex);
        out = file_output;
    }
    if (!out) return;
    out->write(line);
    memory.add(std::move(line));
}

void configure(const fs::path& path, bool enabled_wanted) {
    std::lock_guard lock(configure_mutex);
    {
        std::lock_guard plock(path_mutex);
        configured_path = path;
    }
    if (enabled_wanted && !on.load()) {
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (ec) throw std::runtime_error("Impossible de créer " +
                                         util::display_path(path.parent_path()) + " : " +
                                         ec.message());
        auto output = std::make_shared<RotatingFile>(path);
        {
            std::lock_guard olock(output_mutex);
            file_output = std::move(output);
        }
        on.store(true);
        log.set_threshold(static_cast<int>(Level::debug));
        log.info("Journal de débogage activé");
    } else if (!enabled_wanted && on.load()) {
        log.info("Journal de débogage désactivé");
        log.set_threshold(1 << 30);
        {
            std::lock_guard olock(output_mutex);
            file_output.reset();
        }
        on.store(false);
    }
}

bool enabled() { return on.load(); }

std::vector<std::string> tail(int n) {
    std::size_t count = static_cast<std::size_t>(std::clamp(n, 1, static_cast<int>(MEMORY)));
    if (memory.count.load() > 0) return memory.last(count);
    std::optional<fs::path> path;
    {
        std::lock_guard plock(path_mutex);
        path = configured_path;
    }
    if (!path) return {};
    auto lines = split_lines(read_text(*path));
    std::size_t from = lines.size() > count ? lines.size() - count : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

std::string read_all() {
    std::optional<fs::path> path;
    {
        std::lock_guard plock(path_mutex);
        path = configured_path;
    }
    if (!path) return {};
    {
        std::lock_guard olock(output_mutex);
        if (file_output) file_output->flush();
    }
    fs::path old = *path;
    old += ".1";
    return read_text(old) + read_text(*path);
}

}  // namespace elvoria::debuglog
