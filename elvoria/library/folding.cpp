/*
 * Keeps folded copies of track and album names, with a trigram index over them, and turns a name
 * search into an SQL condition on those copies. A connection needs install first, because the SQL
 * run by migrate and refold calls the fold function registered there. The table folds_due holds
 * the ids whose copies are out of date; refold works through it and empties it, while migrate
 * rebuilds everything when the stored folding version differs. Searches read the copies, so a
 * change waiting in folds_due is not found until refold has run.
 */
#include "elvoria/library/folding.hpp"

#include <sqlite3.h>

#include "elvoria/library/schema.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library::folding {

namespace {

// Changes whenever util::fold does, so that the copies folded the old way are made again.
constexpr const char* FOLDING_VERSION = "1";
constexpr const char* FOLDING_KEY = "folding";
// The trigram index finds nothing shorter.
constexpr std::size_t INDEXED_CHARS = 3;

int compare(void*, int size_a, const void* a, int size_b, const void* b) {
    return util::compare_folded({static_cast<const char*>(a), static_cast<std::size_t>(size_a)},
                                {static_cast<const char*>(b), static_cast<std::size_t>(size_b)});
}

// NULL folds to an empty string, so the copies get text even where the source has none.
void fold_value(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (!text) {
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
        return;
    }
    // The byte count is asked for after sqlite3_value_text, since that call may convert the value
    // to UTF-8 and change its length.
    std::string folded =
        util::fold({text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))});
    // SQLITE_TRANSIENT makes SQLite take its own copy, as the local string is gone on return.
    sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Names spliced into the SQL for one kind of row. The lists in columns and folded must keep the
// same order, because INSERT ... SELECT pairs them by position.
struct Side {
    const char* kind;  // the value of folds_due.album
    const char* source;
    const char* copy;
    const char* index;
    const char* columns;
    const char* folded;
};
constexpr Side TRACKS{"0",
                      "tracks",
                      "tracks_folded",
                      "tracks_folded_index",
                      "title, artist, album",
                      "fold(title), fold(artist), fold(album)"};
constexpr Side ALBUMS{"1",
                      "albums",
                      "albums_folded",
                      "albums_folded_index",
                      "title, artist",
                      "fold(title), fold(artist)"};

std::string str(const char* s) {
    return s;
}

void refill(sql::Db& db, const Side& s) {
    db.exec("DELETE FROM " + str(s.copy));
    db.exec("INSERT INTO " + str(s.copy) + " (id, " + s.columns + ") SELECT id, " + s.folded +
            " FROM " + s.source);
    // Inserting into the column named after the index is an FTS5 command. The copy must be filled
    // by now, as 'rebuild' reads it.
    db.exec("INSERT INTO " + str(s.index) + " (" + s.index + ") VALUES ('rebuild')");
}

// The old copy is needed to clear the index, so the order is index, copy, new copy, index. A new
// id finds nothing to remove in the first two steps; an id gone from the source gets nothing back
// in the last two and so disappears.
void refold_side(sql::Db& db, const Side& s) {
    const std::string due = "(SELECT id FROM folds_due WHERE album = " + str(s.kind) + ")";
    // The index lets go of a row when it is given back the values it indexed.
    db.exec("INSERT INTO " + str(s.index) + " (" + s.index + ", rowid, " + s.columns +
            ") SELECT 'delete', id, " + s.columns + " FROM " + s.copy + " WHERE id IN " + due);
    db.exec("DELETE FROM " + str(s.copy) + " WHERE id IN " + due);
    db.exec("INSERT INTO " + str(s.copy) + " (id, " + s.columns + ") SELECT id, " + s.folded +
            " FROM " + s.source + " WHERE id IN " + due);
    db.exec("INSERT INTO " + str(s.index) + " (rowid, " + s.columns + ") SELECT id, " + s.columns +
            " FROM " + s.copy + " WHERE id IN " + due);
}

// Counts UTF-8 characters by skipping continuation bytes: "añb" is 4 bytes but gives 3.
std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool indexable(const std::string& folded) {
    if (chars(folded) < INDEXED_CHARS) return false;
    // The index would match % and _ literally while LIKE takes them as wildcards, so text holding
    // them goes to LIKE at every length.
    for (unsigned char c : folded)
        if (c == '%' || c == '_' || c < 0x20) return false;
    return true;
}

}  // namespace

// Collations and functions belong to one connection, so each connection that uses FOLDED or fold
// needs this call.
void install(sql::Db& db) {
    if (sqlite3_create_collation_v2(db.handle(), "FOLDED", SQLITE_UTF8, nullptr, compare,
                                    nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db.handle(), "fold", 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   fold_value, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw sql::Error(std::string("folding: ") + sqlite3_errmsg(db.handle()));
}

void migrate(sql::Db& db) {
    db.exec(schema::FOLDED);
    auto st = db.prepare("SELECT value FROM meta WHERE key = ?");
    st.bind(1, std::string(FOLDING_KEY));
    if (!(st.step() && st.get_view(0) == FOLDING_VERSION)) {
        refill(db, TRACKS);
        refill(db, ALBUMS);
        // Both copies were just made from the full tables, so nothing listed is still due.
        db.exec("DELETE FROM folds_due");
        db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
            .bind(1, std::string(FOLDING_KEY))
            .bind(2, std::string(FOLDING_VERSION))
            .run();
    }
    refold(db);
}

bool due(sql::Db& db) {
    return db.prepare("SELECT 1 FROM folds_due LIMIT 1").step();
}

void refold(sql::Db& db) {
    if (!due(db)) return;
    refold_side(db, TRACKS);
    refold_side(db, ALBUMS);
    // Cleared last, since both sides select their rows through this table.
    db.exec("DELETE FROM folds_due");
}

// Gives SQL text and one value for each question mark in it. For artists the ids are those of
// albums.
Condition matching(Names names, const std::string& folded, const std::string& pattern) {
    if (indexable(folded)) {
        // One phrase: the text as it stands, anywhere in a name.
        std::string phrase = "\"";
        // Doubling quotes keeps them inside the phrase: say "hi" becomes "say ""hi""".
        for (char c : folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
        phrase += '"';
        switch (names) {
            case Names::tracks:
                return {
                    "id IN (SELECT rowid FROM tracks_folded_index WHERE tracks_folded_index "
                    "MATCH ?)",
                    {phrase}};
            case Names::albums:
                return {
                    "id IN (SELECT rowid FROM albums_folded_index WHERE albums_folded_index "
                    "MATCH ?)",
                    {phrase}};
            // The column filter keeps album titles from matching an artist search.
            case Names::artists:
                return {
                    "id IN (SELECT rowid FROM albums_folded_index WHERE albums_folded_index "
                    "MATCH ?)",
                    {"artist : " + phrase}};
        }
    }
    // Text the index can't serve, such as the two characters "ab", is looked for by scanning the
    // copies with LIKE.
    switch (names) {
        case Names::tracks:
            return {
                "id IN (SELECT id FROM tracks_folded WHERE title LIKE ? OR artist LIKE ? OR "
                "album LIKE ?)",
                {pattern, pattern, pattern}};
        case Names::albums:
            return {"id IN (SELECT id FROM albums_folded WHERE title LIKE ? OR artist LIKE ?)",
                    {pattern, pattern}};
        case Names::artists:
            break;
    }
    return {"id IN (SELECT id FROM albums_folded WHERE artist LIKE ?)", {pattern}};
}

}  // namespace elvoria::library::folding
