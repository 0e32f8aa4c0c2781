/*
 * Wraps SQLite connections, statements, transactions and backups, reporting failures as Error.
 * Db::prepare yields a Statement, which is bound, stepped and then read column by column; column
 * getters are meaningful only after step has returned true. Statements and transactions work on
 * the connection of the Db they came from, so that Db has to stay open while they are in use.
 */
#include "elvoria/library/sqlite.hpp"

#include <sqlite3.h>

namespace elvoria::library::sql {

namespace {

// Reads the connection's latest error, so call it before any other SQLite call can replace the
// message.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Db::Db(const std::filesystem::path& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message belongs to it
        // and must be copied before the close, and the close must happen here because a throwing
        // constructor never reaches the destructor.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error("cannot open " + path.string() + ": " + message);
    }
    // Callers serialise every use of a connection under their own lock, so SQLite's
    // per-call mutex would only be paid for twice.
    sqlite3_extended_result_codes(db_, 1);
    // Interface reads and a scan's writes share this connection under the library
    // lock; the timeout only matters for another process holding the file.
    sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
    // The v2 close tolerates statements that are not yet finalized: SQLite frees the connection
    // once the last of them is gone.
    sqlite3_close_v2(db_);
}

void Db::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw Error(message);
    }
}

// Compiles only the first statement in the text; scripts with several belong in exec.
Statement Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
        fail(db_, "prepare");
    return Statement(db_, stmt);
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}
std::int64_t Db::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

bool Db::table_exists(const std::string& name) {
    auto st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, name);
    return st.step();
}

std::vector<std::string> Db::columns(const std::string& table) {
    std::vector<std::string> names;
    auto st = prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) names.push_back(st.get_text(0));
    return names;
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    // Leaves the source with a null statement, which finalize ignores, so the statement is
    // finalized once.
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// SQLite refuses to bind on a statement that has been stepped and not reset, and that refusal is
// thrown. Text is bound as SQLITE_TRANSIENT, so SQLite takes its own copy and the value may be
// destroyed before step.
Statement& Statement::bind(int index, const Value& value) {
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return sqlite3_bind_null(stmt_, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return sqlite3_bind_int64(stmt_, index, v);
            else if constexpr (std::is_same_v<T, double>)
                return sqlite3_bind_double(stmt_, index, v);
            else
                return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
        },
        value);
    if (rc != SQLITE_OK) fail(db_, "bind");
    return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied first because the reset is another call on the same connection.
    // Resetting ends the failed run, so the statement holds no locks and can be used again.
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw Error(message);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old values; clearing them makes parameters not bound again
    // NULL.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
std::string Statement::column_name(int i) const {
    return sqlite3_column_name(stmt_, i);
}
bool Statement::is_null(int i) const {
    return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}
std::int64_t Statement::get_int(int i) const {
    return sqlite3_column_int64(stmt_, i);
}
double Statement::get_double(int i) const {
    return sqlite3_column_double(stmt_, i);
}

std::string Statement::get_text(int i) const {
    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. NULL comes back as an empty string; use is_null to tell them apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

int Statement::column_type(int i) const {
    return sqlite3_column_type(stmt_, i);
}

std::string_view Statement::get_view(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

std::optional<std::int64_t> Statement::get_opt_int(int i) const {
    // Needed because SQLite reads a NULL column as integer 0.
    if (is_null(i)) return std::nullopt;
    return get_int(i);
}

// A join that returns two columns called id would put both under the same key, so such columns
// need aliases. Blobs take the default branch and are stored as text.
Json Statement::row() const {
    Json r = Json::object();
    // Column names of one result are distinct, so the keyed insert (a linear search in
    // an ordered object) is skipped: track lists run to tens of thousands of rows.
    auto& fields = static_cast<Json::object_t::Container&>(r.get_ref<Json::object_t&>());
    int n = column_count();
    fields.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                fields.emplace_back(name, get_int(i));
                break;
            case SQLITE_FLOAT:
                fields.emplace_back(name, get_double(i));
                break;
            case SQLITE_NULL:
                fields.emplace_back(name, nullptr);
                break;
            default:
                fields.emplace_back(name, get_text(i));
                break;
        }
    }
    return r;
}

// Starts with the next step, so a row already stepped to is left out.
Json Statement::rows() {
    Json out = Json::array();
    while (step()) out.push_back(row());
    return out;
}

Transaction::Transaction(Db& db) : db_(db) {
    // SQLite does not nest BEGIN, so a second Transaction on the same connection throws here, and
    // its destructor then does not run.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (done_) return;
    // An exception leaving a destructor would end the program, and ROLLBACK can fail when SQLite
    // has already rolled back by itself.
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    done_ = true;
}

void backup(Db& source, const std::filesystem::path& dest) {
    Db target(dest);
    sqlite3_backup* b = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    if (!b) fail(target.handle(), "backup");
    // -1 copies all pages in one call. A busy or locked database is not retried but reported as a
    // failure.
    int rc = sqlite3_backup_step(b, -1);
    // Finishing comes before the check so the backup is released either way; it also leaves the
    // step's error on the target connection, where fail reads it.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) fail(target.handle(), "backup");
}

Value to_value(const Json& j) {
    if (j.is_null()) return nullptr;
    // SQLite has no boolean type, so true is stored as 1 and false as 0.
    if (j.is_boolean()) return std::int64_t(j.get<bool>() ? 1 : 0);
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) return static_cast<std::int64_t>(j.get<std::uint64_t>());
    if (j.is_number_float()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    throw Error("value of unsupported type");
}

}  // namespace elvoria::library::sql
