#include "base/sqlite.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"  // formatGoFloat, quoteGo

namespace tandem {

Error sqliteError(sqlite3* db, int rc) {
  std::string text;
  int ext = rc;
  int sysErr = 0;
  if (db) {
    ext = sqlite3_extended_errcode(db);
    if ((ext & 0xFF) != (rc & 0xFF)) ext = rc;
    const char* msg = sqlite3_errmsg(db);
    text = msg ? msg : "";
    // The system error means something only for these codes; elsewhere it may be stale.
    int primary = ext & 0xFF;
    if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && ext != SQLITE_IOERR_NOMEM))
      sysErr = sqlite3_system_errno(db);
  }
  if (text.empty() || text == "not an error") text = sqlite3_errstr(rc);
  if (sysErr != 0) text += ": " + errnoText(sysErr);
  return Error(std::move(text), ErrorKind::sqlite).withCode(ext);
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    db_ = o.db_;
    o.stmt_ = nullptr;
  }
  return *this;
}

SqliteStmt::~SqliteStmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status SqliteStmt::bind(std::initializer_list<SqlValue> values) {
  return bind(std::vector<SqlValue>(values));
}

Status SqliteStmt::bind(const std::vector<SqlValue>& values) {
  int i = 1;
  for (const auto& v : values) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(stmt_, i);
    else if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(stmt_, i, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt_, i, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(stmt_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<SqlBlob>(&v))
      rc = sqlite3_bind_blob64(stmt_, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
    ++i;
  }
  return {};
}

Result<bool> SqliteStmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, rc));
}

Status SqliteStmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

std::string SqliteStmt::columnText(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> SqliteStmt::columnOptionalText(int i) const {
  if (columnIsNull(i)) return std::nullopt;
  return columnText(i);
}

namespace {
thread_local int busyTimeoutMs = 5000;
}  // namespace

SqliteBusyTimeoutScope::SqliteBusyTimeoutScope(int ms) : previous_(busyTimeoutMs) { busyTimeoutMs = ms; }
SqliteBusyTimeoutScope::~SqliteBusyTimeoutScope() { busyTimeoutMs = previous_; }

bool isSqliteLocked(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->kind() == ErrorKind::sqlite && (e->code() & 0xFF) == SQLITE_BUSY) return true;
  return false;
}

Result<SqliteDb> SqliteDb::open(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE);
}

Result<SqliteDb> SqliteDb::openReadOnly(const std::string& path) {
  return open(path, SQLITE_OPEN_READONLY);
}

namespace {

// Every tool call opens a handle of its own and fills a fresh page cache; pages taken from the
// heap were handed back to the system with the handle and faulted in again by the next call.
// Pages of up to this size come from one pool kept for the process instead, so a call reads
// into memory that the last one used; past the pool SQLite takes pages from the heap.
constexpr int pooledPageSize = 4096;
constexpr int pooledPages = 2048;

void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
    int slot = (pooledPageSize + header + 7) & ~7;
    static std::unique_ptr<char[]> pool(new char[static_cast<size_t>(slot) * pooledPages]);
    // Refused once SQLite runs already (a test that used it first): the heap serves then.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool.get(), slot, pooledPages);
  });
}

}  // namespace

Result<SqliteDb> SqliteDb::open(const std::string& path, int flags) {
  configureSqliteOnce();
  // SQLite opens the file at once and would wait for a writer without end on a named pipe; a
  // device or socket is no database either.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(Error(sqlite3_errstr(SQLITE_CANTOPEN), ErrorKind::sqlite).withCode(SQLITE_CANTOPEN));
  sqlite3* db = nullptr;
  // A handle belongs to one call or one batch and is used by one thread at a time, so it takes
  // no mutex of its own: the lock and unlock around every step and column read came to 5-10% of
  // the SQLite work of listing 1,000 pages.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db ? sqliteError(db, rc) : Error(sqlite3_errstr(rc), ErrorKind::sqlite).withCode(rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return SqliteDb(db);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close_v2(db_);
}

Error SqliteDb::lastError(int rc) const { return sqliteError(db_, rc); }

Status SqliteDb::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  return {};
}

Result<SqliteStmt> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(sqliteError(db_, rc));
  }
  return SqliteStmt(stmt, db_);
}

Result<SqliteStmt> SqliteDb::query(std::string_view sql, std::initializer_list<SqlValue> params) {
  return query(sql, std::vector<SqlValue>(params));
}

Result<SqliteStmt> SqliteDb::query(std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind(params); !b) return fail(b.error());
  return stmt;
}

Result<int64_t> SqliteDb::exec(std::string_view sql, std::initializer_list<SqlValue> params) {
  return exec(sql, std::vector<SqlValue>(params));
}

Result<int64_t> SqliteDb::exec(std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = query(sql, params);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  return changes();
}

Result<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return SqliteTransaction(&db);
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

Status SqliteTransaction::commit() {
  if (!db_) return failf("transaction has already been committed or rolled back");
  SqliteDb* db = db_;
  if (auto done = db->exec("COMMIT"); !done) {
    rollback();
    return done;
  }
  db_ = nullptr;
  return {};
}

void SqliteTransaction::rollback() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

namespace {

Error scanError(int column, std::string_view name, std::string what) {
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column, name, what));
}

// A strict decimal integer, as a database driver converts text into an integer.
bool parseWholeText(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

Result<int64_t> sqlScanInt64(const SqliteStmt& row, int column, std::string_view name, std::string_view goType) {
  switch (row.columnType(column)) {
    case SQLITE_NULL:
      return fail(scanError(column, name, fmt::format("converting NULL to {} is unsupported", goType)));
    case SQLITE_INTEGER:
      return row.columnInt64(column);
    case SQLITE_FLOAT: {
      // The driver reads a REAL through its shortest text, which takes an exponent from 1e6 on.
      double f = row.columnDouble(column);
      if (f == std::trunc(f) && std::fabs(f) < 1e6) return static_cast<int64_t>(f);
      return fail(scanError(column, name,
                            fmt::format("converting driver.Value type float64 (\"{}\") to a {}: invalid syntax",
                                        formatGoFloat(f), goType)));
    }
    default: {
      std::string text = row.columnText(column);
      int64_t v = 0;
      if (parseWholeText(text, v)) return v;
      return fail(scanError(
          column, name,
          fmt::format("converting driver.Value type string ({}) to a {}: invalid syntax", quoteGo(text), goType)));
    }
  }
}

Result<std::string> sqlScanText(const SqliteStmt& row, int column, std::string_view name) {
  if (row.columnIsNull(column)) return fail(scanError(column, name, "converting NULL to string is unsupported"));
  return row.columnText(column);
}

}  // namespace tandem
