/*
 * Names cached conversions and keeps their folders within a size. A name is the SHA-1 of a text
 * joining what the result depends on, so a changed file or option leads to a new name and the old
 * entry is simply no longer found. trim_folder and clear_finished share one list of finished
 * entries and so leave files in progress alone, while folder_usage counts those too. Eviction
 * follows modification times, which touch renews on use.
 */
#include "elvoria/retro/render_cache.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace elvoria::retro {

namespace fs = std::filesystem;

std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Two digits per byte keep the leading zero: 0x0a gives "0a", and the 20 bytes of a SHA-1 give
    // 40 characters.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The text becomes part of the hashed key, so a change of its format or order renames the entries
// of that kind. A SID with clock "pal" and wide on gives "pal|1".
std::string options_key(const std::string& kind, const LegacyOptions& o) {
    auto flag = [](bool b) { return b ? "1" : "0"; };
    std::string key;
    if (kind == "sid")
        key = fmt::format("{}|{}", o.clock, flag(o.wide));
    else if (kind == "module")
        key = fmt::format("{}|{}|{}", o.led, flag(o.reverse), flag(o.wide));
    else if (kind == "amiga")
        key = fmt::format("{}|{}|{}|{}", o.clock, o.led, flag(o.reverse), flag(o.wide));
    else
        key = flag(o.wide);
    // One play adds nothing, so 1 and any lower count share an entry.
    if (o.loops > 1) key += fmt::format("|x{}", o.loops);
    return key;
}

namespace {

// Strings are returned without JSON quotes; a missing or null field gives an empty text, and other
// values their JSON form.
std::string text_field(const Json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) return fmt::format("{}", it->get<double>());
    return it->dump();
}

// A number as stored, written the same way whether the record holds 180 or 180.0.
std::string number_field(const Json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end() || !it->is_number()) return "0";
    return fmt::format("{}", it->get<double>());
}

}  // namespace

// Fields keep a fixed order and leave a mark when absent. A SID at "/m/a.sid" with the default
// song, mtime 1000, duration 180, clock "auto", wide off and two loops hashes
// "mp3v1|/m/a.sid|-|1000|180|auto|0|x2".
std::string retro_key(const Json& track, std::optional<long long> real_subsong,
                      const LegacyOptions& options) {
    const std::string kind = track.value("kind", std::string("audio"));
    std::string text = CACHE_GENERATION;
    text += "|" + text_field(track, "path");
    text += "|" + (real_subsong ? std::to_string(*real_subsong) : std::string("-"));
    text += "|" + number_field(track, "mtime");
    // A SID's recorded duration decides how long it is played, so it belongs in the key. For other
    // kinds the field stays empty: a corrected duration does not rename their entry.
    text += "|" + (kind == "sid" ? number_field(track, "duration") : std::string());
    text += "|" + options_key(kind, options);
    return sha1_hex(text);
}

std::string hd_key(const Json& track) {
    return sha1_hex("compat|" + text_field(track, "path") + "|" + number_field(track, "mtime"));
}

// "x.mp3" is finished; "x.part.wav" and "x.raw" are not.
bool is_finished_entry(const fs::path& name) {
    const std::string n = name.filename().string();
    if (n.find(".part") != std::string::npos) return false;
    return !(n.size() >= 4 && n.compare(n.size() - 4, 4, ".raw") == 0);
}

namespace {

struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type mtime;
};

std::vector<Entry> finished_entries(const fs::path& dir) {
    std::vector<Entry> out;
    std::error_code ec;
    // `ec` belongs to the walk and ends it; `e2` belongs to one entry, so a file that vanishes
    // meanwhile is passed over and the rest is still listed.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || !is_finished_entry(it->path())) continue;
        auto size = it->file_size(e2);
        if (e2) continue;
        auto mtime = it->last_write_time(e2);
        if (e2) continue;
        out.push_back({it->path(), size, mtime});
    }
    return out;
}

}  // namespace

std::uint64_t folder_usage(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        auto size = it->file_size(e2);
        if (!e2) total += size;
    }
    return total;
}

int trim_folder(const fs::path& dir, std::uint64_t max_bytes) {
    auto entries = finished_entries(dir);
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.size;
    if (total <= max_bytes) return 0;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
    int removed = 0;
    // With entries of 40, 30 and 50 bytes, oldest first, and a limit of 90, the total of 120 drops
    // to 80 after the first deletion and the loop stops.
    for (const auto& e : entries) {
        if (total <= max_bytes) break;
        std::error_code ec;
        if (fs::remove(e.path, ec) && !ec) {
            total -= e.size;
            ++removed;
        }
    }
    return removed;
}

int clear_finished(const fs::path& dir) {
    int removed = 0;
    for (const auto& e : finished_entries(dir)) {
        std::error_code ec;
        if (fs::remove(e.path, ec) && !ec) ++removed;
    }
    return removed;
}

// Errors are dropped: an entry whose time cannot be renewed can still be served.
void touch(const fs::path& file) {
    std::error_code ec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

}  // namespace elvoria::retro
