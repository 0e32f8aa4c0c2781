// The folder scan: walk, read what changed on a pool of threads, store in batches,
// remove what has gone, mark junk and duplicates, regroup the albums.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/regular_file.hpp"
#include "elvoria/library/tags.hpp"
#include "elvoria/library/walk.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr int READ_THREADS = 8;
constexpr std::size_t BATCH = 64;
constexpr std::size_t AMIGA_LOT = 100;
constexpr auto ALBUM_REFRESH = std::chrono::seconds(20);
// Set while a scan runs: a scan that failed or died leaves it, and the next one then
// rebuilds the albums and markings even when no row changes.
constexpr const char* UNFINISHED_KEY = "scan_unfinished";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// The folder as compared with stored paths: no trailing separator.
std::string folder_key(const fs::path& folder) {
    std::string s = folder.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool under(const std::string& path, const std::string& folder) {
    std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::optional<double> file_mtime(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string mtime_text(double t) {
    return fmt::format("{}", t);
}

}  // namespace

// One run of the scan; lives on the scan thread.
class Scanner {
  public:
    Scanner(Library& lib, double sid_default) : lib_(lib), sid_default_(sid_default) {}
    void run(std::vector<fs::path> folders);

  private:
    struct Queued {
        fs::path path;
        double mtime;
        std::optional<std::string> kind;
    };
    struct Read {
        bool amiga = false;
        std::vector<Json> rows;
        std::exception_ptr failure;
    };
    struct Stored {
        std::string path;
        double mtime;
        std::vector<Json> rows;
    };

    void load_songlengths(const fs::path& db);
    std::string signature() const;
    void on_file(const fs::path& path, double mtime);
    void flush();
    Read read_one(const Queued& q);
    void store(const std::vector<Stored>& files);
    void amiga_lot();
    void publish_counts();

    Library& lib_;
    double sid_default_;
    double added_at_ = 0;
    std::unordered_map<std::string, std::pair<double, std::string>> known_;
    std::unordered_set<std::string> seen_;
    std::int64_t found_ = 0;
    std::int64_t done_ = 0;
    // Whether this scan wrote or deleted any row: duplicates and albums follow the rows.
    bool changed_ = false;
    std::set<fs::path> song_files_;
    SongLengths lengths_;
    bool found_late_ = false;
    bool sid_reread_ = false;
    std::vector<Queued> queue_;
    std::vector<std::pair<fs::path, double>> amiga_;
    std::chrono::steady_clock::time_point period_start_;
};

void Scanner::publish_counts() {
    std::lock_guard<std::mutex> lock(lib_.status_mutex_);
    lib_.status_["found"] = found_;
    lib_.status_["done"] = done_;
}

void Scanner::load_songlengths(const fs::path& db) {
    if (!lib_.formats_.load_songlengths) return;
    for (auto& [md5, list] : lib_.formats_.load_songlengths(db)) lengths_[md5] = list;
}

std::string Scanner::signature() const {
    std::vector<std::string> parts;
    for (const auto& f : song_files_) {
        auto t = file_mtime(f);
        parts.push_back(f.string() + "@" + (t ? mtime_text(*t) : ""));
    }
    return join(parts, "|");
}

void Scanner::run(std::vector<fs::path> configured) {
    std::vector<fs::path> folders;
    for (const auto& f : configured)
        if (!util::trim(f.string()).empty()) folders.push_back(f);
    if (folders.empty()) throw std::runtime_error(tr("Aucun dossier de musique configuré"));

    std::vector<fs::path> reachable;
    std::vector<std::string> unreachable, unreachable_shown;
    for (const auto& f : folders) {
        std::error_code ec;
        if (fs::is_directory(f, ec)) {
            reachable.push_back(f);
        } else {
            unreachable.push_back(folder_key(f));
            unreachable_shown.push_back(util::display_path(f));
        }
    }
    const std::string shown = join(unreachable_shown, ", ");
    if (reachable.empty())
        throw std::runtime_error(
            tr("Dossier introuvable ou inaccessible : {folders}", {{"folders", shown}}));
    if (!unreachable.empty())
        lib_.set_status("warning", tr("Dossier inaccessible, ignoré pour ce scan : {folders}",
                                      {{"folders", shown}}));

    {
        Lock lock(lib_.mutex_);
        auto was = lib_.db_->prepare("SELECT 1 FROM meta WHERE key = ?");
        was.bind(1, std::string(UNFINISHED_KEY));
        if (was.step()) changed_ = true;
        lib_.db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, '1')")
            .bind(1, std::string(UNFINISHED_KEY))
            .run();
    }
    {
        Lock lock(lib_.mutex_);
        // Pieces of one file share its time and kind; the map keeps one entry per path.
        auto st = lib_.db_->prepare("SELECT path, mtime, kind FROM tracks");
        known_.reserve(32768);
        while (st.step()) known_.try_emplace(st.get_text(0), st.get_double(1), st.get_text(2));
        seen_.reserve(known_.size() + 1024);
    }

    std::string old_signature;
    for (auto& r : lib_.query("SELECT key, value FROM meta WHERE key IN ('songlength_files', "
                              "'songlengths')")) {
        std::string value = r["value"].is_string() ? r["value"].get<std::string>() : "";
        if (r["key"] == "songlengths") {
            old_signature = value;
        } else {
            for (const auto& p : util::split(value, '|')) {
                std::error_code ec;
                if (!p.empty() && fs::is_regular_file(p, ec)) song_files_.insert(p);
            }
        }
    }
    if (lib_.formats_.find_songlengths)
        for (const auto& f : reachable)
            if (auto db = lib_.formats_.find_songlengths(f)) song_files_.insert(*db);
    for (const auto& f : song_files_) load_songlengths(f);
    const std::string first_signature = signature();
    sid_reread_ = first_signature != old_signature;

    added_at_ = util::unix_now();
    period_start_ = std::chrono::steady_clock::now();
    WalkCallbacks cb;
    cb.file = [this](const fs::path& p, double t) { on_file(p, t); };
    cb.songlengths = [this](const fs::path& p) {
        if (song_files_.insert(p).second) {
            found_late_ = true;
            load_songlengths(p);
        }
    };
    // Listings that failed for a reason other than the folder being gone or closed to
    // us (a share dropping, an I/O error) prove nothing about the files under them.
    std::vector<std::string> spared = unreachable;
    cb.failed = [&spared](const fs::path& p, int error) {
        if (error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM)
            spared.push_back(folder_key(p));
    };
    for (const auto& f : reachable) walk(f, cb);
    flush();
    amiga_lot();
    publish_counts();

    // A configured folder that went away during the walk (a share going offline) keeps
    // its rows, as if it had been unreachable from the start.
    for (const auto& f : reachable) {
        std::error_code ec;
        if (fs::is_directory(f, ec)) continue;
        spared.push_back(folder_key(f));
        unreachable_shown.push_back(util::display_path(f));
    }
    if (unreachable_shown.size() > unreachable.size())
        lib_.set_status("warning", tr("Dossier inaccessible, ignoré pour ce scan : {folders}",
                                      {{"folders", join(unreachable_shown, ", ")}}));

    std::vector<std::string> names;
    for (const auto& f : song_files_) names.push_back(f.string());
    {
        Json list = Json::array();
        for (const auto& n : names) list.push_back(util::to_valid_utf8(n));
        lib_.set_status("songlengths", list);
    }
    {
        Lock lock(lib_.mutex_);
        sql::Transaction tx(*lib_.db_);
        auto st = lib_.db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
        st.bind(1, std::string("songlength_files")).bind(2, join(names, "|")).run();
        st.reset();
        st.bind(1, std::string("songlengths"))
            .bind(2, found_late_ ? first_signature : signature())
            .run();
        tx.commit();
    }

    {
        Lock lock(lib_.mutex_);
        sql::Transaction tx(*lib_.db_);
        auto del = lib_.db_->prepare("DELETE FROM tracks WHERE path = ?");
        for (const auto& entry : known_) {
            const std::string& path = entry.first;
            if (seen_.count(path)) continue;
            if (std::any_of(spared.begin(), spared.end(),
                            [&](const std::string& f) { return under(path, f); }))
                continue;
            del.bind(1, path).run();
            del.reset();
            changed_ = true;
        }
        tx.commit();
    }

    lib_.mark_junk(folders);
    if (changed_) {
        lib_.mark_duplicates();
        lib_.rebuild_albums();
    }
    Lock lock(lib_.mutex_);
    lib_.db_->prepare("DELETE FROM meta WHERE key = ?").bind(1, std::string(UNFINISHED_KEY)).run();
}

void Scanner::on_file(const fs::path& path, double mtime) {
    const std::string& key = *seen_.insert(path.string()).first;
    ++found_;
    // The interface polls these; every 64 files is fresh enough.
    if (found_ % 64 == 0) publish_counts();
    auto it = known_.find(key);
    std::optional<std::string> kind;
    if (it != known_.end() && it->second.first == mtime) {
        if (!(sid_reread_ && it->second.second == "sid")) {
            ++done_;
            return;
        }
        kind = it->second.second;
    }
    queue_.push_back({path, mtime, kind});
    if (queue_.size() >= BATCH) flush();
    auto t = std::chrono::steady_clock::now();
    if (t - period_start_ > ALBUM_REFRESH) {
        flush();
        lib_.rebuild_albums();
        period_start_ = t;
    }
}

Scanner::Read Scanner::read_one(const Queued& q) {
    Read r;
    try {
        std::optional<std::string> kind = q.kind;
        if (!kind && lib_.formats_.kind_of) kind = lib_.formats_.kind_of(q.path);
        if (!kind) return r;
        if (*kind == "amiga") {
            r.amiga = true;
            return r;
        }
        // A file gone since the listing, or unreadable, keeps what it had; the tag reader
        // alone would describe it by its name.
        int fd = open_regular(q.path);
        if (fd < 0)
            throw fs::filesystem_error("open", q.path,
                                       std::error_code(errno, std::generic_category()));
        ::close(fd);
        r.rows = expand_tags(lib_.formats_, q.path, *kind, lengths_, sid_default_);
    } catch (const fs::filesystem_error&) {
        r.rows.clear();
    } catch (...) {
        r.failure = std::current_exception();
    }
    return r;
}

void Scanner::flush() {
    if (queue_.empty()) return;
    std::vector<Read> results(queue_.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= queue_.size()) return;
            results[i] = read_one(queue_[i]);
        }
    };
    {
        std::vector<std::thread> pool;
        int n = static_cast<int>(std::min<std::size_t>(READ_THREADS, queue_.size()));
        for (int k = 0; k < n; ++k) pool.emplace_back(worker);
        for (auto& t : pool) t.join();
    }
    std::vector<Stored> batch;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        if (results[i].failure) std::rethrow_exception(results[i].failure);
        if (results[i].amiga)
            amiga_.push_back({queue_[i].path, queue_[i].mtime});
        else if (!results[i].rows.empty())
            batch.push_back({queue_[i].path.string(), queue_[i].mtime, std::move(results[i].rows)});
    }
    const auto read = static_cast<std::int64_t>(queue_.size());
    queue_.clear();
    store(batch);
    // Counted once stored, so that "done" never runs ahead of the database.
    done_ += read;
    publish_counts();
    if (amiga_.size() >= AMIGA_LOT) amiga_lot();
}

void Scanner::amiga_lot() {
    if (amiga_.empty()) return;
    std::vector<fs::path> paths;
    for (const auto& a : amiga_) paths.push_back(a.first);
    UadeInfos infos;
    if (lib_.formats_.uade_info) {
        fs::path tmp = util::make_temp_folder("elvoria-uade-");
        try {
            infos = lib_.formats_.uade_info(paths, tmp);
        } catch (const std::exception& e) {
            debuglog::log.warning("UADE: {}", e.what());
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    std::vector<Stored> batch;
    for (const auto& [path, mtime] : amiga_) {
        std::optional<UadeInfo> info;
        if (auto it = infos.find(path.string()); it != infos.end()) info = it->second;
        try {
            auto rows = expand_tags(lib_.formats_, path, "amiga", {}, 0, info);
            if (!rows.empty()) batch.push_back({path.string(), mtime, std::move(rows)});
        } catch (const fs::filesystem_error&) {
        }
    }
    amiga_.clear();
    store(batch);
}

void Scanner::store(const std::vector<Stored>& files) {
    if (files.empty()) return;
    changed_ = true;
    Lock lock(lib_.mutex_);
    sql::Db& db = *lib_.db_;
    sql::Transaction tx(db);
    auto up = db.prepare(
        "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
        "album_key, track_no, disc_no, year, genre, duration, added_at, kind, codec, "
        "sample_rate, bits, sub_offset) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?) ON CONFLICT (path, subsong) DO UPDATE SET mtime = excluded.mtime, title = "
        "excluded.title, artist = excluded.artist, album_artist = excluded.album_artist, album "
        "= excluded.album, album_key = excluded.album_key, track_no = excluded.track_no, "
        "disc_no = excluded.disc_no, year = excluded.year, genre = excluded.genre, duration = "
        "excluded.duration, kind = excluded.kind, codec = excluded.codec, sample_rate = "
        "excluded.sample_rate, bits = excluded.bits, sub_offset = excluded.sub_offset");
    for (const auto& f : files) {
        std::string kept;
        std::vector<sql::Value> keep_args{f.path};
        for (const auto& row : f.rows) {
            auto v = [&](const char* k) {
                auto it = row.find(k);
                return it == row.end() ? sql::Value(nullptr) : sql::to_value(*it);
            };
            up.bind_all({f.path, v("subsong"), f.mtime, v("title"), v("artist"), v("album_artist"),
                         v("album"), v("album_key"), v("track_no"), v("disc_no"), v("year"),
                         v("genre"), v("duration"), added_at_, v("kind"), v("codec"),
                         v("sample_rate"), v("bits"), v("sub_offset")});
            up.run();
            up.reset();
            kept += kept.empty() ? "?" : ", ?";
            keep_args.push_back(v("subsong"));
        }
        auto del =
            db.prepare("DELETE FROM tracks WHERE path = ? AND subsong NOT IN (" + kept + ")");
        del.bind_all(keep_args).run();
    }
    tx.commit();
}

void Library::set_status(const std::string& key, Json value) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_[key] = std::move(value);
}

Json Library::scan_status() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return status_;
}

bool Library::start_scan(const std::vector<fs::path>& folders, double sid_default_length) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (scan_running_) return false;
    if (scan_thread_.joinable()) scan_thread_.join();
    status_ = Json{{"scanning", true}, {"found", 0},    {"done", 0},
                   {"error", ""},      {"warning", ""}, {"finished_at", 0}};
    scan_running_ = true;
    scan_thread_ =
        std::thread([this, folders, sid_default_length] { run_scan(folders, sid_default_length); });
    return true;
}

bool Library::wait_scan(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(status_mutex_);
    return status_cv_.wait_for(lock, timeout, [this] { return !scan_running_; });
}

void Library::run_scan(std::vector<fs::path> folders, double sid_default_length) {
    std::string error;
    try {
        Scanner(*this, sid_default_length).run(std::move(folders));
    } catch (const std::exception& e) {
        error = e.what();
        debuglog::log.warning("Scan : {}", error);
    } catch (...) {
        error = "scan failed";
    }
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        status_["error"] = error;
        status_["scanning"] = false;
        status_["finished_at"] = util::unix_now();
    }
    if (error.empty()) {
        for (auto& callback : on_scan_done) {
            try {
                callback();
            } catch (const std::exception& e) {
                debuglog::log.warning("Scan : {}", e.what());
            }
        }
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    scan_running_ = false;
    status_cv_.notify_all();
}

}  // namespace elvoria::library
