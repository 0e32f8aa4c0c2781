/*
 * Keeps the settings in memory as one JSON object and mirrors them to a file in the data folder,
 * which is also located and created here. Construction starts from the built-in defaults, lays the
 * stored file over them and moves an unreadable file aside. Readers get copies under a mutex, and
 * the typed getters convert whatever JSON type they find. Each change rewrites the whole file:
 * under a lock shared between programs, the text goes to a temporary file that is synced and then
 * renamed over the old one.
 */
#include "elvoria/core/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "elvoria/util/crypto.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/json_parse.hpp"

namespace elvoria {
namespace fs = std::filesystem;

namespace {

// Every program sharing the data folder takes this before it writes, so that two
// snapshots are never written into the same place.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);

[[noreturn]] void write_failed(const std::string& what, const fs::path& path, int err) {
    throw std::runtime_error(what + " " + util::display_path(path) + " : " + std::strerror(err));
}

// Holds an exclusive flock for as long as the object lives. The lock sits on a companion file,
// config.json.lock for config.json, because each write replaces the settings file itself by a
// rename, and a lock on the replaced file would no longer keep anyone out.
class WriterLock {
  public:
    explicit WriterLock(const fs::path& settings) {
        fs::path path = settings;
        path += ".lock";
        // Close-on-exec keeps a program started meanwhile from inheriting the descriptor, and with
        // it the lock.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) write_failed("Impossible d'ouvrir", path, errno);
        const auto give_up = std::chrono::steady_clock::now() + LOCK_PATIENCE;
        // Tries without blocking, every 5 ms, so that a holder that never lets go ends in an error
        // after LOCK_PATIENCE instead of a hang.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            // A constructor that throws gets no destructor call, so the descriptor is closed here;
            // errno was saved first because close may change it.
            if ((err != EWOULDBLOCK && err != EINTR) ||
                std::chrono::steady_clock::now() > give_up) {
                ::close(fd_);
                write_failed("Impossible de verrouiller", path, err);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Closing the descriptor releases the lock. The lock file stays on disk for the next writer.
    ~WriterLock() { ::close(fd_); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    int fd_ = -1;
};

// Under the writer lock no other program holds a temporary file: any left is the
// remain of a write that died half-way.
// "config.tmp" for config.json: the name older versions used, and the prefix of ours.
std::string temporary_prefix(const fs::path& settings) {
    return settings.stem().string() + ".tmp";
}

// Call it with the writer lock held, or it could delete a file another program is still filling.
// For the prefix "config.tmp" it removes "config.tmp" and "config.tmp-41-ab", but leaves
// "config.tmpl" alone. Failures are ignored: a leftover does not prevent the new write.
void remove_stale_temporaries(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == prefix || name.rfind(prefix + "-", 0) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// A name no other writer uses, created exclusively; the descriptor is returned.
int create_temporary(const fs::path& folder, const std::string& prefix, fs::path& tmp) {
    for (int attempt = 0;; ++attempt) {
        tmp = folder /
              (prefix + "-" + std::to_string(::getpid()) + "-" + util::hex(util::random_bytes(6)));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another draw, up to nine in all; other errors would
        // come back with any name.
        if (errno != EEXIST || attempt >= 8) write_failed("Impossible de créer", tmp, errno);
    }
}

void write_snapshot(const fs::path& path, const std::string& text) {
    // A bare file name has an empty parent, which stands for the current folder. The temporary
    // file must share the target's folder, since rename cannot cross file systems.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    WriterLock lock(path);
    const std::string prefix = temporary_prefix(path);
    remove_stale_temporaries(folder, prefix);
    fs::path tmp;
    int fd = create_temporary(folder, prefix, tmp);
    auto fail = [&](const char* what) {
        // Read before close and unlink can overwrite it. A write that returns 0 sets no error, so
        // errno is still the 0 put there before the call and a full disk is reported.
        int err = errno ? errno : ENOSPC;
        ::close(fd);
        ::unlink(tmp.c_str());
        write_failed(what, tmp, err);
    };
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        errno = 0;
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Impossible d'écrire");
        // A write may take only part of the text; the loop goes on from where it stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // EINVAL means that this kind of file cannot be synced, which is no reason to refuse the
    // settings.
    if (::fsync(fd) != 0 && errno != EINVAL) fail("Impossible d'écrire");
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        write_failed("Impossible d'écrire", tmp, err);
    }
    // The rename swaps the file in one step: a reader finds either the old settings or the new
    // ones, never half of them. It comes after the sync so that the new name does not point to
    // data still unwritten.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        write_failed("Impossible de remplacer", path, err);
    }
}

}  // namespace

// A variable set to nothing counts as unset, so callers move on to their next choice.
std::optional<std::string> getenv_nonempty(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path data_base_folder(bool windows, const EnvReader& env) {
    if (windows) {
        if (auto appdata = env("APPDATA")) return *appdata;
        if (auto profile = env("USERPROFILE")) return *profile;
        if (auto home = env("HOME")) return *home;
        return fs::path(".");
    }
    if (auto xdg = env("XDG_DATA_HOME")) return *xdg;
    if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share";
    return fs::path(".") / ".local" / "share";
}

// The former folder is renamed only while the new one does not exist, so existing data is never
// replaced. An error is thrown when no usable folder results, for instance when a plain file bears
// its name.
fs::path data_dir_in(const fs::path& base) {
    fs::path dir = base / "Elvoria";
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::path former = base / "Tessaly";
        if (fs::is_directory(former, ec)) fs::rename(former, dir, ec);  // failure: start afresh
    }
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw std::runtime_error("Impossible de créer le dossier de données " +
                                 util::display_path(dir) + " : " + ec.message());
    return dir;
}

fs::path data_dir() {
#ifdef _WIN32
    return data_dir_in(data_base_folder(true));
#else
    return data_dir_in(data_base_folder(false));
#endif
}

// Built once, on first use. Each Config copies it as its starting values, and get falls back on
// it.
const Json& DEFAULTS() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["music_folders"] = Json::array();
        d["port"] = 8765;
        d["volume"] = 0.8;
        d["remote_enabled"] = false;
        d["remote_port"] = 34564;
        d["remote_devices"] = Json::array();
        d["online_covers"] = true;
        d["demo_covers"] = false;
        d["sid_default_length"] = 180;
        d["render_cache_mb"] = 2048;
        d["amiga_loop_seconds"] = 300;
        d["max_instances"] = 1;
        d["language"] = "auto";
        d["hide_legacy_in_music_folders"] = true;
        d["hide_duplicates"] = true;
        d["elite"] = false;
        d["debug_log"] = false;
        d["mini_visualizer"] = true;
        d["online_lyrics"] = true;
        d["legacy_cache_mb"] = 1024;
        d["legacy_clock"] = "pal";
        d["amiga_led"] = "auto";
        d["amiga_reverse"] = false;
        d["legacy_3d"] = false;
        d["legacy_loops"] = 1;
        d["equalizer"] = Json{{"enabled", false}, {"bands", {0, 0, 0, 0, 0}}};
        d["watch_folders"] = true;
        d["rescan_minutes"] = DEFAULT_RESCAN_MINUTES;
        return d;
    }();
    return defaults;
}

// Accepts a number or a string that is a number from end to end: -3 gives 0, while "12 min" gives
// the default. The result lies between 0 and MAX_RESCAN_MINUTES.
int rescan_minutes_setting(const Json& value) {
    double minutes = DEFAULT_RESCAN_MINUTES;
    if (value.is_number()) {
        minutes = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        double parsed = std::strtod(text.c_str(), &end);
        // The empty string needs its own test, because strtod then stops at the terminator too, as
        // if all had been read.
        if (!text.empty() && end && *end == '\0') minutes = parsed;
    }
    // Must precede the cast: strtod accepts "nan" and "inf", and NaN would pass through clamp
    // unchanged to a conversion to int that is undefined.
    if (!std::isfinite(minutes)) return DEFAULT_RESCAN_MINUTES;
    return static_cast<int>(std::clamp(std::round(minutes), 0.0, double(MAX_RESCAN_MINUTES)));
}

Config::Config(std::optional<fs::path> path)
    : path_(path ? *path : data_dir() / "config.json"), values_(DEFAULTS()) {
    load();
}

// Takes no lock, as the constructor calls it before the object can be shared.
void Config::load() {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        bool good = false;
        if (auto text = util::read_file(path_)) {
            // Strict UTF-8: a file that is not UTF-8 is treated like a corrupt one.
            auto parsed = util::parse_outside_json(*text);
            if (parsed && parsed->is_object()) {
                // Merges top-level keys only: a stored "equalizer" holding just "enabled" replaces
                // the default object whole, bands included.
                for (auto it = parsed->begin(); it != parsed->end(); ++it)
                    values_[it.key()] = it.value();
                good = true;
            }
        }
        // Moving the file away keeps its content from being overwritten by the next set. The
        // defaults stay in force.
        if (!good) {
            fs::path bad = path_;
            bad += ".bad";
            fs::rename(path_, bad, ec);
        }
    }
    // Turns the single-folder setting into the list: "/m" becomes ["/m"] if the list is empty, and
    // is dropped otherwise. The file itself changes only at the next set.
    if (values_.contains("music_folder")) {
        Json former = values_["music_folder"];
        values_.erase("music_folder");
        const Json& folders = values_["music_folders"];
        bool empty = folders.is_null() || (folders.is_array() && folders.empty()) ||
                     (folders.is_string() && folders.get<std::string>().empty());
        if (former.is_string() && !former.get<std::string>().empty() && empty)
            values_["music_folders"] = Json::array({former});
    }
}

// Returns a copy, valid after the lock is gone. A key found nowhere gives null, and a stored null
// is returned as it is, without trying the default.
Json Config::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it != values_.end()) return *it;
    auto d = DEFAULTS().find(key);
    if (d != DEFAULTS().end()) return *d;
    return nullptr;
}

Json Config::all() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The mutex is held through the disk write, so snapshots reach the file in the order of the
// changes, and readers wait meanwhile. If the write throws, the new value is already in force in
// memory.
void Config::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    // Invalid UTF-8, as a folder name may contain, is written as the replacement character; the
    // strict mode would throw.
    std::string text = values_.dump(2, ' ', false, Json::error_handler_t::replace);
    text += "\n";
    write_snapshot(path_, text);
}

// Fractions are cut, so 2.9 gives 2, and booleans give 1 or 0. A string must be a number
// throughout: "12" gives 12, "12px" the fallback.
int Config::get_int(const std::string& key, int fallback) const {
    Json v = get(key);
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        return std::isfinite(d) ? static_cast<int>(d) : fallback;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            std::string s = v.get<std::string>();
            int n = std::stoi(s, &used);
            return used == s.size() ? n : fallback;
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return fallback;
}

// Judges by emptiness or zero: 0, "" and [] are false, but the string "false" is true. Null is
// false whatever the fallback, and so is a key with neither a stored value nor a default.
bool Config::get_bool(const std::string& key, bool fallback) const {
    Json v = get(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    if (v.is_null()) return false;
    return fallback;
}

// Other types come back as their JSON text, so 8765 gives "8765"; only null yields the fallback.
std::string Config::get_string(const std::string& key, const std::string& fallback) const {
    Json v = get(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return fallback;
    return v.dump();
}

}  // namespace elvoria
