#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with
// bound values, transactions that roll back unless committed, and the online backup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "elvoria/util/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace elvoria::library::sql {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement;

class Db {
  public:
    explicit Db(const std::filesystem::path& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs one or more statements that take no values.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool table_exists(const std::string& name);
    std::vector<std::string> columns(const std::string& table);
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQLite.
    Statement& bind(int index, const Value& value);
    Statement& bind_all(const std::vector<Value>& values);
    // True while a row is available.
    bool step();
    void reset();
    void run() {
        while (step()) {
        }
    }

    int column_count() const;
    std::string column_name(int i) const;
    bool is_null(int i) const;
    std::int64_t get_int(int i) const;
    double get_double(int i) const;
    std::string get_text(int i) const;
    // The text of the current row, valid until the next step or reset.
    std::string_view get_view(int i) const;
    std::optional<std::int64_t> get_opt_int(int i) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int i) const;
    // The current row as {column name: value}.
    Json row() const;
    // Every remaining row.
    Json rows();

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// BEGIN on construction (IMMEDIATE, so a writer never upgrades a read lock), ROLLBACK
// on destruction unless committed.
class Transaction {
  public:
    explicit Transaction(Db& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Db& db_;
    bool done_ = false;
};

// Copies the whole database into `dest` (created or replaced) with the online backup.
void backup(Db& source, const std::filesystem::path& dest);

// Converts a JSON scalar to a bindable value (objects and arrays are refused).
Value to_value(const Json& j);

}  // namespace elvoria::library::sql
