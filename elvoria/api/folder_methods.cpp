// The folder browser, confined to the music folders, and files opened from outside.
#include <algorithm>

#include "elvoria/api/api.hpp"
#include "elvoria/api/decorate.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/regular_file.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {
namespace fs = std::filesystem;

namespace {

// Absolute, without "." and ".." parts or a trailing separator.
fs::path normalised(const fs::path& p) {
    // The clean-up is done on the text alone, so "/m/a/../b" becomes "/m/b" even when "a" is a
    // link. For "/music/" it keeps the last slash, which the loop removes; the size test leaves
    // "/" whole.
    std::string s = fs::absolute(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A music folder as configured, and as the system resolves it (links followed).
struct Root {
    // Used for labels and crumbs, while the real path decides what may be opened.
    fs::path shown;
    fs::path real;
};

// The path with every link followed; nothing when the system cannot tell.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    // A path whose last parts do not exist still gets an answer: the existing part is resolved and
    // the rest is appended as written.
    fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return std::nullopt;
    std::string s = real.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Anything but an array gives no roots, and entries that are blank, not text or impossible to
// resolve are dropped. With no roots left, real_root_of refuses every path.
std::vector<Root> roots_of(const Json& stored) {
    std::vector<Root> roots;
    if (stored.is_array())
        for (const auto& f : stored)
            if (f.is_string() && !util::trim(f.get<std::string>()).empty()) {
                // The trim above serves only the blank test; the folder is taken with its spaces
                // as configured.
                fs::path shown = normalised(f.get<std::string>());
                if (auto real = resolved(shown)) roots.push_back({shown, *real});
            }
    return roots;
}

// A sibling whose name merely starts with the root's name is not inside it.
bool within(const fs::path& path, const fs::path& root) {
    // A comparison of text only, so both paths must come without a trailing slash, as normalised
    // and resolved leave them.
    const std::string p = path.string();
    const std::string r = root.string();
    if (p == r) return true;
    // With the root "/music" the prefix is "/music/", which accepts "/music/a" and refuses
    // "/music2/a". The root "/" already ends in its slash; adding another would give "//", which
    // no cleaned path starts with.
    const std::string prefix = r == "/" ? r : r + "/";
    return p.compare(0, prefix.size(), prefix) == 0;
}

// Judged on where the path leads, not on its text: a link inside a music folder may
// point anywhere.
const Root* real_root_of(const fs::path& path, const std::vector<Root>& roots) {
    // The pointer returned leads into the caller's vector, which must outlive it and stay
    // unchanged. A path that cannot be resolved counts as outside.
    auto real = resolved(path);
    if (!real) return nullptr;
    for (const auto& root : roots)
        if (within(*real, root.real)) return &root;
    return nullptr;
}

Json entry(const std::string& name, const fs::path& path) {
    return Json{{"name", name}, {"path", path.string()}};
}

// A file name may hold bytes that are not UTF-8, which JSON text cannot carry.
std::string shown_name(const fs::path& p) {
    return util::to_valid_utf8(p.filename().string());
}

// By the folded name ("Électro" among the E), then the exact one.
void sort_by_name(std::vector<std::pair<std::string, Json>>& items) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        // Equal folded names fall through to the exact name, so the order does not depend on how
        // the system lists the folder.
        if (a.first != b.first) return a.first < b.first;
        return a.second["name"].template get_ref<const std::string&>() <
               b.second["name"].template get_ref<const std::string&>();
    });
}

}  // namespace

void Api::expose_folders() {
    auto& lib = *services_.library;
    auto& media = *services_.media;
    const auto& formats = *services_.formats;
    const std::string outside = i18n::french("Ce dossier n'est pas dans vos dossiers de musique");

    // Shared by "browse" and "folder_tracks", so both go through the same confinement test. The
    // lambda is copied into each handler and keeps references to the services, which must outlive
    // the handlers.
    auto browse = [this, &lib, &formats, outside](const Json& wanted) -> Json {
        // Read again on each call, so a change to the music folders counts from the next request.
        auto roots = roots_of(config_.get("music_folders"));
        // No path means the level above the music folders: each one is listed under its full
        // configured path, and "path" is null.
        if (wanted.is_null() || (wanted.is_string() && wanted.get<std::string>().empty())) {
            Json dirs = Json::array();
            for (const auto& r : roots) dirs.push_back(entry(r.shown.string(), r.shown));
            return Json{{"path", nullptr},
                        {"crumbs", Json::array()},
                        {"dirs", dirs},
                        {"files", Json::array()}};
        }
        if (!wanted.is_string()) throw std::invalid_argument(tr("chemin attendu"));
        fs::path dir = normalised(wanted.get<std::string>());
        // Tested before the folder is opened, so a path outside yields the error and nothing of
        // its content.
        const Root* real_root = real_root_of(dir, roots);
        if (!real_root) return Json{{"error", tr(outside)}};
        // Crumbs climb the path as written when it lies under a music folder as written,
        // else the path it leads to.
        const Root* crumb_root = nullptr;
        std::optional<fs::path> root;
        // The loop does not stop at the first match, so the last one wins. With "/m" then
        // "/m/rock" configured, the crumbs of "/m/rock/a" start at "/m/rock".
        for (const auto& r : roots)
            if (within(dir, r.shown)) {
                crumb_root = &r;
                root = r.shown;
            }
        if (!root) {
            // Say "/home/music" is configured and links to "/data/music", and the request is for
            // "/data/music/a". It lies under the real root but not the shown one, so both ends of
            // the climb switch to real paths; otherwise the climb would never meet its root.
            dir = resolved(dir).value_or(dir);
            crumb_root = real_root;
            root = real_root->real;
        }

        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that cannot be opened raises an error, so it is not mistaken for an empty one.
        if (ec) throw fs::filesystem_error(ec.message(), dir, ec);
        std::vector<std::pair<std::string, Json>> dirs, files;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw fs::filesystem_error(ec.message(), dir, ec);
            std::error_code type_ec;
            // The status follows links, so a link is sorted as the folder or file it leads to. An
            // entry whose type cannot be read is skipped without losing the rest.
            auto status = it->status(type_ec);
            if (type_ec) continue;
            const fs::path& p = it->path();
            // Only links need resolving here: a plain entry of a folder already accepted lies
            // inside the same root.
            if (it->is_symlink(type_ec) && !real_root_of(p, roots)) continue;
            if (fs::is_directory(status)) {
                dirs.emplace_back(util::fold(shown_name(p)), entry(shown_name(p), p));
            } else if (fs::is_regular_file(status)) {
                auto kind = formats.kind_of(p);
                if (!kind) continue;
                Json f = entry(shown_name(p), p);
                f["kind"] = *kind;
                f["codec"] = formats.codec_of(p, *kind);
                files.emplace_back(util::fold(shown_name(p)), std::move(f));
            }
        }
        sort_by_name(dirs);
        sort_by_name(files);
        Json out_files = Json::array();
        for (auto& [key, f] : files) {
            // The stats are looked up by path. A count of 3 gives "in_library" true and "subsongs"
            // 3; a count of 1 gives true and 0, as a single entry has no subsongs to show.
            auto [count, duration] = lib.path_stats(f["path"].get<std::string>());
            f["in_library"] = count > 0;
            f["subsongs"] = count > 1 ? count : 0;
            f["duration"] = duration;
            out_files.push_back(std::move(f));
        }
        Json out_dirs = Json::array();
        for (auto& [key, d] : dirs) out_dirs.push_back(std::move(d));

        Json crumbs = Json::array();
        // Climbs from the folder to the root, inserting at the front: for root "/m" and folder
        // "/m/a/b" the result is "/m", "/m/a", "/m/a/b". The parent test ends the loop at "/" even
        // if the root is not met.
        for (fs::path cur = dir;;) {
            std::string name = cur.has_filename() ? shown_name(cur) : cur.string();
            crumbs.insert(crumbs.begin(), entry(name, cur));
            if (cur == *root) break;
            fs::path parent = cur.parent_path();
            if (parent == cur || parent.empty()) break;
            cur = parent;
        }
        // The first crumb carries the configured path, even when the climb went through real
        // paths. The loop inserts before it tests, so there is always a first crumb.
        crumbs[0]["name"] = crumb_root->shown.string();
        return Json{
            {"path", dir.string()}, {"crumbs", crumbs}, {"dirs", out_dirs}, {"files", out_files}};
    };

    auto sid_length = [this]() {
        // A setting that is not a number falls back to 180.
        return to_number(config_.get("sid_default_length")).value_or(180);
    };

    expose("browse", [browse](const Args& a) { return browse(a.get(0, nullptr)); });

    expose("folder_tracks", [browse, sid_length, &lib, &media](const Args& a) {
        Json listing = browse(a.get(0, nullptr));
        // A refused folder is passed on as it is, since its listing has no "files" to read.
        if (listing.contains("error")) return listing;
        std::vector<fs::path> paths;
        for (const auto& f : listing["files"]) paths.emplace_back(f["path"].get<std::string>());
        Json tracks = lib.file_tracks(paths, sid_length());
        const std::string start = a.text(1, "");
        std::size_t index = 0;
        // The first match is taken, so a file with several subsongs starts at the earliest of them
        // in the list. Without a match the index stays 0.
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].value("path", "") == start) {
                index = i;
                break;
            }
        return Json{{"tracks", Decorator(lib, media).tracks(tracks)}, {"index", index}};
    });

    expose("file_track_ids", [this, sid_length, &lib, outside](const Args& a) {
        const std::string path = a.text(0);
        // Unlike browse, nothing is listed here, so the handler makes the confinement test itself
        // before the library sees the path.
        if (!real_root_of(normalised(path), roots_of(config_.get("music_folders"))))
            return Json{{"error", tr(outside)}};
        Json ids = Json::array();
        for (const auto& t : lib.file_tracks({normalised(path)}, sid_length()))
            ids.push_back(t["id"]);
        return Json{{"ids", ids}};
    });

    expose("open_files", [this, sid_length, &lib, &media, &formats](const Args&) {
        auto chosen = dialog_window()->open_files({}, true);
        // A cancelled dialog is an empty answer, not an error; the error below is for a choice in
        // which no file was recognised.
        if (chosen.empty()) return Json{{"tracks", Json::array()}};
        std::vector<fs::path> kept;
        for (const auto& c : chosen) {
            // These files may lie outside the music folders, so there is no root test; they must
            // be readable regular files of a known kind.
            if (library::is_readable_regular(c) && formats.kind_of(c)) kept.emplace_back(c);
        }
        if (kept.empty()) return Json{{"error", tr("Format non reconnu par Elvoria")}};
        Json tracks = lib.file_tracks(kept, sid_length());
        // With 5 files chosen and 3 kept, "ignored" is 2.
        return Json{{"tracks", Decorator(lib, media).tracks(tracks)},
                    {"ignored", chosen.size() - kept.size()}};
    });
}

}  // namespace elvoria::api
