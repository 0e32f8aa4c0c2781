#pragma once
// Names searched and sorted by their folded form (util::fold): the collation FOLDED
// and the function fold() on the library's connection, and the folded copies of the
// track and album names with a trigram index over them.

#include <string>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"

namespace elvoria::library::folding {

// Registers FOLDED (folded form, then exact text) and fold(text) on the connection.
// Neither is named by the schema, so other programs can still read and write the file.
void install(sql::Db& db);

// Creates the folded tables, their index and the triggers that note every change to a
// name; fills them when they are new or were made by another folding. Inside the
// caller's transaction.
void migrate(sql::Db& db);

// Folds the names noted since the last call. Inside the caller's transaction.
void refold(sql::Db& db);
// True when names wait to be folded.
bool due(sql::Db& db);

// Which rows of `tracks` (title, artist, album) or `albums` (title and artist, or the
// artist alone) hold `folded`, the folded search text, as a condition on their `id`.
// `pattern` is the LIKE pattern built from it, for texts the index cannot answer
// (shorter than three characters, or holding wildcards).
enum class Names { tracks, albums, artists };
Condition matching(Names names, const std::string& folded, const std::string& pattern);

}  // namespace elvoria::library::folding
