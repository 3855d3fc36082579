// A thin RAII layer over the SQLite C API: every handle waits 5 s on a lock (or what the thread's
// SqliteBusyTimeoutScope says) and reports extended result codes; error texts are SQLite's message plus ": " and the system error when one is set.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "base/error.hpp"

namespace tandem {

// Bytes bound as a blob (element data and option values are written as blobs).
struct SqlBlob {
  std::string bytes;
};
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, SqlBlob>;

class SqliteStmt {
 public:
  SqliteStmt() = default;
  SqliteStmt(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqliteStmt(SqliteStmt&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  // Binds the values to parameters 1, 2, ... in order.
  Status bind(std::initializer_list<SqlValue> values);
  Status bind(const std::vector<SqlValue>& values);
  // Steps once: true when a row is there, false when done.
  Result<bool> step();
  // Steps to the end (for statements that return no rows).
  Status run();

  int columnType(int i) const { return sqlite3_column_type(stmt_, i); }
  bool columnIsNull(int i) const { return columnType(i) == SQLITE_NULL; }
  int64_t columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double columnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
  // Text or blob bytes of a column ("" for NULL).
  std::string columnText(int i) const;
  std::optional<std::string> columnOptionalText(int i) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Column readers with the scan errors of a database row, as a driver reports them ("sql: Scan
// error on column index 1, name \"type\": converting NULL to int64 is unsupported"): text or
// blob that may not be NULL, and a whole number that may also be stored as whole text or a
// whole REAL. Not wrapped in "scan failed". `goType` names the integer in the errors.
Result<std::string> sqlScanText(const SqliteStmt& row, int column, std::string_view name);
Result<int64_t> sqlScanInt64(const SqliteStmt& row, int column, std::string_view name,
                             std::string_view goType = "int64");

// While it lives, handles that the calling thread opens wait `ms` on a lock instead of 5 s (the
// website writers wait out a lock that another process holds).
class SqliteBusyTimeoutScope {
 public:
  explicit SqliteBusyTimeoutScope(int ms);
  ~SqliteBusyTimeoutScope();
  SqliteBusyTimeoutScope(const SqliteBusyTimeoutScope&) = delete;
  SqliteBusyTimeoutScope& operator=(const SqliteBusyTimeoutScope&) = delete;

 private:
  int previous_;
};

// Whether the error (or one it wraps) is SQLite's "database is locked": a lock that did not
// clear within the busy wait.
bool isSqliteLocked(const Error& err);

// A handle and its statements are used by one thread at a time (they take no mutex).
class SqliteDb {
 public:
  // Opens read-write without creating the file: a missing database is an error.
  static Result<SqliteDb> open(const std::string& path);
  static Result<SqliteDb> openReadOnly(const std::string& path);
  // With explicit SQLITE_OPEN_* flags.
  static Result<SqliteDb> open(const std::string& path, int flags);

  SqliteDb() = default;
  SqliteDb(SqliteDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // Runs one statement with parameters; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> params);
  Result<int64_t> exec(std::string_view sql, const std::vector<SqlValue>& params);
  Result<SqliteStmt> prepare(std::string_view sql);
  // Prepares, binds and returns the statement ready to step.
  Result<SqliteStmt> query(std::string_view sql, std::initializer_list<SqlValue> params);
  Result<SqliteStmt> query(std::string_view sql, const std::vector<SqlValue>& params);

  int64_t changes() const { return sqlite3_changes64(db_); }
  sqlite3* handle() const { return db_; }
  // The error of the last failed call on this handle, worded as the layer reports it.
  Error lastError(int rc) const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction taken with BEGIN IMMEDIATE (so it waits for another writer up to the busy
// time-out instead of failing on its first write); rolled back at the end of its scope unless
// committed. The database must outlive it.
class SqliteTransaction {
 public:
  static Result<SqliteTransaction> begin(SqliteDb& db);
  SqliteTransaction(SqliteTransaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  // Commits; on failure the transaction is rolled back.
  Status commit();
  // Rolls back now (also what the destructor does when neither ran).
  void rollback();

 private:
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}
  SqliteDb* db_ = nullptr;  // null once committed or rolled back
};

// The error for result code `rc` on `db`: its message, ": " and the system error if any; kind
// sqlite with the extended code.
Error sqliteError(sqlite3* db, int rc);

}  // namespace tandem
