/*
 * Finds the picture that shows an album or a track, and downloads missing ones on a single worker
 * thread. An album request tries memory, then local_lookup, and when both come up empty and
 * fetch_rule agrees it queues a key and may wait for its event. The worker applies the rule again,
 * writes the image to the cache folder and records a hit or miss in the library, so a waiting
 * request picks the result up from the file and not from the event. backfill checks the whole
 * library on its own thread and feeds the same queue. mutex_ covers the queue, memory and progress
 * and is released before file or network work.
 */
#include "elvoria/covers/cover_service.hpp"

#include <algorithm>
#include <fstream>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/covers/retro_cover.hpp"
#include "elvoria/covers/thumbnail.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/tags.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/crypto.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/http_client.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::covers {
namespace fs = std::filesystem;

namespace {

// Kept in lower case because fetch_rule compares casefolded names. A search for such a placeholder
// could only bring up some unrelated album.
const std::set<std::string> UNKNOWN{"", "album inconnu", "artiste inconnu", "artistes divers",
                                    "various artists"};

// A missing field and one that is not a string both read as empty, so callers need not check the
// record's shape.
std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A true result also means the track is present, which is why callers dereference it right after
// this test.
bool is_retro(const std::optional<Json>& track) {
    return track && retro::RETRO_KINDS.count(text_of(*track, "kind")) > 0;
}

bool is_demo_kind(const Json& track) {
    return retro::DEMO_KINDS.count(text_of(track, "kind")) > 0;
}

// The error_code form makes a missing or unreachable path read as false instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<Image> read_image(const fs::path& p) {
    auto data = util::read_file(p);
    if (!data) return std::nullopt;
    // The type comes from the bytes, because the .img names used for downloads say nothing about
    // the format.
    std::string mime = sniff_type(*data);
    return Image{std::move(*data), std::move(mime)};
}

// Written under a temporary name and moved over the final one in one step.
void write_atomic(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    // An error here is not checked on its own: without the folder the stream below fails to open,
    // and that is reported.
    fs::create_directories(p.parent_path(), ec);
    fs::path part = p;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            fs::remove(part, ec);
            throw std::runtime_error("écriture impossible : " + p.string());
        }
    }
    // The rename stays within one folder, so a reader sees the old file or the complete new one.
    // On failure the .part file is removed before throwing.
    fs::rename(part, p, ec);
    if (ec) {
        fs::remove(part, ec);
        throw std::runtime_error("écriture impossible : " + p.string());
    }
}

// Goes into the name of the cached thumbnail, so a new modification time leads to a new file name.
// Without a number the name depends on the path alone.
std::string mtime_text(const Json& track) {
    auto it = track.find("mtime");
    if (it != track.end() && it->is_number()) return fmt::format("{}", it->get<double>());
    return "0";
}

double now() {
    return util::unix_now();
}

}  // namespace

// Without a cache folder there is nowhere to put downloads: no worker starts, and fetch_rule and
// demo_rule refuse, so nothing is queued either. progress_ is filled and the folder created before
// the thread starts, since the worker may use both at once.
CoverService::CoverService(library::Library& library, std::optional<fs::path> cache_dir,
                           std::function<bool()> online_enabled,
                           std::shared_ptr<OnlineSource> online, std::function<bool()> demo_enabled,
                           std::shared_ptr<DemoSource> demo, server::FolderReader music_folders)
    : library_(library),
      cache_(std::move(cache_dir)),
      online_enabled_(std::move(online_enabled)),
      online_(online ? std::move(online) : std::make_shared<OnlineSource>()),
      demo_enabled_(std::move(demo_enabled)),
      demo_(std::move(demo)),
      music_folders_(std::move(music_folders)) {
    progress_ = Json{{"running", false}, {"phase", ""}, {"checked", 0}, {"total", 0},
                     {"queued", 0},      {"done", 0},   {"found", 0}};
    if (cache_) {
        fs::create_directories(*cache_);
        worker_ = std::thread([this] { work(); });
    }
}

// stopping_ is set under the mutex so that no waiting thread can miss it between testing its
// condition and going to sleep. Both conditions are notified: one wakes the worker, the other the
// requests held in wait_for. A download in progress is not interrupted; join waits for it to end.
CoverService::~CoverService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    work_done_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(passes_mutex_);
    for (auto& [t, done] : passes_)
        if (t.joinable()) t.join();
}

void CoverService::set_pauses(std::chrono::milliseconds offline, std::chrono::milliseconds rate) {
    offline_pause_ms_ = offline.count();
    rate_pause_ms_ = rate.count();
}

bool CoverService::demo_enabled() {
    return demo_ && demo_enabled_ && demo_enabled_();
}

bool CoverService::offline_now() const {
    return now() < offline_until_.load();
}

// Hashing turns any album key into a file name of fixed length, whatever characters the key
// contains.
fs::path CoverService::album_file(const std::string& album_key) const {
    return *cache_ / (util::sha1_hex(album_key) + ".img");
}

// The prefix and the .demo.img ending keep screenshots apart from album covers in the same folder.
fs::path CoverService::demo_file(const std::string& path) const {
    return *cache_ / (util::sha1_hex("demo|" + path) + ".demo.img");
}

// True when nothing is recorded yet, or when the last search found nothing more than RETRY_MISSING
// seconds ago. A recorded hit gives false, so the same key is not searched again.
bool CoverService::status_allows(const std::string& key) {
    auto status = library_.online_cover_status(key);
    if (!status) return true;
    bool found = status->value("found", Json(0)) == true || status->value("found", Json(0)) == 1;
    double checked = status->value("checked_at", 0.0);
    return !found && now() - checked > RETRY_MISSING;
}

// Decides whether a screenshot may be searched for this track. An existing file ends the matter
// before the recorded status is consulted; that status is kept under a key of its own, apart from
// the album keys.
bool CoverService::demo_rule(const std::optional<Json>& track) {
    if (!track || !is_demo_kind(*track) || !demo_enabled() || !cache_ || offline_now())
        return false;
    std::string path = text_of(*track, "path");
    if (is_file(demo_file(path))) return false;
    return status_allows(std::string("demo\x1f") + path);
}

// Decides whether the network may be asked for this album. An album whose cover track is retro
// follows demo_rule and its separate setting, so the online covers setting does not matter for it.
bool CoverService::fetch_rule(std::int64_t album_id) {
    if (!cache_ || offline_now()) return false;
    auto album = library_.album_row(album_id);
    if (!album) return false;
    auto track = library_.cover_track(album_id);
    if (is_retro(track)) return demo_rule(track);
    if (!online_enabled_ || !online_enabled_()) return false;
    if (UNKNOWN.count(util::casefold(text_of(*album, "artist"))) ||
        UNKNOWN.count(util::casefold(text_of(*album, "title"))))
        return false;
    return status_allows(text_of(*album, "key"));
}

// Only looks at files already in the cache; it starts no download. Retro albums map to the
// screenshot of their cover track, others to the file named after the album key.
std::optional<Image> CoverService::downloaded(const Json& album, const std::optional<Json>& track) {
    if (!cache_) return std::nullopt;
    fs::path file =
        is_retro(track) ? demo_file(text_of(*track, "path")) : album_file(text_of(album, "key"));
    if (!is_file(file)) return std::nullopt;
    return read_image(file);
}

// Answers without the network. For a retro album the result is always an image, the screenshot or
// a generated drawing; for others it can be empty, which is what lets get go on to a download.
std::optional<Image> CoverService::local_lookup(std::int64_t album_id) {
    auto album = library_.album_row(album_id);
    if (!album) return std::nullopt;
    auto track = library_.cover_track(album_id);
    if (is_retro(track)) {
        if (demo_enabled() && is_demo_kind(*track) && cache_) {
            fs::path shot = demo_file(text_of(*track, "path"));
            if (is_file(shot))
                if (auto image = read_image(shot)) return image;
        }
        return Image{retro_cover(text_of(*track, "kind"), text_of(*album, "title"),
                                 text_of(*track, "codec")),
                     "image/svg+xml"};
    }
    bool known_empty;
    {
        // Albums found to have no picture of their own skip the file work until the next backfill,
        // but downloaded is still asked at the end, since a cover may have arrived meanwhile.
        std::lock_guard lock(no_picture_mutex_);
        known_empty = no_picture_.count(album_id) > 0;
    }
    if (track && !known_empty) {
        std::string path = text_of(*track, "path");
        // The picture goes to every phone and speaker: a track or a picture file swapped
        // for a link must not bring in a file from outside the music folders.
        library::FileOpen open;
        if (music_folders_)
            open = [real = server::resolve_folders(music_folders_())](const fs::path& p) {
                return server::open_regular_within(p, real);
            };
        std::optional<Image> found;
        // With no cache folder the picture is used at its original size and nothing is kept on
        // disk.
        if (!cache_) {
            if (auto pic = library::extract_cover(path, open))
                found = Image{std::move(pic->data), std::move(pic->mime)};
        } else {
            // Path and modification time together name one version of the file. The .none marker
            // records that this version holds no picture, so the next lookup does not open the
            // track again.
            std::string stem = util::sha1_hex(path + "|" + mtime_text(*track));
            fs::path thumb = *cache_ / "local" / (stem + ".jpg");
            fs::path marker = *cache_ / "local" / (stem + ".none");
            if (is_file(thumb)) {
                found = read_image(thumb);
            } else if (!is_file(marker)) {
                if (auto pic = library::extract_cover(path, open)) {
                    std::string small = thumbnail(pic->data);
                    try {
                        write_atomic(thumb, small);
                    } catch (const std::exception& e) {
                        // A failed write costs only the cached copy: the thumbnail in hand is
                        // still returned.
                        debuglog::log.warning("Pochettes : erreur {}", e.what());
                    }
                    std::string mime = sniff_type(small);
                    found = Image{std::move(small), std::move(mime)};
                } else {
                    try {
                        write_atomic(marker, "");
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        if (found) return found;
        std::lock_guard lock(no_picture_mutex_);
        no_picture_.insert(album_id);
    }
    return downloaded(*album, track);
}

// The old list entry goes first, so that an album never has two entries with the map pointing at
// just one. List iterators stay valid when other entries move, which is why the map can hold them.
void CoverService::remember(std::int64_t album_id, const Image& image) {
    std::lock_guard lock(mutex_);
    auto it = memory_.find(album_id);
    if (it != memory_.end()) lru_.erase(it->second);
    lru_.emplace_front(album_id, image);
    memory_[album_id] = lru_.begin();
    // Drops from the back, where the least recently used entries are: storing a 301st album
    // removes one.
    while (lru_.size() > MEMORY_SIZE) {
        memory_.erase(lru_.back().first);
        lru_.pop_back();
    }
}

void CoverService::forget(std::int64_t album_id) {
    std::lock_guard lock(mutex_);
    auto it = memory_.find(album_id);
    if (it == memory_.end()) return;
    lru_.erase(it->second);
    memory_.erase(it);
}

// Returns the event shared by everyone who wants this key. A key already pending is not added
// twice unless the call is urgent; an urgent key moves to the front, ahead of the backfill.
std::shared_ptr<CoverService::Event> CoverService::queue(const Key& key, bool urgent) {
    std::shared_ptr<Event> event;
    {
        std::lock_guard lock(mutex_);
        auto& slot = pending_[key];
        if (!slot) {
            slot = std::make_shared<Event>();
            queue_.push_back(key);
        }
        if (urgent) {
            auto it = std::find(queue_.begin(), queue_.end(), key);
            // A pending key can be absent from the queue while the worker is busy with it. It is
            // then pushed again, and the second run ends quickly if the first one settled the
            // matter.
            if (it != queue_.end()) queue_.erase(it);
            queue_.push_front(key);
        }
        event = slot;
    }
    work_ready_.notify_all();
    return event;
}

// Returns when the key is finished, the time is up or the service stops, without saying which.
// Callers look at the cache file afterwards.
void CoverService::wait_for(const std::shared_ptr<Event>& event, std::chrono::milliseconds wait) {
    if (wait.count() <= 0) return;
    std::unique_lock lock(mutex_);
    work_done_.wait_for(lock, wait, [&] { return event->done || stopping_; });
}

// With a wait of zero a missing picture is only queued and the answer is empty; a later call finds
// the file. Errors are logged and also give an empty answer.
std::optional<Image> CoverService::get(std::int64_t album_id, std::chrono::milliseconds wait) {
    try {
        {
            std::lock_guard lock(mutex_);
            auto it = memory_.find(album_id);
            if (it != memory_.end()) {
                // Moves the entry to the front without copying it, and the iterator stored in the
                // map stays valid.
                lru_.splice(lru_.begin(), lru_, it->second);
                return it->second->second;
            }
        }
        auto found = local_lookup(album_id);
        if (!found && fetch_rule(album_id)) {
            auto event = queue({false, album_id}, true);
            if (wait.count() > 0) {
                wait_for(event, wait);
                if (auto album = library_.album_row(album_id))
                    found = downloaded(*album, library_.cover_track(album_id));
            }
        }
        // An empty result is not remembered, so the next request looks again.
        if (found) remember(album_id, *found);
        return found;
    } catch (const std::exception& e) {
        debuglog::log.warning("Pochettes : erreur {}", e.what());
        return std::nullopt;
    }
}

// A demo track prefers its own screenshot to the album's picture. If none can be had, the request
// falls back to get for the album, provided the album is known.
std::optional<Image> CoverService::get_track(std::int64_t track_id,
                                             std::chrono::milliseconds wait) {
    try {
        auto track = library_.track(track_id);
        if (!track) return std::nullopt;
        auto album_id = library_.album_id_for_key(text_of(*track, "album_key"));
        if (is_demo_kind(*track) && demo_enabled() && cache_) {
            fs::path shot = demo_file(text_of(*track, "path"));
            if (!is_file(shot) && demo_rule(track)) {
                auto event = queue({true, track_id}, true);
                wait_for(event, wait);
            }
            if (is_file(shot))
                if (auto image = read_image(shot)) return image;
        }
        if (!album_id) return std::nullopt;
        return get(*album_id, wait);
    } catch (const std::exception& e) {
        debuglog::log.warning("Pochettes : erreur {}", e.what());
        return std::nullopt;
    }
}

// True when the whole pause went by, false when the service is stopping. New work also signals
// this condition, but the predicate tests only stopping_, so the pause is not cut short.
bool CoverService::sleep_unless_stopped(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !work_ready_.wait_for(lock, pause, [&] { return stopping_; });
}

// Handles one key at a time, so a pause after a lost connection or a rate limit holds back every
// download. An error inside the fetch leaves retry at none: the key then counts as finished and
// its waiters are released.
void CoverService::work() {
    while (true) {
        Key key;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            key = queue_.front();
            queue_.pop_front();
        }
        try {
            Retry retry = Retry::none;
            try {
                if (key.first) {
                    auto track = library_.track(key.second);
                    // The rule is asked again because the settings or the files may have changed
                    // while the key was queued.
                    if (demo_rule(track)) retry = fetch_demo(*track);
                    // The album's generated picture gives way to the new screenshot.
                    if (track)
                        if (auto album = library_.album_id_for_key(text_of(*track, "album_key")))
                            forget(*album);
                } else {
                    retry = fetch_album(key.second);
                }
            } catch (const std::exception& e) {
                debuglog::log.warning("Pochettes : erreur {}", e.what());
            }
            // The key stays in pending_ during the pause, so new requests for it join the same
            // event, which is not marked done yet.
            if (retry != Retry::none) {
                auto pause = std::chrono::milliseconds(
                    retry == Retry::offline ? offline_pause_ms_.load() : rate_pause_ms_.load());
                if (!sleep_unless_stopped(pause)) return;
                if (retry == Retry::offline) {
                    // Must be cleared before the key runs again, or fetch_rule would still report
                    // offline and the key would end without a download.
                    offline_until_ = 0;
                    std::lock_guard lock(mutex_);
                    progress_.erase("offline");
                }
                std::lock_guard lock(mutex_);
                // An urgent request may have queued the same key during the pause; the copy is
                // removed so it is not handled twice.
                auto it = std::find(queue_.begin(), queue_.end(), key);
                if (it != queue_.end()) queue_.erase(it);
                queue_.push_front(key);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(key);
                if (it != pending_.end()) {
                    // Marked done under the mutex, which wait_for holds while testing it. Waiters
                    // keep their own pointer, so the map entry can go.
                    it->second->done = true;
                    pending_.erase(it);
                }
            }
            work_done_.notify_all();
            if (!key.first) backfill_step(key.second);
        } catch (const std::exception& e) {
            debuglog::log.warning("Pochettes : erreur {}", e.what());
            // The pause keeps an error that comes back every time from turning this loop into a
            // busy one.
            if (!sleep_unless_stopped(std::chrono::seconds(1))) return;
        }
    }
}

// none means the key is finished, whatever the outcome; offline and rate ask the worker to pause
// and run it again. A library status is written only once the search has given a clear answer.
CoverService::Retry CoverService::fetch_album(std::int64_t album_id) {
    if (!fetch_rule(album_id)) return Retry::none;
    auto album = library_.album_row(album_id);
    if (!album) return Retry::none;
    auto track = library_.cover_track(album_id);
    if (downloaded(*album, track)) return Retry::none;
    if (is_retro(track)) {
        Retry r = fetch_demo(*track);
        // Drops the generated drawing that get may hold in memory, so the next request reads the
        // screenshot.
        forget(album_id);
        return r;
    }
    std::string title = text_of(*album, "title");
    std::optional<std::string> image;
    try {
        image = online_->find(text_of(*album, "artist"), title);
    } catch (const ImageUnavailable&) {
        debuglog::log.info("Pochette de « {} » : image momentanément indisponible", title);
        // No status is recorded, so a later request may try again without waiting for
        // RETRY_MISSING.
        return Retry::none;
    } catch (const util::HttpError& e) {
        // 429 and 503 are the server asking for fewer requests, so the same key is worth repeating
        // after a short pause. Other statuses end this attempt without recording a miss.
        if (e.status == 429 || e.status == 503) return Retry::rate;
        return Retry::none;
    } catch (const util::NetworkError&) {
        // Until this time, in seconds, fetch_rule refuses, so requests get their answer at once
        // instead of waiting on a dead connection. With the default, 300000 ms gives 300 s.
        offline_until_ = now() + offline_pause_ms_.load() / 1000.0;
        debuglog::log.info("Pochettes : pas de connexion, reprise dans {} s", OFFLINE_PAUSE);
        std::lock_guard lock(mutex_);
        progress_["offline"] = true;
        return Retry::offline;
    } catch (const nlohmann::json::exception&) {
        // An answer that cannot be read as the expected JSON is handled like a missing connection.
        offline_until_ = now() + offline_pause_ms_.load() / 1000.0;
        debuglog::log.info("Pochettes : pas de connexion, reprise dans {} s", OFFLINE_PAUSE);
        std::lock_guard lock(mutex_);
        progress_["offline"] = true;
        return Retry::offline;
    }
    // The file comes before the status: if writing throws, no hit is recorded. A hit without a
    // file would keep status_allows from ever searching again.
    if (image) write_atomic(album_file(text_of(*album, "key")), *image);
    debuglog::log.info("Pochette en ligne de « {} » : {}", title,
                       image ? "trouvée" : "introuvable");
    library_.set_online_cover_status(text_of(*album, "key"), image.has_value());
    return Retry::none;
}

// Follows the same outcomes as fetch_album, with a screenshot named after the track path. Callers
// apply demo_rule first; only a missing source is checked here.
CoverService::Retry CoverService::fetch_demo(const Json& track) {
    if (!demo_) return Retry::none;
    std::string title = text_of(track, "title");
    std::string path = text_of(track, "path");
    // Takes mutex_ itself, so it must not be called while that lock is held.
    auto offline = [&] {
        offline_until_ = now() + offline_pause_ms_.load() / 1000.0;
        debuglog::log.info("Captures de démos : pas de connexion, reprise dans {} s",
                           OFFLINE_PAUSE);
        std::lock_guard lock(mutex_);
        progress_["offline"] = true;
        return Retry::offline;
    };
    std::optional<std::string> image;
    try {
        image = demo_->find(track);
    } catch (const ImageUnavailable&) {
        debuglog::log.info("Capture de démo de « {} » : image momentanément indisponible", title);
        return Retry::none;
    } catch (const util::HttpError& e) {
        if (e.status == 429 || e.status == 503) return Retry::rate;
        return Retry::none;
    } catch (const util::NetworkError&) {
        return offline();
    } catch (const nlohmann::json::exception&) {
        return offline();
    }
    if (image) write_atomic(demo_file(path), *image);
    debuglog::log.info("Capture de démo de « {} » : {}", title, image ? "trouvée" : "introuvable");
    library_.set_online_cover_status(std::string("demo\x1f") + path, image.has_value());
    return Retry::none;
}

// Counts an album as done if a backfill pass had queued it. Albums fetched for a request alone are
// not in backfill_set_ and leave the progress untouched.
void CoverService::backfill_step(std::int64_t album_id) {
    bool counted;
    {
        std::lock_guard lock(mutex_);
        counted = backfill_set_.erase(album_id) > 0;
    }
    if (!counted) return;
    bool found = false;
    try {
        if (auto album = library_.album_row(album_id))
            found = downloaded(*album, library_.cover_track(album_id)).has_value();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    progress_["done"] = progress_["done"].get<std::int64_t>() + 1;
    if (found) progress_["found"] = progress_["found"].get<std::int64_t>() + 1;
    // An empty set means the end only once the pass has checked every album; before that, the
    // worker may simply have caught up with it.
    if (backfill_set_.empty() && progress_["phase"] == "downloading") progress_["running"] = false;
}

// Forgets what was learnt about missing local pictures, then starts a pass over all albums. The
// caches are cleared even when downloads are switched off; progress_ then stays as it was.
void CoverService::backfill() {
    {
        std::lock_guard lock(mutex_);
        lru_.clear();
        memory_.clear();
    }
    {
        std::lock_guard lock(no_picture_mutex_);
        no_picture_.clear();
    }
    if (cache_) {
        std::error_code ec;
        // Markers are named after the track's path and time, so without this they would hide a
        // picture added later while the track itself stays unchanged.
        for (fs::directory_iterator it(*cache_ / "local", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".none") fs::remove(it->path(), ec);
    }
    bool online = online_enabled_ && online_enabled_();
    if (!online && !demo_enabled()) return;
    {
        std::lock_guard lock(mutex_);
        progress_ = Json{{"running", true}, {"phase", "checking"}, {"checked", 0}, {"total", 0},
                         {"queued", 0},     {"done", 0},           {"found", 0}};
        if (offline_now()) progress_["offline"] = true;
        if (stopping_) return;
    }
    std::lock_guard lock(passes_mutex_);
    // Finished passes are joined here, so a long run does not pile up thread handles.
    for (auto it = passes_.begin(); it != passes_.end();) {
        // The flag is set as the thread's last step, so this join hardly waits.
        if (*it->second) {
            it->first.join();
            it = passes_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own pointer to the flag, so the vector may move its entries while the
    // pass runs.
    passes_.emplace_back(std::thread([this, done] {
                             backfill_pass();
                             *done = true;
                         }),
                         done);
}

// Queues the albums that need a download, at the back of the queue so that requests go first. The
// stop flag is tested before each album, which keeps shutdown from waiting for the whole library.
void CoverService::backfill_pass() {
    try {
        auto ids = library_.album_ids();
        {
            std::lock_guard lock(mutex_);
            progress_["total"] = static_cast<std::int64_t>(ids.size());
            backfill_set_.clear();
        }
        for (auto id : ids) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            // A retro album must be let through by name, because local_lookup gives it at least a
            // drawing and would make it look complete. fetch_rule comes first, which spares the
            // file work for albums that may not be fetched.
            if (fetch_rule(id) && (is_retro(library_.cover_track(id)) || !local_lookup(id))) {
                {
                    std::lock_guard lock(mutex_);
                    // Entered before the key is queued; otherwise the worker could finish the
                    // album before backfill_step knows it belongs to the pass.
                    backfill_set_.insert(id);
                    progress_["queued"] = progress_["queued"].get<std::int64_t>() + 1;
                }
                queue({false, id}, false);
            }
            std::lock_guard lock(mutex_);
            progress_["checked"] = progress_["checked"].get<std::int64_t>() + 1;
        }
    } catch (const std::exception& e) {
        debuglog::log.warning("Pochettes : erreur {}", e.what());
    }
    std::lock_guard lock(mutex_);
    progress_["phase"] = "downloading";
    // With nothing left to download, no backfill_step will follow to end the run, so it ends here.
    if (backfill_set_.empty()) progress_["running"] = false;
}

// Removing the recorded misses lets status_allows accept those albums at once, and clearing the
// offline time does the same for fetch_rule. Both must happen before the pass starts checking.
void CoverService::rescan() {
    library_.clear_online_cover_misses();
    offline_until_ = 0;
    {
        std::lock_guard lock(mutex_);
        progress_.erase("offline");
    }
    backfill();
}

Json CoverService::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

}  // namespace elvoria::covers
