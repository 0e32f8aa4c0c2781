/*
 * Turns command-line arguments into paths and passes them from one copy of the program to another
 * through the data folder. A later copy filters its arguments with file_arguments and leaves them
 * with hand_over as one request file; the running copy collects the requests with
 * take_handed_over, which deletes them as it goes. Both sides must agree on the folder, the
 * extension and the NUL after each name.
 */
#include "elvoria/app/opening.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "elvoria/util/crypto.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

namespace {

// One request per file: names end in ".list", so that a half-written ".part" is never read.
fs::path requests_dir(const fs::path& data) {
    return data / "open-requests";
}

constexpr std::size_t MAX_FILES = 1000;

}  // namespace

std::vector<fs::path> file_arguments(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<fs::path> out;
    for (const auto& a : args) {
        if (a.empty() || a.rfind("--", 0) == 0) continue;
        fs::path p = fs::path(a).is_absolute() ? fs::path(a) : cwd / a;
        // stat, not open: a FIFO among the arguments must not block the start.
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(p.lexically_normal());
        if (out.size() == MAX_FILES) break;
    }
    return out;
}

void hand_over(const fs::path& data, const std::vector<fs::path>& files) {
    if (files.empty()) return;
    std::error_code ec;
    fs::create_directories(requests_dir(data), ec);
    // NUL-separated: Linux names may hold anything else, and need not be UTF-8.
    std::string text;
    for (const auto& f : files) {
        text += f.string();
        text.push_back('\0');
    }
    // The random name keeps two copies that hand over at once from replacing each other's request.
    const fs::path target = requests_dir(data) / (util::hex(util::random_bytes(8)) + ".list");
    util::write_file_atomic(target, text);
}

std::vector<fs::path> take_handed_over(const fs::path& data) {
    std::vector<std::pair<fs::file_time_type, fs::path>> requests;
    std::error_code ec;
    for (fs::directory_iterator it(requests_dir(data), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::error_code time_ec;
        // A failed time query yields the earliest time, so that request sorts first; equal times
        // fall back to the path.
        requests.emplace_back(it->last_write_time(time_ec), it->path());
    }
    std::sort(requests.begin(), requests.end());
    std::vector<fs::path> out;
    for (const auto& [when, request] : requests) {
        auto text = util::read_file(request);
        fs::remove(request, ec);
        if (!text) continue;
        std::size_t start = 0;
        // A NUL closes each name: in "/a\0/b\0" those at 2 and 5 give "/a" and "/b". The limit
        // counts names over all requests together.
        for (std::size_t i = 0; i < text->size() && out.size() < MAX_FILES; ++i) {
            if ((*text)[i] != '\0') continue;
            if (i > start) out.emplace_back(text->substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace elvoria::app
