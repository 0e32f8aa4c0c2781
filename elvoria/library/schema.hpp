#pragma once
// The current shape of library.db, shared by the opening code and its tests.

namespace elvoria::library::schema {

// One file can hold several subsongs, so path alone may repeat and only the pair is unique. The
// index serves lookups by album_key, such as the per-album EXISTS tests built for view scopes.
inline constexpr const char* TRACKS = R"(CREATE TABLE IF NOT EXISTS tracks (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL,
    subsong INTEGER NOT NULL DEFAULT 0,
    mtime REAL NOT NULL,
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    album_artist TEXT NOT NULL,
    album TEXT NOT NULL,
    album_key TEXT NOT NULL,
    track_no INTEGER,
    disc_no INTEGER,
    year TEXT,
    genre TEXT,
    duration REAL,
    added_at REAL NOT NULL,
    kind TEXT NOT NULL DEFAULT 'audio',
    codec TEXT NOT NULL DEFAULT '',
    sample_rate INTEGER NOT NULL DEFAULT 0,
    bits INTEGER NOT NULL DEFAULT 0,
    sub_offset INTEGER NOT NULL DEFAULT 0,
    junk INTEGER NOT NULL DEFAULT 0,
    dup INTEGER NOT NULL DEFAULT 0,
    UNIQUE (path, subsong)
);
CREATE INDEX IF NOT EXISTS idx_tracks_album_key ON tracks (album_key);
)";

// Favorites, plays, lyrics and playlist items store path and subsong instead of tracks.id, so they
// stay valid when a track row is deleted and inserted again under a new id. SQLite honours the
// playlist cascade only on connections with foreign_keys switched on.
inline constexpr const char* OTHERS = R"(
CREATE TABLE IF NOT EXISTS albums (
    id INTEGER PRIMARY KEY,
    key TEXT UNIQUE NOT NULL,
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    year TEXT,
    track_count INTEGER NOT NULL,
    duration REAL NOT NULL,
    cover_track_id INTEGER,
    added_at REAL NOT NULL,
    retro INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS favorites (
    path TEXT NOT NULL,
    subsong INTEGER NOT NULL DEFAULT 0,
    added_at REAL NOT NULL,
    PRIMARY KEY (path, subsong)
);
CREATE TABLE IF NOT EXISTS plays (
    path TEXT NOT NULL,
    subsong INTEGER NOT NULL DEFAULT 0,
    count INTEGER NOT NULL DEFAULT 0,
    last_played REAL,
    PRIMARY KEY (path, subsong)
);
CREATE TABLE IF NOT EXISTS lyrics (
    path TEXT NOT NULL,
    subsong INTEGER NOT NULL DEFAULT 0,
    found INTEGER NOT NULL,
    synced TEXT,
    plain TEXT,
    fetched_at REAL NOT NULL,
    PRIMARY KEY (path, subsong)
);
CREATE TABLE IF NOT EXISTS playlists (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS playlist_items (
    playlist_id INTEGER NOT NULL REFERENCES playlists (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    path TEXT NOT NULL,
    subsong INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (playlist_id, position)
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS online_covers (
    album_key TEXT PRIMARY KEY,
    found INTEGER NOT NULL,
    checked_at REAL NOT NULL
);
)";

// The folded names (util::fold) that search reads, one narrow row per track and per
// album, each with a trigram index that finds a text anywhere inside a name. Triggers
// note every change of a name in folds_due, whichever program made it; the library
// folds the noted rows before it searches (see folding.cpp). folds_due has no key: the
// statement that fires a trigger imposes its own conflict policy on the trigger's
// writes, and an upsert's would make a repeated note fail.
inline constexpr const char* FOLDED = R"(
CREATE TABLE IF NOT EXISTS tracks_folded (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    album TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS tracks_folded_index USING fts5 (
    title, artist, album, content = 'tracks_folded', content_rowid = 'id',
    tokenize = 'trigram case_sensitive 1'
);
CREATE TABLE IF NOT EXISTS albums_folded (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    artist TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS albums_folded_index USING fts5 (
    title, artist, content = 'albums_folded', content_rowid = 'id',
    tokenize = 'trigram case_sensitive 1'
);
CREATE TABLE IF NOT EXISTS folds_due (
    album INTEGER NOT NULL,
    id INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS tracks_fold_insert AFTER INSERT ON tracks BEGIN
    INSERT INTO folds_due VALUES (0, new.id);
END;
CREATE TRIGGER IF NOT EXISTS tracks_fold_update AFTER UPDATE OF id, title, artist, album ON tracks
WHEN new.id IS NOT old.id OR new.title IS NOT old.title OR new.artist IS NOT old.artist
    OR new.album IS NOT old.album BEGIN
    INSERT INTO folds_due SELECT 0, old.id UNION SELECT 0, new.id;
END;
CREATE TRIGGER IF NOT EXISTS tracks_fold_delete AFTER DELETE ON tracks BEGIN
    INSERT INTO folds_due VALUES (0, old.id);
END;
CREATE TRIGGER IF NOT EXISTS albums_fold_insert AFTER INSERT ON albums BEGIN
    INSERT INTO folds_due VALUES (1, new.id);
END;
CREATE TRIGGER IF NOT EXISTS albums_fold_update AFTER UPDATE OF id, title, artist ON albums
WHEN new.id IS NOT old.id OR new.title IS NOT old.title OR new.artist IS NOT old.artist BEGIN
    INSERT INTO folds_due SELECT 1, old.id UNION SELECT 1, new.id;
END;
CREATE TRIGGER IF NOT EXISTS albums_fold_delete AFTER DELETE ON albums BEGIN
    INSERT INTO folds_due VALUES (1, old.id);
END;
)";

}  // namespace elvoria::library::schema
