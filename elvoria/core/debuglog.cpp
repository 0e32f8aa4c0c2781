/*
 * Turns log calls into masked, length-limited lines, then sends each one to a rotating file and to
 * a ring in memory. Logger::write does the whole path: repair the UTF-8, scrub, bound, format,
 * write to the file, remember. configure opens or drops the file and moves the shared logger's
 * threshold, so the log goes on and off at run time while other threads are logging. tail and
 * read_all read the result back. Separate mutexes guard switching, the output pointer, the path,
 * the ring and the file itself, and none is held across a log call except configure_mutex.
 */
#include "elvoria/core/debuglog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>

#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"
#include "elvoria/util/clock.hpp"

namespace elvoria::debuglog {
namespace fs = std::filesystem;

Logger log("elvoria");

namespace {

// Ring of the last formatted lines; kept when the log goes off.
struct Memory {
    std::mutex mutex;
    std::deque<std::string> lines;
    // Copy of lines.size(), so tail can test for an empty ring without taking the mutex.
    std::atomic<std::size_t> count{0};
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        while (lines.size() > MEMORY) lines.pop_front();
        count.store(lines.size());
    }
    std::vector<std::string> last(std::size_t n) {
        std::lock_guard lock(mutex);
        // The test comes before the subtraction because the sizes are unsigned: 200 lines with n =
        // 20 start at 180, while 5 lines with n = 20 start at 0 instead of wrapping.
        std::size_t from = lines.size() > n ? lines.size() - n : 0;
        return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
    }
};

// An append-mode file that counts its own bytes and moves itself aside to "<path>.1" when full.
// The constructor throws if the file cannot be opened; after that, write failures stay silent.
// Shared by pointer, it closes when the last holder lets go.
class RotatingFile {
  public:
    explicit RotatingFile(const fs::path& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "ab");
        if (!file_) {
            // errno is captured before anything else runs, since building the message could
            // overwrite it.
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
        // Rotates before the write, so the line that would reach the limit opens the new file: at
        // 2097100 bytes, a line of 51 plus its newline makes exactly 2097152 and rotates. An empty
        // file is not rotated, as that would replace the previous copy with nothing.
        if (size_ > 0 && size_ + data.size() >= MAX_BYTES) rotate();
        if (!file_) return;
        // A failed write must never disturb the caller.
        if (std::fwrite(data.data(), 1, data.size(), file_) == data.size()) size_ += data.size();
        // Flushed after each line, because tail and read_all read the file by its path and not
        // through this stream.
        std::fflush(file_);
    }
    void flush() {
        std::lock_guard lock(mutex_);
        if (file_) std::fflush(file_);
    }

  private:
    // Called from write with mutex_ held and file_ open.
    void rotate() {
        std::fclose(file_);
        file_ = nullptr;
        fs::path old = path_;
        old += ".1";
        std::error_code ec;
        fs::rename(path_, old, ec);
        // A failed rename leaves the full log in place, so it is reopened for appending; "wb"
        // would erase it.
        file_ = std::fopen(path_.c_str(), ec ? "ab" : "wb");
        // With no file the size becomes 0, which also keeps write from rotating again and closing
        // a null stream. Later lines are then dropped until configure opens a new file.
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
// Null while the log is off. Writers copy the pointer under output_mutex and use the copy after
// releasing it.
std::shared_ptr<RotatingFile> file_output;
std::optional<fs::path> configured_path;
std::mutex path_mutex;

const char* level_name(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warning:
            return "WARNING";
        case Level::error:
            return "ERROR";
    }
    return "INFO";
}

// Accepts both line endings. "a\r\n\nb\n" gives "a", "" and "b": inner blank lines stay, but the
// final newline adds no empty entry.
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

namespace {

// Hand-written scans: a backtracking regex recurses once per character and overflows
// the stack on the long values that phones can send.

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool token_separator(char c) {
    return c == '"' || c == '\'' || c == '=' || c == ':' || blank(c);
}

// Index of the first character from i on that fails pred, or s.size(). An index already at the end
// comes back unchanged, which the maskers rely on after a keyword that closes the text.
template <typename Pred>
std::size_t run_end(std::string_view s, std::size_t i, Pred pred) {
    while (i < s.size() && pred(s[i])) ++i;
    return i;
}

// lower_word must be lowercase, as only the text is folded, and only in ASCII. i must not exceed
// s.size(), or the unsigned subtraction would wrap.
bool word_at(std::string_view s, std::size_t i, std::string_view lower_word) {
    if (s.size() - i < lower_word.size()) return false;
    for (std::size_t k = 0; k < lower_word.size(); ++k) {
        char c = s[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[k]) return false;
    }
    return true;
}

// "/m/<8+ id chars>/" and "/live/<8+ id chars>/", case-sensitive.
std::string mask_media(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t slash = s.find('/', i);
        if (slash == std::string_view::npos) slash = s.size();
        out.append(s.substr(i, slash - i));
        i = slash;
        if (i >= s.size()) break;
        std::string_view rest = s.substr(i + 1);
        std::string_view word = rest.substr(0, 2) == "m/"      ? "m"
                                : rest.substr(0, 5) == "live/" ? "live"
                                                               : "";
        if (!word.empty()) {
            std::size_t start = i + 1 + word.size() + 1;
            std::size_t end = run_end(s, start, id_char);
            if (end - start >= 8 && end < s.size() && s[end] == '/') {
                out += '/';
                out += word;
                out += "/***/";
                i = end + 1;
                continue;
            }
        }
        out += '/';
        ++i;
    }
    return out;
}

// "Bearer", blanks, then the run of non-blanks; any case.
std::string mask_bearer(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (word_at(s, i, "bearer")) {
            std::size_t value = run_end(s, i + 6, blank);
            // Needs at least one blank and something after it. "Bearer abc def" becomes "Bearer
            // *** def"; the keyword and its blanks are copied in their original case.
            if (value > i + 6 && value < s.size()) {
                out.append(s.substr(i, value - i));
                out += "***";
                i = run_end(s, value, [](char c) { return !blank(c); });
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// "token", quotes, equals signs, colons or blanks, then 8+ id chars; any case.
std::string mask_token(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (word_at(s, i, "token")) {
            std::size_t value = run_end(s, i + 5, token_separator);
            std::size_t end = run_end(s, value, id_char);
            // At least one separator is required, so "tokens" is left alone, whereas
            // "access_token=abcdefgh1" matches inside the longer word and becomes
            // "access_token=***".
            if (value > i + 5 && end - value >= 8) {
                out.append(s.substr(i, value - i));
                out += "***";
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// At most MAX_MESSAGE bytes, cut on a character boundary, the cut marked with the size.
std::string bounded(std::string text) {
    // Expects valid UTF-8, which Logger::write ensures first. If a two-byte character sits at 4095
    // and 4096, text[4096] is a continuation byte, so the cut moves back to 4095 and the character
    // goes whole. The appended marker comes on top of MAX_MESSAGE.
    if (text.size() <= MAX_MESSAGE) return text;
    const std::size_t total = text.size();
    std::size_t cut = MAX_MESSAGE;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += fmt::format(" […] (message coupé, {} octets)", total);
    return text;
}

}  // namespace

std::string scrub(std::string_view text) {
    return mask_token(mask_bearer(mask_media(text)));
}

// Levels are padded to seven characters, the length of "WARNING", so the logger names line up.
std::string format_line(Level level, std::string_view logger, std::string_view message) {
    return fmt::format("{} {:<7} {} : {}", util::local_time_text("%Y-%m-%d %H:%M:%S"), level_name(level), logger,
                       message);
}

void Logger::write(Level level, std::string_view message) {
    // Masked before the cut, so that a cut never leaves part of a secret readable.
    std::string line = format_line(level, name_, bounded(scrub(util::to_valid_utf8(message))));
    std::shared_ptr<RotatingFile> out;
    {
        std::lock_guard lock(output_mutex);
        // The copy keeps the file alive if configure drops it meanwhile, and the disk write
        // happens outside output_mutex.
        out = file_output;
    }
    if (!out) return;
    out->write(line);
    memory.add(std::move(line));
}

// Asking for the state already in force only records the path. If the folder or file cannot be
// made, the exception leaves the log off, with the path still recorded for tail and read_all.
void configure(const fs::path& path, bool enabled_wanted) {
    std::lock_guard lock(configure_mutex);
    {
        std::lock_guard plock(path_mutex);
        configured_path = path;
    }
    if (enabled_wanted && !on.load()) {
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (ec)
            throw std::runtime_error("Impossible de créer " +
                                     util::display_path(path.parent_path()) + " : " + ec.message());
        auto output = std::make_shared<RotatingFile>(path);
        {
            std::lock_guard olock(output_mutex);
            file_output = std::move(output);
        }
        // Reached once the file is attached. The threshold then drops before the message, or that
        // first line would be filtered out.
        on.store(true);
        log.set_threshold(static_cast<int>(Level::debug));
        log.info("Journal de débogage activé");
    } else if (!enabled_wanted && on.load()) {
        // Logged before the threshold rises and the file is released, so it is the closing line.
        // output_mutex must be free here and above, because write locks it and it is not
        // recursive.
        log.info("Journal de débogage désactivé");
        log.set_threshold(1 << 30);
        {
            std::lock_guard olock(output_mutex);
            file_output.reset();
        }
        on.store(false);
    }
}

bool enabled() {
    return on.load();
}

std::vector<std::string> tail(int n) {
    std::size_t count = static_cast<std::size_t>(std::clamp(n, 1, static_cast<int>(MEMORY)));
    // Switching on logs a line, so the ring is filled from then on, even after switching off. The
    // file serves when the log has not been on in this process.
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
