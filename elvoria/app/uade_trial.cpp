/*
 * Tries one real Amiga conversion on the user's library and reports the outcome as a single line.
 * uade_trial_line first checks that a database and a usable UADE exist, fetches a track through
 * first_amiga_track, then renders it into a temporary folder that is removed afterwards.
 * Exceptions thrown while reading the track or converting it become part of the line instead of
 * reaching the caller.
 */
#include "elvoria/app/uade_trial.hpp"
#include "elvoria/util/fs.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/util/paths.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::app {

namespace fs = std::filesystem;

namespace {

// The first Amiga track by id, as a record; nothing when there is none.
std::optional<Json> first_amiga_track(const fs::path& db_path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite may return a handle even when opening fails, so it is owned before rc is checked, and
    // the message is read while it is still open.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) throw std::runtime_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT * FROM tracks WHERE kind = 'amiga' ORDER BY id LIMIT 1", -1, &st,
                           nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    // Declared after db, hence finalized first: sqlite3_close refuses a connection that still has
    // a statement.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db.get()));
    Json row = Json::object();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const std::string name = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                row[name] = sqlite3_column_int64(st, i);
                break;
            case SQLITE_FLOAT:
                row[name] = sqlite3_column_double(st, i);
                break;
            case SQLITE_NULL:
                row[name] = nullptr;
                break;
            default: {
                // Blobs land here too, and the copy ends at the first NUL.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                // Paths keep their bytes; every other text must be valid for the record.
                std::string value = text ? text : "";
                row[name] = name == "path" ? value : util::to_valid_utf8(value);
            }
        }
    }
    return row;
}

// The exception's dynamic type without its namespace: "std::runtime_error" becomes
// "runtime_error". If demangling fails, the raw typeid name serves.
std::string class_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && d ? d.get() : typeid(e).name();
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::optional<std::string> uade_trial_line(const fs::path& data_folder) {
    const fs::path db = data_folder / "library.db";
    if (!fs::exists(db)) return std::nullopt;
    const fs::path tools_dir = util::default_tools_dir();
    retro::UadeBridge uade(retro::UadeOptions::from_environment(tools_dir, data_folder));
    if (!uade.available()) return std::nullopt;
    std::optional<Json> track;
    try {
        track = first_amiga_track(db);
    } catch (const std::exception& e) {
        return fmt::format("Essai UADE : base illisible ({})", e.what());
    }
    if (!track) return "Essai UADE : aucun morceau Amiga dans la bibliothèque";
    // operator[] creates a missing codec as null, which fails the text test and leaves the name
    // empty.
    const std::string codec =
        (*track)["codec"].is_string() ? (*track)["codec"].get<std::string>() : "";
    retro::Formats formats(retro::Tools::locate(tools_dir), &uade);
    fs::path temp;
    std::string line;
    try {
        temp = util::make_temp_folder("elvoria-check-");
        const auto start = std::chrono::steady_clock::now();
        fs::path out;
        {
            // The inner scope ends the renderer before its folder is deleted. The 3 stands where
            // startup passes amiga_loop_seconds, 300 by default, which keeps the trial short.
            retro::Renderer renderer(
                temp, nullptr, [] { return 3; }, nullptr, nullptr,
                retro::default_converters(formats.tools(), formats, &uade));
            out = renderer.render(*track);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The size is in whole units of 1024 bytes, rounded down: 1535 bytes show as 1. The
            // time includes building the renderer.
            line = fmt::format("Essai UADE ({}) : OK, {} Ko en {:.1f} s", codec,
                               fs::file_size(out) / 1024, seconds);
        }
    } catch (const std::exception& e) {
        line = fmt::format("Essai UADE ({}) : ERREUR {}: {}", codec, class_name(e), e.what());
    }
    std::error_code ec;
    // temp is still empty when creating the folder failed; a removal error is ignored so that the
    // line is returned all the same.
    if (!temp.empty()) fs::remove_all(temp, ec);
    return line;
}

}  // namespace elvoria::app
