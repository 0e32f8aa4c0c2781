// The folder scan: walk, read what changed on a pool of threads, store in batches,
// remove what has gone, mark junk and duplicates, regroup the albums.

#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/folding.hpp"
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
constexpr std::size_t EARLY_FILES = 8192;
// Rows of the index read under one hold of the library lock when the scan loads the
// known files.
constexpr std::size_t KNOWN_SLICE = 4096;
// The scan threads' nice value (the interface's threads keep 0).
constexpr int SCAN_NICE = 10;
// Set while a scan runs: a scan that failed or died leaves it, and the next one then
// rebuilds the albums and markings even when no row changes.
constexpr const char* UNFINISHED_KEY = "scan_unfinished";
// The configured folders of the last junk marking, each as its length, ":" and itself.
constexpr const char* JUNK_FOLDERS_KEY = "junk_folders";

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

// A scan commits batch after batch: under a write-ahead log with normal syncing a commit
// waits for no disk, and a crash between batches still leaves a whole index (a power
// cut may lose the last batches, which the next scan reads again). Outside scans the
// plain journal comes back, so that the data folder holds the database file alone.
// Either switch may be refused (another instance reading): the scan then goes on as is.
bool set_journal(sql::Db& db, const char* mode) {
    try {
        db.exec(std::string("PRAGMA journal_mode = ") + mode);
        return true;
    } catch (const sql::Error& e) {
        debuglog::log.warning("Scan : journal {}: {}", mode, e.what());
        return false;
    }
}

// The files the index knows, for the walk to compare against: the paths packed in
// blocks and an open-addressing table of their entries, a few bytes per file beyond
// the path itself (a map of strings costs several times that at 100,000 files).
class KnownFiles {
  public:
    struct File {
        const char* path;
        std::uint32_t size;
        std::uint16_t kind;
        bool seen;
        double mtime;
    };

    // The first of a path's pieces counts: they share its time and kind.
    void add(std::string_view path, double mtime, std::string_view kind) {
        if (find(path)) return;
        if ((files_.size() + 1) * 2 > slots_.size()) grow();
        files_.push_back(
            {keep(path), static_cast<std::uint32_t>(path.size()), kind_index(kind), false, mtime});
        place(static_cast<std::uint32_t>(files_.size()));
    }

    File* find(std::string_view path) {
        if (slots_.empty()) return nullptr;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(path) & mask;; i = (i + 1) & mask) {
            std::uint32_t slot = slots_[i];
            if (slot == 0) return nullptr;
            File& f = files_[slot - 1];
            if (this->path(f) == path) return &f;
        }
    }

    std::string_view path(const File& f) const { return {f.path, f.size}; }
    const std::string& kind(const File& f) const { return kinds_[f.kind]; }
    std::vector<File>& files() { return files_; }

  private:
    static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

    // Paths go into fixed blocks that never move: a growing buffer would hold its old
    // and new copies at once, twice the paths at the peak.
    const char* keep(std::string_view path) {
        constexpr std::size_t BLOCK = 64 * 1024;
        if (blocks_.empty() || used_ + path.size() > block_size_) {
            block_size_ = std::max(BLOCK, path.size());
            blocks_.push_back(std::make_unique<char[]>(block_size_));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::copy(path.begin(), path.end(), at);
        used_ += path.size();
        return at;
    }

    std::uint16_t kind_index(std::string_view kind) {
        for (std::size_t i = 0; i < kinds_.size(); ++i)
            if (kinds_[i] == kind) return static_cast<std::uint16_t>(i);
        kinds_.emplace_back(kind);
        return static_cast<std::uint16_t>(kinds_.size() - 1);
    }

    void place(std::uint32_t slot) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(path(files_[slot - 1])) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void grow() {
        slots_.assign(std::max<std::size_t>(1024, slots_.size() * 2), 0);
        for (std::uint32_t k = 1; k <= files_.size(); ++k) place(k);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0, block_size_ = 0;
    std::vector<File> files_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::string> kinds_;
};

// Readers started at the first batch and kept for the whole scan; each batch is handed
// out item by item and waited for.
class ReadPool {
  public:
    explicit ReadPool(std::size_t threads) : size_(threads) {}
    ~ReadPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    // Runs task(0) to task(count - 1) on the readers and returns when all have run.
    void run(std::size_t count, const std::function<void(std::size_t)>& task) {
        if (count == 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (threads_.empty())
            for (std::size_t k = 0; k < size_; ++k) threads_.emplace_back([this] { work(); });
        task_ = &task;
        next_ = 0;
        count_ = count;
        remaining_ = count;
        work_cv_.notify_all();
        done_cv_.wait(lock, [this] { return remaining_ == 0; });
        task_ = nullptr;
        count_ = 0;
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_cv_.wait(lock, [this] { return stop_ || next_ < count_; });
            if (stop_) return;
            std::size_t i = next_++;
            const auto* task = task_;
            lock.unlock();
            (*task)(i);
            lock.lock();
            if (--remaining_ == 0) done_cv_.notify_all();
        }
    }

    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t next_ = 0, count_ = 0, remaining_ = 0;
    bool stop_ = false;
};

// Lowers the calling thread, and the readers, writer and listers it starts later (they
// inherit it), so that a scan yields the processor and the disk to the interface and
// to playback. Nice rather than an idle class: a scan thread holding the library lock
// must still get to run, or browsing would wait on it.
void lower_priority() {
#if defined(__linux__)
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && nice < SCAN_NICE) ::setpriority(PRIO_PROCESS, tid, SCAN_NICE);
    // Best effort, lowest level: the idle class could starve a commit on a busy disk.
    constexpr int IOPRIO_CLASS_SHIFT = 13, IOPRIO_CLASS_BE = 2, IOPRIO_WHO_PROCESS = 1;
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, (IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT) | 7);
#elif defined(__APPLE__)
    ::setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG);
#endif
}

}  // namespace

// One run of the scan; lives on the scan thread. Batches are stored on a writer thread
// of its own while the walk goes on and the readers read the next one.
class Scanner {
  public:
    Scanner(Library& lib, double sid_default) : lib_(lib), sid_default_(sid_default) {}
    ~Scanner();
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
    void on_file(const std::string& path, double mtime);
    void flush();
    Read read_one(const Queued& q);
    void store(const std::vector<Stored>& files);
    void amiga_lot();
    void publish_counts();
    // Hands a read batch to the writer once the one before is stored.
    void hand_over(std::vector<Stored> batch, std::int64_t files);
    // Waits until every batch handed over is stored; a failure to store ends the scan.
    void settle();
    void write_batches();
    // Before the first write of rows: the write-ahead log, and the mark of a scan
    // under way.
    void begin_writing();

    Library& lib_;
    double sid_default_;
    double added_at_ = 0;
    KnownFiles known_;
    std::atomic<std::int64_t> found_{0};
    std::atomic<std::int64_t> done_{0};
    // Whether this scan wrote or deleted any row: duplicates and albums follow the rows.
    bool changed_ = false;
    std::set<fs::path> song_files_;
    SongLengths lengths_;
    bool found_late_ = false;
    bool sid_reread_ = false;
    std::vector<Queued> queue_;
    std::vector<std::pair<fs::path, double>> amiga_;
    std::chrono::steady_clock::time_point period_start_;
    ReadPool pool_{READ_THREADS};

    std::mutex write_mutex_;
    std::condition_variable write_cv_;
    std::optional<std::vector<Stored>> pending_;
    std::int64_t pending_files_ = 0;
    std::exception_ptr write_failure_;
    bool write_stop_ = false;
    std::thread writer_;
    bool writing_ = false;
    bool wal_ = false;
};

Scanner::~Scanner() {
    // A batch already read is still stored: what was read before a failure is kept.
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        write_stop_ = true;
    }
    write_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    // Also after a scan that wrote nothing: a process that died mid-scan left the log.
    try {
        Lock lock(lib_.mutex_);
        auto mode = lib_.db_->prepare("PRAGMA journal_mode");
        if (wal_ || (mode.step() && mode.get_text(0) == "wal")) {
            mode.reset();
            set_journal(*lib_.db_, "DELETE");
        }
    } catch (const sql::Error& e) {
        debuglog::log.warning("Scan : {}", e.what());
    }
}

void Scanner::begin_writing() {
    if (writing_) return;
    writing_ = true;
    Lock lock(lib_.mutex_);
    wal_ = set_journal(*lib_.db_, "WAL");
    lib_.db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, '1')")
        .bind(1, std::string(UNFINISHED_KEY))
        .run();
}

void Scanner::write_batches() {
    std::unique_lock<std::mutex> lock(write_mutex_);
    for (;;) {
        write_cv_.wait(lock, [this] { return write_stop_ || pending_; });
        if (!pending_) return;
        std::vector<Stored> batch = std::move(*pending_);
        std::int64_t files = pending_files_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            store(batch);
            // Counted once stored, so that "done" never runs ahead of the database.
            done_ += files;
            publish_counts();
        } catch (...) {
            failure = std::current_exception();
        }
        batch.clear();
        lock.lock();
        if (failure && !write_failure_) write_failure_ = failure;
        pending_.reset();
        write_cv_.notify_all();
    }
}

void Scanner::settle() {
    std::unique_lock<std::mutex> lock(write_mutex_);
    write_cv_.wait(lock, [this] { return !pending_; });
    if (write_failure_) std::rethrow_exception(write_failure_);
}

void Scanner::hand_over(std::vector<Stored> batch, std::int64_t files) {
    settle();
    if (!batch.empty()) {
        begin_writing();
        changed_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        pending_ = std::move(batch);
        pending_files_ = files;
        if (!writer_.joinable()) writer_ = std::thread([this] { write_batches(); });
    }
    write_cv_.notify_all();
}

void Scanner::publish_counts() {
    std::lock_guard<std::mutex> lock(lib_.status_mutex_);
    lib_.status_["found"] = found_.load();
    lib_.status_["done"] = done_.load();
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
    }
    std::string old_signature, old_files;
    for (auto& r : lib_.query("SELECT key, value FROM meta WHERE key IN ('songlength_files', "
                              "'songlengths')")) {
        std::string value = r["value"].is_string() ? r["value"].get<std::string>() : "";
        if (r["key"] == "songlengths") {
            old_signature = value;
        } else {
            old_files = value;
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

    // The known files load while the walk starts; what the walk meets meanwhile waits
    // for them in a list.
    std::exception_ptr load_failure;
    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        try {
            // In slices of rows, the lock let go between them: the interface's queries
            // wait for one slice at most, not for a read of the whole index.
            std::int64_t after = 0;
            for (std::size_t got = KNOWN_SLICE; got == KNOWN_SLICE;) {
                got = 0;
                Lock lock(lib_.mutex_);
                auto st = lib_.db_->prepare(
                    "SELECT id, path, mtime, kind FROM tracks WHERE id > ? ORDER BY id LIMIT ?");
                st.bind(1, after).bind(2, static_cast<std::int64_t>(KNOWN_SLICE));
                for (; st.step(); ++got) {
                    after = st.get_int(0);
                    std::string_view path = st.get_view(1), kind = st.get_view(3);
                    double mtime = st.get_double(2);
                    // A console file stored as a module (by an older version, or another
                    // program) is read again, whatever its time, until it is stored as
                    // what it is.
                    if ((kind == "module" || kind == "amiga") && lib_.console_path(path))
                        mtime = -1;
                    known_.add(path, mtime, kind);
                }
            }
        } catch (...) {
            load_failure = std::current_exception();
        }
        loaded.store(true, std::memory_order_release);
    });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join_loader{loader};
    // Held as plain text: a path object keeps its parsed parts beside it.
    std::vector<std::pair<std::string, double>> early;
    auto take_known = [&] {
        loader.join();
        if (load_failure) std::rethrow_exception(load_failure);
        for (const auto& [p, t] : early) on_file(p, t);
        early = {};
    };

    added_at_ = util::unix_now();
    period_start_ = std::chrono::steady_clock::now();
    WalkCallbacks cb;
    cb.file = [&](const std::string& p, double t) {
        if (loader.joinable()) {
            // Past a few thousand files the list would cost more memory than the
            // wait costs time.
            if (!loaded.load(std::memory_order_acquire) && early.size() < EARLY_FILES) {
                early.emplace_back(p, t);
                return;
            }
            take_known();
        }
        on_file(p, t);
    };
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
    {
        Walker walker(cb);
        for (const auto& f : reachable) {
            walker.walk(f);
            // Files held back are dealt with before the next folder: a batch read then
            // still comes before the walk of a share that may drop out meanwhile.
            if (loader.joinable()) take_known();
        }
    }
    flush();
    settle();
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
    const std::string files_value = join(names, "|");
    const std::string signature_value = found_late_ ? first_signature : signature();
    if (files_value != old_files || signature_value != old_signature) {
        Lock lock(lib_.mutex_);
        sql::Transaction tx(*lib_.db_);
        auto st = lib_.db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
        st.bind(1, std::string("songlength_files")).bind(2, files_value).run();
        st.reset();
        st.bind(1, std::string("songlengths")).bind(2, signature_value).run();
        tx.commit();
    }

    std::vector<const KnownFiles::File*> gone;
    for (const auto& file : known_.files()) {
        if (file.seen) continue;
        std::string path(known_.path(file));
        if (std::any_of(spared.begin(), spared.end(),
                        [&](const std::string& f) { return under(path, f); }))
            continue;
        gone.push_back(&file);
    }
    if (!gone.empty()) {
        begin_writing();
        changed_ = true;
        Lock lock(lib_.mutex_);
        sql::Transaction tx(*lib_.db_);
        auto del = lib_.db_->prepare("DELETE FROM tracks WHERE path = ?");
        for (const auto* file : gone) {
            del.bind(1, std::string(known_.path(*file))).run();
            del.reset();
        }
        folding::refold(*lib_.db_);
        tx.commit();
    }

    // Junk follows the rows and the configured folders alone: with neither changed
    // since the last marking, the marks stand.
    std::string junk_folders;
    for (const auto& f : folders)
        junk_folders += std::to_string(f.native().size()) + ":" + f.native();
    bool junk_marked = false;
    if (!changed_) {
        Lock lock(lib_.mutex_);
        auto st = lib_.db_->prepare("SELECT value FROM meta WHERE key = ?");
        st.bind(1, std::string(JUNK_FOLDERS_KEY));
        junk_marked = st.step() && st.get_view(0) == junk_folders;
    }
    if (!junk_marked) {
        begin_writing();
        lib_.mark_junk(folders);
        Lock lock(lib_.mutex_);
        lib_.db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
            .bind(1, std::string(JUNK_FOLDERS_KEY))
            .bind(2, junk_folders)
            .run();
    }
    if (changed_) {
        lib_.mark_duplicates();
        lib_.rebuild_albums();
    }
    if (!writing_) return;
    Lock lock(lib_.mutex_);
    lib_.db_->prepare("DELETE FROM meta WHERE key = ?").bind(1, std::string(UNFINISHED_KEY)).run();
}

void Scanner::on_file(const std::string& path, double mtime) {
    ++found_;
    // The interface polls these; every 64 files is fresh enough.
    if (found_ % 64 == 0) publish_counts();
    std::optional<std::string> kind;
    if (auto* known = known_.find(path)) {
        known->seen = true;
        if (known->mtime == mtime) {
            const std::string& stored = known_.kind(*known);
            if (!(sid_reread_ && stored == "sid")) {
                ++done_;
                return;
            }
            kind = stored;
        }
    }
    queue_.push_back({fs::path(path), mtime, kind});
    if (queue_.size() >= BATCH) flush();
    auto t = std::chrono::steady_clock::now();
    if (t - period_start_ > ALBUM_REFRESH) {
        flush();
        settle();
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
        // alone would describe it by its name. The descriptor opened for that check is
        // the one the tag reader reads.
        int fd = open_regular(q.path);
        if (fd < 0)
            throw fs::filesystem_error("open", q.path,
                                       std::error_code(errno, std::generic_category()));
        r.rows = expand_opened(lib_.formats_, q.path, fd, *kind, lengths_, sid_default_);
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
    pool_.run(queue_.size(), [&](std::size_t i) { results[i] = read_one(queue_[i]); });
    std::vector<Stored> batch;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        if (results[i].failure) {
            settle();
            std::rethrow_exception(results[i].failure);
        }
        if (results[i].amiga)
            amiga_.push_back({queue_[i].path, queue_[i].mtime});
        else if (!results[i].rows.empty())
            batch.push_back({queue_[i].path.string(), queue_[i].mtime, std::move(results[i].rows)});
    }
    const auto read = static_cast<std::int64_t>(queue_.size());
    queue_.clear();
    hand_over(std::move(batch), read);
    if (amiga_.size() >= AMIGA_LOT) {
        settle();
        amiga_lot();
    }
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
    if (!batch.empty()) {
        begin_writing();
        changed_ = true;
    }
    store(batch);
}

void Scanner::store(const std::vector<Stored>& files) {
    if (files.empty()) return;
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
    auto del_one = db.prepare("DELETE FROM tracks WHERE path = ? AND subsong != ?");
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
        if (keep_args.size() == 2) {
            // The common case, one piece, on one prepared statement.
            del_one.bind_all(keep_args).run();
            del_one.reset();
            continue;
        }
        auto del =
            db.prepare("DELETE FROM tracks WHERE path = ? AND subsong NOT IN (" + kept + ")");
        del.bind_all(keep_args).run();
    }
    folding::refold(db);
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
    lower_priority();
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
